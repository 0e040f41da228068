// The transport core: everything a round trip needs that does not depend on the OS. It checks
// and completes the request's headers, picks the route (straight or through the proxy), hands
// the exchange to the OS adapter, undoes gzip within the body cap, and words every failure the
// same way on every OS: "METHOD url: detail", with no credentials in it.
#include "platform/http_transport.h"

#include <optional>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "common/url.h"
#include "platform/gzip.h"
#include "platform/proxy.h"

namespace platform {
namespace {

using Kind = TransportError::Kind;

bool HasControlBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A header line is ours to write whole: nothing in a name or value may end it early or start
// another one.
bool ValidHeader(const HttpHeader& header) {
  return !header.name.empty() && !HasControlBreak(header.name) &&
         header.name.find(':') == std::string::npos && !HasControlBreak(header.value);
}

bool Has(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (EqualsIgnoringAsciiCase(header.name, name)) return true;
  }
  return false;
}

// host[:port] as the Host header writes it: IPv6 literals in brackets, default ports left out.
std::string HostHeaderFor(const ParsedUrl& url) {
  std::string host = BracketedHost(url.host);
  if (url.port) host.append(":").append(std::to_string(*url.port));
  return host;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(const TransportSettings& settings, std::unique_ptr<HttpAdapter> adapter)
      : settings_(settings), adapter_(std::move(adapter)) {}

  tl::expected<HttpResponse, TransportError> RoundTrip(const HttpRequest& request) override {
    tl::expected<WireRequest, std::string> wire = Prepare(request);
    if (!wire) return Failure(Kind::kOther, request, wire.error());
    tl::expected<WireResponse, TransportError> answer = adapter_->Exchange(*wire);
    if (!answer) return Failure(answer.error().kind, request, answer.error().text);
    return Decode(std::move(*answer), request);
  }

 private:
  // The request as it goes out: where to, through what, and every header line.
  tl::expected<WireRequest, std::string> Prepare(const HttpRequest& request) const {
    std::optional<ParsedUrl> url = ParseUrl(request.url);
    if (!url || url->host.empty()) return tl::make_unexpected(std::string("bad URL"));
    if (url->scheme != "http" && url->scheme != "https") {
      return tl::make_unexpected("unsupported URL scheme " + url->scheme);
    }
    WireRequest wire{.method = request.method,
                     .secure = url->scheme == "https",
                     .host = url->host,
                     .target = url->path.empty() ? "/" : url->path,
                     .body = request.body};
    wire.port = url->port.value_or(wire.secure ? 443 : 80);
    if (url->query) wire.target += "?" + *url->query;

    for (const HttpHeader& header : request.headers) {
      if (!ValidHeader(header)) return tl::make_unexpected("invalid header " + header.name);
    }
    if (!Has(request.headers, "Host")) wire.headers.push_back({"Host", HostHeaderFor(*url)});
    for (const HttpHeader& header : request.headers) {
      // The length is always the body's own, whatever the caller wrote.
      wire.headers.push_back(EqualsIgnoringAsciiCase(header.name, "Content-Length")
                                 ? HttpHeader{header.name, std::to_string(request.body.size())}
                                 : header);
    }
    if (!Has(request.headers, "Content-Length") &&
        (!request.body.empty() || (request.method != "GET" && request.method != "HEAD"))) {
      wire.headers.push_back({"Content-Length", std::to_string(request.body.size())});
    }
    if (!Has(request.headers, "Accept-Encoding")) wire.headers.push_back({"Accept-Encoding", "gzip"});

    if (!settings_.https_proxy.empty() && !ProxyExcluded(wire.host, settings_.no_proxy)) {
      tl::expected<ProxyRoute, std::string> proxy = ParseProxyUrl(settings_.https_proxy);
      if (!proxy) return tl::make_unexpected(proxy.error());
      wire.proxy = std::move(*proxy);
    }
    if (settings_.round_trip_timeout) {
      wire.deadline = std::chrono::steady_clock::now() + *settings_.round_trip_timeout;
    }
    return wire;
  }

  HttpResponse Decode(WireResponse answer, const HttpRequest& request) const {
    HttpResponse response{.status = answer.status,
                          .headers = std::move(answer.headers),
                          .body = std::move(answer.body)};
    if (answer.body_error) {
      response.body_error = Redacted("reading the response body: " + *answer.body_error, request);
      return response;
    }
    if (std::optional<std::string> coding = response.Header("Content-Encoding");
        coding && EqualsIgnoringAsciiCase(TrimHeaderBlanks(*coding), "gzip")) {
      Result<std::string> decoded = Gunzip(response.body, settings_.max_body_bytes);
      if (decoded) {
        response.body = std::move(*decoded);
      } else {
        response.body_error = "reading the response body: " + decoded.error().text;
      }
    }
    return response;
  }

  tl::unexpected<TransportError> Failure(Kind kind, const HttpRequest& request,
                                         std::string_view detail) const {
    std::string text = request.method + " " + WithoutUserInfo(request.url) + ": ";
    text.append(detail);
    return tl::make_unexpected(TransportError{kind, Redacted(std::move(text), request)});
  }

  std::string Redacted(std::string text, const HttpRequest& request) const {
    return RedactCredentials(RedactCredentials(std::move(text), request.url), settings_.https_proxy);
  }

  TransportSettings settings_;
  std::unique_ptr<HttpAdapter> adapter_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransportOver(const TransportSettings& settings,
                                             std::unique_ptr<HttpAdapter> adapter) {
  return std::make_unique<HttpTransport>(settings, std::move(adapter));
}

std::unique_ptr<Transport> MakeHttpTransport(const TransportSettings& settings) {
  return MakeTransportOver(settings, MakeHttpAdapter(settings));
}

}  // namespace platform
