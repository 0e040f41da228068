/*
 * Checks ParseXml from the outside, through the tree or the error text it returns. One mixed
 * document covers how names, text and children are gathered, and a Latin-1 one covers decoding.
 * Broken documents are matched against exact descriptions, and generated nesting probes both sides
 * of kMaxXmlDepth.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ParseXml, BuildsTheElementTree) {
  Result<XmlElement> root = ParseXml(
      "<?xml version=\"1.0\"?>\n"
      "<!-- note --><a:Root xmlns:a=\"urn:x\" attr=\"v\">one<B>b&amp;<![CDATA[<c>]]></B>two"
      "<C/><?pi x?>three</a:Root>");
  ASSERT_TRUE(root.has_value()) << root.error().text;
  EXPECT_EQ(root->name, "a:Root");
  // The three runs around the children are joined, so their place among the children is lost; B's
  // own text stays in B, and the processing instruction adds nothing.
  EXPECT_EQ(root->text, "onetwothree");
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0].name, "B");
  // The entity is decoded, while CDATA is taken literally: <c> is text here, not a child element.
  EXPECT_EQ(root->children[0].text, "b&<c>");
  EXPECT_EQ(root->children[1].name, "C");
  EXPECT_EQ(root->children[1].text, "");
}

TEST(ParseXml, ReadsOtherEncodingsAsUtf8) {
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>Gr\xfc\xdf"
      "e</r>";
  Result<XmlElement> root = ParseXml(latin1);
  ASSERT_TRUE(root.has_value()) << root.error().text;
  EXPECT_EQ(root->text, "Grüße");
}

TEST(ParseXml, GivesTheParsersDescription) {
  struct Case {
    const char* name;
    std::string document;
    const char* want;
  };
  // Each text is compared in full, so a different wording from the parser fails the case.
  const Case cases[] = {
      {"empty", "", "no element found"},
      {"text only", "hello", "syntax error"},
      {"cut off in a tag", "<a><b", "unclosed token"},
      {"mismatched", "<a></b>", "mismatched tag"},
      {"two roots", "<a/><b/>", "junk after document element"},
      {"undefined entity", "<a>&nope;</a>", "undefined entity"},
      {"not UTF-8", "<a>\xff</a>", "not well-formed (invalid token)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<XmlElement> root = ParseXml(c.document);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().text, c.want);
  }
}

TEST(ParseXml, RefusesNestingBeyondTheLimit) {
  // The root counts as a level: nested(2) is <e><e></e></e>.
  auto nested = [](std::size_t depth) {
    std::string document;
    for (std::size_t i = 0; i < depth; ++i) document += "<e>";
    for (std::size_t i = 0; i < depth; ++i) document += "</e>";
    return document;
  };
  // The limit is inclusive: the 1000th element starts with 999 open and passes, the 1001st finds
  // 1000 open and is refused.
  EXPECT_TRUE(ParseXml(nested(kMaxXmlDepth)).has_value());
  Result<XmlElement> too_deep = ParseXml(nested(kMaxXmlDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text, "exceeded max depth");
  // Far deeper than any stack could free recursively.
  EXPECT_FALSE(ParseXml(nested(1000000)).has_value());
}

}  // namespace
}  // namespace platform
