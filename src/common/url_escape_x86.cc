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
#include <vector>

#include "common/cpu_vector.h"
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
// in the mask are escaped: the source pair lane of each of 24 output bytes, 0x80 (a gap, for
// "%") where a "%" goes, and in the last byte how many bytes that makes (8 and two more per
// escape). The bytes after the 24th are written as anything and count for nothing.
struct alignas(32) Expansion {
  std::array<std::uint8_t, 32> lanes{};
  std::uint8_t size() const { return lanes[31]; }
};

constexpr std::array<Expansion, 256> MakeExpansions() {
  std::array<Expansion, 256> expansions{};
  for (int mask = 0; mask < 256; ++mask) {
    auto& lanes = expansions[static_cast<std::size_t>(mask)].lanes;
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
    lanes[31] = static_cast<std::uint8_t>(n);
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
  const __m128i first = _mm_max_epu8(_mm_shuffle_epi8(pairs, Load(e.lanes.data())), percent);
  const __m128i second = _mm_max_epu8(
      _mm_shuffle_epi8(pairs, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&e.lanes[16]))),
      percent);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), second);
  return out + e.size();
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

// A table of sixteen bytes in both lanes.
[[SES_AVX2, gnu::always_inline]] inline __m256i Twice(const void* table) {
  return _mm256_broadcastsi128_si256(Load(table));
}

// As Expand, from the eight pairs in both lanes: one shuffle makes all 24 bytes, in one store
// of 32.
[[SES_AVX2, gnu::always_inline]] inline char* ExpandTwice(__m256i pairs, unsigned mask, char* out) {
  const Expansion& e = kExpansions[mask];
  const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.lanes.data()));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_max_epu8(_mm256_shuffle_epi8(pairs, lanes), _mm256_set1_epi8('%')));
  return out + e.size();
}

// Two blocks a step: the classes of both at once, then the same four halves.
[[SES_AVX2]] char* FormRunAvx2(const unsigned char* p, std::size_t blocks, char* out) {
  const __m256i by_low = Twice(kClasses.by_low.data());
  const __m256i by_high = Twice(kClasses.by_high.data());
  const __m256i hex = Twice(kHexDigits);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  for (; blocks >= 2; blocks -= 2, p += 2 * kBlock) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i low = _mm256_and_si256(c, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
    const __m256i kept =
        _mm256_and_si256(_mm256_shuffle_epi8(by_low, low), _mm256_shuffle_epi8(by_high, high));
    const __m256i space = _mm256_cmpeq_epi8(c, _mm256_set1_epi8(' '));
    const __m256i escaped =
        _mm256_andnot_si256(space, _mm256_cmpeq_epi8(kept, _mm256_setzero_si256()));
    const __m256i plain = _mm256_xor_si256(c, _mm256_and_si256(space, _mm256_set1_epi8(' ' ^ '+')));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(escaped));
    if (mask == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), plain);
      out += 2 * kBlock;
      continue;
    }
    const __m256i first = _mm256_xor_si256(
        plain, _mm256_and_si256(_mm256_xor_si256(plain, _mm256_shuffle_epi8(hex, high)), escaped));
    const __m256i low_digits = _mm256_shuffle_epi8(hex, low);
    // Within each block's lane: its first eight pairs, then its last eight.
    const __m256i front = _mm256_unpacklo_epi8(first, low_digits);
    const __m256i back = _mm256_unpackhi_epi8(first, low_digits);
    out = ExpandTwice(_mm256_permute4x64_epi64(front, 0x44), mask & 0xff, out);
    out = ExpandTwice(_mm256_permute4x64_epi64(back, 0x44), (mask >> 8) & 0xff, out);
    out = ExpandTwice(_mm256_permute4x64_epi64(front, 0xee), (mask >> 16) & 0xff, out);
    out = ExpandTwice(_mm256_permute4x64_epi64(back, 0xee), mask >> 24, out);
  }
  if (blocks > 0) out = EscapeBlock(p, out);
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

std::vector<WideForm> WideFormsForCpu() {
  const cpu_vector::Level widest = cpu_vector::Widest();
  std::vector<WideForm> forms;
  if (widest >= cpu_vector::Level::kAvx2) forms.push_back({FormRunAvx2, FormSizeSsse3});
  if (widest >= cpu_vector::Level::kSsse3) forms.push_back({FormRunSsse3, FormSizeSsse3});
  return forms;
}

#else

std::vector<WideForm> WideFormsForCpu() { return {}; }

#endif

}  // namespace url_escape
