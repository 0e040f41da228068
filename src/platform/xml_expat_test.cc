/*
 * Pins the text and the error descriptions that ParseXml gives with expat underneath.
 */
#include <gtest/gtest.h>

#include "platform/xml.h"

namespace platform {
namespace {

TEST(ParseXml, ReadsOtherEncodingsAsUtf8) {
  // In ISO-8859-1 these bytes are ü and ß. The literal is split because a hex escape takes in
  // every hex digit that follows, so "e" would join \xdf.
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
  // The empty document still reaches expat, as ParseXml's loop runs once even for zero bytes.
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

}  // namespace
}  // namespace platform
