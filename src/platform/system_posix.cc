// The System of a POSIX machine.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdio>

#include "platform/system.h"

extern char** environ;  // the process's environment, which POSIX leaves to the program to declare

namespace platform {
namespace {

std::string ErrnoText(int err) { return strerror(err); }

// Standard input and output are the host's, handed over in whatever mode it chose: on a
// non-blocking one, a read or write that would wait fails with EAGAIN instead. When `err` is
// that failure, waits until `fd` is ready for `events` (POLLIN or POLLOUT), as a blocking one
// would have, and is true; an error or hang-up counts as ready, for the next read or write to
// tell. False for any other failure, and when the wait itself fails.
bool AwaitReady(int fd, short events, int err) {
  if (err != EAGAIN && err != EWOULDBLOCK) return false;
  struct pollfd entry = {.fd = fd, .events = events, .revents = 0};
  for (;;) {
    if (poll(&entry, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Nothing is at the path: the file, or a folder on the way to it, does not exist (a link that
// leads nowhere included). Every other failure to open means something is there.
FileError::Kind OpenFailureKind(int err) {
  return err == ENOENT ? FileError::Kind::kAbsent : FileError::Kind::kCannotOpen;
}

// One field of the user database's entry for `uid`; nullopt when it has none.
std::optional<std::string> FromPasswd(uid_t uid, char* passwd::*field) {
  struct passwd pwd;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pwd, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->*field == nullptr) {
    return std::nullopt;
  }
  return std::string(found->*field);
}

class PosixSystem : public System {
 public:
  // A host that stops reading must not kill the run: with SIGPIPE ignored, writing the reply
  // fails with EPIPE instead, the failure is ignored, and the exit status stays 0.
  PosixSystem() { signal(SIGPIPE, SIG_IGN); }

  std::optional<std::string> Getenv(std::string_view name) const override {
    const char* value = getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::vector<std::string> VariableNames() const override {
    std::vector<std::string> names;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view variable(*entry);
      names.emplace_back(variable.substr(0, variable.find('=')));
    }
    return names;
  }

  tl::expected<std::string, FileError> ReadFile(const std::string& path,
                                                std::size_t max_bytes) const override {
    // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one, and reading
    // a FIFO or terminal would wait for input. O_NOCTTY: a terminal never becomes ours.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      const int err = errno;
      return tl::make_unexpected(
          FileError{OpenFailureKind(err), "open " + path + ": " + ErrnoText(err), ErrnoText(err)});
    }
    std::string data;
    // A regular file's size, within the cap: the text is read into one allocation instead of
    // growing through several (fresh pages each, for a CA bundle of a few hundred KiB).
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      data.reserve(std::min(static_cast<std::size_t>(status.st_size), max_bytes));
    }
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // nothing more without waiting
        int err = errno;
        close(fd);
        return tl::make_unexpected(FileError{
            FileError::Kind::kCannotRead, "read " + path + ": " + ErrnoText(err), ErrnoText(err)});
      }
      if (n == 0) break;
      if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
        close(fd);
        return tl::make_unexpected(FileTooLarge(path, max_bytes));
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return data;
  }

  std::string HomeDir() const override {
    if (auto profile = Getenv("USERPROFILE"); profile && !profile->empty()) return *profile;
    if (auto home = Getenv("HOME"); home && !home->empty()) return *home;
    return FromPasswd(getuid(), &passwd::pw_dir).value_or("");
  }

  bool StdinIsTerminal() const override { return isatty(STDIN_FILENO) == 1; }

  Result<std::size_t> ReadStdin(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      const int err = errno;
      if (err == EINTR || AwaitReady(STDIN_FILENO, POLLIN, err)) continue;
      return Fail("read /dev/stdin: " + ErrnoText(err));
    }
  }

  Result<void> WriteStdout(std::string_view bytes) override {
    if (int err = WriteAll(STDOUT_FILENO, bytes); err != 0) return Fail(ErrnoText(err));
    return {};
  }
  void WriteStderr(std::string_view bytes) override { WriteAll(STDERR_FILENO, bytes); }

  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }

  std::string LocalTimestamp() const override {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
  }

  void Sleep(std::chrono::nanoseconds duration) override {
    if (duration.count() <= 0) return;
    struct timespec want;
    want.tv_sec = static_cast<time_t>(duration.count() / 1000000000);
    want.tv_nsec = static_cast<long>(duration.count() % 1000000000);
    while (nanosleep(&want, &want) != 0 && errno == EINTR) {
    }
  }

  // Straight from the kernel's generator: the few bytes a run needs are not worth setting up
  // the crypto library's own generator, which costs milliseconds at every start.
  Result<void> RandomBytes(std::span<std::uint8_t> buffer) override {
    while (!buffer.empty()) {
      ssize_t n = getrandom(buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("random source failed: " + ErrnoText(errno));
      }
      buffer = buffer.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  // 0 when every byte went out, else the errno of the write that failed.
  static int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        const int err = errno;
        if (err == EINTR || AwaitReady(fd, POLLOUT, err)) continue;
        return err;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }
};

}  // namespace

System& RealSystem() {
  static PosixSystem system;
  return system;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::string AccountName() {
  return FromPasswd(geteuid(), &passwd::pw_name).value_or("uid " + std::to_string(geteuid()));
}

void DisableCrashDumps() {
  // Both limits, so that nothing in the process can raise it again.
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  // Also keeps out a core-dump pipe handler that ignores the limit, and other processes of the
  // same user reading this one's memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void PrepareForWrite(std::span<char> memory) {
#if defined(MADV_POPULATE_WRITE)
  // The pages that lie wholly within the span, so that no byte outside it is touched.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(memory.data()) + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(memory.data() + memory.size()) & ~(page - 1);
  // Fails on kernels older than 5.14; the writes then fault the pages in as usual.
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  static_cast<void>(memory);
#endif
}

}  // namespace platform
