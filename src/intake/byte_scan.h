// The request reader's hand-tuned byte scans, all of them. Each routine finds the first byte
// from a start offset that belongs to a small set, testing sixteen bytes at a time with SSE2
// (x86-64) and eight elsewhere. Beside each sits its plain twin in `plain`, which states the same
// contract byte by byte; a test holds the two to the same answers. Code where speed cannot matter
// uses a byte loop of its own.
//
// Each routine takes `from` <= text.size() and returns the index of the first byte at or after
// `from` that it looks for, or text.size() when there is none. None reads outside `text`.
//
// After them come the string scan of the grammar check, the UTF-8 check and the copy between
// escapes of decoding, whose wider forms (SSSE3 and AVX2, chosen by CPU at run time) are in
// byte_scan.cc.
//
// They are defined here, not in a .cc file, because the reader calls them once per escape and
// per non-ASCII character: the call must be inlined to cost nothing on such text.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/cpu_vector.h"
#include "common/utf8.h"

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

// The byte after a backslash that makes an escape of two bytes.
inline constexpr bool IsShortEscape(unsigned char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
         c == 't';
}

// Inside a string, from a byte that is not escaped: the first unescaped '"', the first byte
// below 0x20, or the first backslash that does not start an escape of two bytes whose second
// byte is in `text` ('\\', '"', '/', 'b', 'f', 'n', 'r' or 't'). Escapes of two bytes are passed
// over: what is left for the grammar check is the string's end, an error, a \u escape or an
// escape that the next input completes.
namespace plain {
inline std::size_t SkipStringContent(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c < 0x20) return i;
    if (c == '\\') {
      if (i + 1 == text.size() || !IsShortEscape(static_cast<unsigned char>(text[i + 1]))) return i;
      i += 2;
    } else {
      ++i;
    }
  }
  return text.size();
}
}  // namespace plain

// The bytes that backslashes escape, given where the backslashes of up to sixty-three bytes are
// (bit k for byte k) and whether the first byte is escaped (`carry`, 0 or 1): bit 0 for the
// carry and bit k + 1 for a backslash at k that starts an escape, so bit n when the last of n
// bytes does. A run of backslashes escapes every second byte from its first, and the byte after
// it when the run is of odd length.
inline std::uint64_t EscapedBytes(std::uint64_t backslashes, std::uint64_t carry = 0) {
  constexpr std::uint64_t kEven = 0x5555555555555555;  // bits 0, 2, 4, ...
  backslashes &= ~carry;
  const std::uint64_t follows = backslashes << 1 | carry;
  // Runs that start at an odd bit; adding them to the runs carries each past its run's end.
  const std::uint64_t odd_starts = backslashes & ~kEven & ~follows;
  return (kEven ^ (odd_starts + backslashes) << 1) & follows;
}

// The widest scans of byte_scan.cc this CPU has: SSSE3 (with POPCNT), or AVX2 too.
using Wide = cpu_vector::Level;
inline Wide WideLevel() { return cpu_vector::Widest(); }

// SkipStringContent thirty-two bytes at a time, at Wide::kAvx2 only (byte_scan.cc).
std::size_t SkipStringContentWide(std::string_view text, std::size_t from);

#if defined(__SSE2__)
namespace vec {
inline std::size_t SkipStringContent(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
  while (size - i >= 16) {
    const __m128i v = vec::Load(data + i);
    const auto backslashes = static_cast<std::uint32_t>(_mm_movemask_epi8(vec::Equal(v, '\\')));
    const auto quotes = static_cast<std::uint32_t>(_mm_movemask_epi8(vec::Equal(v, '"')));
    const auto controls = static_cast<std::uint32_t>(_mm_movemask_epi8(vec::Control(v)));
    if (backslashes == 0) {
      if (const std::uint32_t stops = quotes | controls) {
        return i + static_cast<std::size_t>(std::countr_zero(stops));
      }
      i += 16;
      continue;
    }
    const auto escaped = static_cast<std::uint32_t>(EscapedBytes(backslashes));
    const __m128i short_escapes =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(vec::Equal(v, '"'), vec::Equal(v, '\\')),
                                  _mm_or_si128(vec::Equal(v, '/'), vec::Equal(v, 'b'))),
                     _mm_or_si128(_mm_or_si128(vec::Equal(v, 'f'), vec::Equal(v, 'n')),
                                  _mm_or_si128(vec::Equal(v, 'r'), vec::Equal(v, 't'))));
    const auto allowed = static_cast<std::uint32_t>(_mm_movemask_epi8(short_escapes));
    // A bad escape stops at its backslash.
    const std::uint32_t stops =
        (quotes & ~escaped) | controls | ((escaped & ~allowed & 0xffff) >> 1);
    if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops));
    i += 16;
    if (escaped & 0x10000) {  // the last byte starts an escape, which the next byte completes
      if (i == size || !IsShortEscape(static_cast<unsigned char>(data[i]))) return i - 1;
      ++i;
    }
  }
  return plain::SkipStringContent(text, i);
}
}  // namespace vec
#endif

inline std::size_t SkipStringContent(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  if (WideLevel() == Wide::kAvx2) return SkipStringContentWide(text, from);
  return vec::SkipStringContent(text, from);
#else
  std::size_t i = SkipPlainStringBytes(text, from);
  while (i + 1 < text.size() && text[i] == '\\' &&
         IsShortEscape(static_cast<unsigned char>(text[i + 1]))) {
    i = SkipPlainStringBytes(text, i + 2);
  }
  return i;
#endif
}

// Whether `text` is valid UTF-8 as utf8::SequenceLength sees it: every byte in a valid sequence.
namespace plain {
inline bool IsValidUtf8(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const std::size_t length = utf8::SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}
}  // namespace plain

// What the byte after a backslash stands for in an escape of two bytes; 0 for 'u' and for
// bytes that start no escape.
inline constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> table{};
  for (const char c : {'"', '\\', '/'}) table[static_cast<unsigned char>(c)] = c;
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// plain::IsValidUtf8 at `level` (at most WideLevel()).
bool IsValidUtf8Wide(std::string_view text, Wide level = WideLevel());

// Of string content that is valid UTF-8, copies blocks of thirty-two bytes to `out` while they
// and the byte after them hold no \u escape, decoding their escapes of two bytes and advancing
// `p` and `out`; stops where thirty-two bytes or fewer are left, or once `p` has reached
// `limit`, at most 33 bytes past it. `out` is either at or before `p` in the same text or has
// room for what it reads. At `level` (Wide::kSsse3 or above, at most WideLevel()).
void CopyBetweenEscapesWide(const char*& p, const char* end, char*& out, const char* limit,
                            Wide level);

// Copies string content that is valid UTF-8 to `out`, decoding each escape with
// `unescape(p, out)`, which advances both past it, and advances `p` until it reaches `limit` (or
// `end`, with none): it stops at the first escape's end or block's end at or past `limit`, less
// than 64 bytes past it. `out` is either at or before `p` in the same text (decoding in place,
// kInPlace), or has room for as many bytes as it reads. Returns the end of the copy. Plain runs
// are copied sixteen bytes at a time: a block is stored whole where that writes nothing not yet
// read (in place, once the writing is sixteen bytes behind). With `wide` (a level above
// kNone), the blocks between escapes of more than two bytes go to CopyBetweenEscapesWide.
template <bool kInPlace, typename Unescape>
[[gnu::always_inline]] inline char* CopyBetweenEscapes(const char*& p, const char* end, char* out,
                                                       Unescape unescape, Wide wide = Wide::kNone,
                                                       const char* limit = nullptr) {
  if (limit == nullptr) limit = end;
#if defined(__SSE2__)
  // Where the wide copy stopped at a \u escape, it is tried again thirty-two bytes on.
  const char* wide_from = p;
  const auto copy_wide = [&] {
    if (wide == Wide::kNone || p < wide_from) return;
    CopyBetweenEscapesWide(p, end, out, limit, wide);
    wide_from = p + 32;
  };
  copy_wide();
  while (end - p >= 16 && p < limit) {
    const __m128i v = vec::Load(p);
    const auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(vec::Equal(v, '\\')));
    if (backslashes == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      p += 16;
      out += 16;
      continue;
    }
    const auto k = static_cast<std::size_t>(std::countr_zero(backslashes));
    if (!kInPlace || p - out >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    } else {
      for (std::size_t j = 0; j < k; ++j) out[j] = p[j];
    }
    p += k;
    out += k;
    unescape(p, out);
    copy_wide();
  }
#else
  (void)wide;
#endif
  while (p < limit) {
    if (*p == '\\') {
      unescape(p, out);
    } else {
      *out++ = *p++;
    }
  }
  return out;
}

}  // namespace intake::bytes
