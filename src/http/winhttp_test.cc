// The WinHTTP exchange against a scripted loopback server in this process. TLS against real
// certificates is the end-to-end tests' (tests/e2e), which run the tool against Python servers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fixture_file.h"
#include "fakes/loopback_server_windows.h"
#include "fakes/worded_adapter.h"
#include "http/adapter.h"

namespace http {
namespace {

using fakes::Handler;
using fakes::LoopbackServer;
using fakes::Peer;
using fakes::RefusedPort;
using fakes::Reply;
using Kind = TransportError::Kind;
using std::chrono::milliseconds;

// These 17 bytes are pinned elsewhere: the first test looks for a literal "Content-Length: 17",
// and the CA bundle test looks for "Action=". Change them together.
const std::string kBody = "Action=SendEmail&";

// Extra headers ride in `status_and_headers`, joined by CRLF but without one at the end, as in
// "200 OK\r\nLocation: /elsewhere": the CRLF before Connection closes the last of them. They come
// before the two headers added here, so a test can find its own at index 0. The length is counted
// from `body`, so an answer that lies about its length has to be written out by hand.
std::string Answer(const std::string& status_and_headers, const std::string& body) {
  return "HTTP/1.1 " + status_and_headers +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Reads the request, waits `delay`, then writes `bytes` and closes.
Handler ReplyAfter(milliseconds delay, std::string bytes) {
  // The closure owns its copy of the bytes, as the handler runs after this function has returned.
  return [delay, bytes = std::move(bytes)](Peer& peer) {
    if (!peer.ReadRequest()) return;
    std::this_thread::sleep_for(delay);
    peer.Write(bytes);
  };
}

// Writes `bytes` and closes its side at once, before a word from the client, then records
// what arrives until the client closes.
Handler SpeakFirst(std::string bytes) {
  // The writing side is closed before the read: the client then sees the whole answer and its end
  // without having sent a request, and the read lasts until the client hangs up.
  return [bytes = std::move(bytes)](Peer& peer) {
    peer.Write(bytes);
    peer.EndWriting();
    peer.ReadToEnd();
  };
}

WireRequest Post(std::uint16_t port, std::string target = "/", bool secure = false) {
  WireRequest request;
  request.method = "POST";
  request.secure = secure;
  request.host = "127.0.0.1";
  request.port = port;
  request.target = std::move(target);
  // Host has to stay first: ExchangeThrough overwrites headers[0] to name another host.
  request.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"X-Amz-Date", "20231114T221320Z"},
                     {"Content-Length", std::to_string(kBody.size())},
                     {"Accept-Encoding", "gzip"}};
  request.body = kBody;
  return request;
}

TEST(WinHttpAdapter, SendsTheRequestAsGivenAndReadsTheAnswerAsItCame) {
  // gzip stays as it came: undoing it is the core's.
  LoopbackServer server({Reply(
      Answer("200 OK\r\nX-Amzn-RequestId: r-1\r\nContent-Encoding: gzip", "\x1f\x8b not undone"))});
  // The target holds an escaped slash and a dot segment, which a client that tidies up URLs would
  // rewrite.
  auto response =
      fakes::WordedAdapter(TransportSettings{}).Exchange(Post(server.port(), "/a%2Fb/./c?x=1"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  // The first two bytes are gzip's magic number but the rest is no gzip stream, so an attempt to
  // decompress could not give back this same text.
  EXPECT_EQ(response->body, "\x1f\x8b not undone");
  EXPECT_FALSE(response->body_error.has_value());
  ASSERT_FALSE(response->headers.empty());
  EXPECT_EQ(response->headers[0].name, "X-Amzn-RequestId");
  EXPECT_EQ(response->headers[0].value, "r-1");

  // Stops the test here if nothing was recorded, since the next line indexes the first request.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string seen = server.Requests()[0].bytes;
  // A reverse search starting at position 0 can match only there, so this checks the prefix:
  // method, target and version, byte for byte.
  EXPECT_EQ(seen.rfind("POST /a%2Fb/./c?x=1 HTTP/1.1\r\n", 0), 0u) << seen;
  // The CRLF on both sides makes each entry match a whole header line, so a longer value or a name
  // with something in front of it would not pass.
  for (const std::string& line : std::vector<std::string>{
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
           "\r\nX-Amz-Date: 20231114T221320Z\r\n", "\r\nContent-Length: 17\r\n",
           "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n",
           "\r\nAccept-Encoding: gzip\r\n"}) {
    EXPECT_NE(seen.find(line), std::string::npos) << line << " missing in\n" << seen;
  }
  // The first three are looked for as header names at the start of a line; "Keep-Alive" has no
  // CRLF, so it is caught in a value too. The search is case-sensitive.
  for (const char* absent : {"\r\nExpect:", "\r\nUser-Agent:", "\r\nCookie:", "Keep-Alive"}) {
    EXPECT_EQ(seen.find(absent), std::string::npos) << absent << " in\n" << seen;
  }
  // The blank line directly followed by the body, at the very end: nothing comes between them and
  // nothing trails the body.
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + kBody)) << seen;
}

// The cap is inclusive: with a cap of 10, ten bytes come through and eleven do not. Going over it
// does not fail the exchange: the status is still delivered, with an empty body and the reason in
// body_error.
TEST(WinHttpAdapter, TakesAnswersAsTheyAreWithinTheCaps) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t max_body_bytes;
    int want_status;
    std::string want_body;
    std::optional<std::string> want_body_error;
  };
  const Case cases[] = {
      {"redirect not followed", Answer("302 Found\r\nLocation: /elsewhere", ""), 100, 302, "",
       std::nullopt},
      {"body at the cap", Answer("200 OK", "0123456789"), 10, 200, "0123456789", std::nullopt},
      {"body over the cap", Answer("200 OK", "0123456789x"), 10, 200, "",
       "the answer's body is larger than 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({Reply(c.answer)});
    TransportSettings settings;
    settings.max_body_bytes = c.max_body_bytes;
    auto response = fakes::WordedAdapter(settings).Exchange(Post(server.port()));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, c.want_status);
    EXPECT_EQ(response->body, c.want_body);
    EXPECT_EQ(response->body_error, c.want_body_error);
    // Following the redirect to /elsewhere would take a second request.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(WinHttpAdapter, ABodyCutShortIsABodyError) {
  // Written out because Answer would state the true length: this head promises 100 bytes and 9
  // arrive before the close. As the head did arrive, the result is a response with body_error set,
  // not a TransportError.
  LoopbackServer server({Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this")});
  auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(Post(server.port()));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body_error, "the connection closed before the whole body arrived");
}

// The connect and handshake bounds end before the request goes out; the answer itself may take
// as long as it takes.
TEST(WinHttpAdapter, WaitsForASlowAnswer) {
  TransportSettings settings;
  settings.connect_timeout = milliseconds(300);
  settings.tls_handshake_timeout = milliseconds(300);
  // The 900 ms wait outlasts both 300 ms bounds, even added together, so the exchange would fail
  // if either still ran while the answer is awaited.
  LoopbackServer slow({ReplyAfter(milliseconds(900), Answer("200 OK", "late"))});
  auto response = fakes::WordedAdapter(settings).Exchange(Post(slow.port()));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "late");
}

TEST(WinHttpAdapter, ClassifiesFailuresToGetAnAnswer) {
  // Returning right after the read ends the connection with no answer bytes written.
  LoopbackServer hangs_up({[](Peer& peer) { peer.ReadRequest(); }});
  LoopbackServer plain({SpeakFirst(Answer("200 OK", "plain"))});
  std::string filler;
  // 300 headers of just over 1000 bytes each make a head of more than 300,000 bytes. Each piece
  // starts with its own CRLF, so the whole can follow "200 OK" in Answer.
  for (int i = 0; i < 300; ++i)
    filler += "\r\nX-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f');
  LoopbackServer huge_head({Reply(Answer("200 OK" + filler, "<ok/>"))});
  const std::uint16_t closed = RefusedPort();
  struct Case {
    const char* name;
    WireRequest request;
    Kind kind;
    // Matched as a substring, so an empty text accepts any message, and the TLS case stops at
    // "failed: " to leave the reason after it open.
    std::string text;
  };
  const Case cases[] = {
      {"refused", Post(closed), Kind::kRefused,
       "could not connect to 127.0.0.1 port " + std::to_string(closed)},
      {"closed without an answer", Post(hangs_up.port()), Kind::kReset, ""},
      {"plain HTTP on the TLS port", Post(plain.port(), "/", true), Kind::kTls,
       "TLS handshake with 127.0.0.1 port " + std::to_string(plain.port()) + " failed: "},
      {"head over the cap", Post(huge_head.port()), Kind::kOther,
       "the answer's headers are too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(c.request);
    // The streamed status is evaluated only when the assertion fails, which is when there is a
    // response to read it from.
    ASSERT_FALSE(response.has_value()) << response->status;
    EXPECT_EQ(response.error().kind, c.kind) << response.error().text;
    EXPECT_NE(response.error().text.find(c.text), std::string::npos) << response.error().text;
  }
}

TEST(WinHttpAdapter, EndsAnExchangeThatOutlivesItsDeadline) {
  LoopbackServer slow({ReplyAfter(milliseconds(3000), Answer("200 OK", "late"))});
  WireRequest request = Post(slow.port());
  // The deadline is a point in time, not a duration, so it is taken after the server is up. It
  // falls about two seconds before the answer would be written.
  request.deadline = std::chrono::steady_clock::now() + milliseconds(1000);
  auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(request);
  ASSERT_FALSE(response.has_value()) << response->status;
  EXPECT_EQ(response.error().kind, Kind::kTimeout) << response.error().text;
}

// WinHTTP says it is connected only after the handshake on some systems (Wine): there the
// connect bound covers the handshake too, so both bounds are short here, as in every defaults
// mode but "legacy".
TEST(WinHttpAdapter, GivesUpOnAStalledHandshakeAtItsBound) {
  LoopbackServer stuck({[](Peer& peer) { peer.Hold(); }});
  TransportSettings settings;
  settings.connect_timeout = milliseconds(300);
  settings.tls_handshake_timeout = milliseconds(300);
  auto response = fakes::WordedAdapter(settings).Exchange(Post(stuck.port(), "/", true));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kTimeout) << response.error().text;
  // The start of the message is left unchecked, since either the connect bound or the handshake
  // bound may be the one that ends the exchange.
  EXPECT_TRUE(response.error().text.ends_with(" 127.0.0.1 port " + std::to_string(stuck.port()) +
                                              " timed out"))
      << response.error().text;
}

// One request to target.invalid through `proxy`, with `user` and the password s3cret.
tl::expected<fakes::WordedAnswer, TransportError> ExchangeThrough(LoopbackServer& proxy,
                                                                  const std::string& user) {
  WireRequest request = Post(80, "/x");
  // The .invalid domain is reserved and never resolves, so an answer can only have come by way of
  // the proxy.
  request.host = "target.invalid";
  // Replaces the Host value that Post built from the loopback address.
  request.headers[0].value = "target.invalid";
  request.proxy =
      ProxyRoute{.host = "127.0.0.1", .port = proxy.port(), .user = user, .password = "s3cret"};
  return fakes::WordedAdapter(TransportSettings{}).Exchange(request);
}

// The proxy's credentials as its URL can give them, and the Basic credentials they make.
struct ProxyCredentials {
  const char* user;
  const char* basic;
};
constexpr ProxyCredentials kProxyCredentials[] = {
    {"user", "dXNlcjpzM2NyZXQ="},  // user:s3cret
    {"", "OnMzY3JldA=="},          // :s3cret, a password alone
};

TEST(WinHttpAdapter, GoesThroughTheProxy) {
  for (const ProxyCredentials& credentials : kProxyCredentials) {
    SCOPED_TRACE(credentials.basic);
    // A fresh proxy for each case, so that the first recorded request belongs to these
    // credentials.
    LoopbackServer proxy({Reply(Answer("200 OK", "via proxy"))});
    auto response = ExchangeThrough(proxy, credentials.user);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->body, "via proxy");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    const std::string seen = proxy.Requests()[0].bytes;
    // Some WinHTTPs write the default port, some leave it out.
    EXPECT_TRUE(seen.starts_with("POST http://target.invalid/x HTTP/1.1\r\n") ||
                seen.starts_with("POST http://target.invalid:80/x HTTP/1.1\r\n"))
        << seen;
  }
}

// Wine's WinHTTP sends proxy credentials only when the proxy asks for them.
TEST(WinHttpAdapter, SendsTheProxyCredentialsUpFront) {
  // Only the variable's presence counts, not its value.
  if (std::getenv("SES_REAL_WINDOWS") == nullptr) GTEST_SKIP() << "needs Windows' WinHTTP";
  for (const ProxyCredentials& credentials : kProxyCredentials) {
    SCOPED_TRACE(credentials.basic);
    LoopbackServer proxy({Reply(Answer("200 OK", "via proxy"))});
    auto response = ExchangeThrough(proxy, credentials.user);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    // With a single request recorded, the credentials below must have gone out on the first try,
    // not in reply to a 407.
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_NE(proxy.Requests()[0].bytes.find("\r\nProxy-Authorization: Basic " +
                                             std::string(credentials.basic) + "\r\n"),
              std::string::npos)
        << proxy.Requests()[0].bytes;
  }
}

// Whatever else happens, a server whose certificate the bundle does not vouch for never sees
// a request byte: here the peer does not even speak TLS.
TEST(WinHttpAdapter, SendsNothingToAnUnverifiedServerWithACaBundle) {
  LoopbackServer server({SpeakFirst(Answer("200 OK", "should not be read"))});
  TransportSettings settings;
  settings.ca_bundle = tls::CaBundle::Read(fakes::FixtureFile("tls/two_roots_and_a_key.pem"));
  auto response = fakes::WordedAdapter(settings).Exchange(Post(server.port(), "/", true));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kTls) << response.error().text;
  // The record may hold the client's opening handshake bytes, so the loop looks for request text
  // instead of requiring that nothing arrived. With no record at all there is nothing to check and
  // the test passes.
  for (const LoopbackServer::Received& seen : server.Requests()) {
    EXPECT_EQ(seen.bytes.find("Action="), std::string::npos) << seen.bytes;
    EXPECT_EQ(seen.bytes.find("POST"), std::string::npos) << seen.bytes;
  }
}

}  // namespace
}  // namespace http
