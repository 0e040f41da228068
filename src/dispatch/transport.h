// The HTTPS transport: one request out, one answer back. Implemented over libcurl in
// platform/http_curl.cc; tests use a scripted fake.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace dispatch {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;  // scheme://host[:port]/path, the host as it goes on the wire
  std::vector<HttpHeader> headers;  // in the order they are sent; Accept-Encoding is the transport's
  std::string_view body;            // owned by the caller for the whole round trip
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // as received, names as the server wrote them
  std::string body;                 // decoded (gzip undone)
  // Set when the status line and headers arrived but the body could not be read whole.
  std::optional<std::string> body_error;

  // First header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// How a request failed to get an answer; the retry policy acts on the kind.
struct TransportError {
  enum class Kind {
    kNoSuchHost,     // the name does not exist: not worth retrying
    kLookupFailed,   // the look-up timed out or failed for now
    kTimeout,        // connecting or the TLS handshake took too long
    kOther,          // refused, reset, TLS failure, ...
  };
  Kind kind = Kind::kOther;
  std::string text;  // the transport's own description, with no secrets in it
};

struct TransportSettings {
  std::chrono::milliseconds connect_timeout{30000};  // name lookup included
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::optional<std::string> ca_bundle_pem;  // when set, its certificates are the only roots
  std::string https_proxy;                   // "" for none
  std::string no_proxy;                      // comma-separated exclusions
};

// A header value without the blanks and tabs around it.
std::string_view TrimHeaderBlanks(std::string_view text);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual tl::expected<HttpResponse, TransportError> RoundTrip(const HttpRequest& request) = 0;
};

}  // namespace dispatch

namespace platform {
std::unique_ptr<dispatch::Transport> MakeHttpTransport(const dispatch::TransportSettings& settings);
}  // namespace platform
