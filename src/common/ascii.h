// ASCII-only case handling for protocol words: header names, schemes, codes, host names and
// configuration values. Letters outside ASCII are left alone on purpose.
#pragma once

#include <algorithm>
#include <string_view>

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, AsciiLower, AsciiLower);
}
