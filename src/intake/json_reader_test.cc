/*
 * Feeds JSON documents to ReadRequest through a fake standard input, and to DecodeRequest as one
 * held piece, and compares the error text or the decoded name and value pairs with fixed
 * expectations. The tests are mostly tables of named rows, walked by a loop that calls small
 * helpers: one for errors, one for a single string, one that turns an Input into comparable pairs.
 * Rows are often run with several chunk sizes, because where a read happens to end must not change
 * the result. A fake pipe that fails instead of reporting the end of input checks how far the
 * reader goes. The last tests cover the byte ranges reported in a RequestLayout and the order in
 * which type mismatches are reported.
 */
#include "intake/json_reader.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fakes/fake_system.h"

namespace intake {
namespace {

// The default chunk of 65536 bytes delivers most documents here in one read; a small one makes
// reads end inside keys, escapes and characters. Each call builds its own fake, so no input is
// left over from an earlier document.
Result<Input> Read(std::string_view document, std::size_t chunk = 1 << 16) {
  fakes::FakeSystem sys;
  sys.stdin_data = document;
  sys.stdin_chunk = chunk;
  return ReadRequest(sys);
}

// The error text of a document that must not decode, the same whether it arrives whole or
// one byte at a time, or is held whole.
std::string ErrorOf(std::string_view document) {
  // The same document goes by three routes: large reads, one byte per read, and held whole without
  // reads. Byte-wise reading stops the reader at every possible position, so state lost between
  // two reads would show up as a different text.
  Result<Input> whole = Read(document);
  Result<Input> bytewise = Read(document, 1);
  Result<Input> held = DecodeRequest(document);
  // A single route that decodes is enough to give this marker, which equals none of the expected
  // texts, so the caller's comparison fails. It also keeps error() from being called on a result
  // that holds a value.
  if (whole.has_value() || bytewise.has_value() || held.has_value()) return "(decoded)";
  // These are EXPECT and not ASSERT because ASSERT macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_EQ(whole.error().text, bytewise.error().text);
  EXPECT_EQ(whole.error().text, held.error().text);
  return whole.error().text;
}

// Builds `depth` nested containers, arrays at even positions and objects at odd ones, beginning
// with an array: Nested(3) is [{"k":[1]}]. Alternating makes both kinds of opening count towards
// the depth limit. The default innermost value 1 keeps the text grammatical when the deepest
// container is an object, which needs a value after its colon.
std::string Nested(std::size_t depth, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += inner.empty() ? "1" : inner;
  // Closes in reverse order. The index runs from depth down to 1 and is used less one, since an
  // unsigned counter tested against zero from below would wrap round.
  for (std::size_t i = depth; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
  return text;
}

// The texts are compared in full, so the wording, the quoting of the byte and the named context
// are all part of the contract.
TEST(ReadRequest, ReportsSyntaxErrorsWithExactTexts) {
  // The document is a std::string because some rows are computed and one holds a NUL, at which a
  // plain C string would end.
  struct Case {
    const char* name;
    std::string document;
    std::string want;
  };
  // "EOF" is for input without any value; once a value has begun, its missing rest is "unexpected
  // EOF". A syntax error is reported even when a type mismatch came before it, as in the row with
  // params set to 5. The depth limit is 10000: Nested(10001) fails at its last opening, a bracket,
  // while one object around Nested(10000) makes the failing 10001st opening a brace. Depth is
  // checked at the opening itself, so 20000 brackets fail for depth and 10000 for the missing end.
  // The row with a raw NUL passes its length, 8, to keep the bytes after it.
  const Case cases[] = {
      {"empty input", "", "EOF"},
      {"blanks only", " \t\r\n ", "EOF"},
      {"cut off in an object", "{\"params\":[{\"inputname\":\"to\"", "unexpected EOF"},
      {"cut off in a string", "{\"params\":\"abc", "unexpected EOF"},
      {"cut off after a backslash", "\"ab\\", "unexpected EOF"},
      {"cut off in a literal", "tru", "unexpected EOF"},
      {"lone minus at the end", " -", "unexpected EOF"},
      {"point at the end", "1.", "unexpected EOF"},
      {"exponent at the end", "1e+", "unexpected EOF"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"vertical tab is not white space", "\v{}",
       "invalid character '\\v' looking for beginning of value"},
      {"bad byte after a colon", "{\"a\":}",
       "invalid character '}' looking for beginning of value"},
      {"bad byte after a comma in an array", "[1,]",
       "invalid character ']' looking for beginning of value"},
      {"key not a string", "{1:2}",
       "invalid character '1' looking for beginning of object key string"},
      {"trailing comma in an object", "{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string"},
      {"no colon", "{\"a\" 1}", "invalid character '1' after object key"},
      {"no comma between members", "{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair"},
      {"bracket closes an object", "{\"a\":1]",
       "invalid character ']' after object key:value pair"},
      {"no comma between elements", "[1 2]", "invalid character '2' after array element"},
      {"leading zero in an array", "[01]", "invalid character '1' after array element"},
      {"raw line feed in a string", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"raw NUL in a key", std::string("{\"a\0\":1}", 8),
       "invalid character '\\x00' in string literal"},
      {"unknown escape", "\"\\x\"", "invalid character 'x' in string escape code"},
      {"escaped apostrophe", "\"\\'\"", "invalid character '\\'' in string escape code"},
      {"short unicode escape", "\"\\u12\"",
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"non-hex in unicode escape", "\"\\u00G0\"",
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"minus without digits", "-a", "invalid character 'a' in numeric literal"},
      {"minus then point", "[-.5]", "invalid character '.' in numeric literal"},
      {"point without digits", "[1.e5]",
       "invalid character 'e' after decimal point in numeric literal"},
      {"exponent without digits", "[1e]", "invalid character ']' in exponent of numeric literal"},
      {"signed exponent without digits", "[2E-x]",
       "invalid character 'x' in exponent of numeric literal"},
      {"misspelt true 1", "tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"misspelt true 2", "[trx]", "invalid character 'x' in literal true (expecting 'u')"},
      {"misspelt true 3", "truE", "invalid character 'E' in literal true (expecting 'e')"},
      {"misspelt false 1", "fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"misspelt false 2", "fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"misspelt false 3", "falx", "invalid character 'x' in literal false (expecting 's')"},
      {"misspelt false 4", "falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"misspelt null 1", "nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"misspelt null 2", "nuL", "invalid character 'L' in literal null (expecting 'l')"},
      {"misspelt null 3", "nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"syntax error after a type mismatch", "{\"params\":5,\"x\":[1,}",
       "invalid character '}' looking for beginning of value"},
      {"syntax error deep in a skipped value", "{\"other\":{\"a\":[{\"b\":nul}]}}",
       "invalid character '}' in literal null (expecting 'l')"},
      {"10001 levels", Nested(10001), "invalid character '[' exceeded max depth"},
      {"10001st opening is a brace", "{\"a\":" + Nested(10000),
       "invalid character '{' exceeded max depth"},
      {"too deep and cut off", std::string(20000, '['), "invalid character '[' exceeded max depth"},
      {"deep and cut off", std::string(10000, '['), "unexpected EOF"},
  };
  // The trace adds the row's name to a failure message, which would otherwise point at the same
  // line for all rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.document), c.want);
  }
}

// Covers how the reader prints the byte it rejects, apart from the words that follow it.
TEST(ReadRequest, ShowsTheOffendingByte) {
  struct Case {
    const char* name;
    std::string document;
    const char* shown;
  };
  const Case cases[] = {
      {"letter", "x", "'x'"},
      {"apostrophe", "'", "'\\''"},
      {"double quote", "{\"a\":1\"", "'\"'"},
      {"backslash", "\\", "'\\'"},
      {"bell", "\a", "'\\a'"},
      {"backspace", "\b", "'\\b'"},
      {"form feed", "\f", "'\\f'"},
      {"vertical tab", "\v", "'\\v'"},
      {"NUL", std::string(1, '\0'), "'\\x00'"},
      {"escape", "\x1b", "'\\x1b'"},
      {"unit separator", "\x1f", "'\\x1f'"},
      {"DEL", "\x7f", "'\\x7f'"},
      {"0x80", "\x80", "'\\u0080'"},
      {"0x9F", "\x9f", "'\\u009f'"},
      {"no-break space", "\xA0", "'\\u00a0'"},
      {"inverted exclamation mark", "\xA1", "'\xC2\xA1'"},
      {"soft hyphen", "\xAD", "'\\u00ad'"},
      {"0xEF", "\xEF", "'\xC3\xAF'"},
      {"0xFF", "\xFF", "'\xC3\xBF'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ErrorOf(c.document);
    // "invalid character " is 18 characters long, so the search from index 18 finds the blank
    // after the quoted byte and cuts off the context, which differs between rows. This works as
    // long as no row shows a blank as its byte.
    EXPECT_EQ(text.substr(0, text.find(' ', 18)), std::string("invalid character ") + c.shown);
  }
  // Tab and carriage return are white space between tokens, so they are rejected only inside a
  // string and need a document of their own.
  EXPECT_EQ(ErrorOf("\"\t\""), "invalid character '\\t' in string literal");
  EXPECT_EQ(ErrorOf("\"\r\""), "invalid character '\\r' in string literal");
}

// The standard input of a host that has written its document and keeps the pipe open: a read
// past the bytes written would wait for ever, so here it fails.
class OpenPipe : public fakes::FakeSystem {
 public:
  // Total bytes given to the reader, which shows how far it went past the end of the value.
  std::size_t handed_out = 0;
  // Counts the reads that a real pipe would have left waiting.
  int blocked_reads = 0;

  // The base class reports the end of its data as a successful read of zero bytes. That would tell
  // the reader that the input has ended, which a host with an open pipe does not do, so zero is
  // turned into an error here. Errors of the base class pass through unchanged, since both tests
  // look at the count only after checking for success.
  Result<std::size_t> ReadStdin(std::span<char> buffer) override {
    Result<std::size_t> got = FakeSystem::ReadStdin(buffer);
    if (got && *got == 0) {
      ++blocked_reads;
      return Fail("read would block");
    }
    if (got) handed_out += *got;
    return got;
  }
};

// A host may wait for its reply before closing the pipe, so one read too many would leave both
// sides waiting for each other.
TEST(ReadRequest, StopsReadingWhereTheValueEnds) {
  struct Case {
    const char* name;
    std::string written;
    std::size_t chunk;
    // The bytes read in total, which may go past the value only by what the last chunk brought
    // along.
    std::size_t want_read;
  };
  const std::string document = R"({"params":[{"inputname":"to","compvalue":"a@example.com"}]})";
  // With chunks of 7 the 59-byte document takes nine reads, the last of 3 bytes, and there must be
  // no tenth. In the garbage row the 8 extra bytes come in the same read as the document, so they
  // count as read although they are ignored. With chunks of 1 the bytes after the value stay
  // unread.
  const Case cases[] = {
      {"byte by byte", document, 1, document.size()},
      {"odd chunks", document, 7, document.size()},
      {"then more bytes, byte by byte", document + "{\"params\":[", 1, document.size()},
      {"then garbage in the same chunk", document + "\x01garbage", 1 << 16, document.size() + 8},
      {"top-level null", "null", 1, 4},
      {"top-level string", "\"x\"", 1, 3},
      {"after leading white space", "\r\n\t {}", 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPipe pipe;
    pipe.stdin_data = c.written;
    pipe.stdin_chunk = c.chunk;
    Result<Input> got = ReadRequest(pipe);
    // A top-level string is complete JSON but no request, so a type mismatch is accepted as an
    // outcome too. The text "read would block" is not, which catches a read too many even before
    // the counters are compared.
    EXPECT_TRUE(got.has_value() || got.error().text.starts_with("json: cannot unmarshal"));
    EXPECT_EQ(pipe.blocked_reads, 0);
    EXPECT_EQ(pipe.handed_out, c.want_read);
  }
}

// Unlike a string, array or object, a number has no closing byte: after "12" another digit could
// still follow. The reader must therefore ask for more, and on an open pipe that third read fails.
TEST(ReadRequest, NeedsTheByteAfterATopLevelNumber) {
  OpenPipe pipe;
  pipe.stdin_data = "12";
  pipe.stdin_chunk = 1;
  Result<Input> got = ReadRequest(pipe);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "read would block");

  // Here the end of input, a blank or a byte that cannot continue the number ends it. In "0x" the
  // value is 0, since no digit may follow a leading zero, and the x belongs to the ignored bytes
  // after it.
  EXPECT_EQ(Read("12").error().text, "json: cannot unmarshal number into request of type object");
  EXPECT_EQ(Read("-0.5e+3 ").error().text,
            "json: cannot unmarshal number into request of type object");
  EXPECT_EQ(Read("0x").error().text, "json: cannot unmarshal number into request of type object");
}

// A failed read must not be taken for the end of input, which would give "EOF" and hide the cause.
TEST(ReadRequest, PassesOnAFailedRead) {
  struct FailingStdin : fakes::FakeSystem {
    Result<std::size_t> ReadStdin(std::span<char>) override {
      return Fail("read /dev/stdin: input/output error");
    }
  } sys;
  Result<Input> got = ReadRequest(sys);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "read /dev/stdin: input/output error");
}

// The accepting side of the depth limit: each document is exactly 10000 levels deep. The second
// has one object around 9999 levels; the third has an object, an array and an object around 9997.
// The limit therefore counts the same way inside values that are skipped.
TEST(ReadRequest, AcceptsTenThousandLevels) {
  const std::string cases[] = {
      Nested(10000),
      "{\"skipped\":" + Nested(9999) + "}",
      "{\"params\":[{\"x\":" + Nested(9997) + ",\"inputname\":\"to\"}]}",
  };
  for (const std::string& document : cases) {
    Result<Input> got = Read(document);
    if (document.starts_with("[")) {
      ASSERT_FALSE(got.has_value());  // grammatical, but an array is not a request
      EXPECT_EQ(got.error().text, "json: cannot unmarshal array into request of type object");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text;
    }
  }
  // The member after the deep value must still be decoded, which shows that skipping it ended at
  // the right bracket.
  Result<Input> got = Read(cases[2]);
  ASSERT_EQ(got->Params.size(), 1u);
  EXPECT_EQ(got->Params[0].InputName, "to");
}

// The value of the one parameter of {"params":[{"compvalue":<value>}]}.
std::string DecodedValue(const std::string& json_string) {
  // The argument is put in as JSON source, so it carries its own quotes. Failures come back as
  // marked texts, which then show up in the caller's comparison.
  Result<Input> got = Read("{\"params\":[{\"compvalue\":" + json_string + "}]}");
  if (!got) return "(error) " + got.error().text;
  if (got->Params.size() != 1) return "(wrong number of params)";
  return got->Params[0].CompValue;
}

TEST(ReadRequest, DecodesStrings) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("eu-west-1")", "eu-west-1"},
      {"empty", R"("")", ""},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escapes amid a long run", R"("abcdefghijklmnop\nqrstuvwxyz0123456789\tABCDEFGHIJ")",
       "abcdefghijklmnop\nqrstuvwxyz0123456789\tABCDEFGHIJ"},
      {"unicode escapes in either case", R"("\u0041\u00e9\u00E9\u20ac\u20AC")",
       "A\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC"},
      {"NUL escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"upper-case surrogate pair", R"("\uD83D\uDE00!")", "\xF0\x9F\x98\x80!"},
      {"high surrogate alone", R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"high surrogate at the end", R"("\ud83d")", "\xEF\xBF\xBD"},
      {"low surrogate alone", R"("\ude00")", "\xEF\xBF\xBD"},
      {"low then high", R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high, then a pair", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high, then another escape", R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {"high, then a non-surrogate", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"raw multi-byte characters", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"raw U+FFFD stays", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"stray continuation byte", "\"a\x80z\"", "a\xEF\xBF\xBDz"},
      {"invalid byte in a long ASCII run",
       "\"0123456789abcdef\xFF"
       "0123456789abcdef\"",
       "0123456789abcdef\xEF\xBF\xBD"
       "0123456789abcdef"},
      {"each byte of a cut sequence", "\"\xE2\x82z\"", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"overlong slash", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"DEL and high bytes mixed", "\"\x7F\xFE\xC3\xA9\"", "\x7F\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodedValue(c.json), c.want);
  }
}

TEST(ReadRequest, DecodesLongStrings) {
  // Long strings take another path through the reader; mix them with short ones and escapes.
  std::string plain;
  // Each round adds 23 source bytes and decodes to 16, so the string is 20700 bytes long and
  // becomes 14400.
  for (int i = 0; i < 900; ++i)
    plain += R"(text \u00e9\\ \"q\" )"
             "\xC3\xA9 ";
  std::string decoded_plain;
  for (int i = 0; i < 900; ++i) decoded_plain += "text \xC3\xA9\\ \"q\" \xC3\xA9 ";
  const std::string long_key(5000, 'k');
  // Puts the long text in each role a string can have: unknown key, skipped value, element of a
  // skipped array, and a member that is kept. A mistake in finding the end of a skipped string
  // would spoil the params after it.
  const std::string document = "{\"" + long_key + "\":\"" + plain + "\",\"skipped\":[\"" + plain +
                               "\",{\"" + long_key + "\":1}],\"params\":[{\"compvalue\":\"" +
                               plain + "\",\"inputname\":\"a\"},{\"inputname\":\"" +
                               std::string(4096, 'b') + "\"}]}";
  // The document is over 70000 bytes, so even the larger chunk needs more than one read; with 1000
  // the long strings are spread over many.
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{1000}}) {
    Result<Input> got = Read(document, chunk);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_EQ(got->Params.size(), 2u);
    EXPECT_EQ(got->Params[0].InputName, "a");
    EXPECT_EQ(got->Params[0].CompValue, decoded_plain);
    EXPECT_EQ(got->Params[1].InputName, std::string(4096, 'b'));
  }
}

// Text that is valid UTF-8 throughout is copied between its escapes without a look at its
// characters; a bad byte at the end makes the reader look at every one. Both give the same,
// in place over the document and not, whatever the escapes and characters at block edges.
TEST(ReadRequest, DecodesValidTextAsTextWithABadByte) {
  const char* const kPieces[] = {"a",
                                 "0123456789abcde",
                                 "\\\"",
                                 "\\\\",
                                 "\\/",
                                 "\\b",
                                 "\\n",
                                 "\\u00e9",
                                 "\\u20ac",
                                 "\\ud83d\\ude00",
                                 "\\ud800",
                                 "\\udc00\\u0041",
                                 "\xc3\xa9",
                                 "\xe2\x80\x94",
                                 "\xf0\x9f\x98\x80"};
  // The fixed seed gives the same documents in each run, so a failure can be repeated.
  std::mt19937_64 rng(20261231);
  // The lengths lie on and around 16, 32 and 4096, where a reader working in blocks has its edges.
  for (const std::size_t length : {0, 1, 15, 16, 17, 31, 33, 100, 4095, 4100, 9000}) {
    for (int n = 0; n < 20; ++n) {
      // Pieces are added whole, so the content can exceed the wanted length by up to 14 bytes but
      // never ends inside an escape or a character.
      std::string content;
      while (content.size() < length) content += kPieces[rng() % std::size(kPieces)];
      // A chunk of 0 stands for DecodeRequest on the held document; other values are read sizes.
      const auto decode = [](const std::string& text, std::size_t chunk) {
        const std::string document =
            R"({"params":[{"inputname":")" + text + R"(","compvalue":"v"}]})";
        Result<Input> got = chunk == 0 ? DecodeRequest(document) : Read(document, chunk);
        EXPECT_TRUE(got.has_value()) << got.error().text;
        return got.has_value() && got->Params.size() == 1 ? got->Params[0].InputName : "(none)";
      };
      for (const std::size_t chunk :
           {std::size_t{0}, std::size_t{1} << 16, std::size_t{4097}, std::size_t{1}}) {
        // One read per byte is slow for long documents, so it is run for lengths up to 100 only.
        if (chunk == 1 && length > 100) continue;
        // The added byte 0xFF is never valid in UTF-8 and decodes to one U+FFFD, so appending that
        // to the first result must give the second. If both decodings failed, the marker "(none)"
        // with the suffix would still differ from the marker alone.
        EXPECT_EQ(decode(content, chunk) + "\xEF\xBF\xBD", decode(content + "\xFF", chunk))
            << "chunk " << chunk << ": " << content;
      }
    }
  }
}

// Param has no comparison operator of its own, while pairs of strings can be compared and printed
// by the test library.
std::vector<std::pair<std::string, std::string>> Pairs(const Input& input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Param& p : input.Params) pairs.emplace_back(p.InputName, p.CompValue);
  return pairs;
}

using PairList = std::vector<std::pair<std::string, std::string>>;

TEST(ReadRequest, DecodesTheLongestStringOverTheDocument) {
  // The longest string of a document read from standard input is decoded over the document's
  // own bytes, which then become the member: the result is the same as for a document held
  // whole, whatever comes after that string.
  std::string escaped;  // 100 KB, so that the document outgrows the first reads
  std::string plain;
  // Each round is 41 source bytes and 25 decoded ones, so the output normally stays behind the
  // reading position: 102500 bytes shrink to 62500.
  for (int i = 0; i < 2500; ++i) {
    escaped += R"(<p \"q\">caf\u00e9 \ud83d\ude00\n)"
               "\xC3\xA9"
               R"(\t</p>)";
    plain += "<p \"q\">caf\xC3\xA9 \xF0\x9F\x98\x80\n\xC3\xA9\t</p>";
  }
  // The 5000 bad bytes decode to 15000, putting the output 10000 bytes ahead of the input. Writing
  // that over the document would destroy text not yet read, so this case needs the decoder to give
  // way to another buffer.
  const std::string bad(5000, '\xFF');  // each byte grows to three: overtakes the reading
  std::string replaced;
  for (int i = 0; i < 5000; ++i) replaced += "\xEF\xBF\xBD";
  const std::string a = R"({"inputname":"a","compvalue":")";
  struct Case {
    const char* name;
    std::string document;
    PairList want;
  };
  // The rows differ in what happens to the long string after it was decoded: replaced, left by
  // null, kept through a repeated list, or dropped. In the row that is cut off and comes back, the
  // second list has one element and hides the second parameter; the third list reaches it again,
  // sets only its name to c, and the long value must still be there. In the last row the longest
  // string belongs to no parameter at all.
  const Case cases[] = {
      {"a value",
       R"({"params":[{"inputname":"x","compvalue":"1"},)" + a + escaped + R"("}]})",
       {{"x", "1"}, {"a", plain}}},
      {"a name",
       R"({"params":[{"compvalue":"v","inputname":")" + escaped + R"("}]})",
       {{plain, "v"}}},
      {"replacements that outgrow it",
       R"({"params":[)" + a + bad + escaped + R"("}]})",
       {{"a", replaced + plain}}},
      {"decoded over later",
       R"({"params":[)" + a + escaped + R"(","compvalue":"s"}]})",
       {{"a", "s"}}},
      {"left as it is by null",
       R"({"params":[)" + a + escaped + R"(","compvalue":null}]})",
       {{"a", plain}}},
      {"kept by a later list that leaves it out",
       R"({"params":[)" + a + escaped + R"("}],"params":[{"inputname":"b"}]})",
       {{"b", plain}}},
      {"dropped by a later empty list", R"({"params":[)" + a + escaped + R"("}],"params":[]})", {}},
      {"dropped by a later null", R"({"params":[)" + a + escaped + R"("}],"params":null})", {}},
      {"cut off by a shorter list, then back",
       R"({"params":[{"inputname":"x"},)" + a + escaped +
           R"("}],"params":[{}],"params":[{},{"inputname":"c"}]})",
       {{"x", ""}, {"c", plain}}},
      {"skipped", R"({"other":")" + escaped + R"(","params":[{"inputname":"x"}]})", {{"x", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{4097}}) {
      Result<Input> got = Read(c.document, chunk);
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(Pairs(*got), c.want);
    }
    // DecodeRequest gets a read-only view, so it cannot decode over the bytes and serves as the
    // comparison.
    Result<Input> held = DecodeRequest(c.document);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    EXPECT_EQ(Pairs(*held), c.want);
  }
}

TEST(ReadRequest, DecodesParams) {
  struct Case {
    const char* name;
    std::string document;
    PairList want;
  };
  // Keys match without regard to case, and the long s, U+017F, counts as an s, but the dotless and
  // dotted forms of i do not count as i. A null leaves a string member as it was. A repeated
  // params list is merged by position and sets the new length: after a and (b, 2), a list of one
  // empty object leaves a alone, and a third list of three brings back b, now with the value 9,
  // followed by c. An empty list or null params drops the earlier elements for good, so nothing of
  // them returns.
  const Case cases[] = {
      {"the usual form",
       R"({"params":[{"inputname":"region","compvalue":"eu-west-1"}]})",
       {{"region", "eu-west-1"}}},
      {"order kept",
       R"({"params":[{"inputname":"b","compvalue":"2"},{"inputname":"a","compvalue":"1"}]})",
       {{"b", "2"}, {"a", "1"}}},
      {"keys in other cases", R"({"Params":[{"InputName":"x","COMPVALUE":"y"}]})", {{"x", "y"}}},
      {"escaped key", R"({"p\u0061rams":[{"inputn\u0041me":"x"}]})", {{"x", ""}}},
      {"long s folds to s", "{\"param\xC5\xBF\":[{\"compvalue\":\"y\"}]}", {{"", "y"}}},
      {"escaped long s", R"({"PARAM\u017f":[{"compvalue":"y"}]})", {{"", "y"}}},
      {"dotless i matches nothing", "{\"params\":[{\"\xC4\xB1nputname\":\"x\"}]}", {{"", ""}}},
      {"dotted capital I matches nothing",
       "{\"params\":[{\"\xC4\xB0NPUTNAME\":\"x\"}]}",
       {{"", ""}}},
      {"key with a blank matches nothing", R"({"params ":[{}],"params":[{}]})", {{"", ""}}},
      {"unknown keys skipped whatever the value",
       R"({"a":{"params":[1]},"b":[[{"}":"]"}],"\"["],"c":-1.5e3,"d":true,"e":null,"f":"x\"]}",)"
       R"("params":[{"z":{"inputname":5},"inputname":"n","q":[false,"\\"],"compvalue":"v","r":0}],"g":false})",
       {{"n", "v"}}},
      {"member keys of the wrong level skipped",
       R"({"inputname":"x","params":[{"params":[1],"compvalue":"v"}]})",
       {{"", "v"}}},
      {"object with no members", "{}", {}},
      {"top-level null", "null", {}},
      {"null params", R"({"params":null})", {}},
      {"empty params", R"({"params":[]})", {}},
      {"null element", R"({"params":[null,{"inputname":"a"}]})", {{"", ""}, {"a", ""}}},
      {"null members", R"({"params":[{"inputname":null,"compvalue":null}]})", {{"", ""}}},
      {"later member wins",
       R"({"params":[{"inputname":"a","INPUTNAME":"b","compvalue":"1","compvalue":"2"}]})",
       {{"b", "2"}}},
      {"null after a member keeps it",
       R"({"params":[{"inputname":"a","inputname":null}]})",
       {{"a", ""}}},
      {"repeated params merge position by position",
       R"({"params":[{"inputname":"a","compvalue":"1"},{"inputname":"b","compvalue":"2"}],)"
       R"("params":[{"compvalue":"3"}]})",
       {{"a", "3"}}},
      {"repeated params grow the list",
       R"({"params":[{"inputname":"a"}],"params":[{"compvalue":"1"},{"inputname":"b"}]})",
       {{"a", "1"}, {"b", ""}}},
      {"a shorter list keeps what it dropped for the next one",
       R"({"params":[{"inputname":"a"},{"inputname":"b","compvalue":"2"}],"params":[{}],)"
       R"("params":[{},{"compvalue":"9"},{"inputname":"c"}]})",
       {{"a", ""}, {"b", "9"}, {"c", ""}}},
      {"a null element keeps an earlier one",
       R"({"params":[{"inputname":"a","compvalue":"1"}],"params":[null]})",
       {{"a", "1"}}},
      {"an empty list forgets",
       R"({"params":[{"inputname":"a"}],"params":[],"params":[{"compvalue":"1"}]})",
       {{"", "1"}}},
      {"null params forgets",
       R"({"params":[{"inputname":"a"}],"params":null,"params":[{"compvalue":"1"}]})",
       {{"", "1"}}},
      {"null params after a list empties it",
       R"({"params":[{"inputname":"a"}],"params":null})",
       {}},
      {"bytes after the value ignored",
       "{\"params\":[{\"inputname\":\"a\"}]} \x01{[\"",
       {{"a", ""}}},
      {"white space everywhere",
       " {\n\t\"params\" :\r[ { \"inputname\" : \"a\" } , null ] } ",
       {{"a", ""}, {"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of 3 bytes split the keys, literals and escapes of these short documents.
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{3}}) {
      Result<Input> got = Read(c.document, chunk);
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(Pairs(*got), c.want);
    }
    RequestLayout layout;
    Result<Input> held = DecodeRequest(c.document, &layout);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    EXPECT_EQ(Pairs(*held), c.want);
    // The layout must follow the list through merging, shortening and emptying, so that its
    // entries stay in step with the parameters.
    EXPECT_EQ(layout.params.size(), c.want.size());
  }
}

// The raw text of each parameter's name and value as the layout places them, "-" for none.
PairList Places(std::string_view document, const RequestLayout& layout) {
  // kNone is tested first because an empty string is a real place with begin equal to end; it
  // gives an empty text, while a member that no string set gives "-".
  auto text = [&](const RequestLayout::Span& span) {
    return span.begin == RequestLayout::kNone
               ? std::string("-")
               : std::string(document.substr(span.begin, span.end - span.begin));
  };
  PairList places;
  for (const RequestLayout::ParamSpans& spans : layout.params) {
    places.push_back({text(spans.name), text(spans.value)});
  }
  return places;
}

TEST(DecodeRequest, SaysWhereEachParameterCameFrom) {
  struct Case {
    const char* name;
    std::string document;
    PairList want;
    std::size_t end;
  };
  // Spans cover the source text, so escapes and invalid bytes appear undecoded. After a merge the
  // two members of one parameter can lie in different lists: in the repeated list the name a is at
  // [25, 26) and the value 3 at [72, 73). The end excludes what follows the value: the first
  // document is 59 bytes long without its last blank, and "null {" ends at 4.
  const Case cases[] = {
      {"the usual form",
       R"({"params":[{"inputname":"to","compvalue":"a@example.org"}]} )",
       {{"to", "a@example.org"}},
       59},
      {"escapes and bytes that are not UTF-8",
       "{\"params\":[{\"compvalue\":\"Gr\xE4\\u00dfe\"}]}",
       {{"-", "Gr\xE4\\u00dfe"}},
       39},
      {"null members and elements",
       R"({"params":[null,{"inputname":null,"compvalue":""}]})",
       {{"-", "-"}, {"-", ""}},
       51},
      {"the later member wins",
       R"({"params":[{"compvalue":"1","COMPVALUE":"22"}]})",
       {{"-", "22"}},
       47},
      {"a repeated list over an earlier one",
       R"({"params":[{"inputname":"a"},{"inputname":"b"}],"params":[{"compvalue":"3"}]})",
       {{"a", "3"}},
       77},
      {"an empty list forgets",
       R"({"params":[{"inputname":"a"}],"params":[],"params":[{"compvalue":"1"}]})",
       {{"-", "1"}},
       71},
      {"top-level null", "null {", {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLayout layout;
    Result<Input> got = DecodeRequest(c.document, &layout);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(Places(c.document, layout), c.want);
    EXPECT_EQ(layout.end, c.end);
  }
}

TEST(ReadRequest, ReportsTheFirstTypeMismatch) {
  struct Case {
    const char* name;
    std::string document;
    const char* want;
  };
  // The text names the place by the member's own lower-case name, even if the document wrote
  // InputName, and both true and false are called bool. The first mismatch in document order is
  // kept: later ones do not replace it, and a later list with sound members does not clear it.
  const Case cases[] = {
      {"number as a value", R"({"params":[{"inputname":"to","compvalue":5}]})",
       "json: cannot unmarshal number into params.compvalue of type string"},
      {"bool as a name", R"({"params":[{"inputname":true}]})",
       "json: cannot unmarshal bool into params.inputname of type string"},
      {"object as a name", R"({"params":[{"InputName":{"a":1}}]})",
       "json: cannot unmarshal object into params.inputname of type string"},
      {"array as a value", R"({"params":[{"compvalue":["x"]}]})",
       "json: cannot unmarshal array into params.compvalue of type string"},
      {"object as params", R"({"params":{"inputname":"to"}})",
       "json: cannot unmarshal object into params of type array"},
      {"string as params", R"({"params":"to"})",
       "json: cannot unmarshal string into params of type array"},
      {"false as params", R"({"params":false})",
       "json: cannot unmarshal bool into params of type array"},
      {"string as an element", R"({"params":["to"]})",
       "json: cannot unmarshal string into params element of type object"},
      {"array as an element", R"({"params":[[]]})",
       "json: cannot unmarshal array into params element of type object"},
      {"top-level array", "[]", "json: cannot unmarshal array into request of type object"},
      {"top-level string", R"("x")", "json: cannot unmarshal string into request of type object"},
      {"top-level number", "-1 ", "json: cannot unmarshal number into request of type object"},
      {"top-level bool", "true", "json: cannot unmarshal bool into request of type object"},
      {"first one wins", R"({"params":[{"compvalue":1,"inputname":false}],"params":"x"})",
       "json: cannot unmarshal number into params.compvalue of type string"},
      {"later sound members do not help",
       R"({"params":[{"inputname":"to","compvalue":5}],"params":[{"inputname":"to","compvalue":"a"}]})",
       "json: cannot unmarshal number into params.compvalue of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ErrorOf also requires the same mismatch from all three routes, so the choice of the first
    // one cannot depend on how the document arrived.
    EXPECT_EQ(ErrorOf(c.document), c.want);
  }
}

}  // namespace
}  // namespace intake
