// Hexadecimal digits: reading one in either case, and writing them in lower or upper case.
// Header-only and constexpr, so that the escaping tables are built from them at compile time and
// the JSON and URL paths inline them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace hex_internal {

constexpr std::array<std::int8_t, 256> MakeDigitValues() {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(value);
  }
  return values;
}

inline constexpr std::array<std::int8_t, 256> kDigitValues = MakeDigitValues();
inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace hex_internal

// The value of one hexadecimal digit in either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  return hex_internal::kDigitValues[static_cast<unsigned char>(c)];
}

constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// The digit for the low four bits of `nibble`: '0'-'9', then 'a'-'f' or 'A'-'F'.
constexpr char HexDigitLower(unsigned nibble) { return hex_internal::kLowerDigits[nibble & 0xF]; }
constexpr char HexDigitUpper(unsigned nibble) { return hex_internal::kUpperDigits[nibble & 0xF]; }

// Appends two lower-case digits for each byte, high four bits first.
inline void AppendHexLower(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  char* p = out.data() + start;
  for (const std::uint8_t b : bytes) {
    *p++ = HexDigitLower(b >> 4);
    *p++ = HexDigitLower(b);
  }
}

// The lower-case digits of `bytes`, as digests and identifiers are written.
inline std::string HexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  AppendHexLower(out, bytes);
  return out;
}
