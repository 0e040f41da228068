#include "intake/byte_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "common/hex.h"

namespace intake::bytes {
namespace {

using ScanFunction = std::size_t (*)(std::string_view, std::size_t);

struct Routine {
  const char* name;
  ScanFunction fast;
  ScanFunction plain;
};

const Routine kRoutines[] = {
    {"SkipPlainStringBytes", SkipPlainStringBytes, plain::SkipPlainStringBytes},
    {"SkipAsciiWithoutBackslash", SkipAsciiWithoutBackslash, plain::SkipAsciiWithoutBackslash},
    {"FindQuoteOrBackslash", FindQuoteOrBackslash, plain::FindQuoteOrBackslash},
};

// A copy of `text` in a heap block of exactly its size, so that under AddressSanitizer a word
// read past the end fails the test.
class ExactCopy {
 public:
  explicit ExactCopy(const std::string& text)
      : size_(text.size()), data_(std::make_unique<char[]>(text.size())) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

std::string Hex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += {HexDigitLower(b >> 4), HexDigitLower(b), ' '};
  }
  return out;
}

// Each routine's stop bytes and their neighbours, the ends of the byte range, and 0xa2 and 0xdc,
// which differ from '"' and '\\' only in the top bit.
constexpr unsigned char kEdgeBytes[] = {0x00, 0x01, 0x1f, 0x20, 0x21, '"',  0x23, 0x5b, '\\',
                                        0x5d, 0x7e, 0x7f, 0x80, 0x81, 0xa2, 0xdc, 0xfe, 0xff};

// Printable ASCII bytes other than '"' and '\\', with edge bytes mixed in at a density that
// varies from input to input: none at all, rare ones after long runs, or most of the bytes.
std::string RandomInput(std::mt19937_64& rng, std::size_t length) {
  static constexpr unsigned kInSixtyFour[] = {0, 1, 4, 16, 48};
  const unsigned density = kInSixtyFour[rng() % std::size(kInSixtyFour)];
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c;
    if (rng() % 64 < density) {
      c = kEdgeBytes[rng() % std::size(kEdgeBytes)];
    } else {
      do {
        c = static_cast<unsigned char>(0x20 + rng() % 0x5f);
      } while (c == '"' || c == '\\');
    }
    text += static_cast<char>(c);
  }
  return text;
}

void ExpectSameFromEveryOffset(const std::string& text) {
  const ExactCopy copy(text);
  for (const Routine& routine : kRoutines) {
    for (std::size_t from = 0; from <= text.size(); ++from) {
      ASSERT_EQ(routine.fast(copy.view(), from), routine.plain(copy.view(), from))
          << routine.name << " from " << from << " in " << Hex(text);
    }
  }
}

TEST(ByteScan, MatchesThePlainFormOnRandomInputs) {
  std::mt19937_64 rng(20240611);
  for (std::size_t length = 0; length <= 70; ++length) {
    for (int n = 0; n < 300; ++n) {
      ASSERT_NO_FATAL_FAILURE(ExpectSameFromEveryOffset(RandomInput(rng, length)));
    }
  }
  for (const std::size_t length : {255, 1000, 4099}) {
    for (int n = 0; n < 5; ++n) {
      ASSERT_NO_FATAL_FAILURE(ExpectSameFromEveryOffset(RandomInput(rng, length)));
    }
  }
}

std::string Pad(std::size_t n) { return std::string(n, 'a'); }

TEST(ByteScan, StopsAtWordBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t from;
    // What SkipPlainStringBytes, SkipAsciiWithoutBackslash and FindQuoteOrBackslash return.
    std::size_t want[3];
  };
  const Case cases[] = {
      {"empty", "", 0, {0, 0, 0}},
      {"two plain words", Pad(16), 0, {16, 16, 16}},
      {"quote ending the first word", Pad(7) + "\"" + Pad(8), 0, {7, 16, 7}},
      {"backslash starting the second word", Pad(8) + "\\" + Pad(7), 0, {8, 8, 8}},
      {"0x1f ending the second word", Pad(15) + "\x1f" + Pad(1) + "\x80", 0, {15, 17, 18}},
      {"0x80 starting the third word", Pad(16) + "\x80" + Pad(7), 0, {24, 16, 24}},
      {"0x00 after four words and a byte", Pad(33) + std::string(1, '\0'), 0, {33, 34, 34}},
      {"0x20 and 0x7f pass everywhere", Pad(7) + " \x7f" + Pad(7), 0, {16, 16, 16}},
      {"quote and backslash with the top bit", Pad(8) + "\xa2\xdc" + Pad(6), 0, {16, 8, 16}},
      {"0xff in the tail after a word", Pad(8) + "aa\xff", 0, {11, 10, 11}},
      {"start just past a stop", std::string(1, '"') + Pad(9) + "\\", 1, {10, 10, 10}},
      {"start on a stop", Pad(9) + "\"" + Pad(8), 9, {9, 18, 9}},
      {"start at the end", Pad(9) + "\"", 10, {10, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactCopy copy(c.text);
    for (std::size_t r = 0; r < std::size(kRoutines); ++r) {
      SCOPED_TRACE(kRoutines[r].name);
      EXPECT_EQ(kRoutines[r].fast(copy.view(), c.from), c.want[r]);
      EXPECT_EQ(kRoutines[r].plain(copy.view(), c.from), c.want[r]);
    }
  }
}

}  // namespace
}  // namespace intake::bytes
