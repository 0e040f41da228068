/*
 * Checks the POSIX side of the platform layer against the running kernel, with no fakes: real
 * environment variables, files, FIFOs, symbolic links and devices. The file tests share one
 * pattern, in which ScratchDir supplies a directory, a table pairs each path with its expected
 * outcome, and a loop reads the paths one by one. The crash dump test changes settings of the
 * whole process and does not put them back, so they hold for whatever runs after it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system.h"

namespace platform {
namespace {

TEST(PrepareForWrite, LeavesWhatTheMemoryHoldsAndTakesAnySpan) {
  std::vector<char> memory(3 * 4096 + 100);
  // A pattern rather than zeros, so that a page dropped and handed back zero-filled would show in
  // the comparison.
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<char>(i * 7);
  const std::vector<char> before = memory;
  // The memory is 12388 bytes long, so this span runs from byte 33 through byte 12380 and leaves 7
  // bytes after it.
  PrepareForWrite({memory.data() + 33, memory.size() - 40});  // starts and ends within pages
  PrepareForWrite({memory.data(), 0});
  EXPECT_EQ(memory, before);
}

TEST(RealSystem, RandomBytesFillsBuffersOfAnySize) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"nothing", 0}, {"an invocation identifier", 16}, {"a mebibyte", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> first(c.size, 0), second(c.size, 0);
    ASSERT_TRUE(RealSystem().RandomBytes(first).has_value());
    ASSERT_TRUE(RealSystem().RandomBytes(second).has_value());
    if (c.size == 0) continue;
    EXPECT_NE(first, second);
    // Every byte value turns up in a mebibyte of random bytes; a short fill would leave zeros.
    if (c.size >= 1 << 20) {
      std::array<bool, 256> seen{};
      for (std::uint8_t b : first) seen[b] = true;
      EXPECT_TRUE(std::ranges::all_of(seen, [](bool s) { return s; }));
      // About 4096 / 256 = 16 zeros are expected in the last 4096 bytes, so 64 leaves ample room
      // for chance, while a tail left unfilled would count up to 4096.
      EXPECT_LT(std::count(first.end() - 4096, first.end(), 0), 64);
    }
  }
}

TEST(RealSystem, VariableNamesListsTheEnvironmentByName) {
  // The value has an "=" of its own, so the name has to end at the first one in the entry.
  ASSERT_EQ(setenv("SES_SEND_TEST_NAMED", "a=b", 1), 0);
  ASSERT_EQ(setenv("SES_SEND_TEST_EMPTY", "", 1), 0);
  const std::vector<std::string> names = RealSystem().VariableNames();
  EXPECT_EQ(std::ranges::count(names, "SES_SEND_TEST_NAMED"), 1);
  EXPECT_EQ(std::ranges::count(names, "SES_SEND_TEST_EMPTY"), 1);
  unsetenv("SES_SEND_TEST_NAMED");
  unsetenv("SES_SEND_TEST_EMPTY");
  // The variable is gone from the second listing, so the names have to be read anew on each call.
  EXPECT_EQ(std::ranges::count(RealSystem().VariableNames(), "SES_SEND_TEST_NAMED"), 0);
}

// A fresh directory for one test, removed with what the test put in it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/ses-send-system-XXXXXX";
    path_ = mkdtemp(name);
  }
  // remove_all deletes symbolic links themselves without following them, so looping and dangling
  // links go too.
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string Write(const char* name, const std::string& bytes) const {
    std::string path = path_ + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // bytes are in the file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RealSystem, ReadFileStopsAtTheLimitAndNeverWaits) {
  ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fed_fifo = dir.path() + "/fed-fifo";
  ASSERT_EQ(mkfifo(fed_fifo.c_str(), 0600), 0);
  // A writer that has written and stays: reading must take what is there and not wait for more.
  const int writer = open(fed_fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "[default]\n", 10), 10);

  struct Case {
    const char* name;
    std::string path;
    std::size_t max_bytes;
    // Null means the read has to fail with want_error; an empty string means it has to succeed
    // with no bytes.
    const char* want;        // the contents, when read
    std::string want_error;  // else the error's text
  };
  // The limit is inclusive: three bytes pass a limit of 3 and four do not. The error names the
  // limit, not the size, which an endless device does not have.
  const Case cases[] = {
      {"a file within the limit", dir.Write("ok", "abc"), 3, "abc", ""},
      {"a file over the limit", dir.Write("big", "abcd"), 3, nullptr,
       "read " + dir.path() + "/big: file is larger than 3 bytes"},
      {"an empty device", "/dev/null", 3, "", ""},
      {"an endless device", "/dev/zero", 1 << 20, nullptr,
       "read /dev/zero: file is larger than 1048576 bytes"},
      {"a FIFO without a writer", fifo, 3, "", ""},
      {"a FIFO whose writer stays", fed_fifo, 100, "[default]\n", ""},
      {"a directory", dir.path(), 3, nullptr, "read " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl::expected<std::string, FileError> got = RealSystem().ReadFile(c.path, c.max_bytes);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The failing rows here all open first and fail afterwards, the directory included, hence
      // kCannotRead and not kCannotOpen.
      EXPECT_EQ(got.error().kind, FileError::Kind::kCannotRead);
      EXPECT_EQ(got.error().text, c.want_error);
    }
  }
  close(writer);
}

TEST(RealSystem, ReadFileTellsAnAbsentFileFromOneThatCannotBeOpened) {
  ScratchDir dir;
  const std::string file = dir.Write("file", "[default]\n");
  const std::string loop = dir.path() + "/loop";
  // The link points at itself, so resolving it fails with ELOOP although something is at the path.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const std::string dangling = dir.path() + "/dangling";
  ASSERT_EQ(symlink((dir.path() + "/none").c_str(), dangling.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    FileError::Kind kind;
    const char* reason;
  };
  // ENOENT alone counts as absent in these rows, wherever on the path it arises; a loop or a file
  // used as a folder means something is there and has to be reported as such.
  const Case cases[] = {
      {"no such file", dir.path() + "/none", FileError::Kind::kAbsent, "No such file or directory"},
      {"no such folder on the way", dir.path() + "/none/config", FileError::Kind::kAbsent,
       "No such file or directory"},
      {"a link that leads nowhere", dangling, FileError::Kind::kAbsent,
       "No such file or directory"},
      {"a loop of links", loop, FileError::Kind::kCannotOpen, "Too many levels of symbolic links"},
      {"a file where a folder should be", file + "/config", FileError::Kind::kCannotOpen,
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl::expected<std::string, FileError> got = RealSystem().ReadFile(c.path, 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().reason, c.reason);
    EXPECT_EQ(got.error().text, "open " + c.path + ": " + c.reason);
  }
}

TEST(RealSystem, DisableCrashDumpsLeavesNoWayToDumpCore) {
  DisableCrashDumps();
  struct rlimit core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);
  // With the hard limit at zero too, an unprivileged process cannot raise the soft limit again.
  EXPECT_EQ(core.rlim_max, 0u);
  // The limit is not enough by itself, since Linux does not apply it to dumps piped to a program;
  // a process that is not dumpable writes none either way.
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

}  // namespace
}  // namespace platform
