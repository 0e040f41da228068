// Word-at-a-time byte tests for the hot loops of the request reader and the reply writer:
// eight bytes are tested at once, and only a word that holds a byte of interest is then
// looked at byte by byte. Each test is exact as a yes/no answer for the whole word.
#pragma once

#include <cstdint>
#include <cstring>

namespace intake::bytes {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t Load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when some byte of `word` is below `limit` (limit at most 0x80).
inline std::uint64_t Below(std::uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}

// Nonzero when some byte of `word` equals `c`.
inline std::uint64_t Equal(std::uint64_t word, unsigned char c) {
  return Below(word ^ (kOnes * c), 1);
}

// Nonzero when some byte of `word` is 0x80 or above.
inline std::uint64_t NonAscii(std::uint64_t word) { return word & kHighBits; }

}  // namespace intake::bytes
