// The wide UTF-8 check: sixteen bytes at a time with SSSE3's table lookups, on x86-64 CPUs
// that have it, chosen once at run time. Each byte pair is classified by three lookups (the
// high and low half of the first byte, the high half of the second) into a set of error kinds
// that only the pairs of that kind share; the bytes two and three places after a lead of three
// and four bytes must be continuations, and a lead may not end the text.
#include "intake/byte_scan.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#define SES_WIDE_UTF8 1
#endif

namespace intake::bytes {

#if defined(SES_WIDE_UTF8)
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

[[gnu::target("ssse3")]] inline __m128i HighHalves(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0f));
}

// The error kinds of each byte of `in` as the second of a pair, with those of the byte before
// it; nonzero lanes are errors.
[[gnu::target("ssse3")]] inline __m128i Errors(__m128i in, __m128i prev) {
  const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
  const __m128i first_high = _mm_shuffle_epi8(
      _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                    kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                    kTooShort | kOverlong3 | kSurrogate,
                    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      HighHalves(prev1));
  const __m128i first_low = _mm_shuffle_epi8(
      _mm_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                    kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                    kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
      _mm_and_si128(prev1, _mm_set1_epi8(0x0f)));
  constexpr char kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m128i second_high = _mm_shuffle_epi8(
      _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                    kTooShort, kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
                    kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
                    kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
      HighHalves(in));
  const __m128i pairs = _mm_and_si128(_mm_and_si128(first_high, first_low), second_high);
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
    if (_mm_movemask_epi8(_mm_or_si128(in, prev)) != 0)
      error = _mm_or_si128(error, Errors(in, prev));
    prev = in;
  }
  // The rest, then NUL bytes: a lead at the very end is followed by no continuation.
  char last[16] = {};
  std::memcpy(last, p, n);
  error =
      _mm_or_si128(error, Errors(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)), prev));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xffff;
}

}  // namespace

bool HasWideUtf8Check() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

bool IsValidUtf8Wide(std::string_view text) { return IsValidUtf8Ssse3(text); }

#else

bool HasWideUtf8Check() { return false; }
bool IsValidUtf8Wide(std::string_view text) { return plain::IsValidUtf8(text); }

#endif

}  // namespace intake::bytes
