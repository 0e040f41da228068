// The form component's wide escape on x86-64, with SSSE3 (sixteen bytes a step) or AVX2 (32),
// whichever the CPU has, asked once. x86-64's baseline is SSE2 alone, so each function is built
// for its instructions by itself and called only where the CPU has them. Other builds have no
// wide run.
//
// A step classifies its bytes: those kept as they are (letters, digits, - _ . ~), the space
// (written "+") and the rest, which become "%XX". A block with nothing to escape is stored whole.
// Otherwise each byte is paired with its low hex digit, and the byte itself gives way to its high
// hex digit where it is escaped; each half of eight such pairs is then spread out by a shuffle
// chosen by which of its bytes are escaped, the gaps of the shuffle becoming "%". Every byte the
// shuffle writes is above "%" in value, which lets one maximum fill the gaps.
#include <algorithm>
#include <array>
#include <cstdint>

#include "common/url_escape.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace url_escape {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

// A byte is kept when the bit of its high nibble (2 to 7; none for the others) is set in the
// entry of its low nibble.
struct Classes {
  alignas(16) std::array<std::uint8_t, 16> by_low{};
  alignas(16) std::array<std::uint8_t, 16> by_high{};
};

constexpr bool Kept(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr Classes MakeClasses() {
  Classes classes;
  for (int high = 2; high < 8; ++high) {
    classes.by_high[static_cast<std::size_t>(high)] = static_cast<std::uint8_t>(1 << (high - 2));
  }
  for (int c = 0; c < 128; ++c) {
    if (Kept(c)) classes.by_low[c & 15] |= classes.by_high[static_cast<std::size_t>(c >> 4)];
  }
  return classes;
}

constexpr Classes kClasses = MakeClasses();
alignas(16) constexpr char kHexDigits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// How eight (byte or high digit, low digit) pairs spread out when the bytes whose bits are set
// in the mask are escaped: the source pair lane of each output byte, 0x80 (a gap, for "%") where
// a "%" goes, and how many bytes that makes (8 and two more per escape).
struct alignas(32) Expansion {
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 8> second{};
  std::uint8_t size = 0;
};

constexpr std::array<Expansion, 256> MakeExpansions() {
  std::array<Expansion, 256> expansions{};
  for (int mask = 0; mask < 256; ++mask) {
    std::array<std::uint8_t, 24> lanes{};
    lanes.fill(0x80);
    std::size_t n = 0;
    for (int i = 0; i < 8; ++i) {
      const auto pair = static_cast<std::uint8_t>(2 * i);
      if ((mask >> i) & 1) {
        lanes[n++] = 0x80;
        lanes[n++] = pair;
        lanes[n++] = static_cast<std::uint8_t>(pair + 1);
      } else {
        lanes[n++] = pair;
      }
    }
    Expansion& e = expansions[static_cast<std::size_t>(mask)];
    for (std::size_t j = 0; j < 16; ++j) e.first[j] = lanes[j];
    for (std::size_t j = 0; j < 8; ++j) e.second[j] = lanes[16 + j];
    e.size = static_cast<std::uint8_t>(n);
  }
  return expansions;
}

constexpr std::array<Expansion, 256> kExpansions = MakeExpansions();

#define SES_SSSE3 gnu::target("ssse3"), gnu::always_inline
#define SES_AVX2 gnu::target("avx2")

// One block's bytes: which are escaped (0xff lanes), the bytes with the space as "+", the
// first byte of each pair and the low digits.
struct Block {
  __m128i escaped, plain, high, low;
};

[[SES_SSSE3]] inline __m128i Load(const void* p) {
  return _mm_load_si128(static_cast<const __m128i*>(p));
}

[[SES_SSSE3]] inline Block Classify(__m128i c) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i low = _mm_and_si128(c, nibble);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(c, 4), nibble);
  const __m128i kept = _mm_and_si128(_mm_shuffle_epi8(Load(kClasses.by_low.data()), low),
                                     _mm_shuffle_epi8(Load(kClasses.by_high.data()), high));
  const __m128i space = _mm_cmpeq_epi8(c, _mm_set1_epi8(' '));
  Block b;
  b.escaped = _mm_andnot_si128(space, _mm_cmpeq_epi8(kept, _mm_setzero_si128()));
  b.plain = _mm_xor_si128(c, _mm_and_si128(space, _mm_set1_epi8(' ' ^ '+')));
  const __m128i hex = Load(kHexDigits);
  b.high = _mm_shuffle_epi8(hex, high);
  b.low = _mm_shuffle_epi8(hex, low);
  return b;
}

// Writes eight pairs spread out as `mask` says; 24 bytes, of which the expansion's size count.
[[SES_SSSE3]] inline char* Expand(__m128i pairs, unsigned mask, char* out) {
  const Expansion& e = kExpansions[mask];
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i first = _mm_max_epu8(_mm_shuffle_epi8(pairs, Load(e.first.data())), percent);
  const __m128i second = _mm_max_epu8(
      _mm_shuffle_epi8(pairs, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(e.second.data()))),
      percent);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), second);
  return out + e.size;
}

[[SES_SSSE3]] inline char* EscapeBlock(const unsigned char* p, char* out) {
  const Block b = Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(b.escaped));
  if (mask == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b.plain);
    return out + kBlock;
  }
  const __m128i first =
      _mm_xor_si128(b.plain, _mm_and_si128(_mm_xor_si128(b.plain, b.high), b.escaped));
  out = Expand(_mm_unpacklo_epi8(first, b.low), mask & 0xff, out);
  return Expand(_mm_unpackhi_epi8(first, b.low), mask >> 8, out);
}

[[gnu::target("ssse3")]] char* FormRunSsse3(const unsigned char* p, std::size_t blocks, char* out) {
  for (; blocks > 0; --blocks, p += kBlock) out = EscapeBlock(p, out);
  return out;
}

// The escaped bytes of a block, counted in its lanes as -1 each.
[[SES_SSSE3]] inline __m128i CountEscaped(__m128i counts, const unsigned char* p) {
  return _mm_add_epi8(counts,
                      Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))).escaped);
}

[[gnu::target("ssse3")]] std::size_t FormSizeSsse3(const unsigned char* p, std::size_t blocks) {
  std::size_t size = blocks * kBlock;
  while (blocks > 0) {
    // A lane counts up to 255 escapes before its sum is taken.
    const std::size_t run = std::min<std::size_t>(blocks, 255);
    __m128i counts = _mm_setzero_si128();
    for (std::size_t i = 0; i < run; ++i, p += kBlock) counts = CountEscaped(counts, p);
    const __m128i sums =
        _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), counts), _mm_setzero_si128());
    size += 2 * (static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_extract_epi16(sums, 4)));
    blocks -= run;
  }
  return size;
}

}  // namespace

WideForm WideFormForCpu() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) return {FormRunSsse3, FormSizeSsse3};
  return {};
}

#else

WideForm WideFormForCpu() { return {}; }

#endif

}  // namespace url_escape
