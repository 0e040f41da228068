#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/xml.h"

namespace platform {
namespace {

TEST(ParseXmlXmlLite, BuildsTheElementTree) {
  Result<XmlElement> got = ParseXml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SendEmailResponse xmlns=\"http://ses.amazonaws.com/doc/2010-12-01/\">\n"
      "  <SendEmailResult><MessageId>0100-abc</MessageId></SendEmailResult>\n"
      "  <ResponseMetadata><RequestId a=\"1\">r-1</RequestId></ResponseMetadata>\n"
      "  <x:Note xmlns:x=\"urn:x\">a &amp; b<![CDATA[ <c> ]]>&#233;<br/>d</x:Note>\n"
      "  <Empty/>\n"
      "</SendEmailResponse>");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const XmlElement& root = *got;
  EXPECT_EQ(root.name, "SendEmailResponse");
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.text, "\n  \n  \n  \n  \n");

  const XmlElement& result = root.children[0];
  EXPECT_EQ(result.name, "SendEmailResult");
  ASSERT_EQ(result.children.size(), 1u);
  EXPECT_EQ(result.children[0].name, "MessageId");
  EXPECT_EQ(result.children[0].text, "0100-abc");

  EXPECT_EQ(root.children[1].children.at(0).text, "r-1");

  // The prefix stays in the name; text is this element's own character data, in order.
  const XmlElement& note = root.children[2];
  EXPECT_EQ(note.name, "x:Note");
  EXPECT_EQ(note.text,
            "a & b <c> \xc3\xa9"
            "d");
  ASSERT_EQ(note.children.size(), 1u);
  EXPECT_EQ(note.children[0].name, "br");

  EXPECT_EQ(root.children[3].name, "Empty");
  EXPECT_TRUE(root.children[3].text.empty());
  EXPECT_TRUE(root.children[3].children.empty());
}

TEST(ParseXmlXmlLite, AcceptsASingleEmptyRoot) {
  Result<XmlElement> got = ParseXml("<ErrorResponse/>");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->name, "ErrorResponse");
}

// The texts are XmlLite's own; which one a broken document gets differs between Windows
// versions and Wine, so the test holds each to a failure with a description of XmlLite's.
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

// Wine's XmlLite closes the open elements at the end of input instead of failing.
TEST(ParseXmlXmlLite, RejectsADocumentCutOffAfterAChild) {
  if (std::getenv("SES_REAL_WINDOWS") == nullptr) GTEST_SKIP() << "needs Windows' XmlLite";
  Result<XmlElement> got = ParseXml("<a><b>text</b>");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "unexpected end of input");
}

}  // namespace
}  // namespace platform
