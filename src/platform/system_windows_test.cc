/*
 * Runs the Windows System against real pipes, files, devices and, where one can be had, a console.
 * Standard handles and environment variables belong to the whole process, so scoped objects swap
 * them in for a block and the handles are put back at its end; the code under test looks a
 * standard handle up on each call and so sees the swap at once. Tests of blocking behaviour play
 * the host themselves, from a second thread where both ends have to move at the same time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "fakes/scoped_env.h"
#include "platform/system.h"
#include "platform/win32.h"

namespace platform {
namespace {

using fakes::ScopedEnv;

// Points one standard handle at a fresh pipe for one test.
class ScopedStdPipe {
 public:
  // The old handle is saved before the swap. The code under test gets the read end for standard
  // input and the write end for an output stream, and the test works the other end.
  explicit ScopedStdPipe(DWORD which) : which_(which), old_(GetStdHandle(which)) {
    CreatePipe(&read_, &write_, nullptr, 0);
    SetStdHandle(which, which == STD_INPUT_HANDLE ? read_ : write_);
  }
  ~ScopedStdPipe() {
    // The old handle goes back first, so the standard handle does not name a closed one in
    // between.
    SetStdHandle(which_, old_);
    CloseWriter();
    CloseHandle(read_);
  }
  void Write(std::string_view bytes) {
    DWORD n = 0;
    WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  }
  // Both ends in no-wait mode, as a host may hand a pipe over.
  void NoWait() {
    // Anonymous pipes are named pipes underneath on Windows, which is why the named pipe call can
    // change their mode.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(read_, &mode, nullptr, nullptr);
    SetNamedPipeHandleState(write_, &mode, nullptr, nullptr);
  }
  void CloseWriter() {
    if (write_ != nullptr) CloseHandle(write_);
    // Cleared so that the destructor does not close the handle a second time after a test has
    // closed it early.
    write_ = nullptr;
  }
  std::string ReadAvailable() {
    // Peeking first keeps this from blocking on an empty pipe. If the peek fails, the count stays
    // 0 and the result is empty.
    DWORD available = 0;
    PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr);
    std::string data(available, '\0');
    DWORD n = 0;
    if (available > 0) ReadFile(read_, data.data(), available, &n, nullptr);
    data.resize(n);
    return data;
  }

 private:
  DWORD which_;
  HANDLE old_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

std::wstring TempDir() {
  wchar_t path[MAX_PATH + 1];
  // The returned length leaves out the terminator, and the path ends in a backslash, so callers
  // append a name directly.
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  return std::wstring(path, n);
}

TEST(WindowsSystem, GetenvKeepsUnsetAndEmptyApart) {
  // Longer than the 64 characters Getenv starts with: the first call reports 5001 with the
  // terminator, the buffer grows to that, and the second call returns 5000.
  const std::wstring long_value(5000, L'x');
  ScopedEnv set(L"SES_SEND_TEST_SET", L"v\u00e4lue \u20ac");
  ScopedEnv empty(L"SES_SEND_TEST_EMPTY", L"");
  ScopedEnv unset(L"SES_SEND_TEST_UNSET", nullptr);
  ScopedEnv big(L"SES_SEND_TEST_LONG", long_value.c_str());
  System& sys = RealSystem();
  EXPECT_EQ(sys.Getenv("SES_SEND_TEST_SET"), "v\xc3\xa4lue \xe2\x82\xac");
  EXPECT_EQ(sys.Getenv("SES_SEND_TEST_EMPTY"), "");
  EXPECT_EQ(sys.Getenv("SES_SEND_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(sys.Getenv("SES_SEND_TEST_LONG"), std::string(5000, 'x'));
  // The variable SES_SEND_TEST_SET exists, yet a name with "=" in it has to be refused and not
  // matched by its first part.
  EXPECT_EQ(sys.Getenv("SES_SEND_TEST_SET=x"), std::nullopt);
  EXPECT_EQ(sys.Getenv(""), std::nullopt);

  // Every name as written, the shell's per-drive folders ("=C:") left out.
  const std::vector<std::string> names = sys.VariableNames();
  auto count = [&](const std::string& name) { return std::ranges::count(names, name); };
  EXPECT_EQ(count("SES_SEND_TEST_SET"), 1);
  EXPECT_EQ(count("SES_SEND_TEST_EMPTY"), 1);
  EXPECT_EQ(count("SES_SEND_TEST_UNSET"), 0);
  EXPECT_TRUE(std::ranges::none_of(names, [](const std::string& n) { return n.empty(); }));
  EXPECT_TRUE(std::ranges::none_of(names, [](const std::string& n) { return n[0] == '='; }));
}

TEST(WindowsSystem, ReadFileTakesUtf8PathsAndKeepsBytes) {
  const std::wstring dir = TempDir() + L"ses-send-\u00fc\u20ac";
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring file = dir + L"\\cr\u00e9dentials";
  // The length is given because the text holds a zero byte, at which a plain literal would be cut.
  // That byte and the \r\n both have to come back as written.
  const std::string bytes("[default]\r\nkey = v\0al\n", 22);
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);

  const std::string utf8_dir = Narrow(dir);
  // The limit equals the size, 22 bytes, and passes; one less, 21, has to fail below.
  auto got = RealSystem().ReadFile(Narrow(file), bytes.size());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, bytes);

  auto too_large = RealSystem().ReadFile(Narrow(file), bytes.size() - 1);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, FileError::Kind::kCannotRead);
  EXPECT_EQ(too_large.error().text, "read " + Narrow(file) + ": file is larger than " +
                                        std::to_string(bytes.size() - 1) + " bytes");

  auto missing = RealSystem().ReadFile(utf8_dir + "\\absent", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileError::Kind::kAbsent);
  // rfind with position 0 tests for a prefix. What follows is the system's own message, whose
  // wording is left open.
  EXPECT_EQ(missing.error().text.rfind("open " + utf8_dir + "\\absent: ", 0), 0u)
      << missing.error().text;

  // A directory opens and then fails to read, as it does on POSIX.
  auto directory = RealSystem().ReadFile(utf8_dir, 100);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, FileError::Kind::kCannotRead);
  EXPECT_EQ(directory.error().text.rfind("read " + utf8_dir + ": ", 0), 0u)
      << directory.error().text;

  // RemoveDirectoryW takes an empty directory only, so the file goes first.
  DeleteFileW(file.c_str());
  RemoveDirectoryW(dir.c_str());
}

TEST(WindowsSystem, ReadFileNeverWaitsOnAPipeOrADevice) {
  // A pipe whose server never writes: reading the client end would wait for ever.
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\ses-send-test-" + std::to_wstring(GetCurrentProcessId());
  // The process id in the name keeps runs side by side apart. The server end stays open until the
  // read is over, because closing it would turn the case into a pipe whose writer is gone.
  HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto pipe = RealSystem().ReadFile(Narrow(pipe_name), 100);
  CloseHandle(server);
  ASSERT_TRUE(pipe.has_value()) << pipe.error().text;
  EXPECT_EQ(*pipe, "");

  auto device = RealSystem().ReadFile("NUL", 100);
  ASSERT_TRUE(device.has_value()) << device.error().text;
  EXPECT_EQ(*device, "");
}

TEST(WindowsSystem, DisableCrashDumpsTurnsErrorReportingOff) {
  DisableCrashDumps();
  const UINT want = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  // Masked, so that other error mode flags the process may carry do not matter.
  EXPECT_EQ(GetErrorMode() & want, want);
}

TEST(WindowsSystem, HomeDirIsUserProfileElseTheAccountsProfileDirectory) {
  {
    ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\J\u00f6rg");
    EXPECT_EQ(RealSystem().HomeDir(), "C:\\Users\\J\xc3\xb6rg");
  }
  // An empty USERPROFILE counts as unset, so the directory comes from the process token instead.
  ScopedEnv profile(L"USERPROFILE", L"");
  std::string home = RealSystem().HomeDir();
  EXPECT_FALSE(home.empty());
  // The fallback reads into a buffer of MAX_PATH characters or more, which has to be cut at the
  // terminator.
  EXPECT_EQ(home.find('\0'), std::string::npos);
}

// Standard input read in pieces of `piece` bytes up to its end: the closed pipe reads as the end
// of input. A failed read fails the test.
std::string StdinToItsEnd(std::size_t piece) {
  // `piece` has to be above 0, as a count of 0 is taken for the end. On a pipe in wait mode this
  // blocks until the write end is closed.
  std::string got;
  std::string buffer(piece, '\0');
  for (;;) {
    Result<std::size_t> n = RealSystem().ReadStdin(buffer);
    if (!n) {
      ADD_FAILURE() << n.error().text;
      // ADD_FAILURE does not leave the function, and a lasting error would keep the loop going for
      // ever.
      return got;
    }
    if (*n == 0) return got;
    got.append(buffer.data(), *n);
  }
}

TEST(WindowsSystem, StandardStreamsCarryBytesUnchanged) {
  {
    ScopedStdPipe out(STD_OUTPUT_HANDLE);
    (void)RealSystem().WriteStdout("{\"result\":null,\"error\":\"a\\nb\"}\n");
    EXPECT_EQ(out.ReadAvailable(), "{\"result\":null,\"error\":\"a\\nb\"}\n");
  }
  {
    ScopedStdPipe err(STD_ERROR_HANDLE);
    RealSystem().WriteStderr("warning\n");
    EXPECT_EQ(err.ReadAvailable(), "warning\n");
  }
  ScopedStdPipe in(STD_INPUT_HANDLE);
  // In text mode the C runtime would turn \r\n into \n and take \x1a (Ctrl-Z) for the end of the
  // file, so these bytes show that neither happens.
  in.Write("{\r\n}\x1a tail");
  // Without this the read after the last byte would wait for ever.
  in.CloseWriter();
  // The ten bytes arrive as 4, 4 and 2, then 0 for the end.
  EXPECT_EQ(StdinToItsEnd(4), "{\r\n}\x1a tail");
}

// Pipes in no-wait mode are waited for all the same: the request read when it comes, the reply
// written whole when the host reads late.
TEST(WindowsSystem, StandardStreamsInNoWaitModeAreWaitedFor) {
  {
    ScopedStdPipe in(STD_INPUT_HANDLE);
    in.NoWait();
    // The delay lets the reader find the pipe empty first, so that it goes through the
    // ERROR_NO_DATA retry.
    std::thread host([&in] {
      ::Sleep(200);
      in.Write("{}");
      in.CloseWriter();
    });
    const std::string got = StdinToItsEnd(64);
    // The thread uses `in`, so it has to finish before the block ends and destroys it.
    host.join();
    EXPECT_EQ(got, "{}");
  }
  ScopedStdPipe out(STD_OUTPUT_HANDLE);
  out.NoWait();
  // A mebibyte is far more than the pipe's buffer holds, so the write has to meet a full pipe and
  // go on in smaller pieces.
  const std::string reply(1 << 20, 'r');
  std::string got;
  std::thread host([&out, &got, &reply] {
    ::Sleep(200);
    // The cap on pauses ends the thread even if the write fails and the rest never comes;
    // otherwise the join would hang.
    for (int pause = 0; got.size() < reply.size() && pause < 10000; ++pause) {
      got += out.ReadAvailable();
      ::Sleep(1);
    }
  });
  Result<void> written = RealSystem().WriteStdout(reply);
  // `got` belongs to the thread until here and may be read only after the join.
  host.join();
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(got, reply);
}

// Points standard input at a handle for one test.
class ScopedStdin {
 public:
  // The handle is borrowed: the caller closes it, after this object has put the old one back.
  explicit ScopedStdin(HANDLE handle) : old_(GetStdHandle(STD_INPUT_HANDLE)) {
    SetStdHandle(STD_INPUT_HANDLE, handle);
  }
  ~ScopedStdin() { SetStdHandle(STD_INPUT_HANDLE, old_); }

 private:
  HANDLE old_;
};

// Only a console is a terminal: NUL is a character device too, and a pipe is what hosts give.
TEST(WindowsSystem, StdinIsNoTerminalForAPipeOrNul) {
  {
    // A pipe is ruled out by its file type; NUL, below, passes that check and is ruled out by
    // having no console mode.
    ScopedStdPipe pipe(STD_INPUT_HANDLE);
    EXPECT_FALSE(RealSystem().StdinIsTerminal());
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  {
    ScopedStdin in(nul);
    EXPECT_FALSE(RealSystem().StdinIsTerminal());
  }
  CloseHandle(nul);
  {
    // A null handle is what a process started without standard input has.
    ScopedStdin in(nullptr);
    EXPECT_FALSE(RealSystem().StdinIsTerminal());
  }
}

TEST(WindowsSystem, StdinIsTerminalForAConsole) {
  // The console's input, which the test may have to make for itself.
  auto open_console = [] {
    return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  };
  // CONIN$ names the console's input even while standard input is redirected, but it opens only if
  // the process has a console.
  HANDLE console = open_console();
  if (console == INVALID_HANDLE_VALUE && AllocConsole()) console = open_console();
  // Wine has none for a process started without a terminal or a display.
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console can be had here";
  {
    ScopedStdin in(console);
    EXPECT_TRUE(RealSystem().StdinIsTerminal());
  }
  CloseHandle(console);
}

TEST(WindowsSystem, ClockAndSleep) {
  System& sys = RealSystem();
  // The difference may have either sign, hence the abs below. An error in the 1601 to 1970 epoch
  // conversion would put it far outside two seconds.
  auto skew = sys.Now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(skew), std::chrono::seconds(2));
  EXPECT_TRUE(
      std::regex_match(sys.LocalTimestamp(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
      << sys.LocalTimestamp();
  auto start = std::chrono::steady_clock::now();
  // Half a millisecond over, so rounding matters: Sleep has to round 20.5 ms up to 21, as cutting
  // it to 20 could wake too early.
  sys.Sleep(std::chrono::microseconds(20500));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20500));
}

}  // namespace
}  // namespace platform
