// The POSIX adapter against real servers on the loopback interface: plain and TLS servers
// (fakes/loopback_server_posix.h) run in the test, with certificate authorities and server
// certificates made at the start.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/certificates_openssl.h"
#include "fakes/loopback_server_posix.h"
#include "fakes/scoped_env.h"
#include "fakes/worded_adapter.h"
#include "gtest/gtest.h"
#include "http/adapter.h"

namespace http {
namespace {

using Kind = TransportError::Kind;
using std::chrono::milliseconds;

// ---- Certificates made for the test ----------------------------------------------------------

// A certificate authority and the server certificates it signs.
class TestCa {
 public:
  // `name_constraints` as "permitted;DNS:example.org".
  explicit TestCa(const char* name, const std::string& name_constraints = "")
      : key_(fakes::MakeKey()),
        cert_(fakes::MakeCert(
            {.common_name = name, .key = key_.get(), .name_constraints = name_constraints})) {}
  // A PEM text can be joined to another to make a bundle of several roots, as the certificate
  // tests do with `other_ca.Pem() + ca.Pem()`.
  std::string Pem() const { return fakes::Pem(cert_.get()); }

  using Leaf = fakes::Identity;
  // `alt_names` as "DNS:localhost,IP:127.0.0.1"; "" for none.
  Leaf Issue(const std::string& alt_names, const std::string& common_name = "server") const {
    // Each leaf gets a key of its own. The certificate is signed with the CA's key, and `ca =
    // false` keeps it from counting as an issuer itself.
    fakes::Key key = fakes::MakeKey();
    fakes::Cert cert = fakes::MakeCert({.common_name = common_name,
                                        .key = key.get(),
                                        .issuer = cert_.get(),
                                        .issuer_key = key_.get(),
                                        .ca = false,
                                        .alt_names = alt_names});
    // The leaf takes over both objects. The moves come last because MakeCert above still needs the
    // raw pointer from `key.get()`.
    return Leaf{std::move(key), std::move(cert)};
  }

 private:
  // Must stay declared before `cert_`: members are initialised in the order of declaration, and
  // the initialiser of `cert_` signs with `key_.get()`.
  fakes::Key key_;
  fakes::Cert cert_;
};

// ---- Loopback servers -----------------------------------------------------------------------

using fakes::ConnectToLoopback;
using fakes::Handler;
using fakes::ListenOnLoopback;
using fakes::LoopbackAddress;
using fakes::LoopbackServer;
using fakes::Peer;
using fakes::RefusedPort;
using fakes::Reply;

// Builds a complete 200 answer whose length always fits its body. `extra_headers` is pasted in as
// it stands, so every line in it must end in "\r\n"; the lines land ahead of Content-Length, which
// is thus the last header.
std::string Ok(const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 200 OK\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A proxy that opens every tunnel asked for, to the loopback port `target`, and relays bytes
// both ways until either side closes.
Handler TunnelTo(std::uint16_t target) {
  // `target` is captured by value because the handler runs after TunnelTo has returned.
  return [target](Peer& peer) {
    if (!peer.ReadRequest()) return;
    // The host named in the CONNECT request is ignored and the connection goes to `target`
    // instead. That lets a test ask for a name that does not resolve and still reach its own
    // loopback server.
    int upstream = ConnectToLoopback(target);
    if (upstream < 0 || !peer.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // Index 0 is the client and index 1 the server behind the tunnel, so `1 - i` below is the
    // opposite side of whichever one had data.
    pollfd fds[2] = {{peer.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
    for (bool open = true; open;) {
      // An error or five seconds without traffic ends the relay, so a stuck exchange cannot keep
      // this handler running for good.
      if (poll(fds, 2, 5000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        // poll also reports hang-ups and errors, which were not asked for in `events`. Testing for
        // any bit at all sends those to read, which then returns 0 or -1 and ends the loop.
        if (fds[i].revents == 0) continue;
        char buffer[16384];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        // End of stream, a read error and a short or failed send all clear `open`. MSG_NOSIGNAL
        // makes a send to a closed connection return an error; otherwise SIGPIPE would by default
        // kill the whole test process.
        open = n > 0 && send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    close(upstream);
  };
}

// ---- Requests -------------------------------------------------------------------------------

constexpr std::string_view kBody = "Action=SendEmail&Version=2010-12-01";

// Fills in a request that is valid as it stands; tests then change single fields such as `target`,
// `method`, `proxy` or `deadline`. With `secure` set, `host` is also the name or address the
// server's certificate has to match.
WireRequest Post(std::uint16_t port, bool secure = false, const std::string& host = "127.0.0.1") {
  WireRequest request;
  request.method = "POST";
  request.secure = secure;
  request.host = host;
  request.port = port;
  request.target = "/";
  // The headers are complete, including Host and Content-Length, since the adapter is expected to
  // send them as given. The port is always written out, even 80 or 443, and kBody makes the length
  // 35.
  request.headers = {{"Host", host + ":" + std::to_string(port)},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"Content-Length", std::to_string(kBody.size())},
                     {"Accept-Encoding", "gzip"}};
  request.body = kBody;
  return request;
}

// Makes settings with `ca` as the one root in the bundle. Leaving `ca_bundle` unset selects the
// system roots instead, which do not know a CA made here.
TransportSettings Trusting(const TestCa& ca) {
  TransportSettings settings;
  settings.ca_bundle = tls::CaBundle::Read(ca.Pem());
  return settings;
}

// A server's behaviour and the failure it must give.
struct FailureCase {
  const char* name;
  // An empty handler means that no server is started. Only ClassifiesFailuresBeforeTheAnswer
  // checks for that; the other tests pass the handler straight to a LoopbackServer.
  Handler handler;
  Kind want_kind;
  // How this is compared depends on the test: as the whole text once PORT is filled in, or as the
  // ending of a longer text the test puts together.
  std::string want_text;
};

// ---- Tests ----------------------------------------------------------------------------------

TEST(HttpBeast, SendsTheRequestAsGivenAndReadsTheAnswerOnAConnectionOfItsOwn) {
  // The first answer has a stray second one behind it: a kept connection would hand that to the
  // next exchange.
  LoopbackServer server(
      {Reply(Ok("first", "X-Amzn-RequestId: req-1\r\nX-Folded: a\r\n b\r\n") + Ok("stale")),
       Reply(Ok("second"))});
  // Both exchanges must go through this one adapter. With an adapter each, no connection could be
  // carried over and the stray "stale" answer would prove nothing.
  fakes::WordedAdapter adapter;
  WireRequest request = Post(server.port());
  // The doubled slash and the ".." must arrive unchanged; a client that tidied the path would fail
  // the byte comparison at the end.
  request.target = "/a//b/../c?x=1";
  auto first = adapter.Exchange(request);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "first");
  EXPECT_FALSE(first->body_error.has_value());
  // The folded value "a\r\n b" comes back as "a b", the line break and the blank after it reduced
  // to one space. Names keep their case and the headers their order, and "first" gives the length
  // 5.
  const std::vector<HttpHeader> want_headers = {
      {"X-Amzn-RequestId", "req-1"}, {"X-Folded", "a b"}, {"Content-Length", "5"}};
  // The sizes must agree before the loop, which indexes both lists with the same `i`.
  ASSERT_EQ(first->headers.size(), want_headers.size());
  for (std::size_t i = 0; i < want_headers.size(); ++i) {
    EXPECT_EQ(first->headers[i].name, want_headers[i].name);
    EXPECT_EQ(first->headers[i].value, want_headers[i].value);
  }
  auto second = adapter.Exchange(request);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->body, "second");

  std::vector<LoopbackServer::Received> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Connections are numbered from 1, so the 2 on the second request shows that a new connection
  // was opened for it.
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 2);
  const std::string port = std::to_string(server.port());
  // Comparing every byte also catches a header that the adapter adds, drops, reorders or respells.
  EXPECT_EQ(requests[0].bytes,
            "POST /a//b/../c?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 35\r\n"
                "Accept-Encoding: gzip\r\n\r\n" +
                std::string(kBody));
}

// Runs one exchange for each way the end of a body can be told: by length, by chunks, by the
// connection closing, or by a status or method that allows no body. None of them may leave a
// `body_error`.
TEST(HttpBeast, ReadsEveryWayAnAnswerCanBeFramed) {
  struct Case {
    const char* name;
    std::string answer;
    std::string method;
    int want_status;
    std::string want_body;
  };
  // In the chunked case, "5;ext=1" gives five bytes and its extension is dropped, then "1" adds
  // "!", making "hello!"; the trailer does not reach the body. The HEAD case announces 99 bytes
  // that never come, so a reader that waited for them would report a broken body.
  const Case cases[] = {
      {"length", Ok("hello"), "POST", 200, "hello"},
      {"chunks with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       "POST", 200, "hello!"},
      {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\nto the end", "POST", 200,
       "to the end"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n" + Ok("final"),
       "POST", 200, "final"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "POST", 204, ""},
      {"a redirect is an answer like any other",
       "HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nbye", "POST", 301,
       "bye"},
      {"HTTP/1.0", "HTTP/1.0 503 Busy\r\n\r\nlater", "POST", 503, "later"},
      {"head of a HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "HEAD", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({Reply(c.answer)});
    WireRequest request = Post(server.port());
    // Only the method changes; the body and its Content-Length are still sent, even with HEAD.
    request.method = c.method;
    auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(request);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, c.want_status);
    EXPECT_EQ(response->body, c.want_body);
    EXPECT_FALSE(response->body_error.has_value()) << *response->body_error;
    // Exactly one request shows that the redirect was not followed and that the interim answers
    // did not cause a second send.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// Once the head has been read, trouble in the body must not cost the caller the status and
// headers. Every case therefore expects a response with `body_error` set, not a failed exchange.
TEST(HttpBeast, KeepsTheHeadWhenTheBodyBreaksOffOrIsTooLarge) {
  // Like every other head in this test, this one starts with X-Amzn-RequestId, because the loop
  // checks `headers[0]` for all cases.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nX-Amzn-RequestId: r\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 4096 bytes is 1000 in hexadecimal, the chunk size that the endless case writes before each
  // copy.
  const std::string filler(4096, 'x');
  struct Case {
    const char* name;
    Handler handler;
    std::string want_error;
  };
  const Case cases[] = {
      {"closed before the length",
       Reply("HTTP/1.1 200 OK\r\nX-Amzn-RequestId: r\r\n"
             "Content-Length: 100\r\n\r\npartial"),
       "the connection closed before the whole body arrived"},
      {"closed before the last chunk", Reply(chunked + "5\r\nhello\r\n"),
       "the connection closed before the whole body arrived"},
      {"reset in the body",
       [](Peer& peer) {
         if (!peer.ReadRequest()) return;
         // Four of the hundred promised bytes go out before the reset, so the head is there to be
         // kept and the body is plainly unfinished.
         peer.Write("HTTP/1.1 200 OK\r\nX-Amzn-RequestId: r\r\nContent-Length: 100\r\n\r\nhalf");
         peer.Reset();
       },
       "the connection was reset before the whole body arrived"},
      {"bad chunk", Reply(chunked + "zz\r\nhello\r\n0\r\n\r\n"),
       "the answer's body is not valid HTTP: bad chunk"},
      {"a trailer line of 64 KiB",
       Reply(chunked + "5\r\nhello\r\n0\r\nX-Big: " + std::string(65536, 'v') + "\r\n\r\n"),
       "the answer's chunk framing is too large"},
      {"length over the cap",
       Reply("HTTP/1.1 200 OK\r\nX-Amzn-RequestId: r\r\n"
             "Content-Length: 20000000\r\n\r\nsome"),
       "the answer's body is larger than 65536 bytes"},
      {"no length, over the cap",
       Reply("HTTP/1.1 200 OK\r\nX-Amzn-RequestId: r\r\n\r\n" + std::string(70000, 'x')),
       "the answer's body is larger than 65536 bytes"},
      {"endless chunks stop at the cap",
       [&](Peer& peer) {
         // This handler and the next capture `chunked` and `filler` by reference. Both outlive
         // `cases` and the server each loop pass creates, and have to if the code is rearranged.
         if (!peer.ReadRequest() || !peer.Write(chunked)) return;
         // Runs until a write fails, which takes the client closing its end. Sixteen chunks of
         // 4096 bytes fill the cap of 65536 exactly and the next one exceeds it; an adapter that
         // went on reading would keep this loop going.
         while (peer.Write("1000\r\n" + filler + "\r\n")) {
         }
       },
       "the answer's body is larger than 65536 bytes"},
      {"an endless chunk size line",
       [&](Peer& peer) {
         // The chunk extension after "1;x=" never ends, so not one body byte is delivered and the
         // cap on the body cannot stop the exchange. A limit on the framing itself has to.
         if (!peer.ReadRequest() || !peer.Write(chunked + "1;x=")) return;
         while (peer.Write(filler)) {
         }
       },
       "the answer's chunk framing is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({c.handler});
    TransportSettings settings;
    // Small enough for the cases to pass quickly: 70000 bytes without a length go over it while
    // being read, and a Content-Length of 20000000 already does so in the head.
    settings.max_body_bytes = 65536;
    auto response = fakes::WordedAdapter(settings).Exchange(Post(server.port()));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 200);
    ASSERT_FALSE(response->headers.empty());
    EXPECT_EQ(response->headers[0].name, "X-Amzn-RequestId");
    EXPECT_EQ(response->headers[0].value, "r");
    // `body_error` is optional, so this comparison also fails when no error was set at all.
    EXPECT_EQ(response->body_error, c.want_error);
    // Part of the body may be kept beside the error, but never more than the cap.
    EXPECT_LE(response->body.size(), settings.max_body_bytes);
  }
}

// Covers exchanges that end without a usable head, where the result is an error with a kind and a
// text. A close or reset before the head is complete gives kReset, while a head that is malformed
// or too large gives kOther.
TEST(HttpBeast, ClassifiesFailuresBeforeTheAnswer) {
  const std::uint16_t refused = RefusedPort();
  std::string huge_head = "HTTP/1.1 200 OK\r\n";
  // Each line adds 112 bytes, so the total passes the cap through many short lines and no single
  // long one. The loop stops at the first size over the cap.
  while (huge_head.size() <= kMaxAnswerHeadBytes)
    huge_head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  // No handler: nobody listens. PORT in the text stands for the server's port.
  const FailureCase cases[] = {
      {"refused", nullptr, Kind::kRefused, "could not connect to 127.0.0.1 port PORT"},
      {"closed without an answer", [](Peer& peer) { peer.ReadRequest(); }, Kind::kReset,
       "the connection closed before an answer arrived"},
      {"reset without an answer",
       [](Peer& peer) {
         if (peer.ReadRequest()) peer.Reset();
       },
       Kind::kReset, "the connection closed before an answer arrived"},
      {"closed in the head", Reply("HTTP/1.1 200 OK\r\nContent-"), Kind::kReset,
       "the connection closed before an answer arrived"},
      {"head too large", Reply(huge_head + "\r\n"), Kind::kOther,
       "the answer's headers are too large"},
      {"interim heads add up", Reply([] {
         // One interim head is just 25 bytes. Only a count kept across all heads of the exchange
         // can reach the cap; a count restarted for each would let them through.
         std::string interim;
         while (interim.size() <= kMaxAnswerHeadBytes) interim += "HTTP/1.1 100 Continue\r\n\r\n";
         // A valid final answer follows, so nothing but the sum of the interim heads can make this
         // case fail.
         return interim + Ok("late");
       }()),
       Kind::kOther, "the answer's headers are too large"},
      // Beast holds a header line of up to 64 KiB, within the cap on the head.
      {"a header value of 64 KiB",
       Reply("HTTP/1.1 200 OK\r\nX-Big: " + std::string(65536, 'v') + "\r\n\r\n"), Kind::kOther,
       "the answer's headers are too large"},
      {"a header name of 64 KiB",
       Reply("HTTP/1.1 200 OK\r\n" + std::string(65536, 'n') + ": v\r\n\r\n"), Kind::kOther,
       "the answer's headers are too large"},
      {"not HTTP", Reply("SSH-2.0-OpenSSH_9.2\r\n\r\n"), Kind::kOther,
       "the answer is not valid HTTP: bad version"},
      {"a control character in the reason", Reply("HTTP/1.1 200 O\x01K\r\n\r\n"), Kind::kOther,
       "the answer is not valid HTTP: bad reason phrase"},
      {"a blank in a header name", Reply("HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"), Kind::kOther,
       "the answer is not valid HTTP: bad header name"},
      {"a control character in a header value", Reply("HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n"),
       Kind::kOther, "the answer is not valid HTTP: bad header value"},
      {"two lengths", Reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
       Kind::kOther, "the answer is not valid HTTP: multiple Content-Length"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional because the "refused" case needs a port with no listener. When there is a server,
    // it lasts for one pass of the loop.
    std::optional<LoopbackServer> server;
    if (c.handler) server.emplace(std::vector<Handler>{c.handler});
    const std::uint16_t port = server ? server->port() : refused;
    auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(Post(port));
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_EQ(response.error().kind, c.want_kind) << response.error().text;
    std::string want = c.want_text;
    // The search heeds case, so the lower-case "port" in the same text is passed over. "port PORT"
    // becomes, for example, "port 40123".
    if (std::size_t at = want.find("PORT"); at != std::string::npos) {
      want.replace(at, 4, std::to_string(port));
    }
    EXPECT_EQ(response.error().text, want);
    if (server) {
      // More than one request would mean that the adapter had tried again after the failure.
      EXPECT_LE(server->Requests().size(), 1u);
    }
  }
}

// Pairs server certificates with trusted roots and checks both the chain and the name. Names match
// only DNS entries and addresses only IP entries of the subjectAltName; the subject's common name
// counts for neither.
TEST(HttpBeast, VerifiesTheServerAgainstTheTrustedRootsOnly) {
  TestCa ca("Test CA");
  TestCa other_ca("Other test CA");
  // CAs that may not issue for localhost; a name in a leaf's subject alone is held to neither.
  TestCa elsewhere_ca("Test CA for example.org", "permitted;DNS:example.org");
  // Permits every name except localhost, whereas the CA above permits only example.org. Both sign
  // a leaf with localhost in its subject, and both cases must end in the ordinary mismatch, not in
  // an error about constraints.
  TestCa not_here_ca("Test CA but for localhost", "excluded;DNS:localhost");
  const TestCa::Leaf both = ca.Issue("DNS:localhost,IP:127.0.0.1");
  // Holds the address written as a DNS entry. It looks right in print, but must not satisfy a
  // connection made to the address 127.0.0.1.
  const TestCa::Leaf name_only = ca.Issue("DNS:localhost,DNS:127.0.0.1");
  const TestCa::Leaf address_only = ca.Issue("IP:127.0.0.1");
  const TestCa::Leaf common_name = ca.Issue("", "localhost");
  const TestCa::Leaf common_address = ca.Issue("", "127.0.0.1");
  const TestCa::Leaf common_name_elsewhere = elsewhere_ca.Issue("", "localhost");
  const TestCa::Leaf common_name_not_here = not_here_ca.Issue("", "localhost");
  // Pointing OpenSSL's own variables at the test CA must not make the system roots trust it.
  const std::string ca_file =
      (std::filesystem::temp_directory_path() / ("ses-send-ca-" + std::to_string(getpid())))
          .string();
  {
    // The file is written and closed before the variables are set and before any exchange, so a
    // reader of SSL_CERT_FILE would find the complete CA in it.
    FILE* out = fopen(ca_file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(ca.Pem().c_str(), out);
    fclose(out);
  }
  fakes::ScopedEnv cert_file("SSL_CERT_FILE", ca_file);
  fakes::ScopedEnv cert_dir("SSL_CERT_DIR", std::filesystem::temp_directory_path().string());
  struct Case {
    const char* name;
    // Points at one of the leaves above, which must outlive the table and the servers that use
    // them.
    const TestCa::Leaf* identity;
    // Without a value no bundle is set and the system roots apply. That is the case in which
    // SSL_CERT_FILE could make a difference.
    std::optional<std::string> bundle;
    std::string host;
    std::string want_error;  // "" for an answer
  };
  // In "one of two roots" the right CA comes second in the text, so reading the bundle must not
  // stop after its first certificate.
  const Case cases[] = {
      {"by name", &both, ca.Pem(), "localhost", ""},
      {"by address", &both, ca.Pem(), "127.0.0.1", ""},
      {"one of two roots", &both, other_ca.Pem() + ca.Pem(), "localhost", ""},
      {"another CA", &both, other_ca.Pem(), "localhost",
       "certificate verify failed: unable to get local issuer certificate"},
      {"system roots", &both, std::nullopt, "127.0.0.1",
       "certificate verify failed: unable to get local issuer certificate"},
      {"an address is no name", &name_only, ca.Pem(), "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"a name is no address", &address_only, ca.Pem(), "localhost",
       "certificate verify failed: hostname mismatch"},
      // Only a certificate's subjectAltName names it.
      {"a common name is no name", &common_name, ca.Pem(), "localhost",
       "certificate verify failed: hostname mismatch"},
      {"a common name is no address", &common_address, ca.Pem(), "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"a common name under a CA for other names", &common_name_elsewhere, elsewhere_ca.Pem(),
       "localhost", "certificate verify failed: hostname mismatch"},
      {"a common name under a CA that excludes it", &common_name_not_here, not_here_ca.Pem(),
       "localhost", "certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing an identity makes this a TLS server; the tests that leave it out get a plain one.
    LoopbackServer server({Reply(Ok("secure"))}, c.identity);
    TransportSettings settings;
    if (c.bundle) settings.ca_bundle = tls::CaBundle::Read(*c.bundle);
    auto response = fakes::WordedAdapter(settings).Exchange(Post(server.port(), true, c.host));
    if (c.want_error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(response->body, "secure");
      // Each recorded handshake holds the server name the client sent, then the protocols it
      // offered. For an address the first is expected to be empty.
      ASSERT_EQ(server.Handshakes().size(), 1u);
      // Server names are for names; HTTP/1.1 is all that is offered.
      EXPECT_EQ(server.Handshakes()[0].first, c.host == "localhost" ? "localhost" : "");
      EXPECT_EQ(server.Handshakes()[0].second, "http/1.1");
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, Kind::kTls);
      // The text is compared whole: host and port come from the request, and the reason at the end
      // from the certificate check.
      EXPECT_EQ(response.error().text, "TLS handshake with " + c.host + " port " +
                                           std::to_string(server.port()) +
                                           " failed: " + c.want_error);
      EXPECT_TRUE(server.Requests().empty()) << "no byte of the request may reach the server";
    }
  }
  std::filesystem::remove(ca_file);
}

// A peer that answers in something other than TLS fails at once with kTls, while one that says
// nothing is ended by the handshake's own time limit with kTimeout.
TEST(HttpBeast, FailsTheHandshakeWithWhatIsNotTls) {
  TestCa ca("Test CA");
  // The texts follow "TLS handshake with 127.0.0.1 port P".
  const FailureCase cases[] = {
      {"plain HTTP on the port",
       [](Peer& peer) {
         // Waits for the start of the client's hello, so that the plain answer comes as a reply to
         // it. What the hello contains does not matter here.
         char hello[512];
         (void)!read(peer.fd(), hello, sizeof hello);
         peer.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
       },
       Kind::kTls, " failed: wrong version number"},
      {"silence", [](Peer& peer) { peer.Hold(); }, Kind::kTimeout, " timed out"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({c.handler});
    TransportSettings settings = Trusting(ca);
    // Bounds the "silence" case, where the peer holds the connection open without sending. The
    // other case fails on the first bytes it gets.
    settings.tls_handshake_timeout = milliseconds(300);
    auto response = fakes::WordedAdapter(settings).Exchange(Post(server.port(), true));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, c.want_kind) << response.error().text;
    EXPECT_EQ(response.error().text,
              "TLS handshake with 127.0.0.1 port " + std::to_string(server.port()) + c.want_text);
  }
}

// Checking the server's chain runs inside the handshake, where no timer can end it: a bundle
// with thousands of certificates under the issuer's name, each of which the check parses,
// must not hold the handshake past its bound.
TEST(HttpBeast, HoldsTheHandshakeTimeoutWhileCheckingTheCertificates) {
  TestCa ca("Test CA");
  const TestCa::Leaf identity = ca.Issue("IP:127.0.0.1");
  fakes::Key other_key = fakes::MakeKey();
  // Has the CA's name but another key. It matches when the issuer is looked up by name, yet cannot
  // verify the leaf's signature, so it costs work without ending the search.
  const fakes::Cert namesake = fakes::MakeCert({.common_name = "Test CA", .key = other_key.get()});
  TransportSettings settings;
  // The real CA stands behind the 20000 namesakes. The chain is therefore valid, and only the time
  // spent on finding that out can make the handshake fail.
  settings.ca_bundle = tls::CaBundle::Read(fakes::SerialCopies(namesake.get(), 20000) + ca.Pem());
  settings.tls_handshake_timeout = milliseconds(200);
  // Shared by both exchanges below, so that the cost of reading the large bundle falls on the
  // first one, which is not timed.
  fakes::WordedAdapter adapter(settings);
  {
    // Sets the adapter up (reading the bundle) with a chain under a name the bundle lacks.
    TestCa other_ca("Other test CA");
    const TestCa::Leaf other = other_ca.Issue("IP:127.0.0.1");
    LoopbackServer server({Reply(Ok("secure"))}, &other);
    // Has to fail, since no certificate in the bundle bears the name "Other test CA". The
    // namesakes do not come into play for that issuer.
    ASSERT_FALSE(adapter.Exchange(Post(server.port(), true)).has_value());
  }
  LoopbackServer server({Reply(Ok("secure"))}, &identity);
  const auto start = std::chrono::steady_clock::now();
  auto response = adapter.Exchange(Post(server.port(), true));
  const auto took = std::chrono::steady_clock::now() - start;
  // The certificate is a good one, so an answer here would mean that the check had run to its end
  // and the limit had been ignored.
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kTimeout) << response.error().text;
  EXPECT_EQ(response.error().text,
            "TLS handshake with 127.0.0.1 port " + std::to_string(server.port()) + " timed out");
  // The 200 ms limit plus 800 ms of slack for a busy machine: the exchange must return within one
  // second.
  EXPECT_LT(took, milliseconds(200 + 800));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpBeast, HoldsTheConnectTimeout) {
  // A listener that never accepts, with its queue filled: further connection attempts hang.
  int port = 0;
  // Port 0 lets the system choose a free port, which is written to `port`.
  int listener = ListenOnLoopback(0, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is full; a blocking socket
    // could hang the test in this loop.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(static_cast<std::uint16_t>(port));
    (void)!connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The descriptors stay open until the exchange is over. Closing one earlier could free its
    // place in the queue and let the adapter's attempt through.
    fillers.push_back(fd);
  }
  TransportSettings settings;
  settings.connect_timeout = milliseconds(500);
  auto response = fakes::WordedAdapter(settings).Exchange(Post(static_cast<std::uint16_t>(port)));
  // Closed before the assertions, because a failing ASSERT returns from the test and would leave
  // the sockets open.
  for (int fd : fillers) close(fd);
  close(listener);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kTimeout) << response.error().text;
  EXPECT_EQ(response.error().text,
            "connecting to 127.0.0.1 port " + std::to_string(port) + " timed out");
}

// One deadline covers the whole exchange, and the result depends on how far it got: with no head
// it is a kTimeout failure, with a head it is a response whose `body_error` tells of the timeout.
TEST(HttpBeast, EndsTheWholeExchangeAtItsDeadline) {
  struct Case {
    const char* name;
    Handler handler;
    bool want_head;
    std::string want_text;
  };
  const Case cases[] = {
      {"no answer",
       [](Peer& peer) {
         if (peer.ReadRequest()) peer.Hold();
       },
       false, "no answer arrived in time"},
      {"half a body",
       [](Peer& peer) {
         // Sends four of the nine promised bytes and then goes quiet with the connection open, so
         // neither a close nor a complete body can end the wait.
         if (peer.ReadRequest() && peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf")) {
           peer.Hold();
         }
       },
       true, "the body did not arrive in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({c.handler});
    WireRequest request = Post(server.port());
    // A point in time, not a duration, so it is set anew for each case and after the server has
    // started.
    request.deadline = std::chrono::steady_clock::now() + milliseconds(300);
    auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(request);
    // Must be an ASSERT: the branches below use either the response or the error, and the wrong
    // one would be compared with `want_text`.
    ASSERT_EQ(response.has_value(), c.want_head);
    if (response) {
      EXPECT_EQ(response->body_error, c.want_text);
    } else {
      EXPECT_EQ(response.error().kind, Kind::kTimeout);
      EXPECT_EQ(response.error().text, c.want_text);
    }
  }
}

TEST(HttpBeast, TunnelsThroughTheProxyWhichAloneLooksTheServerUp) {
  TestCa ca("Test CA");
  // Names under .invalid are reserved and never resolve. If the adapter looked the server up
  // itself, instead of leaving it to the proxy, the exchange would fail.
  const TestCa::Leaf identity = ca.Issue("DNS:email.ses-send.invalid");
  LoopbackServer origin({Reply(Ok("through the tunnel"))}, &identity);
  LoopbackServer proxy({TunnelTo(origin.port())});
  // Nothing in the test listens on 443. The number appears in the CONNECT line and the Host
  // header, while TunnelTo leads to the origin's real port.
  WireRequest request = Post(443, true, "email.ses-send.invalid");
  request.proxy =
      ProxyRoute{.host = "127.0.0.1", .port = proxy.port(), .user = "user", .password = "pa ss"};
  auto response = fakes::WordedAdapter(Trusting(ca)).Exchange(request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "through the tunnel");
  std::vector<LoopbackServer::Received> connects = proxy.Requests();
  ASSERT_EQ(connects.size(), 1u);
  // user:pa ss; the proxy sees nothing of the request itself.
  EXPECT_EQ(connects[0].bytes,
            "CONNECT email.ses-send.invalid:443 HTTP/1.1\r\nHost: email.ses-send.invalid:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n\r\n");
  ASSERT_EQ(origin.Requests().size(), 1u);
  // Inside the tunnel the request line has just the path, as in a direct request; the full URL is
  // for plain requests through a proxy.
  EXPECT_TRUE(origin.Requests()[0].bytes.starts_with(
      "POST / HTTP/1.1\r\nHost: email.ses-send.invalid:443\r\n"));
  // The handshake runs through the tunnel with the origin, so the name sent is the origin's and
  // not the proxy's address.
  EXPECT_EQ(origin.Handshakes()[0].first, "email.ses-send.invalid");
}

// Without TLS there is no tunnel: the proxy gets the request itself, with the full URL in its
// first line and the credentials among its headers.
TEST(HttpBeast, SendsPlainRequestsToTheProxyWhole) {
  LoopbackServer proxy({Reply(Ok("via proxy"))});
  WireRequest request = Post(80, false, "email.ses-send.invalid");
  request.target = "/x?y=1";
  request.proxy =
      ProxyRoute{.host = "127.0.0.1", .port = proxy.port(), .user = "user", .password = "pw"};
  auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const std::string raw = proxy.Requests()[0].bytes;
  // The default port 80 is left out of the URL, although the Host header made by Post still has
  // it.
  EXPECT_TRUE(raw.starts_with("POST http://email.ses-send.invalid/x?y=1 HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << raw;
}

TEST(HttpBeast, SendsTheProxyTheCredentialsItsUrlNames) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* want;  // the last header line; "" for no credentials at all
  };
  // The encoded text is user, colon, password, and the colon stays when one side is missing: ":pw"
  // gives OnB3 and "user:" gives dXNlcjo=. The header is left out only when both are empty.
  const Case cases[] = {
      {"user and password", "user", "pw", "Proxy-Authorization: Basic dXNlcjpwdw==\r\n"},
      {"a password alone", "", "pw", "Proxy-Authorization: Basic OnB3\r\n"},
      {"a user alone", "user", "", "Proxy-Authorization: Basic dXNlcjo=\r\n"},
      {"neither", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked for a tunnel (https) and to pass a plain request on (http), it refuses both.
    LoopbackServer proxy({Reply("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")});
    for (bool secure : {true, false}) {
      WireRequest request = Post(secure ? 443 : 80, secure, "email.ses-send.invalid");
      request.proxy = ProxyRoute{
          .host = "127.0.0.1", .port = proxy.port(), .user = c.user, .password = c.password};
      // The result is dropped on purpose; what counts is the bytes the proxy received, checked
      // below once both requests have been made.
      fakes::WordedAdapter(TransportSettings{}).Exchange(request);
    }
    const std::vector<LoopbackServer::Received> seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const LoopbackServer::Received& received : seen) {
      // Cuts the request off after the line break of its last header line, dropping the blank line
      // and any body. `ends_with` can then compare with `want`, which has that line break too.
      const std::string head = received.bytes.substr(0, received.bytes.find("\r\n\r\n") + 2);
      if (*c.want != '\0') {
        EXPECT_TRUE(head.ends_with(c.want)) << head;
      } else {
        EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
      }
    }
  }
}

TEST(HttpBeast, ReportsAProxyThatWillNotTunnel) {
  // The texts follow "opening a tunnel to ... through proxy ...: ".
  const FailureCase cases[] = {
      {"refuses", Reply("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"),
       Kind::kOther, "the proxy answered with status 407"},
      {"hangs up", [](Peer& peer) { peer.ReadRequest(); }, Kind::kReset,
       "the connection closed before an answer arrived"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer proxy({c.handler});
    WireRequest request = Post(443, true, "email.ses-send.invalid");
    // The error text below is compared whole and names the proxy by host and port alone, so a user
    // or password showing up in it would fail the test.
    request.proxy = ProxyRoute{
        .host = "127.0.0.1", .port = proxy.port(), .user = "proxyuser", .password = "s3cret"};
    auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, c.want_kind);
    EXPECT_EQ(response.error().text,
              "opening a tunnel to email.ses-send.invalid port 443 through proxy 127.0.0.1 port " +
                  std::to_string(proxy.port()) + ": " + c.want_text);
  }
  // Last, a proxy that nobody listens for. The text must say that the proxy could not be reached,
  // not the server behind it.
  const std::uint16_t refused = RefusedPort();
  WireRequest request = Post(443, true, "email.ses-send.invalid");
  request.proxy = ProxyRoute{.host = "127.0.0.1", .port = refused};
  auto response = fakes::WordedAdapter(TransportSettings{}).Exchange(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kRefused);
  EXPECT_EQ(response.error().text,
            "could not connect to proxy 127.0.0.1 port " + std::to_string(refused));
}

TEST(HttpBeast, WritesNoTlsSecretsWhereTheEnvironmentSays) {
  TestCa ca("Test CA");
  const TestCa::Leaf identity = ca.Issue("IP:127.0.0.1");
  LoopbackServer server({Reply(Ok("secure"))}, &identity);
  const std::string keylog =
      (std::filesystem::temp_directory_path() / ("ses-send-keylog-" + std::to_string(getpid())))
          .string();
  // Removes a leftover from an earlier run with the same process id, which the check at the end
  // would take for a new file.
  std::filesystem::remove(keylog);
  {
    // Set before the adapter is made and kept until its exchange is over, so the variable is there
    // at whatever moment a TLS library might look at it.
    fakes::ScopedEnv env("SSLKEYLOGFILE", keylog);
    auto response = fakes::WordedAdapter(Trusting(ca)).Exchange(Post(server.port(), true));
    // The exchange has to succeed. Without a finished handshake there would be no secrets to
    // write, and a missing file would show nothing.
    ASSERT_TRUE(response.has_value()) << response.error().text;
  }
  EXPECT_FALSE(std::filesystem::exists(keylog));
  std::filesystem::remove(keylog);
}

}  // namespace
}  // namespace http
