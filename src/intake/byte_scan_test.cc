#include "intake/byte_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"

namespace intake::bytes {
namespace {

using ScanFunction = std::size_t (*)(std::string_view, std::size_t);

struct Routine {
  const char* name;
  ScanFunction fast;
  ScanFunction plain;
  std::size_t column;  // of the answers in StopsAtWordBoundaries
};

const Routine kRoutines[] = {
    {"SkipPlainStringBytes", SkipPlainStringBytes, plain::SkipPlainStringBytes, 0},
    {"SkipAsciiWithoutBackslash", SkipAsciiWithoutBackslash, plain::SkipAsciiWithoutBackslash, 1},
    {"FindQuoteOrBackslash", FindQuoteOrBackslash, plain::FindQuoteOrBackslash, 2},
    {"SkipStringContent", SkipStringContent, plain::SkipStringContent, 3},
#if defined(__SSE2__)
    {"SkipStringContent, sixteen bytes at a time", vec::SkipStringContent, plain::SkipStringContent,
     3},
#endif
};

// A copy of `text` in a heap block of exactly its size, so that under AddressSanitizer a word
// read past the end fails the test.
class ExactCopy {
 public:
  explicit ExactCopy(const std::string& text)
      : size_(text.size()), data_(std::make_unique<char[]>(text.size())) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

std::string Hex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += {HexDigitLower(b >> 4), HexDigitLower(b), ' '};
  }
  return out;
}

// Each routine's stop bytes and their neighbours, the ends of the byte range, and 0xa2 and 0xdc,
// which differ from '"' and '\\' only in the top bit.
constexpr unsigned char kEdgeBytes[] = {0x00, 0x01, 0x1f, 0x20, 0x21, '"',  0x23, 0x5b, '\\',
                                        0x5d, 0x7e, 0x7f, 0x80, 0x81, 0xa2, 0xdc, 0xfe, 0xff};

// Printable ASCII bytes other than '"' and '\\', with edge bytes mixed in at a density that
// varies from input to input: none at all, rare ones after long runs, or most of the bytes.
std::string RandomInput(std::mt19937_64& rng, std::size_t length) {
  static constexpr unsigned kInSixtyFour[] = {0, 1, 4, 16, 48};
  const unsigned density = kInSixtyFour[rng() % std::size(kInSixtyFour)];
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c;
    if (rng() % 64 < density) {
      c = kEdgeBytes[rng() % std::size(kEdgeBytes)];
    } else {
      do {
        c = static_cast<unsigned char>(0x20 + rng() % 0x5f);
      } while (c == '"' || c == '\\');
    }
    text += static_cast<char>(c);
  }
  return text;
}

std::string Pad(std::size_t n) { return std::string(n, 'a'); }

void ExpectSameFromEveryOffset(const std::string& text) {
  const ExactCopy copy(text);
  for (const Routine& routine : kRoutines) {
    for (std::size_t from = 0; from <= text.size(); ++from) {
      ASSERT_EQ(routine.fast(copy.view(), from), routine.plain(copy.view(), from))
          << routine.name << " from " << from << " in " << Hex(text);
    }
  }
}

TEST(ByteScan, MatchesThePlainFormOnRandomInputs) {
  std::mt19937_64 rng(20240611);
  for (std::size_t length = 0; length <= 70; ++length) {
    for (int n = 0; n < 300; ++n) {
      ASSERT_NO_FATAL_FAILURE(ExpectSameFromEveryOffset(RandomInput(rng, length)));
    }
  }
  for (const std::size_t length : {255, 1000, 4099}) {
    for (int n = 0; n < 5; ++n) {
      ASSERT_NO_FATAL_FAILURE(ExpectSameFromEveryOffset(RandomInput(rng, length)));
    }
  }
}

// String content thick with backslashes, quotes, escape letters and control bytes.
std::string RandomEscapes(std::mt19937_64& rng, std::size_t length) {
  static constexpr char kBytes[] = {'\\', '\\',   '\\', '\\',   '"',    'n',   't',
                                    'u',  '/',    'b',  'f',    'r',    'a',   'x',
                                    '0',  '\x1f', '\0', '\x80', '\xdc', '\xa2'};
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += kBytes[rng() % std::size(kBytes)];
  return text;
}

TEST(ByteScan, MatchesThePlainFormAmongEscapes) {
  std::mt19937_64 rng(20261231);
  for (std::size_t length = 0; length <= 70; ++length) {
    for (int n = 0; n < 300; ++n) {
      ASSERT_NO_FATAL_FAILURE(ExpectSameFromEveryOffset(RandomEscapes(rng, length)));
    }
  }
}

// Every byte value, alone and after a backslash, at every offset near the edges of the first
// blocks.
TEST(ByteScan, MatchesThePlainFormAtEveryByteValue) {
  for (std::size_t offset = 0; offset <= 70; ++offset) {
    for (unsigned b = 0; b < 256; ++b) {
      for (const char* before : {"", "\\"}) {
        const std::string text =
            Pad(offset) + before + static_cast<char>(b) + Pad(40) + "\"" + Pad(20);
        const ExactCopy copy(text);
        for (const Routine& routine : kRoutines) {
          for (std::size_t from = 0; from <= 2; ++from) {
            ASSERT_EQ(routine.fast(copy.view(), from), routine.plain(copy.view(), from))
                << routine.name << " from " << from << " in " << Hex(text);
          }
        }
      }
    }
  }
}

// Pieces of UTF-8, valid and not: every kind of lead with the edges of its continuation ranges,
// continuations alone and bytes that never occur.
const char* const kUtf8Pieces[] = {
    "a",
    "\x7f",
    "\xc2\x80",
    "\xdf\xbf",
    "\xc1\xbf",
    "\xc0\x80",
    "\xe0\xa0\x80",
    "\xe0\x9f\xbf",
    "\xed\x9f\xbf",
    "\xed\xa0\x80",
    "\xef\xbf\xbf",
    "\xe1\x80",
    "\xf0\x90\x80\x80",
    "\xf0\x8f\xbf\xbf",
    "\xf4\x8f\xbf\xbf",
    "\xf4\x90\x80\x80",
    "\xf5\x80\x80\x80",
    "\xf3\xbf\xbf",
    "\x80",
    "\xbf",
    "\xc2",
    "\xe2\x82",
    "\xf8\x88\x80\x80\x80",
    "\xff",
    "\xfe",
};

TEST(ByteScan, ChecksUtf8AsThePlainFormDoes) {
  if (WideLevel() == Wide::kNone) GTEST_SKIP() << "no wide UTF-8 check on this CPU";
  const auto expect_same = [](const std::string& text) {
    const ExactCopy copy(text);
    const bool want = plain::IsValidUtf8(copy.view());
    for (Wide level = Wide::kSsse3; level <= WideLevel();
         level = static_cast<Wide>(static_cast<int>(level) + 1)) {
      ASSERT_EQ(IsValidUtf8Wide(copy.view(), level), want)
          << "level " << static_cast<int>(level) << ": " << Hex(text);
    }
  };
  // Each piece, and each pair, at every offset near the first blocks' edges, with ASCII
  // or valid characters around it.
  for (const char* filler : {"a", "\xc3\xa9"}) {
    for (const char* first : kUtf8Pieces) {
      for (const char* second : kUtf8Pieces) {
        for (std::size_t offset = 0; offset <= 36; ++offset) {
          std::string text;
          while (text.size() < offset) text += filler;
          text += first;
          text += second;
          ASSERT_NO_FATAL_FAILURE(expect_same(text));
          ASSERT_NO_FATAL_FAILURE(expect_same(text + filler + filler));
        }
      }
    }
  }
  // Every byte value at every offset near the edges of the first blocks.
  for (std::size_t offset = 0; offset < 40; ++offset) {
    for (unsigned b = 0; b < 256; ++b) {
      for (const char* around : {"a", "\xe2\x80\x94", "\xf0\x9f\x98"}) {
        std::string text;
        while (text.size() < offset) text += around;
        text.resize(offset);
        text += static_cast<char>(b);
        ASSERT_NO_FATAL_FAILURE(expect_same(text));
        ASSERT_NO_FATAL_FAILURE(expect_same(text + around + std::string(20, 'a')));
      }
    }
  }
  std::mt19937_64 rng(20261231);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const std::size_t pieces = rng() % 40;
    for (std::size_t i = 0; i < pieces; ++i) {
      // Mostly valid, so that the one bad piece is what decides.
      text += rng() % 8 == 0 ? kUtf8Pieces[rng() % std::size(kUtf8Pieces)]
                             : kUtf8Pieces[rng() % 2 == 0 ? 0 : 2 + rng() % 3];
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(text));
  }
}

// String content of escapes only, mostly of two bytes, with runs of plain bytes between them.
std::string RandomEscapedContent(std::mt19937_64& rng, std::size_t length) {
  static const char* const kPieces[] = {
      "\\\"",    "\\\\",    "\\/", "\\b", "\\f", "\\n", "\\r",
      "\\t",     "\\u12ab", "a",   "u",   "n",   "xyz", "0123456789abcdef",
      "\xc3\xa9"};
  std::string text;
  while (text.size() < length) text += kPieces[rng() % std::size(kPieces)];
  return text;
}

// Copying decodes escapes of two bytes by kShortEscapes and those of six with the given
// routine, here a stand-in that writes one byte. Blocks written whole, by the plain and the
// wide copy, give what a byte loop gives: in place from every distance behind, and into room
// of their own.
TEST(ByteScan, CopiesBetweenEscapesAsAByteLoopDoes) {
  const auto unescape = [](const char*& p, char*& out) {
    if (const char c = kShortEscapes[static_cast<unsigned char>(p[1])]; c != 0) {
      *out++ = c;
      p += 2;
    } else {
      *out++ = 'U';
      p += 6;
    }
  };
  std::vector<Wide> widths = {Wide::kNone};
  if (WideLevel() >= Wide::kSsse3) widths.push_back(Wide::kSsse3);
  if (WideLevel() >= Wide::kAvx2) widths.push_back(Wide::kAvx2);
  std::mt19937_64 rng(20261231);
  for (std::size_t length = 0; length <= 140; ++length) {
    for (int n = 0; n < 100; ++n) {
      const std::string content = RandomEscapedContent(rng, length);
      std::string want;
      for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\\') {
          want += content[i];
        } else if (content[++i] == 'u') {
          want += 'U';
          i += 4;
        } else {
          want += kShortEscapes[static_cast<unsigned char>(content[i])];
        }
      }
      for (const Wide wide : widths) {
        SCOPED_TRACE("level " + std::to_string(static_cast<int>(wide)));
        const ExactCopy copy(content);
        const char* const data = copy.view().data();
        // Into room of its own, at once and stopped at each limit on the way.
        for (std::size_t limit = 0; limit <= content.size(); ++limit) {
          std::string room(content.size(), '?');
          const char* p = data;
          char* end = CopyBetweenEscapes<false>(p, data + content.size(), room.data(), unescape,
                                                wide, data + limit);
          ASSERT_GE(p, data + limit);
          ASSERT_LT(p, data + limit + 64);
          end = CopyBetweenEscapes<false>(p, data + content.size(), end, unescape, wide);
          ASSERT_EQ(std::string(room.data(), end), want)
              << "limit " << limit << ", " << Hex(content);
        }
        for (std::size_t behind = 0; behind <= 40; ++behind) {
          const ExactCopy buffer(std::string(behind, '?') + content);
          char* start = const_cast<char*>(buffer.view().data());
          const char* p = start + behind;
          char* end =
              CopyBetweenEscapes<true>(p, start + buffer.view().size(), start, unescape, wide);
          ASSERT_EQ(std::string(start, end), want) << behind << " behind, " << Hex(content);
        }
      }
    }
  }
}

TEST(ByteScan, StopsAtWordBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t from;
    // What SkipPlainStringBytes, SkipAsciiWithoutBackslash, FindQuoteOrBackslash and
    // SkipStringContent return.
    std::size_t want[4];
  };
  const Case cases[] = {
      {"empty", "", 0, {0, 0, 0, 0}},
      {"two plain words", Pad(16), 0, {16, 16, 16, 16}},
      {"quote ending the first word", Pad(7) + "\"" + Pad(8), 0, {7, 16, 7, 7}},
      {"backslash starting the second word", Pad(8) + "\\" + Pad(7), 0, {8, 8, 8, 8}},
      {"0x1f ending the second word", Pad(15) + "\x1f" + Pad(1) + "\x80", 0, {15, 17, 18, 15}},
      {"0x80 starting the third word", Pad(16) + "\x80" + Pad(7), 0, {24, 16, 24, 24}},
      {"0x00 after four words and a byte", Pad(33) + std::string(1, '\0'), 0, {33, 34, 34, 33}},
      {"0x20 and 0x7f pass everywhere", Pad(7) + " \x7f" + Pad(7), 0, {16, 16, 16, 16}},
      {"quote and backslash with the top bit", Pad(8) + "\xa2\xdc" + Pad(6), 0, {16, 8, 16, 16}},
      {"0xff in the tail after a word", Pad(8) + "aa\xff", 0, {11, 10, 11, 11}},
      {"start just past a stop", std::string(1, '"') + Pad(9) + "\\", 1, {10, 10, 10, 10}},
      {"start on a stop", Pad(9) + "\"" + Pad(8), 9, {9, 18, 9, 9}},
      {"start at the end", Pad(9) + "\"", 10, {10, 10, 10, 10}},
      {"an escape across the first block's edge",
       Pad(15) + "\\n" + Pad(3) + "\"",
       0,
       {15, 15, 15, 20}},
      {"a unicode escape after an escaped backslash", Pad(3) + "\\\\\\u0041", 0, {3, 3, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactCopy copy(c.text);
    for (std::size_t r = 0; r < std::size(kRoutines); ++r) {
      SCOPED_TRACE(kRoutines[r].name);
      EXPECT_EQ(kRoutines[r].fast(copy.view(), c.from), c.want[kRoutines[r].column]);
      EXPECT_EQ(kRoutines[r].plain(copy.view(), c.from), c.want[kRoutines[r].column]);
    }
  }
}

}  // namespace
}  // namespace intake::bytes
