#include "dispatch/send_email.h"

#include <gtest/gtest.h>

#include "dispatch/signing.h"
#include "fakes/fake_system.h"
#include "fakes/fake_transport.h"

namespace dispatch {
namespace {

using fakes::Answer;
using std::chrono::seconds;

const char kSuccess[] = "<R><SendEmailResult><MessageId>m-1</MessageId></SendEmailResult></R>";

SendRequest CompleteRequest(std::string region = "eu-west-1") {
  return {.Region = std::move(region),
          .AccessKey = "AKID",
          .SecretKey = "SECRET",
          .From = "a@example.com",
          .To = "b@example.org",
          .Subject = "s",
          .PlainContent = "p"};
}

ClientConfig ConfigFor(const SendRequest& request) {
  ClientConfig config;
  config.Region = request.Region;
  config.AccessKey = request.AccessKey;
  config.SecretKey = request.SecretKey;
  return config;
}

std::string ErrorBody(const std::string& code) {
  return "<ErrorResponse><Error><Code>" + code +
         "</Code><Message>M</Message></Error>"
         "<RequestId>R</RequestId></ErrorResponse>";
}

TEST(SendEmail, SignsForTheRequestRegionWhateverTheEndpoint) {
  fakes::FakeSystem sys;
  fakes::FakeTransport transport;
  transport.script = {Answer(200, kSuccess)};
  const SendRequest request = CompleteRequest("fips-us-east-1");
  Result<std::string> id = SendEmail(ConfigFor(request), request, sys, transport);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  EXPECT_EQ(*id, "m-1");
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].url, "https://email-fips.us-east-1.amazonaws.com/");
  EXPECT_EQ(transport.sent[0].Header("Host"), "email-fips.us-east-1.amazonaws.com");
  EXPECT_NE(transport.sent[0].Header("Authorization").find("/fips-us-east-1/ses/aws4_request, "),
            std::string::npos);
  EXPECT_EQ(sys.stderr_data, "");
}

TEST(SendEmail, FailsBeforeAnyAttempt) {
  struct Case {
    const char* name;
    std::string region;
    std::optional<std::string> endpoint;
    bool fips;
    std::string want;
  };
  const Case cases[] = {
      {"custom endpoint with FIPS", "eu-west-1", "http://127.0.0.1:1", true,
       "operation error SES: SendEmail, failed to resolve service endpoint, endpoint rule error, "
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"region that is no host name", "eu_west_1", std::nullopt, false,
       "operation error SES: SendEmail, invalid endpoint host: email.eu_west_1.amazonaws.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    fakes::FakeTransport transport;
    const SendRequest request = CompleteRequest(c.region);
    ClientConfig config = ConfigFor(request);
    config.EndpointOverride = c.endpoint;
    config.UseFips = c.fips;
    Result<std::string> id = SendEmail(config, request, sys, transport);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, c.want);
    EXPECT_TRUE(transport.sent.empty());
  }
}

TEST(SendEmail, NeverReportsSuccessWithoutAnIdentifier) {
  struct Case {
    const char* name;
    platform::HttpResponse answer;
    std::string want_tail;
  };
  platform::HttpResponse cut = Answer(200, "<R><SendEmailResult><MessageId>m-");
  cut.body_error = "reading the response body: connection reset";
  const Case cases[] = {
      {"no MessageId element", Answer(200, "<R><SendEmailResult/></R>"),
       "MessageId node not found"},
      {"empty body", Answer(200, ""), "MessageId node not found"},
      {"body cut short", cut, "reading the response body: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    fakes::FakeTransport transport;
    transport.script = {c.answer};
    const SendRequest request = CompleteRequest();
    Result<std::string> id = SendEmail(ConfigFor(request), request, sys, transport);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text,
              "operation error SES: SendEmail, https response error StatusCode: 200, RequestID: , "
              "deserialization failed, failed to decode response body, " +
                  c.want_tail);
    EXPECT_EQ(transport.sent.size(), 1u);
  }
}

TEST(SendEmail, AnEmptyMessageIdElementIsASentMessage) {
  for (const char* body : {"<R><SendEmailResult><MessageId/></SendEmailResult></R>",
                           "<R><SendEmailResult><MessageId></MessageId></SendEmailResult></R>"}) {
    SCOPED_TRACE(body);
    fakes::FakeSystem sys;
    fakes::FakeTransport transport;
    transport.script = {Answer(200, body)};
    const SendRequest request = CompleteRequest();
    Result<std::string> id = SendEmail(ConfigFor(request), request, sys, transport);
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, "");
    EXPECT_EQ(transport.sent.size(), 1u);
  }
}

TEST(SendEmail, WithoutALimitOnlyTheQuotaEndsTheRetries) {
  fakes::FakeSystem sys;
  fakes::FakeTransport transport;
  transport.script = {Answer(503, "")};
  const SendRequest request = CompleteRequest();
  ClientConfig config = ConfigFor(request);
  config.MaxAttempts = -1;
  Result<std::string> id = SendEmail(config, request, sys, transport);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text,
            "operation error SES: SendEmail, failed to get rate limit token, retry quota "
            "exceeded, 0 available, 5 requested");
  EXPECT_EQ(transport.sent.size(), 101u);
  ASSERT_EQ(sys.sleeps.size(), 100u);
  for (std::size_t i = 4; i < sys.sleeps.size(); ++i) EXPECT_EQ(sys.sleeps[i], seconds(20)) << i;
  EXPECT_EQ(transport.sent[0].Header("Amz-Sdk-Request"), "attempt=1");
  EXPECT_EQ(transport.sent[100].Header("Amz-Sdk-Request"), "attempt=101");
}

TEST(SendEmail, ThirdAttemptIsSignedWithTheSkewSeenOnTheFirst) {
  fakes::FakeSystem sys;
  fakes::FakeTransport transport;
  // The server's clock runs an hour ahead of the fake one.
  auto skewed = [&] {
    const auto server_time = std::chrono::system_clock::to_time_t(sys.now + seconds(3600));
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&server_time));
    return Answer(400, ErrorBody("RequestTimeTooSkewed"), {{"Date", date}});
  };
  transport.on_send = [&](const fakes::SentRequest&) { transport.script = {skewed()}; };
  const SendRequest request = CompleteRequest();
  Result<std::string> id = SendEmail(ConfigFor(request), request, sys, transport);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text,
            "operation error SES: SendEmail, exceeded maximum number of attempts, 3, Probable "
            "clock skew error: https response error StatusCode: 400, RequestID: R, api error "
            "RequestTimeTooSkewed: M");
  ASSERT_EQ(transport.sent.size(), 3u);
  ASSERT_EQ(sys.sleeps.size(), 2u);
  // Without random bytes the waits are zero, so the fake clock stands still between attempts.
  const std::string local = FormatAmzDate(sys.now);
  EXPECT_EQ(transport.sent[0].Header("X-Amz-Date"), local);
  EXPECT_EQ(transport.sent[1].Header("X-Amz-Date"), local);
  EXPECT_EQ(transport.sent[2].Header("X-Amz-Date"), FormatAmzDate(sys.now + seconds(3600)));
  EXPECT_EQ(transport.sent[0].Header("Amz-Sdk-Invocation-Id"),
            transport.sent[2].Header("Amz-Sdk-Invocation-Id"));
}

TEST(SendEmail, StopsWhenTheRandomSourceFails) {
  fakes::FakeSystem sys;
  fakes::FakeTransport transport;
  transport.script = {Answer(503, "")};
  const SendRequest request = CompleteRequest();
  ClientConfig config = ConfigFor(request);
  // The invocation id takes random bytes before the first attempt; fail only afterwards.
  transport.on_send = [&](const fakes::SentRequest&) { sys.random_fails = true; };
  Result<std::string> id = SendEmail(config, request, sys, transport);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, "operation error SES: SendEmail, random source failed");
  EXPECT_EQ(transport.sent.size(), 1u);
}

TEST(SendEmail, WarnsAboutAnUnreadableDateAndGoesOn) {
  fakes::FakeSystem sys;
  fakes::FakeTransport transport;
  transport.script = {Answer(200, kSuccess, {{"Date", "soon"}})};
  const SendRequest request = CompleteRequest();
  ASSERT_TRUE(SendEmail(ConfigFor(request), request, sys, transport).has_value());
  EXPECT_EQ(sys.stderr_data,
            "SDK 2023/11/14 22:13:20 WARN failed to parse response Date header value, got soon\n");
}

}  // namespace
}  // namespace dispatch
