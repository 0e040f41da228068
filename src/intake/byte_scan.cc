#include "intake/byte_scan.h"

#include <cstdint>
#include <cstring>

namespace intake::bytes {
namespace {

// Word-at-a-time tests: each says exactly whether some byte of the eight has the property,
// though not which one.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t Load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when some byte of `word` is below `limit` (limit at most 0x80). A borrow out of one
// byte can set a high bit in the next, but only after a byte below `limit` has already set its own.
std::uint64_t Below(std::uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}

// Nonzero when some byte of `word` equals `c`.
std::uint64_t Equal(std::uint64_t word, unsigned char c) { return Below(word ^ (kOnes * c), 1); }

// Nonzero when some byte of `word` is 0x80 or above.
std::uint64_t NonAscii(std::uint64_t word) { return word & kHighBits; }

// Skips the whole words from `i` that hold no byte that `has_stop` looks for, two words a step
// while it can, since long runs are the common case. The bytes left are the plain twin's.
template <typename HasStop>
std::size_t SkipClearWords(std::string_view text, std::size_t i, HasStop has_stop) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  while (size - i >= 16 && !has_stop(Load(data + i)) && !has_stop(Load(data + i + 8))) i += 16;
  while (size - i >= 8 && !has_stop(Load(data + i))) i += 8;
  return i;
}

// The first byte from `from` for which `is_stop` holds, or text.size().
template <typename IsStop>
std::size_t FirstStop(std::string_view text, std::size_t from, IsStop is_stop) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (is_stop(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

}  // namespace

namespace plain {

std::size_t SkipPlainStringBytes(std::string_view text, std::size_t from) {
  return FirstStop(text, from, [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
}

std::size_t SkipAsciiWithoutBackslash(std::string_view text, std::size_t from) {
  return FirstStop(text, from, [](unsigned char c) { return c == '\\' || c >= 0x80; });
}

std::size_t FindQuoteOrBackslash(std::string_view text, std::size_t from) {
  return FirstStop(text, from, [](unsigned char c) { return c == '"' || c == '\\'; });
}

}  // namespace plain

std::size_t SkipPlainStringBytes(std::string_view text, std::size_t from) {
  const std::size_t i = SkipClearWords(text, from, [](std::uint64_t word) {
    return (Below(word, 0x20) | Equal(word, '"') | Equal(word, '\\')) != 0;
  });
  return plain::SkipPlainStringBytes(text, i);
}

std::size_t SkipAsciiWithoutBackslash(std::string_view text, std::size_t from) {
  const std::size_t i = SkipClearWords(
      text, from, [](std::uint64_t word) { return (NonAscii(word) | Equal(word, '\\')) != 0; });
  return plain::SkipAsciiWithoutBackslash(text, i);
}

std::size_t FindQuoteOrBackslash(std::string_view text, std::size_t from) {
  const std::size_t i = SkipClearWords(
      text, from, [](std::uint64_t word) { return (Equal(word, '"') | Equal(word, '\\')) != 0; });
  return plain::FindQuoteOrBackslash(text, i);
}

}  // namespace intake::bytes
