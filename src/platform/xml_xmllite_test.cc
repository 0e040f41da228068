#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/xml.h"

namespace platform {
namespace {

// The texts are XmlLite's own; which one a broken document gets differs between Windows
// versions and Wine, so each case is held to a failure with one of XmlLite's descriptions.
TEST(ParseXmlXmlLite, RejectsBrokenDocumentsWithTheParsersDescription) {
  struct Case {
    const char* name;
    std::string_view document;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"open root only", "<a>"},
      {"mismatched end tag", "<a></b>"},
      {"not XML", "Service Unavailable"},
      {"two roots", "<a/><b/>"},
      {"text after the root", "<a/>x"},
      {"document type", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<XmlElement> got = ParseXml(c.document);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().text.empty());
    EXPECT_EQ(got.error().text.find("XML error 0x"), std::string::npos) << got.error().text;
  }
}

// Wine's XmlLite closes what is open at the end of input, or loops on text cut off there; the
// parse has to fail all the same.
TEST(ParseXmlXmlLite, RejectsCutOffDocuments) {
  const char* cases[] = {
      "<a><b>text</b>",
      "<a>text",
      "<a><b/>",
      "<ErrorResponse><Error><Code>Throttling</Code>\n",
  };
  for (const char* document : cases) {
    SCOPED_TRACE(document);
    Result<XmlElement> got = ParseXml(document);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "unexpected end of input");
  }
}

// Windows' XmlLite reads legacy encodings through MLang; Wine's knows UTF-8 and UTF-16 only.
TEST(ParseXmlXmlLite, ReadsOtherEncodingsAsUtf8) {
  if (std::getenv("SES_REAL_WINDOWS") == nullptr) GTEST_SKIP() << "needs Windows' XmlLite";
  Result<XmlElement> root = ParseXml(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>Gr\xfc\xdf"
      "e</r>");
  ASSERT_TRUE(root.has_value()) << root.error().text;
  EXPECT_EQ(root->text,
            "Gr\xc3\xbc\xc3\x9f"
            "e");
}

}  // namespace
}  // namespace platform
