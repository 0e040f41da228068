/*
 * Runs the region query against scripted answers instead of a live metadata service. Each query
 * test loads a FakeTransport's script, makes the call, then reads the requests back from `sent`,
 * so both the result and the point where the exchange stopped are checked. The endpoint choice is
 * tested on its own with environment variables in a FakeSystem. The last test joins the pieces
 * through LoadConfig and also records the settings each transport was made with.
 */
#include "dispatch/instance_region.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_system.h"
#include "fakes/fake_transport.h"

namespace dispatch {
namespace {

using fakes::Answer;

TEST(AskInstanceRegion, AsksForATokenThenForTheRegion) {
  fakes::FakeTransport transport;
  // The line break after the region is there to be trimmed; the expected value has none.
  transport.script = {Answer(200, "token-123"), Answer(200, "eu-west-3\n")};
  // A trailing slash on the endpoint does not double the one of the path.
  EXPECT_EQ(AskInstanceRegion("http://127.0.0.1:9/", transport), "eu-west-3");
  // An ASSERT, because the lines below index both requests and would read past the end if one were
  // not sent.
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[0].method, "PUT");
  EXPECT_EQ(transport.sent[0].url, "http://127.0.0.1:9/latest/api/token");
  EXPECT_EQ(transport.sent[0].Header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(transport.sent[1].method, "GET");
  EXPECT_EQ(transport.sent[1].url, "http://127.0.0.1:9/latest/meta-data/placement/region");
  EXPECT_EQ(transport.sent[1].Header("X-aws-ec2-metadata-token"), "token-123");
}

TEST(AskInstanceRegion, GivesNothingOnAnyFailure) {
  // Status 200 together with a body error: the status alone must not make a cut token acceptable.
  http::HttpResponse cut = Answer(200, "t");
  cut.body_error = "reading the response body: the answer's body is larger than 4096 bytes";
  struct Case {
    const char* name;
    std::vector<fakes::FakeTransport::Answer> answers;
    // Tells where the exchange stopped: 1 means the token was refused and the region never asked
    // for, 2 means the region's answer failed.
    std::size_t want_requests;
  };
  const Case cases[] = {
      {"no answer", {tl::make_unexpected(http::TransportError{})}, 1},
      {"token refused", {Answer(403, "forbidden")}, 1},
      {"token in two lines", {Answer(200, "abc\r\nX-Other: 1")}, 1},
      {"empty token", {Answer(200, " \n")}, 1},
      {"token too long", {cut}, 1},
      {"region not found", {Answer(200, "t"), Answer(404, "not found")}, 2},
      {"empty region", {Answer(200, "t"), Answer(200, "")}, 2},
      {"region redirected", {Answer(200, "t"), Answer(301, "")}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case keeps `sent` from counting the requests of the case before.
    fakes::FakeTransport transport;
    transport.script = c.answers;
    EXPECT_EQ(AskInstanceRegion("http://127.0.0.1:9", transport), std::nullopt);
    EXPECT_EQ(transport.sent.size(), c.want_requests);
  }
}

TEST(InstanceMetadataEndpoint, FollowsTheEndpointVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* want;
  };
  // The last two rows fix the precedence: a set endpoint wins even over IPv6 mode, and an empty
  // one counts as not set.
  const Case cases[] = {
      {"nothing set", {}, "http://169.254.169.254"},
      {"IPv4 mode", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv4"}}, "http://169.254.169.254"},
      {"IPv6 mode", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}}, "http://[fd00:ec2::254]"},
      {"endpoint set",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
       "http://127.0.0.1:1"},
      {"empty endpoint", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", ""}}, "http://169.254.169.254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    sys.env = c.env;
    EXPECT_EQ(InstanceMetadataEndpoint(sys), c.want);
  }
}

// The query as the tool makes it: its own transport settings, whatever the environment says.
TEST(InstanceRegionQuery, DecidesDefaultsModeAutoOverItsOwnTransport) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeTransport::Answer> answers;
    bool disabled;
    std::size_t want_requests;
    const char* want_mode;
  };
  // The request below is for eu-west-1, so only the first row's host matches it. A 500 to the
  // token request ends the query after one request, yet the load still succeeds and settles on
  // "standard". With the service turned off the scripted answers stay unused.
  const Case cases[] = {
      {"host in the request's region",
       {Answer(200, "t"), Answer(200, "eu-west-1")},
       false,
       2,
       "in-region"},
      {"host in another region",
       {Answer(200, "t"), Answer(200, "us-east-1")},
       false,
       2,
       "cross-region"},
      {"service failing", {Answer(500, "")}, false, 1, "standard"},
      {"service turned off", {Answer(200, "t"), Answer(200, "eu-west-1")}, true, 0, "standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeTransport transport;
    transport.script = c.answers;
    std::vector<http::TransportSettings> made;
    fakes::FakeSystem sys;
    // The proxy is set so that the check for an empty https_proxy below proves something: the
    // query's settings must not pick it up.
    sys.env = {{"AWS_DEFAULTS_MODE", "auto"},
               {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"},
               {"HTTPS_PROXY", "http://proxy.local:3128"}};
    if (c.disabled) sys.env["AWS_EC2_METADATA_DISABLED"] = "true";
    SendRequest request;
    request.Region = "eu-west-1";
    // LoadConfig gets a transport it can own, which passes its requests on to the local
    // `transport`; that one lives on, so its `sent` can be read afterwards. The lambda holds
    // `made` and `transport` by reference, and both outlive the call.
    Result<ClientConfig> got = LoadConfig(
        request, sys, InstanceRegionQuery(sys, [&](const http::TransportSettings& settings) {
          made.push_back(settings);
          return std::make_unique<fakes::ForwardingTransport>(transport);
        }));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->DefaultsMode, c.want_mode);
    EXPECT_EQ(transport.sent.size(), c.want_requests);
    // Checks whatever transports were made; if there were none, the request count above is what
    // the case rests on.
    for (const http::TransportSettings& settings : made) {
      EXPECT_EQ(settings.https_proxy, "");
      EXPECT_EQ(settings.round_trip_timeout, kInstanceMetadataTimeout);
      EXPECT_EQ(settings.connect_timeout, kInstanceMetadataTimeout);
      EXPECT_EQ(settings.max_body_bytes, kMaxInstanceMetadataAnswer);
    }
  }
}

}  // namespace
}  // namespace dispatch
