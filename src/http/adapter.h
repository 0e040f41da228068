// What each OS does for one HTTP exchange: connect (through the proxy where one applies),
// secure the connection, send and read. Everything else, from checking the headers and looking
// names up to decoding gzip and wording failures, is the transport core's (transport.cc).
// An adapter says where and how an exchange failed (ExchangeFailure); the core alone turns that
// into words and a kind, so that the same event reads the same on every OS.
// One implementation per OS, side by side: beast.cc (POSIX: Boost.Beast over OpenSSL) and
// winhttp.cc (Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "http/exchange_failure.h"
#include "http/http.h"
#include "http/proxy.h"

namespace http {

// One request, everything about it already decided and checked by the core.
struct WireRequest {
  std::string method;
  bool secure = false;      // https: TLS to `host`, verified against the settings' roots
  std::string host;         // without the brackets of an IPv6 address; also the TLS server name
  bool host_is_ip = false;  // `host` is an IP address, not a name
  std::uint16_t port = 0;
  std::string target;  // path and query, exactly as signed
  // Every header that goes out, in order, checked (no CR, LF or NUL; names without ':'):
  // Host, Content-Length (the body's size) and Accept-Encoding included.
  std::vector<HttpHeader> headers;
  Body body;
  std::optional<ProxyRoute> proxy;  // nullopt: straight to host:port
  // The addresses of the host the adapter connects to (the proxy's when there is one), as the
  // core's name lookup found them: IP addresses in text form, in the order to try them.
  std::vector<std::string> addresses;
  // When connecting (to the proxy, when there is one) must have succeeded; the name lookup
  // has spent its share of the connect timeout already.
  std::chrono::steady_clock::time_point connect_deadline;
  // When the whole exchange must end (settings' round_trip_timeout), else none.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The answer as it arrived: the content coding not undone.
struct WireResponse {
  int status = 0;
  std::string reason;               // the status line's reason phrase, as it came
  std::vector<HttpHeader> headers;  // the final (non-1xx) response's, names as written
  std::string body;
  // Set (at stage kBody) when the head arrived but the body did not arrive whole, or was longer
  // than the settings' max_body_bytes: reading stops there.
  std::optional<ExchangeFailure> body_error;
};

// What an adapter saw of a connection it opened and closed again.
struct OpenedConnection {
  std::string tls_version;  // "TLS 1.2", "TLS 1.3"; "" for plain HTTP or where the OS tells none
  // The DER of each certificate of the chain the server's certificate was checked with, the
  // server's own first; empty for plain HTTP.
  std::vector<std::string> chain;
};

class HttpAdapter {
 public:
  virtual ~HttpAdapter() = default;
  // One exchange on a fresh connection, closed when it ends; never sent twice. A head over
  // kMaxAnswerHeadBytes is a failure (kAnswer, kTooLarge).
  virtual tl::expected<WireResponse, ExchangeFailure> Exchange(const WireRequest& request) = 0;
  // The stages of Exchange up to the end of the TLS handshake (connect, the proxy's tunnel,
  // TLS with the same roots and bounds), then the connection closed: the request itself is never
  // sent, nor anything of it. Fails as Exchange would at those stages.
  virtual tl::expected<OpenedConnection, ExchangeFailure> Open(const WireRequest& request) = 0;
};

// This OS's adapter. The TLS handshake timeout, trusted roots and the body cap come from
// `settings`; the connect timeout, the proxy and the round-trip bound reach it in each request.
// `sys`, which must outlive the adapter, reads the system's roots where they are a file.
std::unique_ptr<HttpAdapter> MakeHttpAdapter(const TransportSettings& settings,
                                             const platform::System& sys);

}  // namespace http
