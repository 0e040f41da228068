// The WinHTTP transport against a scripted loopback server in this process.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "fakes/loopback_server_windows.h"

namespace platform {
namespace {

using platform::HttpRequest;
using platform::TransportError;
using platform::TransportSettings;
using Kind = platform::TransportError::Kind;

// gzip of "<ok>hello</ok>".
const std::string kGzippedOk(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\xc9\xcf\xb6\xcb\x48\xcd\xc9\xc9\xb7\xd1\x07"
    "\xb2\x00\x99\x6c\x90\x24\x0e\x00\x00\x00",
    32);

// The first argument may carry extra header lines after the status, joined by CRLF but without a
// closing one, as in "302 Found\r\nLocation: /elsewhere". They come out ahead of Connection and
// Content-Length, which is what lets a test find its own header at index 0.
std::string Answer(const std::string& status_and_headers, const std::string& body) {
  return "HTTP/1.1 " + status_and_headers +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

HttpRequest Post(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"X-Amz-Date", "20231114T221320Z"},
                     {"Content-Length", "17"}};
  request.body = "Action=SendEmail&";
  return request;
}

TEST(WinHttpTransport, SendsTheRequestAsGivenAndReadsTheAnswer) {
  fakes::LoopbackServer server(Answer("200 OK\r\nX-Amzn-RequestId: r-1", "<ok/>"));
  auto transport = MakeHttpTransport(TransportSettings{});
  auto response = transport->RoundTrip(Post(server.url("/a%2Fb/./c?x=1")));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "<ok/>");
  EXPECT_FALSE(response->body_error.has_value());
  EXPECT_EQ(response->Header("x-amzn-requestid"), "r-1");

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string seen = server.requests()[0];
  EXPECT_EQ(seen.rfind("POST /a%2Fb/./c?x=1 HTTP/1.1\r\n", 0), 0u) << seen;
  for (const char* line : {"\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                           "\r\nX-Amz-Date: 20231114T221320Z\r\n", "\r\nContent-Length: 17\r\n",
                           "\r\nHost: 127.0.0.1:", "\r\nAccept-Encoding: gzip\r\n"}) {
    EXPECT_NE(seen.find(line), std::string::npos) << line << " missing in\n" << seen;
  }
  for (const char* absent : {"\r\nExpect:", "\r\nUser-Agent:", "\r\nCookie:"}) {
    EXPECT_EQ(seen.find(absent), std::string::npos) << absent << " in\n" << seen;
  }
  EXPECT_TRUE(seen.ends_with("\r\n\r\nAction=SendEmail&")) << seen;
}

TEST(WinHttpTransport, DecodesGzipAnswers) {
  struct Case {
    const char* name;
    std::string body;
    const char* want_body;
    bool want_error;
  };
  const Case cases[] = {
      {"gzip", kGzippedOk, "<ok>hello</ok>", false},
      {"cut-off gzip", kGzippedOk.substr(0, 20), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::LoopbackServer server(Answer("200 OK\r\nContent-Encoding: gzip", c.body));
    auto response = MakeHttpTransport(TransportSettings{})->RoundTrip(Post(server.url()));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->body_error.has_value(), c.want_error);
    if (!c.want_error) {
      EXPECT_EQ(response->body, c.want_body);
    }
  }
}

TEST(WinHttpTransport, NeverFollowsRedirects) {
  fakes::LoopbackServer server(Answer("302 Found\r\nLocation: /elsewhere", ""));
  auto response = MakeHttpTransport(TransportSettings{})->RoundTrip(Post(server.url()));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The handshake's bound is WinHTTP's receive timeout until the request goes out; the answer
// itself may take as long as it takes.
TEST(WinHttpTransport, WaitsForASlowAnswer) {
  TransportSettings settings;
  settings.tls_handshake_timeout = std::chrono::milliseconds(300);
  fakes::LoopbackServer slow(Answer("200 OK", "late"), std::chrono::milliseconds(900));
  auto response = MakeHttpTransport(settings)->RoundTrip(Post(slow.url()));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "late");
}

// Wine's WinHTTP does not hold the TLS handshake to the receive timeout.
TEST(WinHttpTransport, GivesUpOnAStuckHandshake) {
  if (std::getenv("SES_REAL_WINDOWS") == nullptr) GTEST_SKIP() << "needs Windows' WinHTTP";
  TransportSettings settings;
  settings.tls_handshake_timeout = std::chrono::milliseconds(300);
  fakes::LoopbackServer stuck("", {}, /*silent=*/true);
  auto failed = MakeHttpTransport(settings)->RoundTrip(
      Post("https://127.0.0.1:" + std::to_string(stuck.port()) + "/"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::kTimeout) << failed.error().text;
}

TEST(WinHttpTransport, ClassifiesFailuresToGetAnAnswer) {
  int closed_port = 0;
  {
    fakes::LoopbackServer gone("");
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string url;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"no such host", "http://nothing.invalid/", Kind::kNoSuchHost,
       "POST http://nothing.invalid/: could not resolve host nothing.invalid: "},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", Kind::kOther,
       "could not connect to the server"},
      {"not a web URL", "ftp://127.0.0.1/", Kind::kOther, "POST ftp://127.0.0.1/: bad URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = MakeHttpTransport(TransportSettings{})->RoundTrip(Post(c.url));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, c.kind);
    EXPECT_NE(response.error().text.find(c.text), std::string::npos) << response.error().text;
  }
}

TEST(WinHttpTransport, GoesThroughTheProxyUnlessTheHostIsExcluded) {
  fakes::LoopbackServer proxy(Answer("200 OK", "via proxy"));
  TransportSettings settings;
  settings.https_proxy = "http://user:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  settings.no_proxy = "excluded.invalid";

  auto response = MakeHttpTransport(settings)->RoundTrip(Post("http://target.invalid/x"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("POST http://target.invalid", 0), 0u) << proxy.requests()[0];

  auto direct = MakeHttpTransport(settings)->RoundTrip(Post("http://excluded.invalid/"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, Kind::kNoSuchHost) << direct.error().text;
  EXPECT_EQ(proxy.requests().size(), 1u);

  settings.https_proxy = "http://user:s3cret@127.0.0.1:1";
  auto unreachable = MakeHttpTransport(settings)->RoundTrip(Post("http://target.invalid/"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().text.find("s3cret"), std::string::npos) << unreachable.error().text;
}

// Whatever else happens, a server whose certificate the bundle does not vouch for never sees
// a request byte: here the peer does not even speak TLS.
TEST(WinHttpTransport, SendsNothingToAnUnverifiedServerWithACaBundle) {
  fakes::LoopbackServer server(Answer("200 OK", "should not be read"));
  TransportSettings settings;
  std::ifstream pem(std::string(SES_SOURCE_DIR) +
                    "/tests/fixtures/platform/two_roots_and_a_key.pem");
  std::ostringstream text;
  text << pem.rdbuf();
  settings.ca_bundle_pem = text.str();
  auto response = MakeHttpTransport(settings)->RoundTrip(
      Post("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(server.requests().empty() ||
              server.requests()[0].find("Action=") == std::string::npos);
}

}  // namespace
}  // namespace platform
