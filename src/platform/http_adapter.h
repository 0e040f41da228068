// What each OS does for one HTTP exchange: connect (through the proxy where one applies),
// secure the connection, send and read. Everything else, from checking the headers to
// decoding gzip and wording failures, is the transport core's (http_transport.cc).
// One implementation per OS: http_beast.cc (POSIX: Boost.Beast over OpenSSL), http_winhttp.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http.h"
#include "platform/proxy.h"

namespace platform {

// One request, everything about it already decided and checked by the core.
struct WireRequest {
  std::string method;
  bool secure = false;  // https: TLS to `host`, verified against the settings' roots
  std::string host;     // without the brackets of an IPv6 address; also the TLS server name
  std::uint16_t port = 0;
  std::string target;  // path and query, exactly as signed
  // Every header that goes out, in order, checked (no CR, LF or NUL; names without ':'):
  // Host, Content-Length (the body's size) and Accept-Encoding included.
  std::vector<HttpHeader> headers;
  std::string_view body;
  std::optional<ProxyRoute> proxy;  // nullopt: straight to host:port
  // When the whole exchange must end (settings' round_trip_timeout), else none.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The answer as it arrived: the content coding not undone.
struct WireResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // the final (non-1xx) response's, names as written
  std::string body;
  // Set when the head arrived but the body did not arrive whole, e.g. "connection reset",
  // or was longer than the settings' max_body_bytes: reading stops there, and the text is
  // BodyTooLarge(max_body_bytes).
  std::optional<std::string> body_error;
};

// The body_error of an answer whose body is longer than `max_bytes`, in the same words on every OS.
inline std::string BodyTooLarge(std::size_t max_bytes) {
  return "the answer's body is larger than " + std::to_string(max_bytes) + " bytes";
}

class HttpAdapter {
 public:
  virtual ~HttpAdapter() = default;
  // One exchange on a fresh connection, closed when it ends; never sent twice. The error's
  // text is the detail alone (the core adds the method and URL and removes credentials); its
  // kind says how the exchange failed. A head over kMaxAnswerHeadBytes is a failure (kOther).
  virtual tl::expected<WireResponse, TransportError> Exchange(const WireRequest& request) = 0;
};

// This OS's adapter. Connect timeout (name lookup included), TLS handshake timeout, trusted
// roots and the body cap come from `settings`; the proxy fields there are the core's business.
std::unique_ptr<HttpAdapter> MakeHttpAdapter(const TransportSettings& settings);

}  // namespace platform
