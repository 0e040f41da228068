// The System of a Windows machine. Strings are UTF-8 inside the tool and UTF-16 at the Win32
// calls; standard input and output are used through their handles, so no byte is translated,
// but for a console, which is written as text.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <userenv.h>
// clang-format on

#include <algorithm>
#include <cstdio>

#include "platform/crypto.h"
#include "platform/system.h"

namespace platform {
namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME) and 1970-01-01 (system_clock).
constexpr std::int64_t kFileTimeToUnixEpoch = 116444736000000000LL;

// Nothing is at the path: the file, or a folder on the way to it, does not exist. Every other
// failure to open means something is there.
FileError::Kind OpenFailureKind(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return FileError::Kind::kAbsent;
    default:
      return FileError::Kind::kCannotOpen;
  }
}

class WindowsSystem : public System {
 public:
  std::optional<std::string> Getenv(std::string_view name) const override {
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    std::wstring wide_name = Widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
      // A set-but-empty variable also returns 0; only ERROR_ENVVAR_NOT_FOUND means unset.
      SetLastError(ERROR_SUCCESS);
      DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                             static_cast<DWORD>(value.size()));
      if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (length < value.size()) {
        value.resize(length);
        return Narrow(value);
      }
      value.resize(length);  // too small: length is the size needed, terminator included
    }
  }

  // The block holds "NAME=value" strings one after the other, ended by an empty one; names
  // that start with "=" are the shell's per-drive folders, no variables of the environment.
  std::vector<std::string> VariableNames() const override {
    std::vector<std::string> names;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return names;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring_view variable(entry);
      if (variable.front() == L'=') continue;
      names.push_back(Narrow(variable.substr(0, variable.find(L'='))));
    }
    FreeEnvironmentStringsW(block);
    return names;
  }

  tl::expected<std::string, FileError> ReadFile(const std::string& path,
                                                std::size_t max_bytes) const override {
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory open as it does on POSIX; reading it then
    // fails, which configuration reports instead of skipping.
    HANDLE file = CreateFileW(
        Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      return tl::make_unexpected(
          FileError{OpenFailureKind(err), "open " + path + ": " + ErrorText(err), ErrorText(err)});
    }
    tl::expected<std::string, FileError> data = ReadOpenFile(file, path, max_bytes);
    CloseHandle(file);
    return data;
  }

  std::string HomeDir() const override {
    if (auto profile = Getenv("USERPROFILE"); profile && !profile->empty()) return *profile;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    std::wstring dir(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(dir.size());
    BOOL ok = GetUserProfileDirectoryW(token, dir.data(), &size);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      dir.resize(size);
      ok = GetUserProfileDirectoryW(token, dir.data(), &size);
    }
    CloseHandle(token);
    if (!ok) return "";
    dir.resize(wcslen(dir.c_str()));
    return Narrow(dir);
  }

  // A character device is not enough: NUL is one too. Only a console has a console mode.
  bool StdinIsTerminal() const override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_CHAR) {
      return false;
    }
    DWORD mode = 0;
    return GetConsoleMode(in, &mode) != 0;
  }

  Result<std::size_t> ReadStdin(std::span<char> buffer) override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    // Started without standard input: a read error, as reading a closed descriptor is on POSIX.
    if (in == nullptr) return Fail("read stdin: " + ErrorText(ERROR_INVALID_HANDLE));
    DWORD want = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
    for (;;) {
      DWORD n = 0;
      if (::ReadFile(in, buffer.data(), want, &n, nullptr)) return static_cast<std::size_t>(n);
      DWORD err = GetLastError();
      // The host closing its end of a pipe is the end of input.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
      // A pipe in no-wait mode with nothing in it yet.
      if (err == ERROR_NO_DATA) {
        AwaitPipe();
        continue;
      }
      return Fail("read stdin: " + ErrorText(err));
    }
  }

  Result<void> WriteStdout(std::string_view bytes) override {
    if (DWORD err = WriteAll(STD_OUTPUT_HANDLE, bytes); err != ERROR_SUCCESS) {
      return Fail(ErrorText(err));
    }
    return {};
  }
  void WriteStderr(std::string_view bytes) override { WriteAll(STD_ERROR_HANDLE, bytes); }

  std::chrono::system_clock::time_point Now() const override {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                  ft.dwLowDateTime) -
        kFileTimeToUnixEpoch;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks)));
  }

  std::string LocalTimestamp() const override {
    SYSTEMTIME local;
    GetLocalTime(&local);
    char text[32];
    std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                  local.wDay, local.wHour, local.wMinute, local.wSecond);
    return text;
  }

  void Sleep(std::chrono::nanoseconds duration) override {
    if (duration.count() <= 0) return;
    // Whole milliseconds, rounded up so that a wait is never shorter than asked.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    while (ms > 0) {
      DWORD chunk = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
      ::Sleep(chunk);
      ms -= chunk;
    }
  }

  Result<void> RandomBytes(std::span<std::uint8_t> buffer) override {
    return CryptoRandomBytes(buffer);
  }

 private:
  // Standard input and output are the host's, handed over in whatever mode it chose. A pipe in
  // no-wait mode (PIPE_NOWAIT) does not wait for its other end: a read with nothing there fails
  // with ERROR_NO_DATA, a write into a full pipe takes nothing. Nothing tells when such a pipe
  // becomes ready, so it is asked again after a short pause.
  static void AwaitPipe() { ::Sleep(1); }

  // Reading blocks on a pipe until its writer writes, and on a character device (a console, a
  // serial port) until someone types, so neither is read past what is there already: a pipe is
  // read as far as PeekNamedPipe shows bytes waiting, and a character device reads as empty
  // (as NUL, the one character device a path to a file would sensibly name, is).
  static tl::expected<std::string, FileError> ReadOpenFile(HANDLE file, const std::string& path,
                                                           std::size_t max_bytes) {
    const DWORD type = GetFileType(file);
    auto read_error = [&](DWORD err) {
      return tl::make_unexpected(FileError{FileError::Kind::kCannotRead,
                                           "read " + path + ": " + ErrorText(err), ErrorText(err)});
    };
    std::string data;
    if (type == FILE_TYPE_CHAR) return data;
    char buffer[65536];
    for (;;) {
      DWORD want = sizeof buffer;
      if (type == FILE_TYPE_PIPE) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(file, nullptr, 0, nullptr, &waiting, nullptr)) {
          DWORD err = GetLastError();
          if (err == ERROR_BROKEN_PIPE) break;  // the writer is gone: the end
          return read_error(err);
        }
        if (waiting == 0) break;
        want = std::min(want, waiting);
      }
      DWORD n = 0;
      if (!::ReadFile(file, buffer, want, &n, nullptr)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
        if (err != ERROR_MORE_DATA) return read_error(err);  // more of a pipe message: read on
      }
      if (n == 0) break;
      if (n > max_bytes - data.size()) return tl::make_unexpected(FileTooLarge(path, max_bytes));
      data.append(buffer, n);
    }
    return data;
  }

  // ERROR_SUCCESS when every byte went out, else why not. A console shows characters, not
  // bytes: written as bytes, the text would be read in the console's code page (850 or 437,
  // say), whatever it is. So a console gets the text as UTF-16, and everything else (a pipe, a
  // file, NUL) the UTF-8 bytes unchanged.
  static DWORD WriteAll(DWORD which, std::string_view bytes) {
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
      std::wstring text = Widen(bytes);
      std::wstring_view rest = text;
      while (!rest.empty()) {
        // Older consoles take a few thousand characters at a time; a pair of surrogates stays
        // together.
        DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
        if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
        DWORD n = 0;
        if (!WriteConsoleW(out, rest.data(), chunk, &n, nullptr)) return GetLastError();
        if (n == 0) return ERROR_WRITE_FAULT;
        rest.remove_prefix(n);
      }
      return ERROR_SUCCESS;
    }
    const bool pipe = GetFileType(out) == FILE_TYPE_PIPE;
    DWORD most = MAXDWORD;  // the most bytes one write hands over
    while (!bytes.empty()) {
      DWORD chunk = bytes.size() > most ? most : static_cast<DWORD>(bytes.size());
      DWORD n = 0;
      // A reader that has gone fails the write (ERROR_NO_DATA, ERROR_BROKEN_PIPE).
      if (!WriteFile(out, bytes.data(), chunk, &n, nullptr)) return GetLastError();
      if (n == 0) {
        if (!pipe) return ERROR_WRITE_FAULT;
        // A pipe in no-wait mode takes nothing while the bytes do not fit in its buffer (Wine's
        // not even the part that fits): the rest goes in writes of at most the buffer's size,
        // each once its reader has made room.
        DWORD buffer_size = 0;
        if (!GetNamedPipeInfo(out, nullptr, &buffer_size, nullptr, nullptr) || buffer_size == 0) {
          buffer_size = 1;
        }
        most = std::min(most, buffer_size);
        AwaitPipe();
      }
      bytes.remove_prefix(n);
    }
    return ERROR_SUCCESS;
  }
};

}  // namespace

System& RealSystem() {
  static WindowsSystem system;
  return system;
}

}  // namespace platform

// msvcrt's reading of the command line into wide arguments, as a wide main gets them.
struct _startupinfo;
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                              _startupinfo* info);

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int wide_count = 0;
  wchar_t** wide = nullptr;
  wchar_t** env = nullptr;
  int no_info = 0;
  std::vector<std::string> arguments;
  if (__wgetmainargs(&wide_count, &wide, &env, 0, reinterpret_cast<_startupinfo*>(&no_info)) == 0 &&
      wide != nullptr) {
    for (int i = 1; i < wide_count; ++i) arguments.push_back(Narrow(wide[i]));
    return arguments;
  }
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

// From the process's token, not the environment, which a service's host may have cleared.
std::string AccountName() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const bool got = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!got) return "";
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t name[256 + 1];
  wchar_t domain[256 + 1];
  DWORD name_size = 256 + 1;
  DWORD domain_size = 256 + 1;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return "";
  if (domain[0] == L'\0') return Narrow(name);
  return Narrow(domain) + "\\" + Narrow(name);
}

// Windows writes no core file, but a crash would bring up Windows Error Reporting, which can
// keep a dump of the process and shows a dialog that waits for a click the host cannot give.
// The error mode turns that off for this process alone (WerAddExcludedApplication would do it
// for every process of that name on the machine); its other two flags keep away the message
// boxes Windows shows when a drive or a file is missing.
void DisableCrashDumps() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void PrepareForWrite(std::span<char> /*memory*/) {}

}  // namespace platform
