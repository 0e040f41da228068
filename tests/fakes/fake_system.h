// A System made of maps: variables, files and a scripted standard input. Time only moves
// when the code under test sleeps, so policies that wait are tested without waiting.
#pragma once

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/system.h"

namespace fakes {

// Stands in for the operating system with plain public fields: a test fills them in, runs the code
// under test, then reads back what was written and how long it slept. Reads of variables and files
// are plain lookups that change nothing. Standard input and random bytes are used up through two
// private positions, which carry on from call to call and have no rewind, so a fresh script needs
// a fresh object. Nothing here locks, so calls must not overlap across threads.
class FakeSystem : public platform::System {
 public:
  // The transparent std::less<> lets Getenv look up a string_view without building a std::string
  // first.
  std::map<std::string, std::string, std::less<>> env;
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, std::string, std::less<>> unreadable_files;  // open, then fail to read
  std::map<std::string, std::string, std::less<>> unopenable_files;  // there, but cannot open:
                                                                     // the OS's reason
  std::string home = "/home/user";
  bool stdin_terminal = false;
  std::string stdin_data;
  std::size_t stdin_chunk = 1 << 16;  // most bytes handed out per read
  std::string stdout_data;
  std::string stderr_data;
  // Counts only writes that succeeded; one refused by stdout_fails leaves it and stdout_data as
  // they were.
  int stdout_writes = 0;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::uint8_t> random_bytes;  // handed out in order, then zeros
  bool random_fails = false;
  std::optional<std::string> stdout_fails;  // WriteStdout fails with this reason

  std::optional<std::string> Getenv(std::string_view name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> VariableNames() const override {
    std::vector<std::string> names;
    for (const auto& [name, value] : env) names.push_back(name);
    return names;
  }
  tl::expected<std::string, platform::FileError> ReadFile(const std::string& path,
                                                          std::size_t max_bytes) const override {
    // The maps are tried in order and the first hit decides, so a path in both files and
    // unreadable_files reads normally.
    if (auto it = files.find(path); it != files.end()) {
      // The limit is inclusive: with max_bytes 5, five bytes are returned and six are refused.
      if (it->second.size() > max_bytes)
        return tl::make_unexpected(platform::FileTooLarge(path, max_bytes));
      return it->second;
    }
    if (auto it = unreadable_files.find(path); it != unreadable_files.end())
      return tl::make_unexpected(
          platform::FileError{platform::FileError::Kind::kCannotRead, it->second});
    if (auto it = unopenable_files.find(path); it != unopenable_files.end())
      return tl::make_unexpected(platform::FileError{
          platform::FileError::Kind::kCannotOpen, "open " + path + ": " + it->second, it->second});
    return tl::make_unexpected(platform::FileError{platform::FileError::Kind::kAbsent,
                                                   "open " + path + ": no such file or directory",
                                                   "no such file or directory"});
  }
  std::string HomeDir() const override { return home; }
  bool StdinIsTerminal() const override { return stdin_terminal; }
  Result<std::size_t> ReadStdin(std::span<char> buffer) override {
    // With 10 bytes of data, a chunk of 4 and a buffer of 8, reads return 4, 4, 2 and then 0 for
    // the end. The subtraction is unsigned, so stdin_data must not be made shorter than what was
    // already read.
    std::size_t n = std::min({buffer.size(), stdin_chunk, stdin_data.size() - stdin_pos_});
    std::memcpy(buffer.data(), stdin_data.data() + stdin_pos_, n);
    stdin_pos_ += n;
    return n;
  }
  Result<void> WriteStdout(std::string_view bytes) override {
    if (stdout_fails) return Fail(*stdout_fails);
    stdout_data.append(bytes);
    ++stdout_writes;
    return {};
  }
  void WriteStderr(std::string_view bytes) override { stderr_data.append(bytes); }
  std::chrono::system_clock::time_point Now() const override { return now; }
  // Fixed text: the starting value of now in UTC, which does not move with Sleep.
  std::string LocalTimestamp() const override { return "2023/11/14 22:13:20"; }
  void Sleep(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    // The cast drops any part finer than the system clock's tick; sleeps keeps the exact duration.
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }
  Result<void> RandomBytes(std::span<std::uint8_t> buffer) override {
    if (random_fails) return Fail("random source failed");
    for (auto& b : buffer) {
      // With random_bytes {7, 9}, a four-byte request gives 7, 9, 0, 0.
      b = random_pos_ < random_bytes.size() ? random_bytes[random_pos_] : 0;
      ++random_pos_;
    }
    return {};
  }

 private:
  std::size_t stdin_pos_ = 0;
  std::size_t random_pos_ = 0;
};

}  // namespace fakes
