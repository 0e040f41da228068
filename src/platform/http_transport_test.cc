#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fixture_file.h"

namespace platform {
namespace {

// Plays one scripted exchange and keeps the requests it was handed.
struct ScriptedAdapter : HttpAdapter {
  tl::expected<WireResponse, TransportError> answer = WireResponse{.status = 200};
  std::vector<WireRequest>* seen = nullptr;

  tl::expected<WireResponse, TransportError> Exchange(const WireRequest& request) override {
    seen->push_back(request);
    seen->back().body = {};  // owned by the caller's request, gone after the round trip
    return answer;
  }
};

struct Harness {
  std::vector<WireRequest> seen;
  std::unique_ptr<Transport> transport;

  explicit Harness(TransportSettings settings,
                   tl::expected<WireResponse, TransportError> answer = WireResponse{.status = 200}) {
    auto adapter = std::make_unique<ScriptedAdapter>();
    adapter->answer = std::move(answer);
    adapter->seen = &seen;
    transport = MakeTransportOver(settings, std::move(adapter));
  }
};

std::vector<std::string> Lines(const std::vector<HttpHeader>& headers) {
  std::vector<std::string> lines;
  for (const HttpHeader& h : headers) lines.push_back(h.name + ": " + h.value);
  return lines;
}

TEST(HttpTransport, CompletesTheRequestItHandsOn) {
  struct Case {
    const char* name;
    HttpRequest request;
    bool secure;
    const char* host;
    int port;
    const char* target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"signed POST: headers kept in order, length taken from the body",
       {.url = "https://email.eu-west-1.amazonaws.com/",
        .headers = {{"Content-Length", "999"}, {"Host", "email.eu-west-1.amazonaws.com"}},
        .body = "Action=SendEmail"},
       true, "email.eu-west-1.amazonaws.com", 443, "/",
       {"Content-Length: 16", "Host: email.eu-west-1.amazonaws.com", "Accept-Encoding: gzip"}},
      {"no Host given: one from the URL, the port only when written",
       {.method = "PUT", .url = "http://127.0.0.1:8080/latest/api/token",
        .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}},
       false, "127.0.0.1", 8080, "/latest/api/token",
       {"Host: 127.0.0.1:8080", "X-aws-ec2-metadata-token-ttl-seconds: 21600",
        "Content-Length: 0", "Accept-Encoding: gzip"}},
      {"GET without a body has no length; IPv6 host in brackets; query kept",
       {.method = "GET", .url = "http://[fd00:ec2::254]/a/b?x=1&y"},
       false, "fd00:ec2::254", 80, "/a/b?x=1&y",
       {"Host: [fd00:ec2::254]", "Accept-Encoding: gzip"}},
      {"the caller's Accept-Encoding wins; an empty path is /",
       {.url = "https://h:8443", .headers = {{"Accept-Encoding", "identity"}}},
       true, "h", 8443, "/", {"Host: h:8443", "Accept-Encoding: identity", "Content-Length: 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness({});
    ASSERT_TRUE(harness.transport->RoundTrip(c.request).has_value());
    ASSERT_EQ(harness.seen.size(), 1u);
    const WireRequest& wire = harness.seen[0];
    EXPECT_EQ(wire.method, c.request.method);
    EXPECT_EQ(wire.secure, c.secure);
    EXPECT_EQ(wire.host, c.host);
    EXPECT_EQ(wire.port, c.port);
    EXPECT_EQ(wire.target, c.target);
    std::vector<std::string> want = c.headers;
    std::vector<std::string> got = Lines(wire.headers);
    std::sort(want.begin(), want.end());
    if (std::string(c.name).starts_with("signed")) {
      EXPECT_EQ(got, c.headers);  // the order is part of what was signed and tested
    } else {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    }
    EXPECT_FALSE(wire.proxy.has_value());
    EXPECT_FALSE(wire.deadline.has_value());
  }
}

TEST(HttpTransport, RefusesWhatCannotGoOutAsItWasMeant) {
  struct Case {
    const char* name;
    HttpRequest request;
    std::string want;
  };
  const Case cases[] = {
      {"line break in a value",
       {.url = "https://h/", .headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       "POST https://h/: invalid header X-A"},
      {"NUL in a value",
       {.url = "https://h/", .headers = {{"X-A", std::string("v\0w", 3)}}},
       "POST https://h/: invalid header X-A"},
      {"colon in a name", {.url = "https://h/", .headers = {{"X-A: b", "v"}}},
       "POST https://h/: invalid header X-A: b"},
      {"empty name", {.url = "https://h/", .headers = {{"", "v"}}}, "POST https://h/: invalid header "},
      {"not a URL", {.url = "https://h h/"}, "POST https://h h/: bad URL"},
      {"no host", {.url = "https:///x"}, "POST https:///x: bad URL"},
      {"another scheme", {.url = "ftp://h/"}, "POST ftp://h/: unsupported URL scheme ftp"},
      {"password kept out", {.url = "https://u:Secret1@h h/"}, "POST https://h h/: bad URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness({});
    auto got = harness.transport->RoundTrip(c.request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, TransportError::Kind::kOther);
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_TRUE(harness.seen.empty());
  }
}

TEST(HttpTransport, RoutesThroughOnlyAPlainHttpProxy) {
  struct Case {
    const char* name;
    std::string proxy;
    std::string no_proxy;
    std::string url;
    std::optional<ProxyRoute> want;
    std::string want_error;
  };
  const Case cases[] = {
      {"with credentials, percent-decoded", "http://us%40r:p%3Ass@proxy.local:3128", "",
       "https://email.us-east-1.amazonaws.com/",
       ProxyRoute{.host = "proxy.local", .port = 3128, .user = "us@r", .password = "p:ss"}, ""},
      {"scheme left out, default port", "proxy.local", "", "https://h/",
       ProxyRoute{.host = "proxy.local", .port = 80}, ""},
      {"upper-case scheme, IPv6 proxy", "HTTP://[::1]:8080", "", "https://h/",
       ProxyRoute{.host = "::1", .port = 8080}, ""},
      {"host excluded", "http://proxy.local:3128", "example.com,.amazonaws.com",
       "https://email.us-east-1.amazonaws.com/", std::nullopt, ""},
      {"socks refused", "socks5://proxy.local:1080", "", "https://h/", std::nullopt,
       "POST https://h/: unsupported proxy scheme socks5"},
      {"https proxy refused", "https://u:TopSecret@proxy.local", "", "https://h/", std::nullopt,
       "POST https://h/: unsupported proxy scheme https"},
      {"excluded host never reads the proxy", "socks5://proxy.local", "h", "https://h/",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness({.https_proxy = c.proxy, .no_proxy = c.no_proxy});
    auto got = harness.transport->RoundTrip({.url = c.url});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want_error);
      EXPECT_TRUE(harness.seen.empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_EQ(harness.seen.size(), 1u);
    const std::optional<ProxyRoute>& route = harness.seen[0].proxy;
    ASSERT_EQ(route.has_value(), c.want.has_value());
    if (!route) continue;
    EXPECT_EQ(route->host, c.want->host);
    EXPECT_EQ(route->port, c.want->port);
    EXPECT_EQ(route->user, c.want->user);
    EXPECT_EQ(route->password, c.want->password);
  }
}

TEST(HttpTransport, WordsAdapterFailuresWithoutCredentials) {
  Harness harness({.https_proxy = "http://pu:Pr%21xyPass@proxy.local:3128"},
                  tl::make_unexpected(TransportError{
                      TransportError::Kind::kReset,
                      "proxy pu:Pr!xyPass@proxy.local refused, url had EndPtPass"}));
  auto got = harness.transport->RoundTrip({.url = "https://eu:EndPtPass@h:1/"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, TransportError::Kind::kReset);
  EXPECT_EQ(got.error().text, "POST https://h:1/: proxy ***@proxy.local refused, url had ***");
}

TEST(HttpTransport, DecodesTheBodyWithinItsCap) {
  const std::string hello = fakes::FixtureFile("platform/hello.txt.gz");
  const std::string lines = fakes::FixtureFile("platform/lines.txt.gz");  // 100000 decoded
  struct Case {
    const char* name;
    WireResponse answer;
    std::string want_body;
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"gzip undone", {.status = 200, .headers = {{"content-encoding", " GZIP "}}, .body = hello},
       "hello from a gzip-compressed body\n", std::nullopt},
      {"other codings left alone", {.status = 200, .headers = {{"Content-Encoding", "br"}},
                                    .body = "raw"},
       "raw", std::nullopt},
      {"gzip cut short", {.status = 200, .headers = {{"Content-Encoding", "gzip"}},
                          .body = hello.substr(0, hello.size() - 8)},
       hello.substr(0, hello.size() - 8), "reading the response body: gzip: stream cut short"},
      {"inflates past the cap", {.status = 200, .headers = {{"Content-Encoding", "gzip"}},
                                 .body = lines},
       lines, "reading the response body: gzip: the decoded body is larger than 50000 bytes"},
      {"adapter's body error", {.status = 500, .body = "par", .body_error = "connection reset"},
       "par", "reading the response body: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness({.max_body_bytes = 50000}, c.answer);
    auto got = harness.transport->RoundTrip({.url = "https://h/"});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.answer.status);
    EXPECT_EQ(got->body, c.want_body);
    EXPECT_EQ(got->body_error, c.want_error);
  }
}

TEST(HttpTransport, BoundsTheRoundTripOnlyWhenAsked) {
  Harness harness({.round_trip_timeout = std::chrono::milliseconds(1000)});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness.transport->RoundTrip({.method = "GET", .url = "http://h/"}).has_value());
  ASSERT_TRUE(harness.seen[0].deadline.has_value());
  EXPECT_GE(*harness.seen[0].deadline, before + std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace platform
