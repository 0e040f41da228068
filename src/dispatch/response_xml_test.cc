/*
 * Runs both body readers over XML fixtures and inline bodies and compares the results or the full
 * error text. Expected texts for broken XML are partly computed: the test parses the same body
 * itself and appends the parser's description, which differs between platforms. The success tests
 * keep three outcomes apart, namely an identifier, an answer without one, and an error.
 */
#include "dispatch/response_xml.h"

#include <gtest/gtest.h>

#include "fakes/fixture_file.h"
#include "platform/xml.h"

namespace dispatch {
namespace {

std::string Fixture(const std::string& name) { return fakes::FixtureFile("xml/" + name); }

TEST(ReadMessageId, FindsTheIdentifierOrTellsItIsMissing) {
  struct Case {
    const char* fixture;
    std::optional<std::string> want;
  };
  // Absent and empty are different answers: an empty MessageId gives "", a missing one gives
  // nullopt. The any-case fixture expects "&" and "<" as plain characters, so the text must arrive
  // unescaped.
  const Case cases[] = {
      {"send_email_ok.xml", "0100018bd1a2b3c4-5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9-000000"},
      {"send_email_any_case.xml", "id-&-<cdata>"},
      {"send_email_empty_id.xml", ""},
      {"send_email_no_id.xml", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Result<std::optional<std::string>> id = ReadMessageId(Fixture(c.fixture));
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, c.want);
  }
}

// Success with nullopt, not an error: a blank body has no XML to parse, and the reader must return
// before the parser sees it.
TEST(ReadMessageId, EmptyBodyCarriesNoIdentifier) {
  for (const char* body : {"", " \r\n\t"}) {
    Result<std::optional<std::string>> id = ReadMessageId(body);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, std::nullopt);
  }
}

TEST(ReadMessageId, ReportsAMissingResultAndBrokenXml) {
  struct Case {
    const char* fixture;
    const char* want;
  };
  const Case cases[] = {
      {"send_email_no_result.xml",
       "deserialization failed, failed to decode response body, SendEmailResult node not found"},
      // The parser's own description follows; each OS has its own parser.
      {"mismatched_tag.xml", "deserialization failed, failed to decode response body, "},
      {"proxy_page_cut_off.html", "deserialization failed, failed to decode response body, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Kept in a variable because it is read twice, by the parser here and by the reader under
    // test.
    const std::string body = Fixture(c.fixture);
    Result<platform::XmlElement> parsed = platform::ParseXml(body);
    std::string want = c.want;
    // When the body parses, the expected text is already complete; otherwise the parser's words
    // have to follow the prefix.
    if (!parsed) want += parsed.error().text;
    Result<std::optional<std::string>> id = ReadMessageId(body);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, want);
  }
}

TEST(ReadServiceError, ReadsCodeMessageAndRequestId) {
  struct Case {
    const char* name;
    std::string body;
    const char* header_request_id;
    ServiceError want;
  };
  // The cases cover both forms of text. A known code in lower case keeps its spelling in code but
  // gets the listed one in text, and its missing message is "UnknownError" in message yet empty
  // after the colon. For throttling, "hdr-1" must win over whatever identifier the body has.
  const Case cases[] = {
      {"message rejected",
       Fixture("message_rejected.xml"),
       "",
       {.code = "MessageRejected",
        .message = "Email address is not verified. The following identities failed the check in "
                   "region EU-WEST-1: sender@example.com",
        .request_id = "6a0e4e5c-1f2b-4c3d-9e8f-7a6b5c4d3e2f",
        .text = "MessageRejected: Email address is not verified. The following identities failed "
                "the check in region EU-WEST-1: sender@example.com"}},
      {"throttling, request id from the headers",
       Fixture("throttling.xml"),
       "hdr-1",
       {.code = "Throttling",
        .message = "Maximum sending rate exceeded.",
        .request_id = "hdr-1",
        .text = "api error Throttling: Maximum sending rate exceeded."}},
      {"invalid token",
       Fixture("invalid_token.xml"),
       "",
       {.code = "InvalidClientTokenId",
        .message = "The security token included in the request is invalid.",
        .request_id = "11111111-2222-3333-4444-555555555555",
        .text = "api error InvalidClientTokenId: The security token included in the request is "
                "invalid."}},
      {"known code in any case, no message",
       Fixture("lower_case_code_no_message.xml"),
       "",
       {.code = "mailfromdomainnotverifiedexception",
        .message = "UnknownError",
        .request_id = "r-1",
        .text = "MailFromDomainNotVerifiedException: "}},
      {"empty code",
       Fixture("no_code.xml"),
       "",
       {.code = "UnknownError",
        .message = "boom <>",
        .request_id = "",
        .text = "api error UnknownError: boom <>"}},
      {"empty body",
       "",
       "",
       {.code = "UnknownError",
        .message = "UnknownError",
        .request_id = "",
        .text = "api error UnknownError: UnknownError"}},
      {"blank body, request id from the headers",
       "\r\n",
       "hdr-2",
       {.code = "UnknownError",
        .message = "UnknownError",
        .request_id = "hdr-2",
        .text = "api error UnknownError: UnknownError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ServiceError> error = ReadServiceError(c.body, c.header_request_id);
    // A failed read would leave nothing to dereference below, so the test stops with the parser's
    // text.
    ASSERT_TRUE(error.has_value()) << error.error().text;
    EXPECT_EQ(error->code, c.want.code);
    EXPECT_EQ(error->message, c.want.message);
    EXPECT_EQ(error->request_id, c.want.request_id);
    EXPECT_EQ(error->text, c.want.text);
  }
}

TEST(ReadServiceError, KnowsTheFiveSendEmailCodes) {
  // A list separate from the reader's own, so a code dropped or misspelled there fails here.
  const char* codes[] = {"AccountSendingPausedException", "ConfigurationSetDoesNotExist",
                         "ConfigurationSetSendingPausedException",
                         "MailFromDomainNotVerifiedException", "MessageRejected"};
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    // An arbitrary root name is enough, since the reader looks only at the root's children.
    const std::string body =
        std::string("<R><Error><Code>") + code + "</Code><Message>m</Message></Error></R>";
    Result<ServiceError> error = ReadServiceError(body, "");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, std::string(code) + ": m");
  }
}

TEST(ReadServiceError, ReportsBrokenXml) {
  const std::string body = Fixture("error_cut_off.xml");
  Result<platform::XmlElement> parsed = platform::ParseXml(body);
  // Makes sure the fixture really is broken; the expected text needs the parser's error.
  ASSERT_FALSE(parsed.has_value());
  // A request identifier from the headers does not rescue a body that cannot be parsed.
  Result<ServiceError> error = ReadServiceError(body, "hdr");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().text,
            "error while deserializing xml error response: " + parsed.error().text);
}

}  // namespace
}  // namespace dispatch
