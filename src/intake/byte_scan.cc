// The reader's scans that need more than SSE2, for x86-64 CPUs that have it, chosen once at run
// time: the UTF-8 check (SSSE3, or AVX2) and the decoding of two-byte escapes a block at a time
// (SSSE3).
//
// The UTF-8 check classifies each byte pair by three table lookups (the high and low half of the
// first byte, the high half of the second) into a set of error kinds that only the pairs of that
// kind share; the bytes two and three places after a lead of three and four bytes must be
// continuations, and a lead may not end the text.
#include "intake/byte_scan.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SES_WIDE_SCANS 1
#endif

namespace intake::bytes {

#if defined(SES_WIDE_SCANS)
namespace {

// Error kinds of a byte pair (first, second).
constexpr char kTooShort = 1 << 0;                     // a lead, then no continuation
constexpr char kTooLong = 1 << 1;                      // ASCII, then a continuation
constexpr char kOverlong3 = 1 << 2;                    // E0, then 80..9F
constexpr char kTooLarge = 1 << 3;                     // F4, then 90..BF; or F5..FF, then 90..BF
constexpr char kSurrogate = 1 << 4;                    // ED, then A0..BF
constexpr char kOverlong2 = 1 << 5;                    // C0 or C1, then a continuation
constexpr char kTooLarge1000 = 1 << 6;                 // F5..FF, then 80..8F
constexpr char kOverlong4 = 1 << 6;                    // F0, then 80..8F
constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation, then a continuation
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;  // whatever the low half of the first
constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;

// The three tables, for both widths.
#define SES_FIRST_HIGH                                                                       \
  kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, \
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,                    \
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4
#define SES_FIRST_LOW                                                                     \
  kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,     \
      kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, \
      kLarge | kSurrogate, kLarge, kLarge
#define SES_SECOND_HIGH                                                                     \
  kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,   \
      kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge,      \
      kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, \
      kTooShort, kTooShort
constexpr char kCont = kTooLong | kOverlong2 | kTwoConts;

[[gnu::target("ssse3")]] inline __m128i HighHalves(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0f));
}

// The error kinds of each byte of `in` as the second of a pair, with those of the byte before
// it; nonzero lanes are errors.
[[gnu::target("ssse3")]] inline __m128i Errors(__m128i in, __m128i prev) {
  const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
  const __m128i pairs = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(_mm_setr_epi8(SES_FIRST_HIGH), HighHalves(prev1)),
                    _mm_shuffle_epi8(_mm_setr_epi8(SES_FIRST_LOW),
                                     _mm_and_si128(prev1, _mm_set1_epi8(0x0f)))),
      _mm_shuffle_epi8(_mm_setr_epi8(SES_SECOND_HIGH), HighHalves(in)));
  // Two and three places after a lead of three or four bytes a continuation must stand: the
  // pair tables mark a continuation after a continuation as an error, which this takes back.
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 14), _mm_set1_epi8(0xe0 - 0x80));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 13), _mm_set1_epi8(0xf0 - 0x80));
  const __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, pairs);
}

[[gnu::target("ssse3")]] bool IsValidUtf8Ssse3(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  __m128i prev = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A block of ASCII after one that ends in no lead has nothing to check.
    if (_mm_movemask_epi8(_mm_or_si128(in, prev)) != 0) {
      error = _mm_or_si128(error, Errors(in, prev));
    }
    prev = in;
  }
  // The rest, then NUL bytes: a lead at the very end is followed by no continuation.
  char last[16] = {};
  std::memcpy(last, p, n);
  error =
      _mm_or_si128(error, Errors(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)), prev));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xffff;
}

[[gnu::target("avx2")]] inline __m256i Table(__m128i table) {
  return _mm256_broadcastsi128_si256(table);
}

[[gnu::target("avx2")]] inline __m256i HighHalves(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f));
}

// As Errors above, thirty-two bytes at a time.
[[gnu::target("avx2")]] inline __m256i Errors(__m256i in, __m256i prev) {
  // The sixteen bytes before the upper half of `in`, lane by lane: `prev`'s upper half, then
  // `in`'s lower half.
  const __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(Table(_mm_setr_epi8(SES_FIRST_HIGH)), HighHalves(prev1)),
                       _mm256_shuffle_epi8(Table(_mm_setr_epi8(SES_FIRST_LOW)),
                                           _mm256_and_si256(prev1, _mm256_set1_epi8(0x0f)))),
      _mm256_shuffle_epi8(Table(_mm_setr_epi8(SES_SECOND_HIGH)), HighHalves(in)));
  const __m256i third =
      _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 14), _mm256_set1_epi8(0xe0 - 0x80));
  const __m256i fourth =
      _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 13), _mm256_set1_epi8(0xf0 - 0x80));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, pairs);
}

[[gnu::target("avx2")]] bool IsValidUtf8Avx2(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  __m256i prev = _mm256_setzero_si256();
  __m256i error = _mm256_setzero_si256();
  for (; n >= 32; p += 32, n -= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(_mm256_or_si256(in, prev)) != 0) {
      error = _mm256_or_si256(error, Errors(in, prev));
    }
    prev = in;
  }
  char last[32] = {};
  std::memcpy(last, p, n);
  error = _mm256_or_si256(error,
                          Errors(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last)), prev));
  return _mm256_testz_si256(error, error) != 0;
}

#undef SES_FIRST_HIGH
#undef SES_FIRST_LOW
#undef SES_SECOND_HIGH

// For each mask of eight bits, the positions of its set bits in order: the shuffle that packs
// the bytes it keeps to the front.
constexpr std::array<std::uint64_t, 256> kPackShuffles = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) table[mask] |= std::uint64_t{bit} << (8 * n++);
    }
  }
  return table;
}();

// What to subtract from an escaped letter to decode it, by bits 1 to 4 of the letter: b, f, n,
// r and t.
constexpr char kLetterOffset(char letter) {
  return static_cast<char>(letter - kShortEscapes[static_cast<unsigned char>(letter)]);
}

// Sixteen bytes of `v` to `out`, the escaped ones (`escaped`, a bit a byte) decoded and those
// not kept (`keep`) left out; returns the end of what it wrote. Writes sixteen bytes at most.
[[gnu::target("ssse3,popcnt")]] inline char* PackBlock(__m128i v, std::uint32_t escaped,
                                                       std::uint32_t keep, char* out) {
  const __m128i letter_offsets =
      _mm_setr_epi8(0, kLetterOffset('b'), 0, kLetterOffset('f'), 0, 0, 0, kLetterOffset('n'), 0,
                    kLetterOffset('r'), kLetterOffset('t'), 0, 0, 0, 0, 0);
  const __m128i bit_of_lane = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(128), 1, 2, 4,
                                            8, 16, 32, 64, static_cast<char>(128));
  // The escaped bytes as lanes of 0xff.
  const __m128i escaped_lanes = _mm_cmpeq_epi8(
      _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(escaped)),
                                     _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1)),
                    bit_of_lane),
      bit_of_lane);
  // Escaped letters decoded: the other escaped bytes are ASCII below 0x60 and stand for
  // themselves.
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x5f)), escaped_lanes);
  const __m128i offsets =
      _mm_shuffle_epi8(letter_offsets, _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x0f)));
  const __m128i decoded = _mm_sub_epi8(v, _mm_and_si128(offsets, letters));
  const std::uint32_t low = keep & 0xff;
  const std::uint32_t high = keep >> 8;
  const __m128i packed = _mm_shuffle_epi8(
      decoded, _mm_set_epi64x(static_cast<long long>(kPackShuffles[high] + 0x0808080808080808),
                              static_cast<long long>(kPackShuffles[low])));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  out += std::popcount(low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_srli_si128(packed, 8));
  return out + std::popcount(high);
}

// Thirty-two bytes a step, whatever they hold: the step does not wait on where the last one's
// escapes ended, only on whether its last byte started one. Each step reads its bytes (and the
// one after them) before it writes, and writes no further than they reach, so that it works in
// place too.
[[gnu::target("ssse3,popcnt")]] void CopyBetweenEscapesSsse3(const char*& from, const char* end,
                                                             char*& to, const char* limit) {
  // In locals, which the bytes written cannot alias.
  const char* p = from;
  char* out = to;
  std::uint64_t carry = 0;  // 1 when the byte at p is escaped: its backslash is dropped
  const auto mask = [](__m128i v, char c) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  };
  while (end - p > 32 && p < limit) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const std::uint64_t backslashes = mask(v0, '\\') | std::uint64_t{mask(v1, '\\')} << 16;
    if ((backslashes | carry) == 0) {  // nothing to decode: long runs of text are common
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v1);
      p += 32;
      out += 32;
      continue;
    }
    const std::uint64_t escaped_all = EscapedBytes(backslashes, carry);
    const std::uint64_t us = mask(v0, 'u') | std::uint64_t{mask(v1, 'u')} << 16;
    // A \u escape, here or just after: decoded one at a time.
    if ((escaped_all & us) != 0 || ((escaped_all >> 32) != 0 && p[32] == 'u')) break;
    // The backslashes that start escapes are left out; one that ends the step escapes the
    // next step's first byte.
    const std::uint64_t keep = ~(escaped_all >> 1);
    out = PackBlock(v0, static_cast<std::uint32_t>(escaped_all & 0xffff),
                    static_cast<std::uint32_t>(keep & 0xffff), out);
    out = PackBlock(v1, static_cast<std::uint32_t>(escaped_all >> 16 & 0xffff),
                    static_cast<std::uint32_t>(keep >> 16 & 0xffff), out);
    carry = escaped_all >> 32;
    p += 32;
  }
  if (carry != 0) {  // an escape of two bytes whose backslash is behind: decoded here
    *out++ = kShortEscapes[static_cast<unsigned char>(*p++)];
  }
  from = p;
  to = out;
}

[[gnu::target("avx2")]] inline std::uint64_t Lanes(__m256i lanes) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes))};
}
[[gnu::target("avx2")]] inline __m256i Equal(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

// CopyBetweenEscapesSsse3's steps, each in one register.
[[gnu::target("avx2,popcnt")]] void CopyBetweenEscapesAvx2(const char*& from, const char* end,
                                                           char*& to, const char* limit) {
  const char* p = from;
  char* out = to;
  std::uint64_t carry = 0;
  const __m256i letter_offsets = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, kLetterOffset('b'), 0, kLetterOffset('f'), 0, 0, 0, kLetterOffset('n'), 0,
                    kLetterOffset('r'), kLetterOffset('t'), 0, 0, 0, 0, 0));
  const __m256i bit_of_lane =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(128), 1,
                                                2, 4, 8, 16, 32, 64, static_cast<char>(128)));
  const __m256i byte_of_lane = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2,
                                                2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  while (end - p > 32 && p < limit) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const std::uint64_t backslashes = Lanes(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    if ((backslashes | carry) == 0) {  // nothing to decode: long runs of text are common
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
      p += 32;
      out += 32;
      continue;
    }
    const std::uint64_t escaped_all = EscapedBytes(backslashes, carry);
    const std::uint64_t us = Lanes(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('u')));
    if ((escaped_all & us) != 0 || ((escaped_all >> 32) != 0 && p[32] == 'u')) break;
    const auto escaped = static_cast<std::uint32_t>(escaped_all);
    const __m256i escaped_lanes = _mm256_cmpeq_epi8(
        _mm256_and_si256(
            _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(escaped)), byte_of_lane),
            bit_of_lane),
        bit_of_lane);
    const __m256i letters =
        _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(0x5f)), escaped_lanes);
    const __m256i offsets = _mm256_shuffle_epi8(
        letter_offsets, _mm256_and_si256(_mm256_srli_epi16(v, 1), _mm256_set1_epi8(0x0f)));
    const __m256i decoded = _mm256_sub_epi8(v, _mm256_and_si256(offsets, letters));
    const auto keep = static_cast<std::uint32_t>(~(escaped_all >> 1));
    const std::uint32_t k0 = keep & 0xff;
    const std::uint32_t k1 = keep >> 8 & 0xff;
    const std::uint32_t k2 = keep >> 16 & 0xff;
    const std::uint32_t k3 = keep >> 24;
    constexpr std::uint64_t kHighHalf = 0x0808080808080808;
    const __m256i packed = _mm256_shuffle_epi8(
        decoded, _mm256_set_epi64x(static_cast<long long>(kPackShuffles[k3] + kHighHalf),
                                   static_cast<long long>(kPackShuffles[k2]),
                                   static_cast<long long>(kPackShuffles[k1] + kHighHalf),
                                   static_cast<long long>(kPackShuffles[k0])));
    const __m128i low = _mm256_castsi256_si128(packed);
    const __m128i high = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), low);
    out += std::popcount(k0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_srli_si128(low, 8));
    out += std::popcount(k1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), high);
    out += std::popcount(k2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_srli_si128(high, 8));
    out += std::popcount(k3);
    carry = escaped_all >> 32;
    p += 32;
  }
  if (carry != 0) *out++ = kShortEscapes[static_cast<unsigned char>(*p++)];
  from = p;
  to = out;
}

[[gnu::target("avx2")]] std::size_t SkipStringContentAvx2(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
  while (size - i >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const std::uint64_t escaped_all = EscapedBytes(Lanes(Equal(v, '\\')));
    const std::uint64_t escaped = escaped_all & 0xffffffff;
    const std::uint64_t quotes = Lanes(Equal(v, '"'));
    const std::uint64_t controls = Lanes(
        _mm256_cmpeq_epi8(_mm256_subs_epu8(v, _mm256_set1_epi8(0x1f)), _mm256_setzero_si256()));
    // The bytes that may follow a backslash, found by their two halves: each high half that
    // one of them has gets a bit, which the low halves they have with it hold.
    const __m256i by_high = _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0)),
        _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f)));
    const __m256i by_low =
        _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, 1 | 4 | 8, 0, 8, 0, 4,
                                                                      0, 0, 0, 0, 0, 2, 0, 4, 1)),
                            _mm256_and_si256(v, _mm256_set1_epi8(0x0f)));
    const std::uint64_t not_allowed =
        Lanes(_mm256_cmpeq_epi8(_mm256_and_si256(by_high, by_low), _mm256_setzero_si256()));
    // A bad escape stops at its backslash.
    const std::uint64_t stops = (quotes & ~escaped) | controls | ((escaped & not_allowed) >> 1);
    if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops));
    i += 32;
    if ((escaped_all >> 32) != 0) {  // the last byte starts an escape, which the next completes
      if (i == size || !IsShortEscape(static_cast<unsigned char>(data[i]))) return i - 1;
      ++i;
    }
  }
  return vec::SkipStringContent(text, i);
}

}  // namespace

std::size_t SkipStringContentWide(std::string_view text, std::size_t from) {
  return SkipStringContentAvx2(text, from);
}

bool IsValidUtf8Wide(std::string_view text, Wide level) {
  if (level == Wide::kAvx2) return IsValidUtf8Avx2(text);
  if (level == Wide::kSsse3) return IsValidUtf8Ssse3(text);
  return plain::IsValidUtf8(text);
}

void CopyBetweenEscapesWide(const char*& p, const char* end, char*& out, const char* limit,
                            Wide level) {
  if (level == Wide::kAvx2) {
    CopyBetweenEscapesAvx2(p, end, out, limit);
  } else {
    CopyBetweenEscapesSsse3(p, end, out, limit);
  }
}

#else

bool IsValidUtf8Wide(std::string_view text, Wide /*level*/) { return plain::IsValidUtf8(text); }
void CopyBetweenEscapesWide(const char*& /*p*/, const char* /*end*/, char*& /*out*/,
                            const char* /*limit*/, Wide /*level*/) {}
std::size_t SkipStringContentWide(std::string_view text, std::size_t from) {
  return plain::SkipStringContent(text, from);
}

#endif

}  // namespace intake::bytes
