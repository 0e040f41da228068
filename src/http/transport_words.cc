/*
 * Turns an exchange's failure into the TransportError the core sees, whose two halves are worked
 * out separately from the same ExchangeFailure. The kind goes by cause first and by stage only
 * when the cause says nothing; the text goes by stage first, through one wording function per
 * stage, and then by cause. The request supplies only the names and ports of the other end. No
 * state is kept, so equal inputs give equal words.
 */
#include "http/transport_words.h"

#include <string>

namespace http {
namespace {

using Kind = TransportError::Kind;

// The kind the retry policy acts on. A failure with no more to tell than the library's words
// counts as the stage's usual trouble.
Kind KindOf(const ExchangeFailure& failure) {
  // The cause settles the kind here without regard to the stage, a timeout excepted. Neither
  // switch has a default, so a compiler that warns of unhandled enumerators points here when one
  // is added.
  switch (failure.cause) {
    case Cause::kNoSuchHost:
      return Kind::kNoSuchHost;
    case Cause::kFailedForNow:
      return Kind::kLookupFailed;
    case Cause::kRefused:
      return Kind::kRefused;
    case Cause::kTimedOut:
      // A lookup that ran out of time is a failed lookup to the retry policy; a timeout at
      // kConnect, say, stays kTimeout.
      return failure.stage == Stage::kLookup ? Kind::kLookupFailed : Kind::kTimeout;
    case Cause::kClosed:
    case Cause::kReset:
      return Kind::kReset;
    case Cause::kTls:
    case Cause::kCertificate:
      return Kind::kTls;
    case Cause::kProxyStatus:
    case Cause::kProxySentMore:
    case Cause::kTooLarge:
    case Cause::kFramingTooLarge:
    case Cause::kNotHttp:
      return Kind::kOther;
    case Cause::kFailed:
      break;
  }
  // Of the listed causes only kFailed gets this far: at kConnect it becomes kRefused, while
  // kNotHttp at that stage has already returned kOther.
  switch (failure.stage) {
    case Stage::kSetup:
      return Kind::kOther;
    case Stage::kLookup:
      return Kind::kLookupFailed;
    case Stage::kConnect:
      return Kind::kRefused;
    case Stage::kHandshake:
      return Kind::kTls;
    case Stage::kTunnel:
    case Stage::kSend:
    case Stage::kAnswer:
    case Stage::kBody:
      break;
  }
  return Kind::kReset;
}

std::string Lookup(const ExchangeFailure& failure, const WireRequest& request) {
  std::string text = request.proxy ? "could not resolve proxy " + request.proxy->host
                                   : "could not resolve host " + request.host;
  switch (failure.cause) {
    case Cause::kNoSuchHost:
      return text + ": no such host";
    case Cause::kFailedForNow:
      return text + ": the name lookup failed for now";
    case Cause::kTimedOut:
      return text + ": no answer in time";
    default:
      return text + ": " + failure.detail;
  }
}

std::string Connect(const ExchangeFailure& failure, const WireRequest& request) {
  const std::string peer = request.proxy
                               ? "proxy " + Where(request.proxy->host, request.proxy->port)
                               : Where(request.host, request.port);
  switch (failure.cause) {
    case Cause::kTimedOut:
      return "connecting to " + peer + " timed out";
    // A refusal needs no detail, so any that came with it is dropped.
    case Cause::kRefused:
      return "could not connect to " + peer;
    default:
      return "could not connect to " + peer + ": " + failure.detail;
  }
}

// Tunnel uses these texts too, for the proxy's answer, so each must also read well after "opening
// a tunnel to ...: ".
std::string Answer(const ExchangeFailure& failure) {
  switch (failure.cause) {
    case Cause::kTimedOut:
      return "no answer arrived in time";
    case Cause::kClosed:
    case Cause::kReset:
      // One text for both: WinHTTP does not tell them apart.
      return "the connection closed before an answer arrived";
    case Cause::kTls:
      return "TLS failure while reading the answer: " + failure.detail;
    case Cause::kTooLarge:
      return "the answer's headers are too large";
    case Cause::kNotHttp:
      return "the answer is not valid HTTP: " + failure.detail;
    default:
      return "reading the answer failed: " + failure.detail;
  }
}

std::string Tunnel(const ExchangeFailure& failure, const WireRequest& request) {
  std::string through = "opening a tunnel to " + Where(request.host, request.port);
  // Both ends are named, as either may be at fault: "opening a tunnel to a port 443 through proxy
  // b port 3128".
  if (request.proxy) through += " through proxy " + Where(request.proxy->host, request.proxy->port);
  switch (failure.cause) {
    case Cause::kTimedOut:
      return through + " timed out";
    case Cause::kProxyStatus:
      // The number alone is told; a reason phrase in `detail` stays out of the text.
      return through + ": the proxy answered with status " + std::to_string(failure.status);
    case Cause::kProxySentMore:
      return through + ": the proxy sent more than its answer";
    default:
      // kClosed, for example, ends in ": the connection closed before an answer arrived".
      return through + ": " + Answer(failure);
  }
}

// Names the server even when a proxy is in between, since the TLS session runs through the tunnel
// to the server. kCertificate and kTls share the default, where only the detail tells them apart.
std::string Handshake(const ExchangeFailure& failure, const WireRequest& request) {
  const std::string server = Where(request.host, request.port);
  switch (failure.cause) {
    case Cause::kTimedOut:
      return "TLS handshake with " + server + " timed out";
    case Cause::kClosed:
      return "the connection closed during the TLS handshake with " + server;
    case Cause::kReset:
      return "the connection was reset during the TLS handshake with " + server;
    default:
      return "TLS handshake with " + server + " failed: " + failure.detail;
  }
}

std::string Send(const ExchangeFailure& failure) {
  switch (failure.cause) {
    case Cause::kTimedOut:
      return "sending the request timed out";
    case Cause::kClosed:
    case Cause::kReset:
      return "the connection was reset while sending the request";
    case Cause::kTls:
      return "TLS failure while sending the request: " + failure.detail;
    default:
      return "sending the request failed: " + failure.detail;
  }
}

// The failure does not carry the cap, so the caller has to pass the one that the reading was held
// to, or the kTooLarge text gives a wrong number.
std::string Body(const ExchangeFailure& failure, std::size_t max_body_bytes) {
  switch (failure.cause) {
    case Cause::kTimedOut:
      return "the body did not arrive in time";
    case Cause::kClosed:
      return "the connection closed before the whole body arrived";
    case Cause::kReset:
      return "the connection was reset before the whole body arrived";
    case Cause::kTls:
      return "TLS failure while reading the body: " + failure.detail;
    case Cause::kTooLarge:
      return "the answer's body is larger than " + std::to_string(max_body_bytes) + " bytes";
    case Cause::kFramingTooLarge:
      return "the answer's chunk framing is too large";
    case Cause::kNotHttp:
      return "the answer's body is not valid HTTP: " + failure.detail;
    default:
      return "reading the body failed: " + failure.detail;
  }
}

std::string Text(const ExchangeFailure& failure, const WireRequest& request,
                 std::size_t max_body_bytes) {
  switch (failure.stage) {
    case Stage::kSetup:
      // Nothing has been contacted yet, so there is no peer to name and the detail is the whole
      // text.
      return failure.detail;
    case Stage::kLookup:
      return Lookup(failure, request);
    case Stage::kConnect:
      return Connect(failure, request);
    case Stage::kTunnel:
      return Tunnel(failure, request);
    case Stage::kHandshake:
      return Handshake(failure, request);
    case Stage::kSend:
      return Send(failure);
    case Stage::kAnswer:
      return Answer(failure);
    case Stage::kBody:
      return Body(failure, max_body_bytes);
  }
  // Reached only by a value that is no listed stage; it keeps a return on every path.
  return failure.detail;
}

}  // namespace

std::string Where(const std::string& host, std::uint16_t port) {
  // The word between them keeps an IPv6 address, which is full of colons, apart from its port:
  // "::1 port 443".
  return host + " port " + std::to_string(port);
}

TransportError Worded(const ExchangeFailure& failure, const WireRequest& request,
                      std::size_t max_body_bytes) {
  return TransportError{KindOf(failure), Text(failure, request, max_body_bytes)};
}

}  // namespace http
