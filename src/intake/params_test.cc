#include "intake/params.h"

#include <gtest/gtest.h>

// Designated initializers leave the members they do not name empty, which is the point here.

namespace intake {
namespace {

// Takes the list by value: a row's const list is copied into the parameter, so ExtractParams can
// empty the Input without touching the table.
Input Params(std::vector<Param> params) { return Input{std::move(params)}; }

TEST(ExtractParams, FillsMembersByLowerCasedName) {
  struct Case {
    const char* name;
    std::vector<Param> params;
    SendRequest want;
  };
  // C4 B0 is U+0130 and E2 84 AA is U+212A, which lower-case to i and k, so "REG\xC4\xB0ON" names
  // region. C5 BF is U+017F, already a lower-case letter; matching by case folding instead would
  // wrongly turn it into s. The Kelvin literals are split because a hex escape takes in every hex
  // digit after it, here the e of "ey". The explicit length 3 keeps the NUL in "to\0".
  const Case cases[] = {
      {"all eight",
       {{"region", "eu-west-1"},
        {"access_key", "AK"},
        {"secret_key", "SK"},
        {"from", "a@example.com"},
        {"to", "b@example.com"},
        {"subject", "Hi"},
        {"html_content", "<p>x</p>"},
        {"plain_content", "x"}},
       {.Region = "eu-west-1",
        .AccessKey = "AK",
        .SecretKey = "SK",
        .From = "a@example.com",
        .To = "b@example.com",
        .Subject = "Hi",
        .HtmlContent = "<p>x</p>",
        .PlainContent = "x"}},
      {"any ASCII case",
       {{"Region", "a"}, {"ACCESS_KEY", "b"}, {"Plain_Content", "c"}},
       {.Region = "a", .AccessKey = "b", .PlainContent = "c"}},
      {"dotted capital I lower-cases to i",
       {{"REG\xC4\xB0ON", "r"}, {"\xC4\xB0gnored", "x"}},
       {.Region = "r"}},
      {"Kelvin sign lower-cases to k",
       {{"access_\xE2\x84\xAA"
         "ey",
         "a"},
        {"SECRET_\xE2\x84\xAA"
         "EY",
         "s"}},
       {.AccessKey = "a", .SecretKey = "s"}},
      {"long s is no s", {{"\xC5\xBFubject", "x"}}, {}},
      {"names are not trimmed", {{" region", "r"}, {"to ", "t"}, {"from\n", "f"}}, {}},
      {"unknown names change nothing", {{"cc", "c@example.com"}, {"reply_to", "r"}, {"", "x"}}, {}},
      {"later name wins", {{"to", "first"}, {"TO", "second"}}, {.To = "second"}},
      {"later name wins even when blank", {{"to", "first"}, {"to", " \t "}}, {}},
      {"values trimmed, inner blanks kept",
       {{"subject", " \t Hello  world \r\n"}},
       {.Subject = "Hello  world"}},
      {"region padded with blanks and a line feed",
       {{"region", "   eu-west-1\n"}},
       {.Region = "eu-west-1"}},
      {"names with a NUL match nothing", {{std::string("to\0", 3), "t"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SendRequest got = ExtractParams(Params(c.params));
    EXPECT_EQ(got.Region, c.want.Region);
    EXPECT_EQ(got.AccessKey, c.want.AccessKey);
    EXPECT_EQ(got.SecretKey, c.want.SecretKey);
    EXPECT_EQ(got.From, c.want.From);
    EXPECT_EQ(got.To, c.want.To);
    EXPECT_EQ(got.Subject, c.want.Subject);
    EXPECT_EQ(got.HtmlContent, c.want.HtmlContent);
    EXPECT_EQ(got.PlainContent, c.want.PlainContent);
  }
}

TEST(ParameterFor, NamesTheMemberExtractionFills) {
  const std::string names[] = {"region",
                               "Region",
                               "REG\xC4\xB0ON",
                               "access_\xE2\x84\xAA"
                               "ey",
                               "secret_key",
                               "FROM",
                               "to",
                               "Subject",
                               "html_content",
                               "PLAIN_CONTENT",
                               " region",
                               "html_contnet",
                               "\xC5\xBFubject",
                               "cc",
                               "",
                               std::string("to\0", 3),
                               "plain_content_and_more"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const SendRequest got = ExtractParams(Params({{name, "v"}}));
    const std::pair<std::string_view, const std::string*> members[] = {
        {"region", &got.Region},
        {"access_key", &got.AccessKey},
        {"secret_key", &got.SecretKey},
        {"from", &got.From},
        {"to", &got.To},
        {"subject", &got.Subject},
        {"html_content", &got.HtmlContent},
        {"plain_content", &got.PlainContent}};
    std::string_view filled;
    for (const auto& [member, value] : members) {
      if (*value == "v") filled = member;
    }
    const Parameter* parameter = ParameterFor(name);
    EXPECT_EQ(parameter != nullptr ? parameter->name : std::string_view(), filled);
    if (parameter != nullptr) {
      EXPECT_EQ(got.*parameter->member, "v");
    }
  }
}

TEST(ExtractParams, TakesLargeValuesOverWithoutCopying) {
  // Long enough to live on the heap. A short string may keep its characters inside the object, and
  // then a move would change their address.
  std::string body(1 << 20, 'x');
  body.insert(0, "  ");
  // Taken after the insert, which may reallocate the buffer.
  const char* storage = body.data();
  Input input;
  input.Params.push_back(Param{"plain_content", std::move(body)});
  const SendRequest got = ExtractParams(std::move(input));
  EXPECT_EQ(got.PlainContent.size(), std::size_t{1} << 20);
  EXPECT_EQ(got.PlainContent.data(), storage);  // trimmed in place, then moved
}

TEST(TrimWhiteSpace, RemovesExactlyTheWhiteSpaceSet) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A lone A0 is not U+00A0, which is C2 A0, and E3 80 is only the start of U+3000. So "
  // \xA0x\xE3\x80 " loses its two outer spaces and nothing more.
  const Case cases[] = {
      {"ASCII white space", "\t\n\v\f\r x \t\n\v\f\r", "x"},
      {"next line and no-break space", "\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},
      {"ogham space mark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow no-break, math and ideographic spaces", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80",
       "x"},
      {"inner white space stays", "  a \xE3\x80\x80 b  ", "a \xE3\x80\x80 b"},
      {"only white space", " \xE3\x80\x80\t", ""},
      {"empty", "", ""},
      {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"Mongolian vowel separator is not white space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"NUL and information separators are not white space", std::string("\0x\x1c", 3),
       std::string("\0x\x1c", 3)},
      {"invalid bytes stop trimming", " \xA0x\xE3\x80 ", "\xA0x\xE3\x80"},
      {"non-white multi-byte ends", " \xC3\xA9x\xF0\x9F\x98\x80 ", "\xC3\xA9x\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is const and trimming works in place, so it needs a copy.
    std::string text = c.text;
    TrimWhiteSpace(text);
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace intake
