// The transport core: everything a round trip needs that does not depend on the OS. It checks
// and completes the request's headers, picks the route (straight or through the proxy), looks
// up the name of the host to connect to within the connect timeout, hands the exchange to the
// OS adapter, and undoes gzip within the body cap. The adapter says only where and how an
// exchange failed; the core words it (transport_words.h) and gives it its kind, so the same
// event reads "METHOD url: detail" in the same words on every OS, with no credentials in it.
#include "http/transport.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "common/deadline.h"
#include "common/ip_address.h"
#include "common/printable.h"
#include "common/url.h"
#include "http/gzip.h"
#include "http/proxy.h"
#include "http/transport_words.h"
#include "tls/certificate_subject.h"

namespace http {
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
  HttpTransport(const TransportSettings& settings, std::unique_ptr<HttpAdapter> adapter,
                Resolver resolve)
      : settings_(settings), adapter_(std::move(adapter)), resolve_(std::move(resolve)) {}

  tl::expected<HttpResponse, TransportError> RoundTrip(const HttpRequest& request) override {
    const SteadyTime start = std::chrono::steady_clock::now();
    Result<WireRequest> wire = Prepare(request, start);
    if (!wire) return Failure(Kind::kOther, request, wire.error().text);
    if (auto dialed = Dial(*wire); !dialed) return Failure(dialed.error(), *wire, request);
    tl::expected<WireResponse, ExchangeFailure> answer = adapter_->Exchange(*wire);
    if (!answer) return Failure(answer.error(), *wire, request);
    return Decode(std::move(*answer), *wire, request);
  }

  // The stages of a round trip to `url` up to the end of the TLS handshake; nothing is sent.
  ConnectionCheck Check(const std::string& url) {
    // A request that is prepared, never sent: its method and headers go nowhere.
    const HttpRequest request{.method = "GET", .url = url};
    ConnectionCheck check;
    auto failed = [&](const ExchangeFailure& reported, const WireRequest& wire) {
      const ExchangeFailure failure = Masked(reported, request);
      check.failed_stage = failure.stage;
      check.failure = Worded(failure, wire, settings_.max_body_bytes).text;
      check.chain = Subjects(failure.chain);
      if (failure.cause == Cause::kProxyStatus) {
        // The reason phrase is the proxy's to choose: only the check shows it, made harmless.
        std::string answer = std::to_string(failure.status);
        if (!failure.detail.empty()) answer += " " + failure.detail;
        check.proxy_answer = BoundedForTerminal(answer, kMaxProxyAnswerBytes);
      }
      return check;
    };
    Result<WireRequest> wire = Prepare(request, std::chrono::steady_clock::now());
    if (!wire) {
      check.failed_stage = Stage::kSetup;
      check.failure = wire.error().text;
      return check;
    }
    check.secure = wire->secure;
    check.host = wire->host;
    check.port = wire->port;
    if (wire->proxy) {
      check.through_proxy = true;
      check.proxy_host = wire->proxy->host;
      check.proxy_port = wire->proxy->port;
    }
    check.looked_up = !DialTarget(*wire).is_ip;
    if (auto dialed = Dial(*wire); !dialed) return failed(dialed.error(), *wire);
    check.addresses = wire->addresses;
    tl::expected<OpenedConnection, ExchangeFailure> opened = adapter_->Open(*wire);
    if (!opened) return failed(opened.error(), *wire);
    check.tls_version = std::move(opened->tls_version);
    check.chain = Subjects(opened->chain);
    return check;
  }

  // What Check refuses at its setup stage, before dialing.
  Result<void> CheckBeforeDialing(const std::string& url) const {
    const HttpRequest request{.method = "GET", .url = url};
    Result<WireRequest> wire = Prepare(request, std::chrono::steady_clock::now());
    if (!wire) return Fail(wire.error().text);
    return {};
  }

 private:
  static std::vector<std::string> Subjects(const std::vector<std::string>& ders) {
    std::vector<std::string> subjects;
    for (const std::string& der : ders) {
      subjects.push_back(
          tls::CertificateSubject(der).value_or("(a certificate that cannot be read)"));
    }
    return subjects;
  }

  struct Target {
    const std::string& host;
    bool is_ip;
  };

  // The host a connection dials: the proxy's through one, whose name alone is looked up (the
  // server's is left to it), else the server's.
  static Target DialTarget(const WireRequest& wire) {
    if (wire.proxy) return {wire.proxy->host, IsIpLiteral(wire.proxy->host)};
    return {wire.host, wire.host_is_ip};
  }

  // The addresses to connect to.
  tl::expected<void, ExchangeFailure> Dial(WireRequest& wire) const {
    const Target target = DialTarget(wire);
    if (target.is_ip) {
      wire.addresses = {target.host};
      return {};
    }
    auto addresses = LookUp(resolve_, target.host, wire.connect_deadline);
    if (!addresses) return tl::make_unexpected(std::move(addresses.error()));
    wire.addresses = std::move(*addresses);
    return {};
  }

  // The request as it goes out: where to, through what, every header line, and its bounds.
  Result<WireRequest> Prepare(const HttpRequest& request, SteadyTime start) const {
    std::optional<ParsedUrl> url = ParseUrl(request.url);
    if (!url || url->host.empty()) return Fail("bad URL");
    if (url->scheme != "http" && url->scheme != "https") {
      return Fail("unsupported URL scheme " + url->scheme);
    }
    WireRequest wire{.method = request.method,
                     .secure = url->scheme == "https",
                     .host = url->host,
                     .host_is_ip = IsIpLiteral(url->host),
                     .target = url->path.empty() ? "/" : url->path,
                     .body = request.body};
    wire.port = url->port.value_or(wire.secure ? 443 : 80);
    if (url->query) wire.target += "?" + *url->query;

    for (const HttpHeader& header : request.headers) {
      if (!ValidHeader(header)) return Fail("invalid header " + header.name);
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
    if (!Has(request.headers, "Accept-Encoding"))
      wire.headers.push_back({"Accept-Encoding", "gzip"});

    if (!settings_.https_proxy.empty() && !ProxyExcluded(wire.host, settings_.no_proxy)) {
      Result<ProxyRoute> proxy =
          ParseProxyUrl(settings_.https_proxy, settings_.https_proxy_variable);
      if (!proxy) return tl::make_unexpected(proxy.error());
      wire.proxy = std::move(*proxy);
    }
    if (settings_.round_trip_timeout) wire.deadline = start + *settings_.round_trip_timeout;
    wire.connect_deadline = Earlier(start + settings_.connect_timeout, wire.deadline);
    return wire;
  }

  HttpResponse Decode(WireResponse answer, const WireRequest& wire,
                      const HttpRequest& request) const {
    HttpResponse response{.status = answer.status,
                          .headers = std::move(answer.headers),
                          .body = std::move(answer.body)};
    if (answer.body_error) {
      const TransportError failure =
          Worded(Masked(*answer.body_error, request), wire, settings_.max_body_bytes);
      response.body_error = "reading the response body: " + failure.text;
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

  tl::unexpected<TransportError> Failure(const ExchangeFailure& failure, const WireRequest& wire,
                                         const HttpRequest& request) const {
    const TransportError worded = Worded(Masked(failure, request), wire, settings_.max_body_bytes);
    return Failure(worded.kind, request, worded.text);
  }

  tl::unexpected<TransportError> Failure(Kind kind, const HttpRequest& request,
                                         std::string_view detail) const {
    std::string text = request.method + " " + WithoutUserInfo(request.url) + ": ";
    text.append(detail);
    return tl::make_unexpected(TransportError{kind, std::move(text)});
  }

  // Our own words name hosts and URLs without their credentials. The words of the library, the
  // OS or a peer may hold anything, those credentials included (a peer that was told them may
  // say them back): there, and only there, they are masked.
  ExchangeFailure Masked(ExchangeFailure failure, const HttpRequest& request) const {
    failure.detail = RedactCredentials(RedactCredentials(std::move(failure.detail), request.url),
                                       settings_.https_proxy);
    return failure;
  }

  TransportSettings settings_;
  std::unique_ptr<HttpAdapter> adapter_;
  Resolver resolve_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransportOver(const TransportSettings& settings,
                                             std::unique_ptr<HttpAdapter> adapter,
                                             Resolver resolve) {
  return std::make_unique<HttpTransport>(settings, std::move(adapter), std::move(resolve));
}

std::unique_ptr<Transport> MakeHttpTransport(const TransportSettings& settings,
                                             const platform::System& sys) {
  return MakeTransportOver(settings, MakeHttpAdapter(settings, sys), LookUpWithOs);
}

ConnectionCheck CheckConnectionOver(const TransportSettings& settings,
                                    std::unique_ptr<HttpAdapter> adapter, Resolver resolve,
                                    const std::string& url) {
  return HttpTransport(settings, std::move(adapter), std::move(resolve)).Check(url);
}

ConnectionCheck CheckHttpConnection(const TransportSettings& settings, const std::string& url,
                                    const platform::System& sys) {
  return CheckConnectionOver(settings, MakeHttpAdapter(settings, sys), LookUpWithOs, url);
}

Result<void> CheckBeforeConnecting(const TransportSettings& settings, const std::string& url) {
  return HttpTransport(settings, nullptr, nullptr).CheckBeforeDialing(url);
}

}  // namespace http
