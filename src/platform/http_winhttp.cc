// This OS's HTTP exchange over WinHTTP. Everything WinHTTP would otherwise take from the machine
// is set explicitly: no proxy but the route given (never the Windows settings or WPAD), TLS 1.2
// or later, no redirects, no cookies, no decoding, and no connection kept for a later exchange.
//
// The round trip runs in named stages: look the name up, open the handles, open the connection
// and send the head, write the body, read the head of the answer, read its body. Opening the
// connection runs on a thread of its own, watched by the caller against the connect and TLS
// handshake bounds: WinHTTP does not hold every handshake to a bound of its own, and on some
// systems a closed handle does not end a handshake that is under way, so the caller stops
// waiting at the bound and leaves that thread behind.
//
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include "platform/win32_certs.h"
#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "platform/http_adapter.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = TransportError::Kind;

constexpr int kUnbounded = -1;  // WinHTTP's "wait as long as it takes"

DWORD MillisecondsUntil(Clock::time_point deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (ms <= 0) return 1;
  return ms >= 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
}

DWORD Milliseconds(std::chrono::milliseconds duration) {
  return MillisecondsUntil(Clock::now() + duration);
}

// WinHTTP's errors in words of their own: Wine's winhttp.dll has no message table, and the
// texts then stay the same on every Windows version. Others get the system's words.
std::string WinHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes the socket's own error on
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or closed";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS handshake failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer could not be read";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the answer's headers are too large";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the request was cancelled";
    default:
      break;
  }
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    std::string text = ErrorText(code, GetModuleHandleW(L"winhttp.dll"));
    if (!text.starts_with("error ")) return text;
  }
  return ErrorText(code);
}

// How an exchange failed, told from the error WinHTTP gave.
Kind KindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return Kind::kTimeout;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      // Through a proxy the name is the proxy's, and a name that resolved a moment ago failed
      // for now: either way not the "no such host" of the target.
      return Kind::kLookupFailed;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Kind::kRefused;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return Kind::kReset;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return Kind::kTls;
    default:
      return Kind::kOther;
  }
}

std::string SecureFailureText(DWORD flags) {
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
  return "TLS handshake failed";
}

tl::unexpected<TransportError> Failure(Kind kind, std::string text) {
  return tl::make_unexpected(TransportError{kind, std::move(text)});
}

tl::unexpected<TransportError> Failure(DWORD code) {
  return Failure(KindOf(code), WinHttpErrorText(code));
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
// Name lookup

bool IsIpLiteral(const std::string& host) {
  IN_ADDR v4;
  IN6_ADDR v6;
  return InetPtonA(AF_INET, host.c_str(), &v4) == 1 || InetPtonA(AF_INET6, host.c_str(), &v6) == 1;
}

// A helper thread that has done its work is waited for, so that nothing it does is still
// running when the caller goes on (or the process ends); one still busy is left to finish, or
// to end with the process.
void EndThread(std::thread& thread, bool done) {
  if (!thread.joinable()) return;
  if (done) {
    thread.join();
  } else {
    thread.detach();
  }
}

// The outcome of one name lookup, shared with the thread that makes it so that the caller can
// stop waiting at its deadline and leave the thread to finish on its own.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  int rc = 0;

  void Run(const std::wstring& host) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    int result = GetAddrInfoW(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) FreeAddrInfoW(found);
    std::lock_guard<std::mutex> lock(mutex);
    rc = result;
    finished = true;
    finished_cv.notify_all();
  }
};

// WinHTTP reports "no such host" and "no answer for now" alike, and retrying only makes sense
// for the second: the name is looked up here first, and WinHTTP then finds it in the cache.
std::optional<TransportError> LookUpHost(const std::string& host, Clock::time_point deadline) {
  static const bool winsock_ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock_ready) return std::nullopt;  // WinHTTP still looks the name up itself
  auto lookup = std::make_shared<Lookup>();
  std::thread looker;
  try {
    looker = std::thread([lookup, wide = Widen(host)] { lookup->Run(wide); });
  } catch (const std::system_error&) {
    lookup->Run(Widen(host));  // no thread to spare: wait for the answer instead
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  const bool answered =
      lookup->finished_cv.wait_until(lock, deadline, [&] { return lookup->finished; });
  lock.unlock();
  EndThread(looker, answered);
  std::string prefix = "could not resolve host " + host + ": ";
  if (!answered) return TransportError{Kind::kLookupFailed, prefix + "no answer in time"};
  switch (lookup->rc) {
    case 0:
      return std::nullopt;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return TransportError{Kind::kNoSuchHost, prefix + ErrorText(lookup->rc)};
    default:  // WSATRY_AGAIN, WSANO_RECOVERY, ...: the name server failed, not the name
      return TransportError{Kind::kLookupFailed, prefix + ErrorText(lookup->rc)};
  }
}

// ---------------------------------------------------------------------------------------------
// The server's certificate against a CA bundle

bool InStore(HCERTSTORE store, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// The server's chain has to lead to a certificate of the CA bundle, whatever the system trusts.
// WinHTTP has already checked the host name, the dates and the key usage, and let only an
// unknown root through (SECURITY_FLAG_IGNORE_UNKNOWN_CA). The chain is built here with the
// bundle as extra certificates and no network fetches; an exclusive-root chain engine would do
// the same in one step, but Wine and Windows 7 have none.
std::optional<std::string> VerifyServer(HINTERNET request, HCERTSTORE roots) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) ||
      cert == nullptr) {
    return "no server certificate";
  }
  std::optional<std::string> problem = "certificate signed by unknown authority";
  HCERTSTORE known = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  if (known != nullptr && CertAddStoreToCollection(known, roots, 0, 0) &&
      CertAddStoreToCollection(known, cert->hCertStore, 0, 0) &&
      CertGetCertificateChain(nullptr, cert, nullptr, known, &chain_para,
                              CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain)) {
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
      const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
      // Trust problems past the bundle's certificate (an unknown root above it) do not count;
      // below it, a bad signature or a revoked or cyclic link does.
      const DWORD broken = CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                           CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
      if (element->TrustStatus.dwErrorStatus & broken) {
        problem = "certificate chain is broken";
        break;
      }
      if (InStore(roots, element->pCertContext)) {
        problem.reset();
        break;
      }
    }
  }
  if (chain != nullptr) CertFreeCertificateChain(chain);
  if (known != nullptr) CertCloseStore(known, 0);
  CertFreeCertificateContext(cert);
  return problem;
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
    kChecking,    // the handshake is done; the certificate is being checked against the bundle
    kSending,     // cleared to go: the head goes out
    kRefused,     // the bundle does not vouch for the server: nothing was or will be sent
    kAbandoned,   // the caller gave up on a stage that outlived its bound
  };

  Handle session;
  Handle connection;
  Handle request;  // released, not closed, once the caller abandoned it

  Roots roots;  // the CA bundle's certificates, or none for the system's roots

  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::kConnecting;
  Clock::time_point connected_at;
  std::optional<std::string> refusal;  // why the certificate check refused the server
  DWORD secure_failure = 0;            // WINHTTP_CALLBACK_STATUS_FLAG_* of a failed handshake
  bool sent = false;                   // WinHttpSendRequest returned
  DWORD send_error = ERROR_SUCCESS;

  ~Opening() {
    if (request) WinHttpSetStatusCallback(request.get(), nullptr, 0, 0);
  }

  // The head is about to go out: the last moment at which it can be held back. WinHTTP sends
  // it as soon as this returns, and a handle closed here does not stop that everywhere: when
  // the head must not go out, the thread stays here instead.
  void Clear(HINTERNET handle) {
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
    std::optional<std::string> problem;
    if (roots) problem = VerifyServer(handle, roots.get());
    const bool refused = problem.has_value();
    {
      std::lock_guard<std::mutex> lock(mutex);
      stage = refused ? Stage::kRefused : Stage::kSending;
      refusal = std::move(problem);
      changed.notify_all();
    }
    if (refused) Park();
  }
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
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && info_length >= sizeof(DWORD)) {
        std::lock_guard<std::mutex> lock(opening->mutex);
        opening->secure_failure = *static_cast<DWORD*>(info);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      opening->Clear(handle);
      return;
    default:
      return;
  }
}

class WinHttpAdapter final : public HttpAdapter {
 public:
  explicit WinHttpAdapter(const TransportSettings& settings) : settings_(settings) {
    if (settings_.ca_bundle_pem) {
      Result<HCERTSTORE> roots = PemCertificateStore(*settings_.ca_bundle_pem);
      if (roots) {
        roots_ = Roots(*roots, StoreCloser());
      } else {
        init_error_ = roots.error().text;
      }
    }
  }

  tl::expected<WireResponse, TransportError> Exchange(const WireRequest& request) override;

 private:
  tl::expected<std::shared_ptr<Opening>, TransportError> OpenHandles(
      const WireRequest& request) const;
  tl::expected<void, TransportError> Connect(const std::shared_ptr<Opening>& opening,
                                             const WireRequest& request,
                                             Clock::time_point start) const;
  tl::expected<void, TransportError> AwaitOpening(Opening& opening, const WireRequest& request,
                                                  Clock::time_point start) const;
  tl::expected<void, TransportError> WriteBody(const Opening& opening,
                                               const WireRequest& request) const;
  tl::expected<WireResponse, TransportError> ReadHead(
      const Opening& opening, std::optional<Clock::time_point> deadline) const;
  void ReadBody(const Opening& opening, WireResponse& response) const;

  TransportSettings settings_;
  Roots roots_;
  std::string init_error_;  // empty when the adapter is usable
};

// A session of its own for each exchange, set up alike: straight to the server with no proxy
// at all, so that WinHTTP never reads the Windows proxy settings or asks WPAD, or through the
// route's proxy with no bypass list (the core has decided already).
tl::expected<std::shared_ptr<Opening>, TransportError> WinHttpAdapter::OpenHandles(
    const WireRequest& request) const {
  auto opening = std::make_shared<Opening>();
  opening->roots = request.secure ? roots_ : nullptr;
  auto setup_failure = [](std::string_view what) {
    DWORD code = GetLastError();
    return Failure(Kind::kOther, std::string(what) + ": " + WinHttpErrorText(code));
  };

  std::wstring proxy_name;
  if (request.proxy) {
    const bool ipv6 = request.proxy->host.find(':') != std::string::npos;
    proxy_name = Widen((ipv6 ? "[" + request.proxy->host + "]" : request.proxy->host) + ":" +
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
  const int connect_ms = static_cast<int>(Milliseconds(settings_.connect_timeout));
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
  set(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);  // where known
  set(session, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxAnswerHeadBytes);      // ReadHead too

  opening->connection.reset(WinHttpConnect(session, Widen(request.host).c_str(), request.port, 0));
  if (!opening->connection) return setup_failure("could not set up the connection");
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (request.secure) flags |= WINHTTP_FLAG_SECURE;
  // The target goes out exactly as it was signed.
  opening->request.reset(WinHttpOpenRequest(
      opening->connection.get(), Widen(request.method).c_str(), Widen(request.target).c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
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
  if (request.proxy && !request.proxy->user.empty() &&
      !WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                             Widen(request.proxy->user).c_str(),
                             Widen(request.proxy->password).c_str(), nullptr)) {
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

  std::wstring headers;
  for (const HttpHeader& header : request.headers) {
    // WinHTTP writes these two itself, from the connection and from the length it is given.
    if (EqualsIgnoringAsciiCase(header.name, "Host") ||
        EqualsIgnoringAsciiCase(header.name, "Content-Length")) {
      continue;
    }
    headers += Widen(header.name + ": " + header.value) + L"\r\n";
  }
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return setup_failure("could not set the request headers");
  }
  return opening;
}

// Connects (through the proxy's tunnel where there is one), secures the connection and sends
// the head with the body's length, but not the body. The caller waits for the thread that does
// it and holds each stage to its bound: connecting (name lookup included) to the connect
// timeout from `start`, the tunnel and TLS handshake to the handshake timeout from the moment
// WinHTTP says it is connected. Where WinHTTP says so only after the handshake, the connect
// bound covers both.
tl::expected<void, TransportError> WinHttpAdapter::Connect(const std::shared_ptr<Opening>& opening,
                                                           const WireRequest& request,
                                                           Clock::time_point start) const {
  if (request.body.size() > MAXDWORD) return Failure(Kind::kOther, "the body is too large");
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
    return Failure(Kind::kOther, "no thread to open the connection on");
  }
  auto opened = AwaitOpening(*opening, request, start);
  bool finished = false;  // not when parked, nor when still opening after the caller gave up
  {
    std::lock_guard<std::mutex> lock(opening->mutex);
    finished = opening->sent;
  }
  EndThread(opener, finished);
  return opened;
}

// Waits for the opening thread's word, stage by stage, as Connect says.
tl::expected<void, TransportError> WinHttpAdapter::AwaitOpening(Opening& opening,
                                                                const WireRequest& request,
                                                                Clock::time_point start) const {
  const std::string where = request.host + " port " + std::to_string(request.port);
  const Clock::time_point connect_deadline = start + settings_.connect_timeout;
  std::unique_lock<std::mutex> lock(opening.mutex);
  for (;;) {
    if (opening.stage == Opening::Stage::kRefused) {  // its thread stays parked with it
      return Failure(Kind::kTls, "TLS handshake with " + where + " failed: " + *opening.refusal);
    }
    if (opening.sent) break;
    // While the certificate is checked, the caller waits for the verdict.
    std::optional<Clock::time_point> deadline;
    if (opening.stage != Opening::Stage::kChecking) deadline = request.deadline;
    std::string timed_out = "the exchange timed out";
    auto bound = [&](Clock::time_point stage_end, std::string text) {
      if (!deadline || stage_end < *deadline) {
        deadline = stage_end;
        timed_out = std::move(text);
      }
    };
    if (opening.stage == Opening::Stage::kConnecting) {
      bound(connect_deadline, "connecting to " + where + " timed out");
    } else if (opening.stage == Opening::Stage::kSecuring && request.secure) {
      bound(opening.connected_at + settings_.tls_handshake_timeout,
            "TLS handshake with " + where + " timed out");
    }
    if (!deadline) {
      opening.changed.wait(lock);
    } else if (Clock::now() < *deadline) {
      opening.changed.wait_until(lock, *deadline);
    } else {
      opening.stage = Opening::Stage::kAbandoned;
      // Ends the opening where WinHTTP lets a closed handle do that; elsewhere the thread
      // finishes on its own, or parks before anything is sent.
      HINTERNET handle = opening.request.release();
      lock.unlock();
      WinHttpCloseHandle(handle);
      return Failure(Kind::kTimeout, timed_out);
    }
  }
  if (opening.send_error != ERROR_SUCCESS) {
    const DWORD error = opening.send_error;
    if (KindOf(error) == Kind::kTls) {
      return Failure(Kind::kTls, "TLS handshake with " + where +
                                     " failed: " + SecureFailureText(opening.secure_failure));
    }
    if (error == ERROR_WINHTTP_CANNOT_CONNECT) {
      return Failure(Kind::kRefused, "could not connect to " + where);
    }
    if (error == ERROR_WINHTTP_TIMEOUT) {
      const bool securing = opening.stage == Opening::Stage::kSecuring && request.secure;
      return Failure(Kind::kTimeout,
                     (securing ? "TLS handshake with " : "connecting to ") + where + " timed out");
    }
    return Failure(error);
  }
  // With a CA bundle, only a head that the status callback cleared went out; without its word,
  // nothing more does.
  if (opening.roots && opening.stage != Opening::Stage::kSending) {
    return Failure(Kind::kTls, "the server's certificate was not checked");
  }
  return {};
}

tl::expected<void, TransportError> WinHttpAdapter::WriteBody(const Opening& opening,
                                                             const WireRequest& request) const {
  std::string_view rest = request.body;
  while (!rest.empty()) {
    DWORD chunk = rest.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(rest.size());
    DWORD written = 0;
    if (!WinHttpWriteData(opening.request.get(), rest.data(), chunk, &written)) {
      return Failure(GetLastError());
    }
    rest.remove_prefix(written);
  }
  return {};
}

// The status line and headers of the final answer, within kMaxAnswerHeadBytes.
tl::expected<WireResponse, TransportError> WinHttpAdapter::ReadHead(
    const Opening& opening, std::optional<Clock::time_point> deadline) const {
  HINTERNET handle = opening.request.get();
  // No bound on the answer unless the whole exchange has one (WinHTTP's default is 90 s).
  DWORD answer_ms = deadline ? MillisecondsUntil(*deadline) : static_cast<DWORD>(kUnbounded);
  for (DWORD option : {WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT}) {
    if (!WinHttpSetOption(handle, option, &answer_ms, sizeof answer_ms)) {
      return Failure(GetLastError());
    }
  }
  if (!WinHttpReceiveResponse(handle, nullptr)) return Failure(GetLastError());

  WireResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failure(GetLastError());
  }
  response.status = static_cast<int>(status);

  size = 0;
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  // Not every WinHTTP holds the head to WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE.
  if (size / sizeof(wchar_t) > kMaxAnswerHeadBytes) {
    return Failure(Kind::kOther, WinHttpErrorText(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW));
  }
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failure(GetLastError());
  }
  raw.resize(size / sizeof(wchar_t));
  std::string lines = Narrow(raw);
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
      response.body_error = WinHttpErrorText(GetLastError());
      return;
    }
    if (read == 0) {
      if (declared && response.body.size() < *declared) {
        response.body_error = "the connection closed before the whole body arrived";
      }
      return;
    }
    if (read > settings_.max_body_bytes - response.body.size()) {
      response.body_error = BodyTooLarge(settings_.max_body_bytes);
      return;
    }
    response.body.append(buffer, read);
  }
}

tl::expected<WireResponse, TransportError> WinHttpAdapter::Exchange(const WireRequest& request) {
  const Clock::time_point start = Clock::now();
  if (!init_error_.empty()) return Failure(Kind::kOther, init_error_);
  if (!request.proxy && !IsIpLiteral(request.host)) {
    Clock::time_point deadline = start + settings_.connect_timeout;
    if (request.deadline && *request.deadline < deadline) deadline = *request.deadline;
    if (std::optional<TransportError> failed = LookUpHost(request.host, deadline)) {
      return tl::make_unexpected(std::move(*failed));
    }
  }
  auto opening = OpenHandles(request);
  if (!opening) return tl::make_unexpected(std::move(opening.error()));
  if (auto connected = Connect(*opening, request, start); !connected) {
    return tl::make_unexpected(std::move(connected.error()));
  }
  if (auto written = WriteBody(**opening, request); !written) {
    return tl::make_unexpected(std::move(written.error()));
  }
  auto response = ReadHead(**opening, request.deadline);
  if (response) ReadBody(**opening, *response);
  return response;
}

}  // namespace

std::unique_ptr<HttpAdapter> MakeHttpAdapter(const TransportSettings& settings) {
  return std::make_unique<WinHttpAdapter>(settings);
}

}  // namespace platform
