// The HTTP interface the tool sends through: one request out, one answer back. The transport
// core (transport.cc) does everything both OSes must do alike and hands each exchange to
// the OS adapter of adapter.h; tests replace the whole transport with a scripted fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "http/exchange_failure.h"
#include "platform/system.h"
#include "tls/ca_bundle.h"

namespace http {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Where a reading of a body has got to; a fresh one starts at the body's first byte.
struct BodyPosition {
  std::size_t part = 0;
  std::size_t offset = 0;
};

// A body made as it is sent, never held whole: a large message is sent without a copy of it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::size_t size() const = 0;
  // Copies the bytes from `at` on into `out`, as many as fit (an escape or the like is never
  // split, so a few bytes of `out` may stay unused), and moves `at` past them; returns how many,
  // 0 only at the end. `out` holds at least kMinBodyPiece bytes, or every byte that remains.
  virtual std::size_t Fill(BodyPosition& at, std::span<char> out) const = 0;
};

inline constexpr std::size_t kMinBodyPiece = 16;

// A request body: bytes held whole, or a source that makes them. Either is owned by the caller
// for the whole round trip, and is read from its start as often as it is sent.
class Body {
 public:
  Body() = default;
  Body(std::string_view bytes) : bytes_(bytes) {}    // NOLINT: a view converts implicitly
  Body(const char* bytes) : bytes_(bytes) {}         // NOLINT
  Body(const std::string& bytes) : bytes_(bytes) {}  // NOLINT
  Body(std::string&&) = delete;                      // would be gone before it is sent
  explicit Body(const BodySource& source) : source_(&source) {}

  std::size_t size() const { return source_ != nullptr ? source_->size() : bytes_.size(); }
  bool empty() const { return size() == 0; }
  // The bytes when they are held whole, to be written from where they are.
  std::optional<std::string_view> Whole() const {
    if (source_ != nullptr) return std::nullopt;
    return bytes_;
  }
  // As BodySource::Fill, for either kind.
  std::size_t Fill(BodyPosition& at, std::span<char> out) const;
  // Every byte in one string, for a reader that needs them all at once.
  std::string Bytes() const;

 private:
  std::string_view bytes_;
  const BodySource* source_ = nullptr;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;  // scheme://host[:port]/path[?query], the host as it goes on the wire
  std::vector<HttpHeader>
      headers;  // in the order they are sent; Accept-Encoding is the transport's
  Body body;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // as received, names as the server wrote them
  std::string body;                 // decoded (gzip undone)
  // Set when the status line and headers arrived but the body could not be read whole,
  // decoded, or was larger than the transport takes.
  std::optional<std::string> body_error;

  // First header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// How a request failed to get an answer; the retry policy acts on the kind.
struct TransportError {
  enum class Kind {
    kNoSuchHost,    // the name does not exist: not worth retrying
    kLookupFailed,  // the look-up timed out or failed for now
    kRefused,       // nobody listens at the address
    kReset,         // the connection broke or closed before an answer arrived
    kTls,           // the TLS handshake or the server's certificate failed
    kTimeout,       // connecting or the TLS handshake took too long
    kOther,         // a bad URL or proxy, a refused header, no memory, ...
  };
  Kind kind = Kind::kOther;
  std::string text;  // the transport's own description, with no secrets in it
};

// The most any answer may take; a bigger one is refused, never read on.
inline constexpr std::size_t kMaxAnswerHeadBytes = 256 * 1024;        // status line and headers
inline constexpr std::size_t kMaxAnswerBodyBytes = 10 * 1024 * 1024;  // as received, and decoded

struct TransportSettings {
  std::chrono::milliseconds connect_timeout{30000};  // name lookup included
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // Bounds each whole round trip when set (the instance metadata query); the SES call has none.
  std::optional<std::chrono::milliseconds> round_trip_timeout;
  std::size_t max_body_bytes = kMaxAnswerBodyBytes;  // received and decoded alike
  // When set, its certificates are the only roots. Shared, not copied: a bundle can be the
  // size of a system's whole CA file.
  std::shared_ptr<const tls::CaBundle> ca_bundle;
  std::string https_proxy;  // "" for none; only http:// proxies are used
  // Where https_proxy came from ("HTTPS_PROXY", "https_proxy"): a failure names the variable,
  // never its value, which may hold a password.
  std::string https_proxy_variable;
  std::string no_proxy;  // hosts that bypass the proxy (see proxy.h)
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One request on a connection of its own: nothing is ever sent twice on the transport's own
  // account, and an answer left over from an earlier exchange is never read as this one's.
  virtual tl::expected<HttpResponse, TransportError> RoundTrip(const HttpRequest& request) = 0;
};

using TransportFactory = std::function<std::unique_ptr<Transport>(const TransportSettings&)>;

// The real transport: the shared core over this OS's adapter and resolver. `sys` is where the
// system's trusted roots are read from, where the OS keeps them in a file; it must outlive the
// transport.
std::unique_ptr<Transport> MakeHttpTransport(const TransportSettings& settings,
                                             const platform::System& sys);

// What connecting to a URL's server showed, stage by stage, as a round trip to it would go:
// the name looked up (the proxy's, when the request goes through one), the connection, the
// proxy's tunnel, the TLS handshake. Nothing is sent over the connection.
struct ConnectionCheck {
  bool secure = false;  // https
  std::string host;     // the server's, without the brackets of an IPv6 address
  std::uint16_t port = 0;
  bool through_proxy = false;
  std::string proxy_host;  // through a proxy: its host and port
  std::uint16_t proxy_port = 0;
  bool looked_up = false;              // the host dialed is a name, not an address
  std::vector<std::string> addresses;  // the addresses of the host dialed, in the order tried
  std::string tls_version;             // "TLS 1.3"; "" without TLS or where the OS tells none
  // The subject names of the server's chain, its own first: the chain it was verified with,
  // or, when the handshake failed, the certificates the server sent. "" for an empty subject.
  std::vector<std::string> chain;
  // Where and how it failed, in the transport's own words (what follows "METHOD url: " in a
  // round trip's failure); no stage when every stage went through.
  std::optional<Stage> failed_stage;
  std::string failure;
  // When the proxy refused the tunnel: its status line's code and reason phrase, "500 Unable to
  // connect", every character a terminal would act on escaped, at most kMaxProxyAnswerBytes.
  std::string proxy_answer;
};

inline constexpr std::size_t kMaxProxyAnswerBytes = 160;

using ConnectionChecker =
    std::function<ConnectionCheck(const TransportSettings& settings, const std::string& url)>;

// Whether this machine holds trusted roots of its own, which an https request without a CA
// bundle verifies its server with.
bool SystemHasTrustedRoots();

// Checks the connection to `url`'s server with the real transport's adapter and resolver.
ConnectionCheck CheckHttpConnection(const TransportSettings& settings, const std::string& url,
                                    const platform::System& sys);

// What a round trip to `url` with `settings` is refused with before it connects to anything:
// a URL of another scheme than http and https, a proxy URL that cannot be used, ... The text
// is the transport's own, what follows "METHOD url: " in the round trip's failure.
Result<void> CheckBeforeConnecting(const TransportSettings& settings, const std::string& url);

// A header value without the blanks and tabs around it.
std::string_view TrimHeaderBlanks(std::string_view text);

}  // namespace http
