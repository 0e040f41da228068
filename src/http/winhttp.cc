// The Windows HTTP adapter: each exchange over WinHTTP. Everything WinHTTP would otherwise take
// from the machine is set explicitly: no proxy but the route given (never the Windows settings or
// WPAD), TLS 1.2 or later, HTTP/1.1, no redirects, no cookies, no decoding, TCP keep-alive every
// 30 s where WinHTTP takes it, and no connection kept for a later exchange. The head goes out as
// the core made it, its Host header included, and the answer's head comes back as the bytes it came
// in.
//
// The round trip runs in named stages: open the handles; connect, tunnel, secure and send the
// head, which is one WinHTTP call (WinHttpSendRequest); write the body; read the head of the
// answer; read its body. The core has looked the name up already (WinHTTP finds it again in the
// system's cache). That one call runs on a thread of its own, watched by the caller against the
// connect and TLS handshake bounds: WinHTTP does not hold every handshake to a bound of its own,
// and on some systems a closed handle does not end a handshake that is under way, so the caller
// stops waiting at the bound and leaves that thread behind. Each stage says where and how it
// failed, with WinHTTP's or the system's words at most; the core words it.
//
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include "tls/cryptoapi.h"
#include <winsock2.h>
#include <mstcpip.h>
#include <winhttp.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/deadline.h"
#include "common/helper_thread.h"
#include "common/ip_address.h"
#include "common/url.h"
#include "http/adapter.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// What a body made by its source is written in, a piece at a time.
constexpr std::size_t kBodyPiece = 1 << 20;
constexpr int kUnbounded = -1;  // WinHTTP's "wait as long as it takes"
// WINHTTP_OPTION_TCP_KEEPALIVE, not in every SDK: a tcp_keepalive for the session's connections.
constexpr DWORD kTcpKeepAlive = 152;

DWORD MillisecondsUntil(Clock::time_point deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (ms <= 0) return 1;
  return ms >= 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
}

// The words of a WinHTTP error that has no cause of its own below: Wine's winhttp.dll has no
// message table, and the texts then stay the same on every Windows version. Others get the
// system's words.
std::string WinHttpDetail(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure channel could not be set up";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "WinHTTP could not read it";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the request was cancelled";
    default:
      break;
  }
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    std::string text = platform::ErrorText(code, GetModuleHandleW(L"winhttp.dll"));
    if (!text.starts_with("error ")) return text;
  }
  return platform::ErrorText(code);
}

bool IsTlsError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

// Why WinHTTP refused the server's certificate, from the flags of its secure-failure callback;
// nullopt when none of them says.
std::optional<std::string> CertificateProblem(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    return "certificate signed by unknown authority";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    return "certificate is not valid for the host name";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return "certificate has expired or is not yet valid";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    return "certificate is not meant for a server";
  }
  return std::nullopt;
}

tl::unexpected<ExchangeFailure> Failure(Stage stage, Cause cause, std::string detail = {}) {
  return tl::make_unexpected(
      ExchangeFailure{.stage = stage, .cause = cause, .detail = std::move(detail)});
}

// How a WinHTTP call failed at `stage`, from the error it gave.
ExchangeFailure FailureOf(Stage stage, DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes the socket's own error on
      return {.stage = stage, .cause = Cause::kTimedOut};
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      // WinHTTP looked the name up again, after the core found it: failed for now.
      return {.stage = Stage::kLookup, .cause = Cause::kFailedForNow};
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return {.stage = Stage::kConnect, .cause = Cause::kRefused};
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:  // Wine's WinHTTP passes these on too
    case WSAECONNABORTED:
      return {.stage = stage, .cause = Cause::kReset};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      // What WinHTTP says of a connection that closed without an answer (the server's, or the
      // proxy's to CONNECT); of one that sent something else than HTTP and closed, too.
      if (stage == Stage::kAnswer || stage == Stage::kTunnel) {
        return {.stage = stage, .cause = Cause::kClosed};
      }
      break;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return {.stage = Stage::kAnswer, .cause = Cause::kTooLarge};
    default:
      break;
  }
  if (IsTlsError(code)) {
    return {.stage = Stage::kHandshake, .cause = Cause::kTls, .detail = WinHttpDetail(code)};
  }
  return {.stage = stage, .cause = Cause::kFailed, .detail = WinHttpDetail(code)};
}

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Roots = std::shared_ptr<void>;  // an HCERTSTORE closed by StoreCloser

// ---------------------------------------------------------------------------------------------
// The server's certificate

struct CertificateFree {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using ServerCertificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

// The server certificate of the request's TLS session; null without one.
ServerCertificate ServerCertificateOf(HINTERNET request) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size)) {
    return nullptr;
  }
  return ServerCertificate(cert);
}

// ---------------------------------------------------------------------------------------------
// Opening the connection and sending the head

// A thread that must never go on: it holds a request whose head must not go out, and WinHTTP
// would send it as soon as the thread returned. It ends with the process.
[[noreturn]] void Park() {
  for (;;) Sleep(INFINITE);
}

// One exchange's WinHTTP handles and what the status callback and the caller learn of the
// opening. Shared by the caller and the thread that opens the connection, either of which may
// outlive the other; a thread parked inside WinHTTP keeps it, and its handles, to the end.
struct Opening {
  enum class Stage {
    kConnecting,  // name lookup and TCP connect (and, where WinHTTP tells no more, the rest)
    kSecuring,    // connected: the proxy's tunnel and the TLS handshake
    kChecking,    // the handshake is done; the certificate is being checked
    kSending,     // cleared to go: the head goes out
    kRefused,     // the certificate does not vouch for the server: nothing was or will be sent
    kAbandoned,   // the caller gave up on a stage that outlived its bound
  };

  Handle session;
  Handle connection;
  Handle request;  // released, not closed, once the caller abandoned it

  Roots roots;  // the CA bundle's certificates, or none for the system's roots
  // Whom the certificate of an https server has to name.
  bool secure = false;
  std::string host;
  bool host_is_ip = false;

  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::kConnecting;
  Clock::time_point connected_at;
  std::optional<std::string> refusal;      // why the certificate check refused the server
  std::vector<std::string> refused_chain;  // the chain of the certificate refused
  DWORD secure_failure = 0;                // WINHTTP_CALLBACK_STATUS_FLAG_* of a failed handshake
  bool sent = false;                       // WinHttpSendRequest returned
  DWORD send_error = ERROR_SUCCESS;
  // For a check of the connection alone (Open): once cleared, what the handshake showed is
  // kept here, and the head is held back for good.
  bool inspect = false;
  bool inspected = false;
  OpenedConnection seen;
  // Only to see the server's certificates after WinHTTP refused them: nothing is checked.
  bool look_only = false;

  ~Opening() {
    if (request) WinHttpSetStatusCallback(request.get(), nullptr, 0, 0);
  }

  // Decides whether the head, about to go out, may: the server's certificate is checked here,
  // the last moment at which the head can be held back. WinHTTP sends it as soon as this
  // returns, and a handle closed here does not stop that everywhere: when the head must not go
  // out, the thread stays here instead.
  void ReleaseOrHoldHead(HINTERNET handle) {
    bool abandoned = false;  // too late: the caller reported a timeout
    {
      std::lock_guard<std::mutex> lock(mutex);
      abandoned = stage == Stage::kAbandoned;
      if (!abandoned) {
        stage = Stage::kChecking;
        changed.notify_all();
      }
    }
    if (abandoned) Park();
    const ServerCertificate cert = ServerCertificateOf(handle);
    if (look_only) Inspect(handle, cert.get());
    Result<void> verdict;
    if ((roots || secure) && !cert) verdict = Fail("no server certificate");
    if (verdict && roots) verdict = tls::VerifyServer(cert.get(), roots.get());
    if (verdict && secure) verdict = tls::CheckServerNames(cert.get(), host, host_is_ip);
    const bool refused = !verdict.has_value();
    std::vector<std::string> chain;
    if (refused && cert) chain = tls::ServerChain(cert.get(), roots.get());
    {
      std::lock_guard<std::mutex> lock(mutex);
      stage = refused ? Stage::kRefused : Stage::kSending;
      if (refused) {
        refusal = std::move(verdict.error().text);
        refused_chain = std::move(chain);
      }
      changed.notify_all();
    }
    if (refused) Park();
    if (inspect) Inspect(handle, cert.get());
  }

  [[noreturn]] void Inspect(HINTERNET handle, PCCERT_CONTEXT cert);
};

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD info_length) {
  auto* opening = reinterpret_cast<Opening*>(context);
  if (opening == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: {
      std::lock_guard<std::mutex> lock(opening->mutex);
      if (opening->stage == Opening::Stage::kConnecting) {
        opening->stage = Opening::Stage::kSecuring;
        opening->connected_at = Clock::now();
        opening->changed.notify_all();
      }
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      // The certificate WinHTTP refused is at hand here, and may be gone once the call fails.
      std::vector<std::string> chain;
      if (const ServerCertificate cert = ServerCertificateOf(handle)) {
        chain = tls::ServerChain(cert.get(), nullptr);
      }
      std::lock_guard<std::mutex> lock(opening->mutex);
      if (info != nullptr && info_length >= sizeof(DWORD)) {
        opening->secure_failure = *static_cast<DWORD*>(info);
      }
      if (!chain.empty()) opening->refused_chain = std::move(chain);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      opening->ReleaseOrHoldHead(handle);
      return;
    default:
      return;
  }
}

// The CA bundle's certificates as a store, or none for the system's roots.
Result<Roots> LoadRoots(const TransportSettings& settings) {
  if (!settings.ca_bundle) return Roots();
  Result<HCERTSTORE> store = tls::CertificateStore(*settings.ca_bundle);
  if (!store) return tl::make_unexpected(store.error());
  return Roots(*store, StoreCloser());
}

class WinHttpAdapter final : public HttpAdapter {
 public:
  explicit WinHttpAdapter(const TransportSettings& settings)
      : settings_(settings), roots_(LoadRoots(settings)) {}

  tl::expected<WireResponse, ExchangeFailure> Exchange(const WireRequest& request) override;
  tl::expected<OpenedConnection, ExchangeFailure> Open(const WireRequest& request) override;

 private:
  tl::expected<std::shared_ptr<Opening>, ExchangeFailure> OpenHandles(
      const WireRequest& request) const;
  tl::expected<void, ExchangeFailure> ConnectSecureAndSendHead(
      const std::shared_ptr<Opening>& opening, const WireRequest& request) const;
  tl::expected<void, ExchangeFailure> AwaitOpening(Opening& opening,
                                                   const WireRequest& request) const;
  tl::expected<void, ExchangeFailure> WriteBody(const Opening& opening,
                                                const WireRequest& request) const;
  tl::expected<WireResponse, ExchangeFailure> ReadHead(const Opening& opening,
                                                       const WireRequest& request) const;
  std::vector<std::string> SentChain(const WireRequest& request) const;
  void ReadBody(const Opening& opening, WireResponse& response) const;

  TransportSettings settings_;
  Result<Roots> roots_;
};

// A session of its own for each exchange, set up alike: straight to the server with no proxy
// at all, so that WinHTTP never reads the Windows proxy settings or asks WPAD, or through the
// route's proxy with no bypass list (the core has decided already).
tl::expected<std::shared_ptr<Opening>, ExchangeFailure> WinHttpAdapter::OpenHandles(
    const WireRequest& request) const {
  auto opening = std::make_shared<Opening>();
  opening->roots = request.secure ? *roots_ : nullptr;
  opening->secure = request.secure;
  opening->host = request.host;
  opening->host_is_ip = request.host_is_ip;
  auto setup_failure = [](std::string_view what) {
    DWORD code = GetLastError();
    return Failure(Stage::kSetup, Cause::kFailed, std::string(what) + ": " + WinHttpDetail(code));
  };

  std::wstring proxy_name;
  if (request.proxy) {
    proxy_name = platform::Widen(BracketedHost(request.proxy->host) + ":" +
                                 std::to_string(request.proxy->port));
  }
  opening->session.reset(request.proxy
                             ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                           proxy_name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
                             : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!opening->session) return setup_failure("could not set up the HTTP client");
  HINTERNET session = opening->session.get();
  auto set = [](HINTERNET handle, DWORD option, DWORD value) {
    return WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
  };
  // WinHTTP's own connect bound backs the caller's up; sending and the answer are bounded in
  // ReadHead, or not at all.
  const int connect_ms = static_cast<int>(MillisecondsUntil(request.connect_deadline));
  if (!WinHttpSetTimeouts(session, connect_ms, connect_ms, kUnbounded, kUnbounded)) {
    return setup_failure("could not set up the HTTP client");
  }
  if (!set(session, WINHTTP_OPTION_SECURE_PROTOCOLS,
           WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
      !set(session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2)) {
    return setup_failure("could not require TLS 1.2");
  }
  if (!set(session, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER)) {
    return setup_failure("could not turn redirects off");
  }
  // HTTP/1.1 alone, as on Linux (doc/configuration.md, "The connection"): WinHTTP offers
  // HTTP/2 only when asked to.
  set(session, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxAnswerHeadBytes);  // ReadHead too
  // A connection whose other end vanished shows within minutes instead of hours, as
  // on Linux. WinHTTPs that do not know the option (Wine's among them) refuse it, and the
  // connection then has the system's keep-alive, if any.
  tcp_keepalive keepalive{.onoff = 1, .keepalivetime = 30000, .keepaliveinterval = 30000};
  WinHttpSetOption(session, kTcpKeepAlive, &keepalive, sizeof keepalive);

  // An IPv6 address in brackets, as in a URL: without them WinHTTP takes it for a name.
  opening->connection.reset(WinHttpConnect(
      session, platform::Widen(BracketedHost(request.host)).c_str(), request.port, 0));
  if (!opening->connection) return setup_failure("could not set up the connection");
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (request.secure) flags |= WINHTTP_FLAG_SECURE;
  // The target goes out exactly as it was signed.
  opening->request.reset(
      WinHttpOpenRequest(opening->connection.get(), platform::Widen(request.method).c_str(),
                         platform::Widen(request.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!opening->request) return setup_failure("could not set up the request");
  HINTERNET handle = opening->request.get();

  // A fresh connection for this exchange alone, closed when it ends: an answer left over on a
  // kept one can never be read as this one's, and WinHTTP never sends the request again on a
  // new connection after a kept one died.
  if (!set(handle, WINHTTP_OPTION_DISABLE_FEATURE,
           WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS)) {
    return setup_failure("could not set up the request");
  }
  // Basic credentials go with the first request instead of waiting for a challenge.
  if (request.proxy && request.proxy->HasCredentials() &&
      !WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                             platform::Widen(request.proxy->user).c_str(),
                             platform::Widen(request.proxy->password).c_str(), nullptr)) {
    return setup_failure("could not set the proxy credentials");
  }
  // With a CA bundle, WinHTTP lets a chain that ends in a root the system does not know through
  // to the status callback, which checks it against the bundle before the head goes out.
  if (opening->roots &&
      !set(handle, WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA)) {
    return setup_failure("could not set up the request");
  }
  if (WinHttpSetStatusCallback(handle, &OnStatus,
                               WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                   WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return setup_failure("could not set up the request");
  }

  // The Host header, the one that was signed, replaces the one WinHTTP makes of the
  // connection; the length WinHTTP writes itself, from the one it is given.
  std::wstring headers;
  for (const HttpHeader& header : request.headers) {
    if (EqualsIgnoringAsciiCase(header.name, "Content-Length")) continue;
    headers += platform::Widen(header.name + ": " + header.value) + L"\r\n";
  }
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return setup_failure("could not set the request headers");
  }
  return opening;
}

// The stage an opening was in, as the exchange's stages name it. Where WinHTTP says it is
// connected only after the handshake (Wine), the whole opening counts as connecting.
Stage UnderWay(const Opening& opening, const WireRequest& request) {
  switch (opening.stage) {
    case Opening::Stage::kConnecting:
      return Stage::kConnect;
    case Opening::Stage::kSecuring:
      return request.secure ? Stage::kHandshake : Stage::kSend;
    case Opening::Stage::kChecking:
    case Opening::Stage::kRefused:
      return Stage::kHandshake;
    case Opening::Stage::kSending:
    case Opening::Stage::kAbandoned:
      break;
  }
  return Stage::kSend;
}

// Where an opening that failed with `error` was. A connection that was reset had been made,
// even where WinHTTP had not said so yet (Wine says it only after the TLS handshake). Through a
// proxy, an https request that WinHTTP found closed or reset broke in the tunnel: WinHTTP
// reports a break in the TLS handshake that follows as a TLS error.
Stage FailedAt(const Opening& opening, const WireRequest& request, DWORD error) {
  const bool reset =
      error == ERROR_WINHTTP_CONNECTION_ERROR || error == WSAECONNRESET || error == WSAECONNABORTED;
  const bool closed = reset || error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  const bool opening_up =
      opening.stage == Opening::Stage::kConnecting || opening.stage == Opening::Stage::kSecuring;
  if (closed && opening_up && request.secure && request.proxy) return Stage::kTunnel;
  if (reset && opening.stage == Opening::Stage::kConnecting) {
    return request.secure ? Stage::kHandshake : Stage::kSend;
  }
  return UnderWay(opening, request);
}

// Connects (through the proxy's tunnel where there is one), secures the connection and sends
// the head with the body's length, but not the body: one WinHTTP call. The caller waits for the
// thread that makes it and holds each stage to its bound: connecting to the request's connect
// deadline, the tunnel and TLS handshake to the handshake timeout from the moment WinHTTP says
// it is connected. Where WinHTTP says so only after the handshake, the connect bound covers
// both.
tl::expected<void, ExchangeFailure> WinHttpAdapter::ConnectSecureAndSendHead(
    const std::shared_ptr<Opening>& opening, const WireRequest& request) const {
  if (request.body.size() > MAXDWORD) {
    return Failure(Stage::kSetup, Cause::kFailed, "the body is too large");
  }
  const auto body_size = static_cast<DWORD>(request.body.size());
  auto send = [opening, body_size] {
    BOOL ok = WinHttpSendRequest(opening->request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 WINHTTP_NO_REQUEST_DATA, 0, body_size,
                                 reinterpret_cast<DWORD_PTR>(opening.get()));
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    std::lock_guard<std::mutex> lock(opening->mutex);
    opening->sent = true;
    opening->send_error = error;
    opening->changed.notify_all();
  };
  std::thread opener;
  try {
    opener = std::thread(send);
  } catch (const std::system_error&) {
    return Failure(Stage::kSetup, Cause::kFailed, "no thread to open the connection on");
  }
  auto opened = AwaitOpening(*opening, request);
  bool finished = false;  // not when parked, nor when still opening after the caller gave up
  {
    std::lock_guard<std::mutex> lock(opening->mutex);
    finished = opening->sent;
  }
  EndHelperThread(opener, finished);
  return opened;
}

// Waits for the opening thread's word, stage by stage, as ConnectSecureAndSendHead says.
tl::expected<void, ExchangeFailure> WinHttpAdapter::AwaitOpening(Opening& opening,
                                                                 const WireRequest& request) const {
  std::unique_lock<std::mutex> lock(opening.mutex);
  for (;;) {
    if (opening.stage == Opening::Stage::kRefused) {  // its thread stays parked with it
      tl::unexpected<ExchangeFailure> failure =
          Failure(Stage::kHandshake, Cause::kCertificate, *opening.refusal);
      failure.value().chain = opening.refused_chain;
      return failure;
    }
    if (opening.inspected) return {};  // its thread stays parked with the head
    if (opening.sent) break;
    // While the certificate is checked, the caller waits for the verdict.
    std::optional<Clock::time_point> deadline;
    if (opening.stage == Opening::Stage::kConnecting) {
      deadline = request.connect_deadline;
    } else if (opening.stage == Opening::Stage::kSecuring && request.secure) {
      deadline = Earlier(opening.connected_at + settings_.tls_handshake_timeout, request.deadline);
    } else if (opening.stage != Opening::Stage::kChecking) {
      deadline = request.deadline;
    }
    if (!deadline) {
      opening.changed.wait(lock);
    } else if (Clock::now() < *deadline) {
      opening.changed.wait_until(lock, *deadline);
    } else {
      const Stage stage = UnderWay(opening, request);
      opening.stage = Opening::Stage::kAbandoned;
      // Ends the opening where WinHTTP lets a closed handle do that; elsewhere the thread
      // finishes on its own, or parks before anything is sent.
      HINTERNET handle = opening.request.release();
      lock.unlock();
      WinHttpCloseHandle(handle);
      return Failure(stage, Cause::kTimedOut);
    }
  }
  if (opening.send_error != ERROR_SUCCESS) {
    const DWORD error = opening.send_error;
    if (IsTlsError(error)) {
      std::optional<std::string> problem = CertificateProblem(opening.secure_failure);
      tl::unexpected<ExchangeFailure> failure =
          problem ? Failure(Stage::kHandshake, Cause::kCertificate, std::move(*problem))
                  : Failure(Stage::kHandshake, Cause::kTls, WinHttpDetail(error));
      // What the server sent: as its status callback saw it, else where WinHTTP kept it.
      failure.value().chain = opening.refused_chain;
      if (const ServerCertificate cert = ServerCertificateOf(opening.request.get());
          cert && failure.value().chain.empty()) {
        failure.value().chain = tls::ServerChain(cert.get(), nullptr);
      }
      return failure;
    }
    return tl::make_unexpected(FailureOf(FailedAt(opening, request, error), error));
  }
  // Over TLS, only a head that the status callback cleared went out; without its word, nothing
  // more does.
  if (opening.secure && opening.stage != Opening::Stage::kSending) {
    return Failure(Stage::kHandshake, Cause::kTls, "the server's certificate was not checked");
  }
  return {};
}

tl::expected<void, ExchangeFailure> WinHttpAdapter::WriteBody(const Opening& opening,
                                                              const WireRequest& request) const {
  auto write = [&](std::string_view rest) -> tl::expected<void, ExchangeFailure> {
    while (!rest.empty()) {
      DWORD chunk = rest.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(rest.size());
      DWORD written = 0;
      if (!WinHttpWriteData(opening.request.get(), rest.data(), chunk, &written)) {
        return tl::make_unexpected(FailureOf(Stage::kSend, GetLastError()));
      }
      rest.remove_prefix(written);
    }
    return {};
  };
  if (std::optional<std::string_view> whole = request.body.Whole()) return write(*whole);
  // A body made by its source: a piece at a time, from one buffer.
  std::vector<char> piece(std::clamp(request.body.size(), kMinBodyPiece, kBodyPiece));
  BodyPosition at;
  while (const std::size_t n = request.body.Fill(at, piece)) {
    if (auto written = write(std::string_view(piece.data(), n)); !written) return written;
  }
  return {};
}

// The bytes of an answer's head, from WinHTTP's UTF-16 of it. WinHTTP widens the head through
// the ANSI code page (1252 under Wine and on Western systems, where each byte becomes one
// character and back), so it is narrowed through that code page again; UTF-8 would turn the
// bytes of "ü" into those of "Ã¼". Where the code page cannot read some bytes (an invalid
// sequence in a code page of two-byte characters), WinHTTP has already lost them.
std::string HeadBytes(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int size =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return platform::Narrow(wide);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// The reason phrase of the answer's status line, "" where WinHTTP tells none.
std::string StatusText(HINTERNET request) {
  wchar_t text[256];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text,
                           &size, WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  return HeadBytes(std::wstring_view(text, size / sizeof(wchar_t)));
}

// The status line and headers of the final answer, within kMaxAnswerHeadBytes.
tl::expected<WireResponse, ExchangeFailure> WinHttpAdapter::ReadHead(
    const Opening& opening, const WireRequest& request) const {
  HINTERNET handle = opening.request.get();
  const std::optional<Clock::time_point>& deadline = request.deadline;
  auto failed = [] { return tl::make_unexpected(FailureOf(Stage::kAnswer, GetLastError())); };
  // No bound on the answer unless the whole exchange has one (WinHTTP's default is 90 s).
  DWORD answer_ms = deadline ? MillisecondsUntil(*deadline) : static_cast<DWORD>(kUnbounded);
  for (DWORD option : {WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT}) {
    if (!WinHttpSetOption(handle, option, &answer_ms, sizeof answer_ms)) {
      return failed();
    }
  }
  if (!WinHttpReceiveResponse(handle, nullptr)) return failed();

  WireResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed();
  }
  response.status = static_cast<int>(status);
  // An answer to an https request through a proxy that came without a TLS session is the
  // proxy's own, to CONNECT, which WinHTTP hands on as the request's: the tunnel was refused.
  if (request.secure && request.proxy && !ServerCertificateOf(handle)) {
    return tl::make_unexpected(ExchangeFailure{.stage = Stage::kTunnel,
                                               .cause = Cause::kProxyStatus,
                                               .detail = StatusText(handle),
                                               .status = response.status});
  }

  size = 0;
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  // Not every WinHTTP holds the head to WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE.
  if (size / sizeof(wchar_t) > kMaxAnswerHeadBytes) {
    return Failure(Stage::kAnswer, Cause::kTooLarge);
  }
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed();
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string lines = HeadBytes(raw);
  std::size_t pos = lines.find("\r\n");  // after the status line
  while (pos != std::string::npos && pos + 2 < lines.size()) {
    std::size_t start = pos + 2;
    pos = lines.find("\r\n", start);
    std::string_view line(lines.data() + start,
                          (pos == std::string::npos ? lines.size() : pos) - start);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                          std::string(TrimHeaderBlanks(line.substr(colon + 1)))});
  }
  return response;
}

// The length the answer's head declares, when it declares one.
std::optional<std::uint64_t> DeclaredLength(HINTERNET request) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    if (*c < L'0' || *c > L'9' || length > (UINT64_MAX - 9) / 10) return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(*c - L'0');
  }
  return length;
}

// The body as it arrives, up to the settings' cap: reading stops there.
void WinHttpAdapter::ReadBody(const Opening& opening, WireResponse& response) const {
  // Not every WinHTTP tells a connection closed early from the end of the body.
  const std::optional<std::uint64_t> declared = response.status == 204 || response.status == 304
                                                    ? std::nullopt
                                                    : DeclaredLength(opening.request.get());
  for (;;) {
    char buffer[16384];
    DWORD read = 0;
    if (!WinHttpReadData(opening.request.get(), buffer, sizeof buffer, &read)) {
      response.body_error = FailureOf(Stage::kBody, GetLastError());
      return;
    }
    if (read == 0) {
      if (declared && response.body.size() < *declared) {
        response.body_error = ExchangeFailure{.stage = Stage::kBody, .cause = Cause::kClosed};
      }
      return;
    }
    if (read > settings_.max_body_bytes - response.body.size()) {
      response.body_error = ExchangeFailure{.stage = Stage::kBody, .cause = Cause::kTooLarge};
      return;
    }
    response.body.append(buffer, read);
  }
}

tl::expected<WireResponse, ExchangeFailure> WinHttpAdapter::Exchange(const WireRequest& request) {
  if (!roots_) return Failure(Stage::kSetup, Cause::kFailed, roots_.error().text);
  auto opening = OpenHandles(request);
  if (!opening) return tl::make_unexpected(std::move(opening.error()));
  if (auto opened = ConnectSecureAndSendHead(*opening, request); !opened) {
    return tl::make_unexpected(std::move(opened.error()));
  }
  if (auto written = WriteBody(**opening, request); !written) {
    return tl::make_unexpected(std::move(written.error()));
  }
  auto response = ReadHead(**opening, request);
  if (response) ReadBody(**opening, *response);
  return response;
}

// ---------------------------------------------------------------------------------------------
// Checking a connection without sending anything

// "TLS 1.3" for the session's protocol, where this WinHTTP tells it (WINHTTP_OPTION_SECURITY_INFO,
// whose answer starts with the SecPkgContext_ConnectionInfo); "" where it does not.
std::string TlsVersionOf(HINTERNET request) {
  constexpr DWORD kSecurityInfo = 151;  // WINHTTP_OPTION_SECURITY_INFO, not in every SDK
  alignas(8) unsigned char info[1024];
  DWORD size = sizeof info;
  if (!WinHttpQueryOption(request, kSecurityInfo, info, &size) || size < sizeof(DWORD)) return "";
  DWORD protocol = 0;
  std::memcpy(&protocol, info, sizeof protocol);
  if (protocol & (SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER)) return "TLS 1.3";
  if (protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) return "TLS 1.2";
  return "";
}

// `cert`: the server's certificate, null without TLS.
void Opening::Inspect(HINTERNET handle, PCCERT_CONTEXT cert) {
  OpenedConnection opened;
  if (cert != nullptr) {
    opened.tls_version = TlsVersionOf(handle);
    opened.chain = tls::ServerChain(cert, roots.get());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen = std::move(opened);
    inspected = true;
    changed.notify_all();
  }
  Park();
}

// After a handshake WinHTTP refused, without telling what the server sent (Wine's tells
// nothing): the certificates the server sends, seen in a second handshake with WinHTTP's own
// checks off and the head held back for good, as in Open. Empty where that does not show them.
std::vector<std::string> WinHttpAdapter::SentChain(const WireRequest& request) const {
  WireRequest look = request;
  look.connect_deadline =
      std::max(request.connect_deadline, Clock::now() + settings_.tls_handshake_timeout);
  auto opening = OpenHandles(look);
  if (!opening) return {};
  (*opening)->inspect = true;
  (*opening)->look_only = true;
  DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  if (!WinHttpSetOption((*opening)->request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignore,
                        sizeof ignore) ||
      !ConnectSecureAndSendHead(*opening, look)) {
    return {};
  }
  std::lock_guard<std::mutex> lock((*opening)->mutex);
  return (*opening)->inspected ? (*opening)->seen.chain : std::vector<std::string>();
}

// The opening of Exchange, with the status callback holding the head back for good once the
// handshake is done and the certificate cleared. Where WinHTTP sent nothing because the proxy
// refused the tunnel, its answer says so.
tl::expected<OpenedConnection, ExchangeFailure> WinHttpAdapter::Open(const WireRequest& request) {
  if (!roots_) return Failure(Stage::kSetup, Cause::kFailed, roots_.error().text);
  auto opening = OpenHandles(request);
  if (!opening) return tl::make_unexpected(std::move(opening.error()));
  (*opening)->inspect = true;
  if (auto opened = ConnectSecureAndSendHead(*opening, request); !opened) {
    ExchangeFailure failure = std::move(opened.error());
    if (failure.stage == Stage::kHandshake && failure.cause != Cause::kTimedOut &&
        failure.chain.empty() && request.secure) {
      failure.chain = SentChain(request);
    }
    return tl::make_unexpected(std::move(failure));
  }
  {
    std::lock_guard<std::mutex> lock((*opening)->mutex);
    if ((*opening)->inspected) return (*opening)->seen;
  }
  auto answer = ReadHead(**opening, request);
  if (!answer) return tl::make_unexpected(std::move(answer.error()));
  return Failure(Stage::kSend, Cause::kFailed, "WinHTTP sent the request before it could be held");
}

}  // namespace

// The system's roots are CryptoAPI's own stores: WinHTTP reads them itself.
std::unique_ptr<HttpAdapter> MakeHttpAdapter(const TransportSettings& settings,
                                             const platform::System&) {
  return std::make_unique<WinHttpAdapter>(settings);
}

}  // namespace http
