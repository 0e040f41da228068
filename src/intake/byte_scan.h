// The request reader's hand-tuned byte scans, all of them. Each routine finds the first byte
// from a start offset that belongs to a small set, testing sixteen bytes at a time with SSE2
// (x86-64) and eight elsewhere. Beside each sits its plain twin in `plain`, which states the same
// contract byte by byte; a test holds the two to the same answers. Code where speed cannot matter
// uses a byte loop of its own.
//
// Each routine takes `from` <= text.size() and returns the index of the first byte at or after
// `from` that it looks for, or text.size() when there is none. None reads outside `text`.
//
// They are defined here, not in a .cc file, because the reader calls them once per escape and
// per non-ASCII character: the call must be inlined to cost nothing on such text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace intake::bytes {

namespace plain {

// The first byte from `from` for which `is_stop` holds, or text.size().
template <typename IsStop>
[[gnu::always_inline]] inline std::size_t FirstStop(std::string_view text, std::size_t from,
                                                    IsStop is_stop) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (is_stop(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

}  // namespace plain

namespace word {

// Word-at-a-time tests: each is nonzero exactly when some byte of the eight has the property,
// and its lowest set bit is the high bit of the first such byte in memory order (when words
// are loaded little-endian); bits above it may be set by a borrow.

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t Load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when some byte of `word` is below `limit` (limit at most 0x80). A borrow out of one
// byte can set the high bit of the next, but only after a byte below `limit` set its own.
inline std::uint64_t Below(std::uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}

// Nonzero when some byte of `word` equals `c`.
inline std::uint64_t Equal(std::uint64_t word, unsigned char c) {
  return Below(word ^ (kOnes * c), 1);
}

// Nonzero when some byte of `word` is 0x80 or above.
inline std::uint64_t NonAscii(std::uint64_t word) { return word & kHighBits; }

// Where in the eight bytes at data[i] the first stop is, given their test `stops` (nonzero).
template <typename IsStop>
[[gnu::always_inline]] inline std::size_t StopIn(std::string_view text, std::size_t i,
                                                 std::uint64_t stops, IsStop is_stop) {
  if constexpr (std::endian::native == std::endian::little) {
    return i + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
  } else {
    return plain::FirstStop(text, i, is_stop);
  }
}

// The first byte from `from` for which `is_stop` holds, or text.size(). `has_stop` is the word
// test of the same property: words without a stop are passed over, and the one with a stop
// tells where it is.
template <typename IsStop, typename HasStop>
[[gnu::always_inline]] inline std::size_t FirstStop(std::string_view text, std::size_t from,
                                                    IsStop is_stop, HasStop has_stop) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  // Stops often come in a row (the bytes of characters outside ASCII, escape after escape), so
  // the first byte is looked at alone before any word. Two words a step, as long runs are common.
  if (from == size || is_stop(static_cast<unsigned char>(data[from]))) return from;
  std::size_t i = from + 1;
  for (; size - i >= 16; i += 16) {
    if (const std::uint64_t stops = has_stop(Load(data + i))) {
      return StopIn(text, i, stops, is_stop);
    }
    if (const std::uint64_t stops = has_stop(Load(data + i + 8))) {
      return StopIn(text, i + 8, stops, is_stop);
    }
  }
  if (size - i >= 8) {
    if (const std::uint64_t stops = has_stop(Load(data + i))) {
      return StopIn(text, i, stops, is_stop);
    }
    i += 8;
  }
  return plain::FirstStop(text, i, is_stop);
}

}  // namespace word

#if defined(__SSE2__)
// Sixteen bytes at a time, on x86-64, where SSE2 is always there. A test gives a lane 0xff
// where its byte has the property; the rest is as in `word`.
namespace vec {

inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// Lanes below 0x20: those that saturating subtraction of 0x1f leaves at zero.
inline __m128i Control(__m128i v) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
}

template <typename IsStop, typename HasStop>
[[gnu::always_inline]] inline std::size_t FirstStop(std::string_view text, std::size_t from,
                                                    IsStop is_stop, HasStop has_stop) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (from == size || is_stop(static_cast<unsigned char>(data[from]))) return from;
  std::size_t i = from + 1;
  for (; size - i >= 16; i += 16) {
    if (const int stops = _mm_movemask_epi8(has_stop(Load(data + i)))) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(stops)));
    }
  }
  if (i == size || size < 16) return plain::FirstStop(text, i, is_stop);
  // The last sixteen bytes, of which those before `i` are shifted out.
  const auto stops = static_cast<unsigned>(_mm_movemask_epi8(has_stop(Load(data + size - 16)))) >>
                     (16 - (size - i));
  return stops != 0 ? i + static_cast<std::size_t>(std::countr_zero(stops)) : size;
}

}  // namespace vec
#endif

// Stops at '"', '\\' or a byte below 0x20: the bytes inside a JSON string that the grammar check
// has to look at.
namespace plain {
inline constexpr auto kQuoteBackslashOrControl = [](unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
};
inline std::size_t SkipPlainStringBytes(std::string_view text, std::size_t from) {
  return FirstStop(text, from, kQuoteBackslashOrControl);
}
}  // namespace plain
inline std::size_t SkipPlainStringBytes(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  return vec::FirstStop(text, from, plain::kQuoteBackslashOrControl, [](__m128i v) {
    return _mm_or_si128(vec::Control(v), _mm_or_si128(vec::Equal(v, '"'), vec::Equal(v, '\\')));
  });
#else
  return word::FirstStop(text, from, plain::kQuoteBackslashOrControl, [](std::uint64_t w) {
    return word::Below(w, 0x20) | word::Equal(w, '"') | word::Equal(w, '\\');
  });
#endif
}

// Stops at '\\' or a byte of 0x80 or above: the bytes of a checked string's content that
// decoding cannot copy without a look.
namespace plain {
inline constexpr auto kBackslashOrNonAscii = [](unsigned char c) { return c == '\\' || c >= 0x80; };
inline std::size_t SkipAsciiWithoutBackslash(std::string_view text, std::size_t from) {
  return FirstStop(text, from, kBackslashOrNonAscii);
}
}  // namespace plain
inline std::size_t SkipAsciiWithoutBackslash(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  // The sign bit is the top bit: movemask takes it from the bytes themselves.
  return vec::FirstStop(text, from, plain::kBackslashOrNonAscii,
                        [](__m128i v) { return _mm_or_si128(v, vec::Equal(v, '\\')); });
#else
  return word::FirstStop(text, from, plain::kBackslashOrNonAscii,
                         [](std::uint64_t w) { return word::NonAscii(w) | word::Equal(w, '\\'); });
#endif
}

// Stops at '"' or '\\': in a checked string, the closing quote or the next escape.
namespace plain {
inline constexpr auto kQuoteOrBackslash = [](unsigned char c) { return c == '"' || c == '\\'; };
inline std::size_t FindQuoteOrBackslash(std::string_view text, std::size_t from) {
  return FirstStop(text, from, kQuoteOrBackslash);
}
}  // namespace plain
inline std::size_t FindQuoteOrBackslash(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  return vec::FirstStop(text, from, plain::kQuoteOrBackslash, [](__m128i v) {
    return _mm_or_si128(vec::Equal(v, '"'), vec::Equal(v, '\\'));
  });
#else
  return word::FirstStop(text, from, plain::kQuoteOrBackslash, [](std::uint64_t w) {
    return word::Equal(w, '"') | word::Equal(w, '\\');
  });
#endif
}

}  // namespace intake::bytes
