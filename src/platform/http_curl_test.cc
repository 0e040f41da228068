// The libcurl transport against real servers on the loopback interface.
//
// The certificates in tests/fixtures/platform were made once with the openssl command line:
// two self-signed P-256 CAs (ca.pem, other_ca.pem) and server.pem/server.key, signed by ca.pem
// for 127.0.0.1, ::1 and localhost, each valid for 100 years. hello.txt.gz is `gzip -n -9`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/transport.h"
#include "fakes/scoped_env_posix.h"
#include "gtest/gtest.h"

namespace platform {
namespace {

using dispatch::HttpRequest;
using dispatch::HttpResponse;
using dispatch::TransportError;
using dispatch::TransportSettings;
using Kind = dispatch::TransportError::Kind;
using fakes::ScopedEnv;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(SES_SOURCE_DIR) + "/tests/fixtures/platform/" + name,
                   std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string FixturePath(const std::string& name) {
  return std::string(SES_SOURCE_DIR) + "/tests/fixtures/platform/" + name;
}

// A TCP socket listening on 127.0.0.1 at a port the kernel picked.
int ListenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << strerror(errno);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A port where nobody listens: bound and closed again at once.
int RefusedPort() {
  int port = 0;
  close(ListenOnLoopback(1, &port));
  return port;
}

// An HTTP(S) server on its own thread. Each request gets the next reply of the script (the last
// one repeats); the raw bytes of every request are kept, with the number of the connection
// they came on. A silent server accepts connections and never says a word.
class LoopbackServer {
 public:
  struct Reply {
    std::string bytes;   // written as they are
    bool close = false;  // close the connection after writing them
  };
  struct Received {
    int connection;
    std::string bytes;
  };

  explicit LoopbackServer(std::vector<Reply> script, SSL_CTX* tls = nullptr, bool silent = false)
      : script_(std::move(script)), tls_(tls), silent_(silent) {
    listen_fd_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return std::string(tls_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // Waits until the socket has something to read; false when the server is stopping.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    int connection = 0;
    while (WaitReadable(listen_fd_)) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (silent_) {
        silent_fds_.push_back(fd);
        continue;
      }
      Handle(fd, ++connection);
      close(fd);
    }
    for (int fd : silent_fds_) close(fd);
  }

  void Handle(int fd, int connection) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    std::string pending;
    for (;;) {
      std::string request;
      if (!ReadRequest(fd, ssl, pending, request)) break;
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({connection, request});
        reply = script_[std::min(received_.size(), script_.size()) - 1];
      }
      if (ssl != nullptr) {
        SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
      } else {
        (void)!write(fd, reply.bytes.data(), reply.bytes.size());
      }
      if (reply.close) break;
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  // One request: the head up to the blank line, then Content-Length bytes of body.
  bool ReadRequest(int fd, SSL* ssl, std::string& pending, std::string& request) {
    std::size_t needed = std::string::npos;
    for (;;) {
      std::size_t head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos && needed == std::string::npos) {
        std::string head = pending.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::size_t at = head.find("\r\ncontent-length:");
        needed = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
      }
      if (needed != std::string::npos && pending.size() >= needed) {
        request = pending.substr(0, needed);
        pending.erase(0, needed);
        return true;
      }
      if (ssl == nullptr && !WaitReadable(fd)) return false;
      char buffer[4096];
      int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                             : static_cast<int>(read(fd, buffer, sizeof buffer));
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::vector<Reply> script_;
  SSL_CTX* tls_;
  bool silent_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<int> silent_fds_;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The protocols the last client offered by ALPN, as "h2,http/1.1".
std::mutex offered_mutex;
std::string offered_protocols;

// Notes what the client offers and picks HTTP/1.1, the only protocol the test server speaks.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* in, unsigned int in_length, void*) {
  std::string offered;
  for (unsigned int i = 0; i < in_length; i += 1u + in[i]) {
    offered.append(offered.empty() ? "" : ",")
        .append(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  std::lock_guard<std::mutex> lock(offered_mutex);
  offered_protocols = offered;
  static const unsigned char kHttp11[] = "http/1.1";
  *out = kHttp11;
  *out_length = 8;
  return SSL_TLSEXT_ERR_OK;
}

// A TLS server context with the fixture certificate, signed by the fixture CA.
std::unique_ptr<SSL_CTX, SslCtxDeleter> ServerTls() {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_alpn_select_cb(ctx.get(), &SelectHttp11, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), FixturePath("server.pem").c_str()), 1);
  EXPECT_EQ(
      SSL_CTX_use_PrivateKey_file(ctx.get(), FixturePath("server.key").c_str(), SSL_FILETYPE_PEM),
      1);
  return ctx;
}

std::string Ok(const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 200 OK\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The header lines of a raw request, without the request line and the blank line.
std::vector<std::string> HeaderLines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t start = raw.find("\r\n") + 2;
  for (;;) {
    std::size_t end = raw.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(raw.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

HttpRequest Post(const std::string& url, std::string_view body = "Action=SendEmail") {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Content-Length", std::to_string(body.size())}};
  request.body = body;
  return request;
}

TEST(HttpCurl, ReturnsStatusHeadersAndBodyAndKeepsTheConnection) {
  LoopbackServer server({{Ok("<SendEmailResponse/>",
                             "X-Amzn-RequestId: req-1\r\nX-Folded: a\r\n"
                             " b\r\n")}});
  auto transport = MakeHttpTransport(TransportSettings{});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto response = transport->RoundTrip(Post(server.Url()));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "<SendEmailResponse/>");
    EXPECT_EQ(response->Header("x-amzn-requestid"), "req-1");
    EXPECT_EQ(response->Header("X-FOLDED"), "a b");
    EXPECT_EQ(response->Header("X-Missing"), std::nullopt);
    EXPECT_FALSE(response->body_error.has_value());
  }
  std::vector<LoopbackServer::Received> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1) << "the second attempt should reuse the connection";
}

TEST(HttpCurl, SendsTheHeadersExactlyAsGiven) {
  LoopbackServer server({{Ok("")}});
  auto transport = MakeHttpTransport(TransportSettings{});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string body = "Action=SendEmail&Version=2010-12-01";
  struct Case {
    const char* name;
    std::vector<dispatch::HttpHeader> headers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"signed request",
       {{"Host", host},
        {"User-Agent", "ses-send/0.1"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Content-Length", std::to_string(body.size())},
        {"X-Amz-Date", "20240101T000000Z"}},
       {"Host: " + host, "User-Agent: ses-send/0.1",
        "Content-Type: application/x-www-form-urlencoded", "Content-Length: 35",
        "X-Amz-Date: 20240101T000000Z", "Accept-Encoding: gzip"}},
      {"wrong length is replaced by the body's",
       {{"Content-Length", "999"}, {"Content-Type", "text/plain"}},
       {"Host: " + host, "Content-Length: 35", "Content-Type: text/plain",
        "Accept-Encoding: gzip"}},
      {"nothing given: no Accept, Expect or Content-Type of libcurl's own",
       {},
       {"Host: " + host, "Accept-Encoding: gzip", "Content-Length: 35"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = server.Url("/a//b/../c");
    request.headers = c.headers;
    request.body = body;
    auto response = transport->RoundTrip(request);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    std::string raw = server.Requests().back().bytes;
    EXPECT_TRUE(raw.starts_with("POST /a//b/../c HTTP/1.1\r\n")) << raw;
    EXPECT_EQ(HeaderLines(raw), c.want);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body));
  }
}

TEST(HttpCurl, RejectsHeadersThatWouldSplitTheRequest) {
  auto transport = MakeHttpTransport(TransportSettings{});
  HttpRequest request = Post("http://127.0.0.1:" + std::to_string(RefusedPort()) + "/");
  request.headers.push_back({"User-Agent", "app\r\nX-Injected: 1"});
  auto response = transport->RoundTrip(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kOther);
  EXPECT_TRUE(response.error().text.ends_with(": invalid header User-Agent"))
      << response.error().text;
}

TEST(HttpCurl, DecodesGzipAndFollowsNoRedirect) {
  struct Case {
    const char* name;
    std::string reply;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"gzip body", Ok(Fixture("hello.txt.gz"), "Content-Encoding: gzip\r\n"), 200,
       "hello from a gzip-compressed body\n"},
      {"gzip named in capitals", Ok(Fixture("hello.txt.gz"), "Content-Encoding: GZIP\r\n"), 200,
       "hello from a gzip-compressed body\n"},
      {"other coding left alone", Ok("raw", "Content-Encoding: br\r\n"), 200, "raw"},
      {"redirect", "HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nbye",
       301, "bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({{c.reply}});
    auto response = MakeHttpTransport(TransportSettings{})->RoundTrip(Post(server.Url()));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, c.want_status);
    EXPECT_EQ(response->body, c.want_body);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpCurl, ReportsABodyThatBreaksAfterTheHeaders) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"cut short", "HTTP/1.1 200 OK\r\nX-Amzn-RequestId: r\r\nContent-Length: 100\r\n\r\npartial"},
      {"bad gzip",
       "HTTP/1.1 200 OK\r\nX-Amzn-RequestId: r\r\nContent-Encoding: gzip\r\n"
       "Content-Length: 9\r\n\r\nnot gzip!"},
      // Whole as far as the length says, but the gzip stream stops before its end.
      {"gzip without its trailer",
       Ok(Fixture("hello.txt.gz").substr(0, Fixture("hello.txt.gz").size() - 8),
          "X-Amzn-RequestId: r\r\nContent-Encoding: gzip\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({{c.reply, true}});
    auto response = MakeHttpTransport(TransportSettings{})->RoundTrip(Post(server.Url()));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("X-Amzn-RequestId"), "r");
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_TRUE(response->body_error->starts_with("reading the response body: "))
        << *response->body_error;
  }
}

TEST(HttpCurl, ClassifiesFailuresToGetAnAnswer) {
  LoopbackServer silent({}, nullptr, /*silent=*/true);
  LoopbackServer proxy_says_no({{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true}});
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedPort());
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    Kind want_kind;
    std::string want_text;  // the start of the description
  };
  const Case cases[] = {
      {"no such host", "https://email.us-east-1.ses-send.invalid/", "", Kind::kNoSuchHost,
       "POST https://email.us-east-1.ses-send.invalid/: could not resolve host "
       "email.us-east-1.ses-send.invalid: "},
      {"connection refused", "http://" + refused + "/", "", Kind::kOther,
       "POST http://" + refused + "/: "},
      {"handshake never finishes", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", "",
       Kind::kTimeout,
       "POST https://127.0.0.1:" + std::to_string(silent.port()) +
           "/: TLS handshake with 127.0.0.1 port " + std::to_string(silent.port()) + " timed out"},
      {"proxy refuses the tunnel, the name is left to it", "https://email.ses-send.invalid/",
       proxy_says_no.Url(), Kind::kOther, "POST https://email.ses-send.invalid/: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings settings;
    settings.tls_handshake_timeout = std::chrono::milliseconds(300);
    settings.https_proxy = c.proxy;
    auto response = MakeHttpTransport(settings)->RoundTrip(Post(c.url));
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_EQ(response.error().kind, c.want_kind) << response.error().text;
    EXPECT_TRUE(response.error().text.starts_with(c.want_text)) << response.error().text;
  }
  std::vector<LoopbackServer::Received> tunnels = proxy_says_no.Requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_TRUE(tunnels[0].bytes.starts_with("CONNECT email.ses-send.invalid:443 HTTP/1.1\r\n"))
      << tunnels[0].bytes;
}

TEST(HttpCurl, NeverSendsTheRequestTwiceInOneRoundTrip) {
  // The kept connection dies without an answer: libcurl would quietly send the request again.
  LoopbackServer server({{Ok("first")}, {"", /*close=*/true}, {Ok("third")}});
  auto transport = MakeHttpTransport(TransportSettings{});
  ASSERT_TRUE(transport->RoundTrip(Post(server.Url())).has_value());
  auto response = transport->RoundTrip(Post(server.Url()));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kOther);
  EXPECT_EQ(response.error().text,
            "POST " + server.Url() + ": the connection closed before an answer arrived");
  EXPECT_EQ(server.Requests().size(), 2u);
  auto third = transport->RoundTrip(Post(server.Url()));
  ASSERT_TRUE(third.has_value()) << third.error().text;
  EXPECT_EQ(third->body, "third");
}

TEST(HttpCurl, HoldsTheConnectTimeout) {
  // A listener that never accepts, with its queue filled: further connection attempts hang.
  int port = 0;
  int listener = ListenOnLoopback(0, &port);
  std::vector<int> fillers;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)!connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  TransportSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto response = MakeHttpTransport(settings)->RoundTrip(
      Post("http://127.0.0.1:" + std::to_string(port) + "/"));
  const auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) close(fd);
  close(listener);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kTimeout) << response.error().text;
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpCurl, TrustsOnlyTheGivenCaBundleElseTheSystemRoots) {
  auto tls = ServerTls();
  LoopbackServer server({{Ok("secure")}}, tls.get());
  // Pointing the usual variables at the test CA must not make the system roots trust it.
  ScopedEnv cert_file("SSL_CERT_FILE", FixturePath("ca.pem"));
  ScopedEnv cert_dir("SSL_CERT_DIR", FixturePath(""));
  ScopedEnv curl_bundle("CURL_CA_BUNDLE", FixturePath("ca.pem"));
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    bool want_ok;
  };
  const Case cases[] = {
      {"the server's CA", Fixture("ca.pem"), true},
      {"another CA", Fixture("other_ca.pem"), false},
      {"both CAs", Fixture("other_ca.pem") + Fixture("ca.pem"), true},
      {"system roots", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings settings;
    settings.ca_bundle_pem = c.bundle;
    for (const char* url : {"https://127.0.0.1:", "https://localhost:"}) {
      auto response =
          MakeHttpTransport(settings)->RoundTrip(Post(url + std::to_string(server.port()) + "/"));
      ASSERT_EQ(response.has_value(), c.want_ok)
          << url << " " << (response ? "" : response.error().text);
      if (response) {
        EXPECT_EQ(response->body, "secure");
        std::lock_guard<std::mutex> lock(offered_mutex);
        EXPECT_EQ(offered_protocols, "h2,http/1.1");
      } else {
        EXPECT_EQ(response.error().kind, Kind::kOther);
      }
    }
  }
}

TEST(HttpCurl, WritesNoTlsSecretsWhereTheEnvironmentSays) {
  auto tls = ServerTls();
  LoopbackServer server({{Ok("secure")}}, tls.get());
  const std::string keylog =
      (std::filesystem::temp_directory_path() / ("ses-send-keylog-" + std::to_string(getpid())))
          .string();
  std::filesystem::remove(keylog);
  {
    ScopedEnv env("SSLKEYLOGFILE", keylog);
    TransportSettings settings;
    settings.ca_bundle_pem = Fixture("ca.pem");
    auto response = MakeHttpTransport(settings)->RoundTrip(Post(server.Url()));
    ASSERT_TRUE(response.has_value()) << response.error().text;
  }
  EXPECT_FALSE(std::filesystem::exists(keylog));
  std::filesystem::remove(keylog);
}

TEST(HttpCurl, UsesOnlyTheConfiguredProxy) {
  LoopbackServer origin({{Ok("direct")}});
  LoopbackServer proxy({{Ok("via proxy")}});
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(RefusedPort());
  // The environment's proxy variables must change nothing.
  ScopedEnv http_proxy("http_proxy", nowhere);
  ScopedEnv https_proxy("HTTPS_PROXY", nowhere);
  ScopedEnv all_proxy("ALL_PROXY", nowhere);
  ScopedEnv no_proxy("NO_PROXY", "*");
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    std::string no_proxy;
    std::string want_body;
    std::string want_request_line;
  };
  const Case cases[] = {
      {"no proxy configured", origin.Url(), "", "", "direct", "POST / HTTP/1.1"},
      {"proxy, name left to it", "http://email.ses-send.invalid/x",
       "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port()), "", "via proxy",
       "POST http://email.ses-send.invalid/x HTTP/1.1"},
      {"excluded host goes direct", origin.Url(), nowhere, "example.com, 127.0.0.0/8", "direct",
       "POST / HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings settings;
    settings.https_proxy = c.proxy;
    settings.no_proxy = c.no_proxy;
    auto response = MakeHttpTransport(settings)->RoundTrip(Post(c.url));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->body, c.want_body);
  }
  std::vector<LoopbackServer::Received> via_proxy = proxy.Requests();
  ASSERT_EQ(via_proxy.size(), 1u);
  EXPECT_TRUE(via_proxy[0].bytes.starts_with("POST http://email.ses-send.invalid/x HTTP/1.1\r\n"));
  // user:pa ss, sent to the proxy only.
  EXPECT_NE(via_proxy[0].bytes.find("\r\nProxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n"),
            std::string::npos)
      << via_proxy[0].bytes;
  for (const LoopbackServer::Received& direct : origin.Requests()) {
    EXPECT_TRUE(direct.bytes.starts_with("POST / HTTP/1.1\r\n")) << direct.bytes;
    EXPECT_EQ(direct.bytes.find("Proxy-Authorization"), std::string::npos);
  }
}

TEST(HttpCurl, NeverShowsProxyCredentials) {
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedPort());
  const char* cases[] = {
      "http://proxyuser:s3cr%65t-pw@",  // refused
      "http://proxyuser:s3cret-pw@[",   // libcurl cannot even read it
      "proxyuser:s3cret-pw@",           // no scheme
      "socks9://proxyuser:s3cret-pw@",  // unknown scheme
  };
  for (const char* prefix : cases) {
    SCOPED_TRACE(prefix);
    TransportSettings settings;
    settings.https_proxy = std::string(prefix) + refused;
    auto response = MakeHttpTransport(settings)->RoundTrip(Post("https://email.ses-send.invalid/"));
    ASSERT_FALSE(response.has_value());
    const std::string& text = response.error().text;
    EXPECT_FALSE(text.empty());
    for (const char* secret : {"s3cret", "s3cr%65t", "proxyuser:"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace platform
