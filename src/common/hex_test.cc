/*
 * Checks the digit lookup against digit strings spelled out here, then the digit writers by
 * reading their output back, and last the byte writers against fixed text.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace {

TEST(Hex, ReadsDigitsOfEitherCaseAndNothingElse) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    // Where char is signed the upper half turns negative here, so the loop also covers the cast
    // that keeps the table index in range.
    const char c = static_cast<char>(b);
    int want = -1;
    if (std::size_t at = kLower.find(c); at != std::string_view::npos) want = static_cast<int>(at);
    if (std::size_t at = kUpper.find(c); at != std::string_view::npos) want = static_cast<int>(at);
    SCOPED_TRACE(b);
    EXPECT_EQ(HexDigitValue(c), want);
    EXPECT_EQ(IsHexDigit(c), want >= 0);
  }
}

TEST(Hex, WritesEachNibbleAsTheDigitThatReadsBack) {
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    SCOPED_TRACE(nibble);
    EXPECT_EQ(HexDigitValue(HexDigitLower(nibble)), static_cast<int>(nibble));
    EXPECT_EQ(HexDigitValue(HexDigitUpper(nibble)), static_cast<int>(nibble));
    // Reading back accepts both cases, so these two lines are what hold each writer to its own
    // case.
    EXPECT_FALSE(HexDigitLower(nibble) >= 'A' && HexDigitLower(nibble) <= 'F');
    EXPECT_FALSE(HexDigitUpper(nibble) >= 'a' && HexDigitUpper(nibble) <= 'f');
    // Only the low four bits count, so a whole byte can be passed for its low digit.
    EXPECT_EQ(HexDigitLower(0xA0 | nibble), HexDigitLower(nibble));
  }
}

TEST(Hex, WritesBytesHighDigitFirst) {
  // 0x01 and 0x10 would trade places if the low digit were written first.
  const std::array<std::uint8_t, 6> bytes = {0x00, 0x01, 0x10, 0x7f, 0xa5, 0xff};
  EXPECT_EQ(HexLower(bytes), "0001107fa5ff");
  EXPECT_EQ(HexLower({}), "");
  std::string out = "sha256=";
  AppendHexLower(out, std::span(bytes).first(2));
  EXPECT_EQ(out, "sha256=0001");
}

}  // namespace
