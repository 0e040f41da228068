// The POSIX HTTP adapter: each exchange on a TCP connection of its own, driven by Boost.Asio on
// this thread alone, read with Boost.Beast's HTTP/1.1 parser and secured by the system's
// OpenSSL. The stages of an exchange are the functions Connect, Tunnel, Handshake, Send,
// ReadHead and ReadBody below, in that order, at the addresses the core looked up. Each says
// where and how it failed, in the library's words at most; the core words it. Nothing here
// reads the environment or a file of its own choosing: what is trusted comes from the TLS
// client context (tls/openssl.h), the proxy from the request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/deadline.h"
#include "common/url.h"
#include "http/adapter.h"
#include "http/beast_answer.h"
#include "tls/openssl.h"
#include "tls/openssl_roots.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using AnswerParser = beast::http::response_parser<beast::http::string_body>;

// Bytes asked of the connection per read: a whole TLS record fits.
constexpr std::size_t kReadSize = 16 * 1024 + 256;
// What a body made by its source is written in.
constexpr std::size_t kBodyPiece = 64 * 1024;

tl::unexpected<ExchangeFailure> Failure(Stage stage, Cause cause, std::string detail = {}) {
  return tl::make_unexpected(
      ExchangeFailure{.stage = stage, .cause = cause, .detail = std::move(detail)});
}

// host:port as a request line writes it, an IPv6 address in brackets.
std::string Authority(const std::string& host, std::uint16_t port) {
  return BracketedHost(host) + ":" + std::to_string(port);
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// OpenSSL's words for a failure, without the library's prefixes.
std::string SslReason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return reason;
    }
  }
  return ec.message();
}

bool ClosedByPeer(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

bool ResetByPeer(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

// How reading or writing at `stage` failed.
tl::unexpected<ExchangeFailure> StreamFailure(Stage stage, const error_code& ec) {
  if (ec == beast::error::timeout) return Failure(stage, Cause::kTimedOut);
  if (ClosedByPeer(ec)) return Failure(stage, Cause::kClosed);
  if (ResetByPeer(ec)) return Failure(stage, Cause::kReset);
  if (ec.category() == asio::error::get_ssl_category()) {
    return Failure(stage, Cause::kTls, SslReason(ec));
  }
  return Failure(stage, Cause::kFailed, ec.message());
}

// ---- The connection -------------------------------------------------------------------------

// One TCP connection, TLS on top once the handshake is under way. Every operation runs to its
// end or to the deadline in force, at which the socket is closed and the operation ends with
// beast::error::timeout. The check of the server's certificates, which runs inside TLS where
// the timer cannot stop it, is held to the same deadline and ends the same way.
class Connection {
 public:
  explicit Connection(asio::io_context& io) : io_(io), socket_(io), timer_(io) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetDeadline(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline;
    if (tls_) tls::BoundVerification(tls_->native_handle(), deadline_);
  }

  // Opens a fresh socket (close-on-exec, kept alive, no Nagle delay) and connects it.
  error_code Connect(const tcp::endpoint& endpoint) {
    Close();
    int fd = socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return error_code(errno, boost::system::system_category());
    const int on = 1;
    const int keepalive_seconds = 30;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_seconds, sizeof keepalive_seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_seconds, sizeof keepalive_seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    error_code ec;
    socket_.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      close(fd);
      return ec;
    }
    return Run([&](auto handler) { socket_.async_connect(endpoint, std::move(handler)); }).ec;
  }

  // From here on reads and writes go through TLS. Returns the session to set up before the
  // handshake.
  SSL* StartTls(asio::ssl::context& context) {
    tls_.emplace(socket_, context);
    tls::BoundVerification(tls_->native_handle(), deadline_);
    return tls_->native_handle();
  }

  error_code Handshake() {
    return Run([&](auto handler) {
             tls_->async_handshake(asio::ssl::stream_base::client, std::move(handler));
           })
        .ec;
  }

  // Writes the two parts in one go.
  error_code Write(std::string_view head, std::string_view body) {
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head.data(), head.size()),
                                                       asio::buffer(body.data(), body.size())};
    return OnStream([&](auto& stream, auto handler) {
             asio::async_write(stream, buffers, std::move(handler));
           })
        .ec;
  }

  // Writes the head and then the body as its source makes it, a piece at a time, the head in
  // the first piece.
  error_code WriteRequest(std::string_view head, const Body& body) {
    if (std::optional<std::string_view> whole = body.Whole()) return Write(head, *whole);
    std::vector<char> piece(head.size() + std::clamp(body.size(), kMinBodyPiece, kBodyPiece));
    std::memcpy(piece.data(), head.data(), head.size());
    std::size_t used = head.size();
    BodyPosition at;
    for (;;) {
      used += body.Fill(at, std::span(piece).subspan(used));
      if (used == 0) return {};
      const asio::const_buffer buffer(piece.data(), used);
      if (error_code ec = OnStream([&](auto& stream, auto handler) {
                            asio::async_write(stream, buffer, std::move(handler));
                          }).ec) {
        return ec;
      }
      used = 0;
    }
  }

  // Appends what arrives next to `buffer`; asio::error::eof once the peer has closed.
  error_code ReadSome(beast::flat_buffer& buffer) {
    asio::mutable_buffer space = buffer.prepare(kReadSize);
    Outcome outcome = OnStream(
        [&](auto& stream, auto handler) { stream.async_read_some(space, std::move(handler)); });
    buffer.commit(outcome.bytes);
    return outcome.ec;
  }

  // The TLS session once the handshake is under way, else null.
  SSL* TlsSession() { return tls_ ? tls_->native_handle() : nullptr; }

 private:
  struct Outcome {
    error_code ec;
    std::size_t bytes = 0;
  };

  void Close() {
    tls_.reset();
    error_code ignored;
    socket_.close(ignored);
  }

  template <typename Operation>
  Outcome OnStream(Operation operation) {
    if (tls_) return Run([&](auto handler) { operation(*tls_, std::move(handler)); });
    return Run([&](auto handler) { operation(socket_, std::move(handler)); });
  }

  // Starts one operation and runs the io_context until it ends. At the deadline the socket is
  // closed, which ends the operation, and the outcome is a timeout whatever it reported.
  template <typename Start>
  Outcome Run(Start start) {
    Outcome outcome;
    bool done = false;
    start([&](const error_code& ec, auto... bytes) {
      outcome.ec = ec;
      ((outcome.bytes = bytes), ...);
      done = true;
    });
    bool expired = false;
    bool timer_pending = false;
    if (deadline_) {
      timer_pending = true;
      timer_.expires_at(*deadline_);
      timer_.async_wait([&](const error_code& ec) {
        timer_pending = false;
        if (ec) return;
        expired = true;
        error_code ignored;
        socket_.close(ignored);
      });
    }
    io_.restart();
    while (!done && io_.run_one() != 0) {
    }
    if (timer_pending) {
      timer_.cancel();
      while (timer_pending && io_.run_one() != 0) {
      }
    }
    if (expired || (tls_ && tls::VerificationTimedOut(tls_->native_handle()))) {
      outcome.ec = beast::error::timeout;
    }
    return outcome;
  }

  asio::io_context& io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::optional<Clock::time_point> deadline_;
};

// ---- Reading an answer ----------------------------------------------------------------------

// What is wrong with an answer the parser refused: Beast's words where they are plain.
std::string Malformation(const error_code& ec) {
  if (ec == beast::http::error::bad_reason) return "bad reason phrase";
  if (ec == beast::http::error::bad_field) return "bad header name";
  if (ec == beast::http::error::bad_value) return "bad header value";
  return ec.message();
}

// Hands the parser what the buffer holds; the bytes it used. Beast's fields hold a header line
// of up to 64 KiB and throw at a longer one (in the head or a chunked body's trailer): that
// comes back as header_limit, a head too large for the parser's limits.
std::size_t Parse(AnswerParser& parser, const beast::flat_buffer& buffer, error_code& ec) {
  try {
    return parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = beast::http::error::header_limit;
    return 0;
  }
}

// Reads one answer off a source of bytes: the connection, or bytes in memory. A source has
// `error_code ReadSome(beast::flat_buffer&)`, which appends at least one byte or fails, with
// asio::error::eof at the end.
template <typename Source>
class AnswerReader {
 public:
  AnswerReader(Source& source, std::size_t max_body_bytes)
      : source_(source), max_body_bytes_(max_body_bytes) {}

  // Status and headers of the final answer; interim (1xx) answers are read past, their heads
  // counted against the same cap. With `body_follows` false (HEAD, CONNECT) no body is read.
  tl::expected<WireResponse, ExchangeFailure> ReadHead(bool body_follows);

  // The whole answer as an exchange reads it: the head, then the body.
  tl::expected<WireResponse, ExchangeFailure> ReadAnswer(bool body_follows) {
    tl::expected<WireResponse, ExchangeFailure> response = ReadHead(body_follows);
    if (response) ReadBody(*response);
    return response;
  }

  // Bytes that arrived past what was read.
  std::size_t Unread() const { return buffer_.size(); }

 private:
  // The body of the answer ReadHead returned, or why it could not be read whole.
  void ReadBody(WireResponse& response);

  Source& source_;
  const std::size_t max_body_bytes_;
  beast::flat_buffer buffer_;
  std::optional<AnswerParser> parser_;
  bool body_too_large_ = false;  // known from the head alone
};

template <typename Source>
tl::expected<WireResponse, ExchangeFailure> AnswerReader<Source>::ReadHead(bool body_follows) {
  std::size_t head_bytes = 0;
  for (;;) {
    parser_.emplace();
    parser_->body_limit(max_body_bytes_);
    parser_->skip(!body_follows);
    while (!parser_->is_header_done()) {
      error_code ec;
      if (buffer_.size() != 0) {
        // The parser takes the lines it has read out of the buffer and applies its limit to
        // the rest alone: the cap on the whole is set anew before each piece.
        parser_->header_limit(static_cast<std::uint32_t>(kMaxAnswerHeadBytes - head_bytes));
        std::size_t used = Parse(*parser_, buffer_, ec);
        buffer_.consume(used);
        head_bytes += used;
        if (ec == beast::http::error::body_limit && parser_->is_header_done()) {
          body_too_large_ = true;  // the length the head announces is too much
          break;
        }
        if (ec == beast::http::error::header_limit)
          return Failure(Stage::kAnswer, Cause::kTooLarge);
        if (ec && ec != beast::http::error::need_more) {
          return Failure(Stage::kAnswer, Cause::kNotHttp, Malformation(ec));
        }
        if (!ec) continue;
      }
      ec = source_.ReadSome(buffer_);
      if (ec) return StreamFailure(Stage::kAnswer, ec);
    }
    const int status = parser_->get().result_int();
    if (status < 100) return Failure(Stage::kAnswer, Cause::kNotHttp, "bad status");
    if (status >= 200 || status == 101) break;
  }
  WireResponse response;
  response.status = parser_->get().result_int();
  response.reason = std::string(parser_->get().reason());
  for (const auto& field : parser_->get()) {
    response.headers.push_back(
        HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  return response;
}

template <typename Source>
void AnswerReader<Source>::ReadBody(WireResponse& response) {
  auto fail = [](Cause cause, std::string detail = {}) {
    return ExchangeFailure{.stage = Stage::kBody, .cause = cause, .detail = std::move(detail)};
  };
  if (body_too_large_) {
    response.body_error = fail(Cause::kTooLarge);
    return;
  }
  parser_->eager(true);
  std::optional<ExchangeFailure> failure;
  while (!parser_->is_done() && !failure) {
    if (buffer_.size() != 0) {
      error_code ec;
      buffer_.consume(Parse(*parser_, buffer_, ec));
      if (ec == beast::http::error::body_limit) {
        failure = fail(Cause::kTooLarge);
      } else if (ec == beast::http::error::header_limit) {
        failure = fail(Cause::kFramingTooLarge);  // a trailer line
      } else if (ec && ec != beast::http::error::need_more) {
        failure = fail(Cause::kNotHttp, Malformation(ec));
      } else if (buffer_.size() > kMaxAnswerHeadBytes) {
        // Only a chunk's size line or the trailer waits whole in the buffer.
        failure = fail(Cause::kFramingTooLarge);
      }
      if (failure || parser_->is_done()) break;
    }
    error_code ec = source_.ReadSome(buffer_);
    if (!ec) continue;
    if (ClosedByPeer(ec)) {
      // The end of an answer without a length or chunks, else too early. TLS that stops
      // without its closing message may have been cut by someone else: never a whole body.
      error_code end = beast::http::error::partial_message;
      if (ec == asio::error::eof) parser_->put_eof(end);
      if (end) failure = fail(Cause::kClosed);
    } else {
      failure = StreamFailure(Stage::kBody, ec).value();
    }
  }
  response.body = std::move(parser_->get().body());
  response.body_error = std::move(failure);
}

// ---- The stages of an exchange --------------------------------------------------------------

// Tries each of the request's addresses in turn, at the port of the server or the proxy. An
// address that does not answer gets only its share of the time left (at least two seconds), so
// that the ones after it are still tried.
tl::expected<void, ExchangeFailure> Connect(Connection& connection, const WireRequest& request) {
  const std::uint16_t port = request.proxy ? request.proxy->port : request.port;
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& text : request.addresses) {
    error_code ec;
    asio::ip::address address = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(address, port);
  }
  if (endpoints.empty())
    return Failure(Stage::kConnect, Cause::kFailed, "no address to connect to");
  const Clock::time_point deadline = request.connect_deadline;
  error_code last = beast::error::timeout;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const Clock::duration share = (deadline - now) / static_cast<int>(endpoints.size() - i);
    const Clock::duration floor = std::chrono::seconds(2);
    connection.SetDeadline(share >= floor ? now + share : std::min(now + floor, deadline));
    last = connection.Connect(endpoints[i]);
    if (!last) return {};
  }
  if (last == beast::error::timeout || last == asio::error::timed_out) {
    return Failure(Stage::kConnect, Cause::kTimedOut);
  }
  if (last == asio::error::connection_refused) return Failure(Stage::kConnect, Cause::kRefused);
  return Failure(Stage::kConnect, Cause::kFailed, last.message());
}

std::string ProxyAuthorization(const ProxyRoute& proxy) {
  if (!proxy.HasCredentials()) return "";
  return "Proxy-Authorization: Basic " + Base64(proxy.user + ":" + proxy.password) + "\r\n";
}

// Asks the proxy for a tunnel to the server. The proxy sees only this request, never the
// headers of the one that goes through the tunnel.
tl::expected<void, ExchangeFailure> Tunnel(Connection& connection, const WireRequest& request,
                                           Clock::time_point deadline) {
  const std::string authority = Authority(request.host, request.port);
  const std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                           ProxyAuthorization(*request.proxy) + "\r\n";
  connection.SetDeadline(deadline);
  if (error_code ec = connection.Write(head, {})) {
    tl::unexpected<ExchangeFailure> failure = StreamFailure(Stage::kTunnel, ec);
    if (failure.value().cause != Cause::kTimedOut) failure.value().cause = Cause::kReset;
    return failure;
  }
  AnswerReader<Connection> reader(connection, 0);
  tl::expected<WireResponse, ExchangeFailure> answer = reader.ReadHead(/*body_follows=*/false);
  if (!answer) {
    answer.error().stage = Stage::kTunnel;
    return tl::make_unexpected(std::move(answer.error()));
  }
  if (answer->status / 100 != 2) {
    return tl::make_unexpected(ExchangeFailure{.stage = Stage::kTunnel,
                                               .cause = Cause::kProxyStatus,
                                               .detail = std::move(answer->reason),
                                               .status = answer->status});
  }
  // The server speaks first only once TLS stands: anything here did not come from it.
  if (reader.Unread() != 0) return Failure(Stage::kTunnel, Cause::kProxySentMore);
  return {};
}

// TLS to the server, its certificate checked against the trusted roots and its names (or
// addresses) against the host the request is for.
tl::expected<void, ExchangeFailure> Handshake(Connection& connection, asio::ssl::context& context,
                                              const WireRequest& request,
                                              Clock::time_point deadline) {
  SSL* ssl = connection.StartTls(context);
  if (Result<void> expected = tls::ExpectServer(ssl, request.host, request.host_is_ip); !expected) {
    return Failure(Stage::kHandshake, Cause::kTls, expected.error().text);
  }
  connection.SetDeadline(deadline);
  error_code ec = connection.Handshake();
  if (!ec) return {};
  std::optional<std::string> refusal = tls::CertificateRefusal(ssl);
  ERR_clear_error();
  tl::unexpected<ExchangeFailure> failure =
      ec != beast::error::timeout && refusal
          ? Failure(Stage::kHandshake, Cause::kCertificate, std::move(*refusal))
          : StreamFailure(Stage::kHandshake, ec);
  failure.value().chain = tls::SentChain(ssl);
  return failure;
}

// The request line and headers as they go out; through a proxy without a tunnel the target is
// the whole URL, and the proxy's credentials ride along.
std::string RequestHead(const WireRequest& request) {
  std::size_t size = request.method.size() + request.target.size() + 64;
  for (const HttpHeader& header : request.headers)
    size += header.name.size() + header.value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append(request.method).append(" ");
  const bool via_proxy = request.proxy && !request.secure;
  if (via_proxy) {
    std::string authority = Authority(request.host, request.port);
    if (request.port == 80) authority.resize(authority.rfind(':'));
    head.append("http://").append(authority);
  }
  head.append(request.target).append(" HTTP/1.1\r\n");
  for (const HttpHeader& header : request.headers) {
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (via_proxy) head.append(ProxyAuthorization(*request.proxy));
  head.append("\r\n");
  return head;
}

tl::expected<void, ExchangeFailure> Send(Connection& connection, const WireRequest& request) {
  connection.SetDeadline(request.deadline);
  error_code ec = connection.WriteRequest(RequestHead(request), request.body);
  if (!ec) return {};
  return StreamFailure(Stage::kSend, ec);
}

// ---- The adapter ----------------------------------------------------------------------------

// What `step` yields, or what escaped it as a failure at setup.
template <typename T, typename Step>
tl::expected<T, ExchangeFailure> Guarded(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Failure(Stage::kSetup, Cause::kFailed, "out of memory");
  } catch (const boost::system::system_error& e) {
    return Failure(Stage::kSetup, Cause::kFailed, e.code().message());
  } catch (const std::exception& e) {
    return Failure(Stage::kSetup, Cause::kFailed, e.what());
  }
}

class BeastAdapter final : public HttpAdapter {
 public:
  BeastAdapter(const TransportSettings& settings, const platform::System& sys)
      : settings_(settings), sys_(sys) {}

  tl::expected<WireResponse, ExchangeFailure> Exchange(const WireRequest& request) override {
    return Guarded<WireResponse>([&] { return RoundTrip(request); });
  }

  tl::expected<OpenedConnection, ExchangeFailure> Open(const WireRequest& request) override {
    return Guarded<OpenedConnection>([&] { return OpenOnly(request); });
  }

 private:
  tl::expected<WireResponse, ExchangeFailure> RoundTrip(const WireRequest& request);
  tl::expected<OpenedConnection, ExchangeFailure> OpenOnly(const WireRequest& request);
  tl::expected<void, ExchangeFailure> Reach(Connection& connection, const WireRequest& request);
  tl::expected<asio::ssl::context*, ExchangeFailure> TlsContext();

  TransportSettings settings_;
  const platform::System& sys_;
  std::optional<asio::io_context> io_;             // made for the first exchange
  std::optional<asio::ssl::context> tls_context_;  // made for the first https exchange
};

tl::expected<asio::ssl::context*, ExchangeFailure> BeastAdapter::TlsContext() {
  if (tls_context_) return &*tls_context_;
  Result<SSL_CTX*> ctx = tls::MakeClientContext(settings_.ca_bundle, sys_);
  if (!ctx) return Failure(Stage::kSetup, Cause::kFailed, ctx.error().text);
  tls_context_.emplace(*ctx);  // owns it from here
  return &*tls_context_;
}

// Connects and, for https, opens the proxy's tunnel and completes the TLS handshake.
tl::expected<void, ExchangeFailure> BeastAdapter::Reach(Connection& connection,
                                                        const WireRequest& request) {
  asio::ssl::context* tls = nullptr;
  if (request.secure) {
    tl::expected<asio::ssl::context*, ExchangeFailure> context = TlsContext();
    if (!context) return tl::make_unexpected(context.error());
    tls = *context;
  }
  if (auto connected = Connect(connection, request); !connected) {
    return tl::make_unexpected(connected.error());
  }
  if (request.secure) {
    // The tunnel and the handshake share one bound, counted from the connection.
    const Clock::time_point deadline =
        Earlier(Clock::now() + settings_.tls_handshake_timeout, request.deadline);
    if (request.proxy) {
      if (auto tunnel = Tunnel(connection, request, deadline); !tunnel) {
        return tl::make_unexpected(tunnel.error());
      }
    }
    if (auto secured = Handshake(connection, *tls, request, deadline); !secured) {
      return tl::make_unexpected(secured.error());
    }
  }
  return {};
}

tl::expected<WireResponse, ExchangeFailure> BeastAdapter::RoundTrip(const WireRequest& request) {
  if (!io_) io_.emplace(1);
  Connection connection(*io_);
  if (auto reached = Reach(connection, request); !reached) {
    return tl::make_unexpected(reached.error());
  }
  if (auto sent = Send(connection, request); !sent) return tl::make_unexpected(sent.error());
  AnswerReader<Connection> reader(connection, settings_.max_body_bytes);
  return reader.ReadAnswer(request.method != "HEAD");
}

tl::expected<OpenedConnection, ExchangeFailure> BeastAdapter::OpenOnly(const WireRequest& request) {
  if (!io_) io_.emplace(1);
  Connection connection(*io_);  // closed on the way out, nothing written after the handshake
  if (auto reached = Reach(connection, request); !reached) {
    return tl::make_unexpected(reached.error());
  }
  OpenedConnection opened;
  if (SSL* ssl = connection.TlsSession()) {
    opened.tls_version = tls::TlsVersionName(ssl);
    opened.chain = tls::VerifiedChain(ssl);
  }
  return opened;
}

// Bytes in memory, handed out a piece at a time as a connection would.
class BytesSource {
 public:
  BytesSource(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

  error_code ReadSome(beast::flat_buffer& buffer) {
    if (rest_.empty()) return asio::error::eof;
    std::size_t n = piece_ == 0 ? rest_.size() : std::min(piece_, rest_.size());
    asio::buffer_copy(buffer.prepare(n), asio::buffer(rest_.data(), n));
    buffer.commit(n);
    rest_.remove_prefix(n);
    return {};
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace

tl::expected<WireResponse, ExchangeFailure> ReadAnswerFromBytes(std::string_view bytes,
                                                                std::size_t max_body_bytes,
                                                                std::size_t piece) {
  BytesSource source(bytes, piece);
  AnswerReader<BytesSource> reader(source, max_body_bytes);
  return reader.ReadAnswer(/*body_follows=*/true);
}

std::unique_ptr<HttpAdapter> MakeHttpAdapter(const TransportSettings& settings,
                                             const platform::System& sys) {
  return std::make_unique<BeastAdapter>(settings, sys);
}

}  // namespace http
