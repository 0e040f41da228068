#include "http/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fixture_file.h"
#include "http/transport_words.h"

namespace http {
namespace {

using Kind = TransportError::Kind;
using std::chrono::milliseconds;

// Plays one scripted exchange and keeps the requests it was handed.
struct ScriptedAdapter : HttpAdapter {
  tl::expected<WireResponse, ExchangeFailure> answer = WireResponse{.status = 200};
  std::vector<WireRequest>* seen = nullptr;

  tl::expected<WireResponse, ExchangeFailure> Exchange(const WireRequest& request) override {
    seen->push_back(request);
    seen->back().body = {};  // owned by the caller's request, gone after the round trip
    return answer;
  }

  tl::expected<OpenedConnection, ExchangeFailure> opened = OpenedConnection{};

  tl::expected<OpenedConnection, ExchangeFailure> Open(const WireRequest& request) override {
    seen->push_back(request);
    return opened;
  }
};

// Every name is at 192.0.2.7 and 2001:db8::7; the names asked for are kept.
struct NamesAsked {
  std::mutex mutex;
  std::vector<std::string> names;
};

Resolver AnsweringResolver(std::shared_ptr<NamesAsked> asked) {
  return [asked](const std::string& host) {
    std::lock_guard<std::mutex> lock(asked->mutex);
    asked->names.push_back(host);
    return NameLookup{.outcome = NameLookup::Outcome::kFound,
                      .addresses = {"192.0.2.7", "2001:db8::7"}};
  };
}

struct Harness {
  std::vector<WireRequest> seen;
  std::shared_ptr<NamesAsked> asked = std::make_shared<NamesAsked>();
  std::unique_ptr<Transport> transport;

  explicit Harness(TransportSettings settings,
                   tl::expected<WireResponse, ExchangeFailure> answer = WireResponse{.status = 200},
                   Resolver resolve = nullptr) {
    auto adapter = std::make_unique<ScriptedAdapter>();
    adapter->answer = std::move(answer);
    adapter->seen = &seen;
    transport = MakeTransportOver(settings, std::move(adapter),
                                  resolve ? std::move(resolve) : AnsweringResolver(asked));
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
       true,
       "email.eu-west-1.amazonaws.com",
       443,
       "/",
       {"Content-Length: 16", "Host: email.eu-west-1.amazonaws.com", "Accept-Encoding: gzip"}},
      {"no Host given: one from the URL, the port only when written",
       {.method = "PUT",
        .url = "http://127.0.0.1:8080/latest/api/token",
        .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}},
       false,
       "127.0.0.1",
       8080,
       "/latest/api/token",
       {"Host: 127.0.0.1:8080", "X-aws-ec2-metadata-token-ttl-seconds: 21600", "Content-Length: 0",
        "Accept-Encoding: gzip"}},
      {"GET without a body has no length; IPv6 host in brackets; query kept",
       {.method = "GET", .url = "http://[fd00:ec2::254]/a/b?x=1&y"},
       false,
       "fd00:ec2::254",
       80,
       "/a/b?x=1&y",
       {"Host: [fd00:ec2::254]", "Accept-Encoding: gzip"}},
      {"the caller's Accept-Encoding wins; an empty path is /",
       {.url = "https://h:8443", .headers = {{"Accept-Encoding", "identity"}}},
       true,
       "h",
       8443,
       "/",
       {"Host: h:8443", "Accept-Encoding: identity", "Content-Length: 0"}},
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
      {"colon in a name",
       {.url = "https://h/", .headers = {{"X-A: b", "v"}}},
       "POST https://h/: invalid header X-A: b"},
      {"empty name",
       {.url = "https://h/", .headers = {{"", "v"}}},
       "POST https://h/: invalid header "},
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
    EXPECT_EQ(got.error().kind, Kind::kOther);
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

// A value that is no URL names the variable it came from and shows nothing of itself, which may
// hold a password. Nothing is sent.
TEST(HttpTransport, NamesTheVariableOfAnInvalidProxyUrl) {
  struct Case {
    std::string variable;
    std::string proxy;
    std::string want;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://pu:Secret9@proxy local:3128",
       "POST https://h/: invalid proxy URL in HTTPS_PROXY"},
      {"https_proxy", "pu:Secret9@proxy.local:31x8",
       "POST https://h/: invalid proxy URL in https_proxy"},
      {"", "http://[::1", "POST https://h/: invalid proxy URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    Harness harness({.https_proxy = c.proxy, .https_proxy_variable = c.variable});
    auto got = harness.transport->RoundTrip({.url = "https://h/"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::kOther);
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_TRUE(harness.seen.empty());
  }
}

TEST(HttpTransport, WordsAdapterFailuresWithoutCredentials) {
  Harness harness({.https_proxy = "http://pu:Pr%21xyPass@proxy.local:3128"},
                  tl::make_unexpected(ExchangeFailure{
                      .stage = Stage::kAnswer,
                      .cause = Cause::kFailed,
                      .detail = "proxy pu:Pr!xyPass@proxy.local refused, url had EndPtPass"}));
  auto got = harness.transport->RoundTrip({.url = "https://eu:EndPtPass@h:1/"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::kReset);
  EXPECT_EQ(got.error().text,
            "POST https://h:1/: reading the answer failed: proxy ***@proxy.local refused, url had "
            "***");
}

// The credentials are kept out where the URLs are written; a word that merely holds the same
// characters as the password stays as it is.
TEST(HttpTransport, KeepsEveryWordThatHoldsThePassword) {
  for (const std::string password : {"proxy", "1", "west"}) {
    SCOPED_TRACE(password);
    Harness harness(
        {.https_proxy = "http://user:" + password + "@127.0.0.1:3128"},
        tl::make_unexpected(ExchangeFailure{.stage = Stage::kConnect, .cause = Cause::kRefused}));
    auto got = harness.transport->RoundTrip(
        {.method = "POST", .url = "https://user:" + password + "@email.eu-west-1.amazonaws.com/"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text,
              "POST https://email.eu-west-1.amazonaws.com/: could not connect to proxy 127.0.0.1 "
              "port 3128");
  }
}

ExchangeFailure Failed(Stage stage, Cause cause, std::string detail = {}, int status = 0) {
  return ExchangeFailure{
      .stage = stage, .cause = cause, .detail = std::move(detail), .status = status};
}

// The same event reads the same on every OS: the adapters say where and how, these are the words.
TEST(HttpTransport, WordsEachStageFailure) {
  const WireRequest direct{.host = "h", .port = 443};
  const WireRequest proxied{
      .host = "h", .port = 443, .proxy = ProxyRoute{.host = "proxy.local", .port = 3128}};
  struct Case {
    ExchangeFailure failure;
    const WireRequest* request;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {Failed(Stage::kLookup, Cause::kNoSuchHost), &direct, Kind::kNoSuchHost,
       "could not resolve host h: no such host"},
      {Failed(Stage::kLookup, Cause::kNoSuchHost), &proxied, Kind::kNoSuchHost,
       "could not resolve proxy proxy.local: no such host"},
      {Failed(Stage::kLookup, Cause::kFailedForNow), &direct, Kind::kLookupFailed,
       "could not resolve host h: the name lookup failed for now"},
      {Failed(Stage::kLookup, Cause::kTimedOut), &proxied, Kind::kLookupFailed,
       "could not resolve proxy proxy.local: no answer in time"},
      {Failed(Stage::kConnect, Cause::kRefused), &direct, Kind::kRefused,
       "could not connect to h port 443"},
      {Failed(Stage::kConnect, Cause::kRefused), &proxied, Kind::kRefused,
       "could not connect to proxy proxy.local port 3128"},
      {Failed(Stage::kConnect, Cause::kFailed, "Network is unreachable"), &direct, Kind::kRefused,
       "could not connect to h port 443: Network is unreachable"},
      {Failed(Stage::kConnect, Cause::kTimedOut), &proxied, Kind::kTimeout,
       "connecting to proxy proxy.local port 3128 timed out"},
      {Failed(Stage::kTunnel, Cause::kProxyStatus, "", 403), &proxied, Kind::kOther,
       "opening a tunnel to h port 443 through proxy proxy.local port 3128: the proxy answered "
       "with status 403"},
      {Failed(Stage::kTunnel, Cause::kClosed), &proxied, Kind::kReset,
       "opening a tunnel to h port 443 through proxy proxy.local port 3128: the connection "
       "closed before an answer arrived"},
      {Failed(Stage::kTunnel, Cause::kTimedOut), &proxied, Kind::kTimeout,
       "opening a tunnel to h port 443 through proxy proxy.local port 3128 timed out"},
      {Failed(Stage::kHandshake, Cause::kTimedOut), &proxied, Kind::kTimeout,
       "TLS handshake with h port 443 timed out"},
      {Failed(Stage::kHandshake, Cause::kCertificate, "certificate has expired"), &direct,
       Kind::kTls, "TLS handshake with h port 443 failed: certificate has expired"},
      {Failed(Stage::kHandshake, Cause::kReset), &direct, Kind::kReset,
       "the connection was reset during the TLS handshake with h port 443"},
      {Failed(Stage::kSend, Cause::kClosed), &direct, Kind::kReset,
       "the connection was reset while sending the request"},
      {Failed(Stage::kAnswer, Cause::kTimedOut), &direct, Kind::kTimeout,
       "no answer arrived in time"},
      {Failed(Stage::kAnswer, Cause::kReset), &direct, Kind::kReset,
       "the connection closed before an answer arrived"},
      {Failed(Stage::kAnswer, Cause::kTooLarge), &direct, Kind::kOther,
       "the answer's headers are too large"},
      {Failed(Stage::kBody, Cause::kClosed), &direct, Kind::kReset,
       "the connection closed before the whole body arrived"},
      {Failed(Stage::kBody, Cause::kTooLarge), &direct, Kind::kOther,
       "the answer's body is larger than 1000 bytes"},
      {Failed(Stage::kSetup, Cause::kFailed, "could not set up TLS"), &direct, Kind::kOther,
       "could not set up TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TransportError got = Worded(c.failure, *c.request, 1000);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
  }
}

// Only the name of the host connected to is looked up: the proxy's when there is one, none for
// an address. The adapter gets the addresses and the connect deadline.
TEST(HttpTransport, LooksUpTheNameItConnectsTo) {
  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    std::vector<std::string> asked;
    std::vector<std::string> addresses;
  };
  const std::vector<std::string> found = {"192.0.2.7", "2001:db8::7"};
  const Case cases[] = {
      {"a name",
       "",
       "https://email.eu-west-1.amazonaws.com/",
       {"email.eu-west-1.amazonaws.com"},
       found},
      {"through a proxy", "http://proxy.local:3128", "https://h/", {"proxy.local"}, found},
      {"an IPv4 address", "", "http://127.0.0.1:8080/", {}, {"127.0.0.1"}},
      {"an IPv6 address", "", "http://[::1]:8080/", {}, {"::1"}},
      {"a proxy at an address", "http://[fd00::3]:3128", "https://h/", {}, {"fd00::3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness({.connect_timeout = milliseconds(5000), .https_proxy = c.proxy});
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness.transport->RoundTrip({.url = c.url}).has_value());
    EXPECT_EQ(harness.asked->names, c.asked);
    ASSERT_EQ(harness.seen.size(), 1u);
    EXPECT_EQ(harness.seen[0].addresses, c.addresses);
    EXPECT_GE(harness.seen[0].connect_deadline, before + milliseconds(5000));
    EXPECT_LE(harness.seen[0].connect_deadline,
              std::chrono::steady_clock::now() + milliseconds(5000));
  }
}

// A connection check goes the round trip's way up to the handshake, and no further.
TEST(HttpTransport, ChecksAConnectionTheWayARoundTripWouldGo) {
  struct Case {
    const char* name;
    std::string proxy;
    tl::expected<OpenedConnection, ExchangeFailure> opened;
    std::optional<Stage> failed_stage;
    std::string failure;
  };
  const Case cases[] = {
      {"straight to the server", "", OpenedConnection{.tls_version = "TLS 1.3"}, std::nullopt, ""},
      {"through a proxy", "http://user:pw@proxy.local:3128",
       OpenedConnection{.tls_version = "TLS 1.2"}, std::nullopt, ""},
      {"a refused tunnel", "http://user:pw@proxy.local:3128",
       tl::make_unexpected(
           ExchangeFailure{.stage = Stage::kTunnel, .cause = Cause::kProxyStatus, .status = 407}),
       Stage::kTunnel,
       "opening a tunnel to email.eu-west-1.amazonaws.com port 443 through proxy proxy.local port "
       "3128: the proxy answered with status 407"},
      {"a refused certificate", "",
       tl::make_unexpected(ExchangeFailure{.stage = Stage::kHandshake,
                                           .cause = Cause::kCertificate,
                                           .detail = "certificate has expired"}),
       Stage::kHandshake,
       "TLS handshake with email.eu-west-1.amazonaws.com port 443 failed: certificate has "
       "expired"},
      {"a proxy that is no URL", "http://[::1", OpenedConnection{}, Stage::kSetup,
       "invalid proxy URL in HTTPS_PROXY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WireRequest> seen;
    auto adapter = std::make_unique<ScriptedAdapter>();
    adapter->seen = &seen;
    adapter->opened = c.opened;
    adapter->answer = tl::make_unexpected(ExchangeFailure{});  // never asked for
    auto asked = std::make_shared<NamesAsked>();
    const ConnectionCheck check = CheckConnectionOver(
        {.https_proxy = c.proxy, .https_proxy_variable = "HTTPS_PROXY"}, std::move(adapter),
        AnsweringResolver(asked), "https://email.eu-west-1.amazonaws.com/");
    EXPECT_EQ(check.failed_stage, c.failed_stage);
    EXPECT_EQ(check.failure, c.failure);
    if (c.failed_stage == Stage::kSetup) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxy.has_value(), !c.proxy.empty());
    EXPECT_EQ(check.through_proxy, !c.proxy.empty());
    EXPECT_EQ(asked->names, std::vector<std::string>{
                                c.proxy.empty() ? "email.eu-west-1.amazonaws.com" : "proxy.local"});
    EXPECT_EQ(check.addresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
    EXPECT_EQ(check.tls_version, c.opened ? c.opened->tls_version : "");
  }
}

TEST(HttpTransport, TellsWhatAFailedCheckSaw) {
  // A refused certificate: the subjects of what the server sent, an empty one included.
  ExchangeFailure refused{.stage = Stage::kHandshake,
                          .cause = Cause::kCertificate,
                          .detail = "certificate signed by unknown authority",
                          .chain = {fakes::FixtureFile("tls/ca.der"), "not a certificate"}};
  // A refused tunnel: the proxy's status line, with what a terminal would act on escaped.
  ExchangeFailure tunnel{.stage = Stage::kTunnel,
                         .cause = Cause::kProxyStatus,
                         .detail = "Unable \xE2\x80\xAEto\xC2\x9B connect",
                         .status = 502};
  struct Case {
    const char* name;
    std::string proxy;
    ExchangeFailure failure;
    std::string want_failure;
    std::vector<std::string> want_chain;
    std::string want_answer;
  };
  const Case cases[] = {
      {"a refused certificate",
       "",
       refused,
       "TLS handshake with h port 443 failed: certificate signed by unknown authority",
       {"CN=ses-send test CA", "(a certificate that cannot be read)"},
       ""},
      {"a refused tunnel",
       "http://proxy.local:3128",
       tunnel,
       "opening a tunnel to h port 443 through proxy proxy.local port 3128: the proxy answered "
       "with status 502",
       {},
       "502 Unable \\u202Eto\\u009B connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WireRequest> seen;
    auto adapter = std::make_unique<ScriptedAdapter>();
    adapter->seen = &seen;
    adapter->opened = tl::make_unexpected(c.failure);
    const ConnectionCheck check = CheckConnectionOver(
        {.https_proxy = c.proxy, .https_proxy_variable = "HTTPS_PROXY"}, std::move(adapter),
        AnsweringResolver(std::make_shared<NamesAsked>()), "https://h/");
    EXPECT_EQ(check.failure, c.want_failure);
    EXPECT_EQ(check.chain, c.want_chain);
    EXPECT_EQ(check.proxy_answer, c.want_answer);
  }
}

TEST(CheckBeforeConnecting, RefusesWhatARoundTripWouldRefuseBeforeConnecting) {
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    std::string no_proxy;
    std::string want;  // "" when it would go on to connect
  };
  const Case cases[] = {
      {"an https endpoint", "https://email.eu-west-1.amazonaws.com/", "", "", ""},
      {"through a usable proxy", "https://h/", "http://proxy.local:3128", "", ""},
      {"a misspelt scheme", "htps://h/", "", "", "unsupported URL scheme htps"},
      {"a proxy that is no URL", "https://h/", "http://[::1", "",
       "invalid proxy URL in HTTPS_PROXY"},
      {"a proxy of another scheme", "https://h/", "socks5://u:Secret1@proxy.local:1080", "",
       "unsupported proxy scheme socks5"},
      {"a proxy NO_PROXY leaves out", "https://h/", "http://[::1", "h", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> got = CheckBeforeConnecting(
        {.https_proxy = c.proxy, .https_proxy_variable = "HTTPS_PROXY", .no_proxy = c.no_proxy},
        c.url);
    EXPECT_EQ(got ? "" : got.error().text, c.want);
  }
}

TEST(HttpTransport, AFailedLookupEndsTheRoundTripInItsWords) {
  struct Case {
    const char* name;
    NameLookup lookup;
    std::string proxy;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no such host",
       {.outcome = NameLookup::Outcome::kNoSuchHost},
       "",
       Kind::kNoSuchHost,
       "POST https://ses.test/: could not resolve host ses.test: no such host"},
      {"no address found",
       {.outcome = NameLookup::Outcome::kFound},
       "",
       Kind::kNoSuchHost,
       "POST https://ses.test/: could not resolve host ses.test: no such host"},
      {"the proxy's name, failed for now",
       {.outcome = NameLookup::Outcome::kFailedForNow},
       "http://user:Pw1@proxy.test:3128",
       Kind::kLookupFailed,
       "POST https://ses.test/: could not resolve proxy proxy.test: the name lookup failed for "
       "now"},
      {"the OS's own words",
       {.outcome = NameLookup::Outcome::kFailed, .detail = "out of memory"},
       "",
       Kind::kLookupFailed,
       "POST https://ses.test/: could not resolve host ses.test: out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness({.https_proxy = c.proxy}, WireResponse{.status = 200},
                    [lookup = c.lookup](const std::string&) { return lookup; });
    auto got = harness.transport->RoundTrip({.url = "https://ses.test/"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_TRUE(harness.seen.empty());
  }
}

// The resolver has no bound of its own: the wait for it ends at the connect timeout, and the
// helper thread finishes on its own.
TEST(HttpTransport, StopsWaitingForALookupAtTheConnectTimeout) {
  Harness harness({.connect_timeout = milliseconds(100)}, WireResponse{.status = 200},
                  [](const std::string&) {
                    std::this_thread::sleep_for(milliseconds(1000));
                    return NameLookup{.outcome = NameLookup::Outcome::kFound, .addresses = {"::1"}};
                  });
  const auto before = std::chrono::steady_clock::now();
  auto got = harness.transport->RoundTrip({.url = "https://ses.test/"});
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(900));
  EXPECT_EQ(got.error().kind, Kind::kLookupFailed);
  EXPECT_EQ(got.error().text,
            "POST https://ses.test/: could not resolve host ses.test: no answer in time");
  EXPECT_TRUE(harness.seen.empty());
}

TEST(HttpTransport, DecodesTheBodyWithinItsCap) {
  const std::string hello = fakes::FixtureFile("http/hello.txt.gz");
  const std::string lines = fakes::FixtureFile("http/lines.txt.gz");  // 100000 decoded
  struct Case {
    const char* name;
    WireResponse answer;
    std::string want_body;
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"gzip undone",
       {.status = 200, .headers = {{"content-encoding", " GZIP "}}, .body = hello},
       "hello from a gzip-compressed body\n",
       std::nullopt},
      {"other codings left alone",
       {.status = 200, .headers = {{"Content-Encoding", "br"}}, .body = "raw"},
       "raw",
       std::nullopt},
      {"gzip cut short",
       {.status = 200,
        .headers = {{"Content-Encoding", "gzip"}},
        .body = hello.substr(0, hello.size() - 8)},
       hello.substr(0, hello.size() - 8),
       "reading the response body: gzip: stream cut short"},
      {"inflates past the cap",
       {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = lines},
       lines,
       "reading the response body: gzip: the decoded body is larger than 50000 bytes"},
      {"adapter's body error",
       {.status = 500,
        .body = "par",
        .body_error = ExchangeFailure{.stage = Stage::kBody, .cause = Cause::kReset}},
       "par",
       "reading the response body: the connection was reset before the whole body arrived"},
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
  Harness harness({.round_trip_timeout = milliseconds(1000)});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness.transport->RoundTrip({.method = "GET", .url = "http://h/"}).has_value());
  ASSERT_TRUE(harness.seen[0].deadline.has_value());
  EXPECT_GE(*harness.seen[0].deadline, before + milliseconds(1000));
  // Connecting is held to the earlier of its own bound and the round trip's.
  EXPECT_EQ(harness.seen[0].connect_deadline, *harness.seen[0].deadline);
}

}  // namespace
}  // namespace http
