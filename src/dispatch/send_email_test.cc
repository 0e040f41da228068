#include "dispatch/send_email.h"

#include <gtest/gtest.h>

#include "dispatch/signing.h"
#include "fakes/fake_system.h"
#include "fakes/fake_transport.h"

namespace dispatch {
namespace {

using fakes::Answer;
using std::chrono::seconds;

// The smallest answer from which a send yields an identifier, here "m-1".
const char kSuccess[] = "<R><SendEmailResult><MessageId>m-1</MessageId></SendEmailResult></R>";

// Has a plain body and no HTML one. The region is a parameter because the endpoint and the
// signature both depend on it.
SendRequest CompleteRequest(std::string region = "eu-west-1") {
  return {.Region = std::move(region),
          .AccessKey = "AKID",
          .SecretKey = "SECRET",
          .From = "a@example.com",
          .To = "b@example.org",
          .Subject = "s",
          .PlainContent = "p"};
}

// Copies region and keys from the request so that the two agree; the other settings keep their
// defaults until a test changes them.
ClientConfig ConfigFor(const SendRequest& request) {
  ClientConfig config;
  config.Region = request.Region;
  config.AccessKey = request.AccessKey;
  config.SecretKey = request.SecretKey;
  return config;
}

// One send of a complete request through a fake machine and transport.
struct Sending {
  // `config` is computed from the `request` member, which works because members are initialised in
  // the order they are declared, not in the order of this list.
  explicit Sending(std::string region = "eu-west-1")
      : request(CompleteRequest(std::move(region))), config(ConfigFor(request)) {}

  // Reads the fields at the time of the call, so a test makes its changes to `config`, `sys` and
  // `transport` first.
  Result<std::string> Send() { return SendEmail(config, request, sys, transport); }

  fakes::FakeSystem sys;
  fakes::FakeTransport transport;
  // Must stay above `config`, whose initialiser reads it.
  SendRequest request;
  ClientConfig config;
};

// The fixed "M" and "R" come back in the error text as the API message and the RequestID.
std::string ErrorBody(const std::string& code) {
  return "<ErrorResponse><Error><Code>" + code +
         "</Code><Message>M</Message></Error>"
         "<RequestId>R</RequestId></ErrorResponse>";
}

// The region "fips-us-east-1" splits in two: the host uses "us-east-1" under "email-fips", while
// the credential scope keeps the name as given.
TEST(SendEmail, SignsForTheRequestRegionWhateverTheEndpoint) {
  Sending send("fips-us-east-1");
  send.transport.script = {Answer(200, kSuccess)};
  Result<std::string> id = send.Send();
  ASSERT_TRUE(id.has_value()) << id.error().text;
  EXPECT_EQ(*id, "m-1");
  const std::vector<fakes::SentRequest>& sent = send.transport.sent;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://email-fips.us-east-1.amazonaws.com/");
  EXPECT_EQ(sent[0].Header("Host"), "email-fips.us-east-1.amazonaws.com");
  // The slash before the region and the ", " after the scope make the match cover the whole region
  // name, so a scope with plain "us-east-1" would not pass.
  EXPECT_NE(sent[0].Header("Authorization").find("/fips-us-east-1/ses/aws4_request, "),
            std::string::npos);
  EXPECT_EQ(send.sys.stderr_data, "");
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
      {"region that begins with a hyphen", "-us-east-1", std::nullopt, false,
       "operation error SES: SendEmail, invalid endpoint host: email.-us-east-1.amazonaws.com"},
      {"region that ends with a hyphen", "us-east-1-", std::nullopt, false,
       "operation error SES: SendEmail, invalid endpoint host: email.us-east-1-.amazonaws.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sending send(c.region);
    send.config.EndpointOverride = c.endpoint;
    send.config.UseFips = c.fips;
    Result<std::string> id = send.Send();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, c.want);
    EXPECT_TRUE(send.transport.sent.empty());
    Result<UnsentAttempt> unsent = BuildFirstAttempt(send.config, send.request, send.sys);
    ASSERT_FALSE(unsent.has_value());
    EXPECT_EQ(unsent.error().text, c.want);
  }
}

TEST(SendEmail, TheUnsentFirstAttemptIsTheOneSent) {
  Sending send;
  send.config.AppId = "shop";
  send.request.HtmlContent = "<p>caf\xC3\xA9 & more</p>";
  send.transport.script = {Answer(200, kSuccess)};
  ASSERT_TRUE(send.Send().has_value());
  ASSERT_EQ(send.transport.sent.size(), 1u);
  const fakes::SentRequest& sent = send.transport.sent[0];

  Sending again;  // the same clock and random bytes
  again.config.AppId = "shop";
  again.request.HtmlContent = send.request.HtmlContent;
  Result<UnsentAttempt> unsent = BuildFirstAttempt(again.config, again.request, again.sys);
  ASSERT_TRUE(unsent.has_value()) << unsent.error().text;
  EXPECT_EQ(unsent->request.method, sent.method);
  EXPECT_EQ(unsent->request.url, sent.url);
  EXPECT_EQ(unsent->body, sent.body);
  EXPECT_TRUE(unsent->request.body.empty());
  ASSERT_EQ(unsent->request.headers.size(), sent.headers.size());
  for (std::size_t i = 0; i < sent.headers.size(); ++i) {
    EXPECT_EQ(unsent->request.headers[i].name, sent.headers[i].name);
    EXPECT_EQ(unsent->request.headers[i].value, sent.headers[i].value);
  }
  EXPECT_TRUE(again.transport.sent.empty());
}

TEST(SendEmail, NeverReportsSuccessWithoutAnIdentifier) {
  struct Case {
    const char* name;
    http::HttpResponse answer;
    std::string want_tail;
  };
  http::HttpResponse cut = Answer(200, "<R><SendEmailResult><MessageId>m-");
  cut.body_error = "reading the response body: connection reset";
  const Case cases[] = {
      {"no MessageId element", Answer(200, "<R><SendEmailResult/></R>"),
       "MessageId node not found"},
      {"empty body", Answer(200, ""), "MessageId node not found"},
      {"body cut short", cut, "reading the response body: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sending send;
    send.transport.script = {c.answer};
    Result<std::string> id = send.Send();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text,
              "operation error SES: SendEmail, https response error StatusCode: 200, RequestID: , "
              "deserialization failed, failed to decode response body, " +
                  c.want_tail);
    EXPECT_EQ(send.transport.sent.size(), 1u);
  }
}

// An element that is present but empty counts as success with the identifier "", unlike a missing
// element, which is an error. Both XML spellings of an empty element must behave alike.
TEST(SendEmail, AnEmptyMessageIdElementIsASentMessage) {
  for (const char* body : {"<R><SendEmailResult><MessageId/></SendEmailResult></R>",
                           "<R><SendEmailResult><MessageId></MessageId></SendEmailResult></R>"}) {
    SCOPED_TRACE(body);
    Sending send;
    send.transport.script = {Answer(200, body)};
    Result<std::string> id = send.Send();
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, "");
    EXPECT_EQ(send.transport.sent.size(), 1u);
  }
}

// Each retry takes 5 from the quota, as the error text shows. The 100 retries use up 500, and the
// next request for 5 finds 0 left, so there are 101 sends in all, counting the first.
TEST(SendEmail, WithoutALimitOnlyTheQuotaEndsTheRetries) {
  Sending send;
  send.transport.script = {Answer(503, "")};
  // A negative limit means no limit on attempts.
  send.config.MaxAttempts = -1;
  Result<std::string> id = send.Send();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text,
            "operation error SES: SendEmail, failed to get rate limit token, retry quota "
            "exceeded, 0 available, 5 requested");
  const std::vector<fakes::SentRequest>& sent = send.transport.sent;
  const std::vector<std::chrono::nanoseconds>& sleeps = send.sys.sleeps;
  EXPECT_EQ(sent.size(), 101u);
  ASSERT_EQ(sleeps.size(), 100u);
  // From the fifth wait on the delay is a flat 20 seconds. The four before it are left unchecked.
  for (std::size_t i = 4; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], seconds(20)) << i;
  EXPECT_EQ(sent[0].Header("Amz-Sdk-Request"), "attempt=1");
  // The header is compared whole, so it also shows that no maximum is named when there is no
  // limit.
  EXPECT_EQ(sent[100].Header("Amz-Sdk-Request"), "attempt=101");
}

// A skew learned from one answer is used two attempts later: the second attempt still signs with
// local time, and the third with the hour added.
TEST(SendEmail, ThirdAttemptIsSignedWithTheSkewSeenOnTheFirst) {
  Sending send;
  fakes::FakeSystem& sys = send.sys;
  fakes::FakeTransport& transport = send.transport;
  // The server's clock runs an hour ahead of the fake one.
  auto skewed = [&] {
    const auto server_time = std::chrono::system_clock::to_time_t(sys.now + seconds(3600));
    char date[64];
    // HTTP dates are in GMT, hence gmtime; localtime would shift the skew by the machine's time
    // zone.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&server_time));
    return Answer(400, ErrorBody("RequestTimeTooSkewed"), {{"Date", date}});
  };
  // Builds a new answer at each send, so its Date stays an hour ahead of the fake clock as it
  // stands at that moment.
  transport.on_send = [&](const fakes::SentRequest&) { transport.script = {skewed()}; };
  Result<std::string> id = send.Send();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text,
            "operation error SES: SendEmail, exceeded maximum number of attempts, 3, Probable "
            "clock skew error: https response error StatusCode: 400, RequestID: R, api error "
            "RequestTimeTooSkewed: M");
  // Three attempts have two waits between them. The size is asserted because the lines below index
  // up to 2.
  ASSERT_EQ(transport.sent.size(), 3u);
  ASSERT_EQ(sys.sleeps.size(), 2u);
  // Without random bytes the waits are zero, so the fake clock stands still between attempts.
  const std::string local = FormatAmzDate(sys.now);
  EXPECT_EQ(transport.sent[0].Header("X-Amz-Date"), local);
  EXPECT_EQ(transport.sent[1].Header("X-Amz-Date"), local);
  EXPECT_EQ(transport.sent[2].Header("X-Amz-Date"), FormatAmzDate(sys.now + seconds(3600)));
  // The invocation id belongs to the whole send, so the retries repeat it while the signing date
  // changes.
  EXPECT_EQ(transport.sent[0].Header("Amz-Sdk-Invocation-Id"),
            transport.sent[2].Header("Amz-Sdk-Invocation-Id"));
}

TEST(SendEmail, SignsWithinTheClockWhateverTheDateHeaderSays) {
  using std::chrono::system_clock;
  // The first and last whole seconds of the clock: 1677-09-21 00:12:44 and 2262-04-11 23:47:16.
  const auto first = std::chrono::ceil<seconds>(system_clock::time_point::min());
  // Rounds down, and `first` rounds up, so that both stay inside the clock's range. The other way
  // round, each would lie up to a second outside it and overflow when converted back to the
  // clock's own unit.
  const auto last = std::chrono::floor<seconds>(system_clock::time_point::max());
  const system_clock::time_point today{seconds(1700000000)};  // 2023-11-14 22:13:20
  struct Case {
    const char* name;
    system_clock::time_point local;  // the fake clock at the first attempt
    seconds step;                    // how far the fake clock moves at each attempt
    const char* date;                // the server's, in every answer
    const char* want;                // X-Amz-Date of the third attempt
    bool unreadable;                 // a date the clock cannot hold is warned about and ignored
  };
  // In the first case the answer arrives at today + 1 s and the third attempt signs at today + 2
  // s, so the sum is 23:47:17, past the clock's end, and is held at 23:47:16. In the third case
  // the skew is capped at about 9223372036.85 s; the local clock then reads -9223372036 + 2 s, and
  // the sum of about 2.85 s after 1970 is written as 00:00:02.
  const Case cases[] = {
      // The third attempt signs at the server's time plus the second the clock moved since.
      {"server at the clock's end, the local clock moving on", today, seconds(1),
       "Fri, 11 Apr 2262 23:47:16 GMT", "22620411T234716Z", false},
      {"server at the clock's start, the local clock going back", system_clock::time_point(),
       seconds(-1), "Tue, 21 Sep 1677 00:12:44 GMT", "16770921T001243Z", false},
      // Further apart than a skew reaches (292 years): the skew is held at its end.
      {"local clock at its start, server at its end", first, seconds(1),
       "Fri, 11 Apr 2262 23:47:16 GMT", "19700101T000002Z", false},
      {"local clock at its end, server at its start", last - seconds(10), seconds(1),
       "Tue, 21 Sep 1677 00:12:44 GMT", "19691231T235951Z", false},
      {"server in year 1", today, seconds(1), "Mon, 01 Jan 0001 00:00:00 GMT", "20231114T221322Z",
       true},
      {"server in year 9999", today, seconds(1), "Fri, 31 Dec 9999 23:59:59 GMT",
       "20231114T221322Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sending send;
    send.sys.now = c.local;
    send.transport.script = {Answer(400, ErrorBody("RequestTimeTooSkewed"), {{"Date", c.date}})};
    // Moves the clock during the send, so the skew is measured against a local time one step later
    // than the one the attempt was signed with.
    send.transport.on_send = [&](const fakes::SentRequest&) { send.sys.now += c.step; };
    ASSERT_FALSE(send.Send().has_value());
    ASSERT_EQ(send.transport.sent.size(), 3u);
    EXPECT_EQ(send.transport.sent[2].Header("X-Amz-Date"), c.want);
    // Compares "the warning was found" with the flag, so the cases with a readable date also check
    // that no such warning appears.
    EXPECT_EQ(send.sys.stderr_data.find("failed to parse response Date header value, got " +
                                        std::string(c.date)) != std::string::npos,
              c.unreadable);
  }
}

// A retry needs random bytes for its wait. When they cannot be had, the send ends with that error
// instead of waiting for some other time, and the 503 is not mentioned.
TEST(SendEmail, StopsWhenTheRandomSourceFails) {
  Sending send;
  send.transport.script = {Answer(503, "")};
  // The invocation id takes random bytes before the first attempt; fail only afterwards.
  send.transport.on_send = [&](const fakes::SentRequest&) { send.sys.random_fails = true; };
  Result<std::string> id = send.Send();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, "operation error SES: SendEmail, random source failed");
  EXPECT_EQ(send.transport.sent.size(), 1u);
}

// The Date header serves only to measure the skew, so one that cannot be parsed must not turn a
// successful send into a failure.
TEST(SendEmail, WarnsAboutAnUnreadableDateAndGoesOn) {
  Sending send;
  send.transport.script = {Answer(200, kSuccess, {{"Date", "soon"}})};
  ASSERT_TRUE(send.Send().has_value());
  // Compares all of stderr, so a second warning would fail the test. The time in the line is the
  // fake clock's.
  EXPECT_EQ(send.sys.stderr_data,
            "SDK 2023/11/14 22:13:20 WARN failed to parse response Date header value, got soon\n");
}

}  // namespace
}  // namespace dispatch
