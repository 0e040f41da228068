// Everything the tool asks of the operating system, behind one interface so that tests can
// replace it and each OS has one implementation file (system_posix.cc, system_windows.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// Why a file could not be read: configuration skips files it cannot open, but reports
// a file that opened and then failed to read.
struct FileError {
  enum class Kind {
    kAbsent,      // nothing at the path: no such file, or no such folder on the way to it
    kCannotOpen,  // something is there, but opening it failed: no permission, a loop of links,
                  // a file where a folder should be, ...
    kCannotRead,  // it opened, and then reading it failed
  };
  Kind kind;
  std::string
      text;  // the operating system's description, e.g. "open /x: No such file or directory"
  std::string reason;  // the operating system's words alone: "Permission denied"
};

// A file that does not end within the most bytes its reader takes: /dev/zero, a FIFO whose
// writer never stops, a bundle of gigabytes. Reads as "read PATH: file is larger than N bytes".
inline FileError FileTooLarge(const std::string& path, std::size_t max_bytes) {
  std::string reason = "file is larger than " + std::to_string(max_bytes) + " bytes";
  return FileError{FileError::Kind::kCannotRead, "read " + path + ": " + reason, reason};
}

class System {
 public:
  virtual ~System() = default;

  // nullopt when unset, "" when set to empty; configuration treats the two differently.
  virtual std::optional<std::string> Getenv(std::string_view name) const = 0;
  // The names of every variable of the environment, as they are written there, in no order.
  // Getenv finds each; on Windows it finds them whatever the case of the name asked for.
  virtual std::vector<std::string> VariableNames() const = 0;

  // Paths and contents are UTF-8 on every OS; the Windows side converts to wide at the edge.
  // Never waits: a pipe or device with nothing to read right now (a FIFO without a writer, a
  // console) reads as ending there. A file with more than `max_bytes` bytes is FileTooLarge.
  virtual tl::expected<std::string, FileError> ReadFile(const std::string& path,
                                                        std::size_t max_bytes) const = 0;

  // The user's home directory: USERPROFILE, else the OS's own notion of it; "" when unknown.
  virtual std::string HomeDir() const = 0;

  // True when standard input is a terminal (a console on Windows), where a person types the
  // request; false for a pipe, a file or no standard input at all.
  virtual bool StdinIsTerminal() const = 0;
  // Reads up to buffer.size() bytes of standard input; 0 means end of input.
  virtual Result<std::size_t> ReadStdin(std::span<char> buffer) = 0;
  // Writes all of the bytes to standard output, or fails with the operating system's words for
  // why it could not ("No space left on device"); some of them may have gone out.
  virtual Result<void> WriteStdout(std::string_view bytes) = 0;
  // Writes all of the bytes to standard error; failures are ignored (nothing is left to report
  // them to).
  virtual void WriteStderr(std::string_view bytes) = 0;

  virtual std::chrono::system_clock::time_point Now() const = 0;
  // The local date and time as "yyyy/mm/dd hh:mm:ss", for warning lines.
  virtual std::string LocalTimestamp() const = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;

  // Fills the buffer from a cryptographic random source.
  virtual Result<void> RandomBytes(std::span<std::uint8_t> buffer) = 0;
};

System& RealSystem();

// The program's arguments after its name, in UTF-8: Windows hands them over in UTF-16, and
// `argv` in the ANSI code page.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The name of the account the process runs as (on Windows, DOMAIN\user where there is a
// domain); "" when the OS cannot tell.
std::string AccountName();

// Keeps the process's memory, which holds the secret key, out of core dumps and crash reports.
// Called once at start; failing changes nothing the run depends on, so failures are ignored.
void DisableCrashDumps();

// Maps the pages under `memory`, which is about to be written, in one call rather than a fault
// each; what it holds is unchanged. A hint: where the system has no such call, nothing happens.
void PrepareForWrite(std::span<char> memory);

}  // namespace platform
