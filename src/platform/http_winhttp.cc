// The HTTPS transport over WinHTTP. Everything WinHTTP would otherwise take from the machine is
// set explicitly: no proxy but the configured one (never the Windows settings or WPAD), TLS 1.2
// or later, no redirects, and with a CA bundle only its certificates as roots.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include "platform/win32_certs.h"
#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "platform/proxy.h"
#include "platform/http.h"
#include "common/url.h"
#include "platform/gzip.h"

namespace platform {
namespace {

using platform::HttpHeader;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::TransportError;
using Kind = platform::TransportError::Kind;

constexpr int kNoTimeout = -1;  // WinHTTP's "wait as long as it takes"

// The most an answer's status line and headers may take; a bigger head is no answer.
constexpr DWORD kMaxHeadBytes = 256 * 1024;

DWORD Milliseconds(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  if (ms <= 0) return 1;
  return ms >= 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
}

// WinHTTP's errors in words of their own: Wine's winhttp.dll has no message table, and the
// texts then stay the same on every Windows version. Others get the system's words.
std::string WinHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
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
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the request was cancelled";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported URL scheme";
    default:
      break;
  }
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    std::string text = ErrorText(code, GetModuleHandleW(L"winhttp.dll"));
    if (!text.starts_with("error ")) return text;
  }
  return ErrorText(code);
}

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Where a URL points, as WinHTTP reads it.
struct Target {
  bool secure = false;
  std::wstring host;  // without the brackets of an IPv6 address
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, as given
};

tl::expected<Target, std::string> ParseTarget(const std::string& url) {
  std::wstring wide = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return tl::make_unexpected(WinHttpErrorText(GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return tl::make_unexpected(std::string("unsupported URL scheme"));
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (target.host.size() >= 2 && target.host.front() == L'[' && target.host.back() == L']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  if (target.host.empty()) return tl::make_unexpected(std::string("no host in URL"));
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

bool IsIpLiteral(const std::wstring& host) {
  IN_ADDR v4;
  IN6_ADDR v6;
  return InetPtonW(AF_INET, host.c_str(), &v4) == 1 || InetPtonW(AF_INET6, host.c_str(), &v6) == 1;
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
std::optional<TransportError> CheckHostResolves(const std::wstring& host,
                                                std::chrono::milliseconds timeout) {
  static const bool winsock_ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock_ready) return std::nullopt;  // WinHTTP still looks the name up itself
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] { lookup->Run(host); }).detach();
  } catch (const std::system_error&) {
    lookup->Run(host);  // no thread to spare: wait for the answer instead
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  std::string prefix = "could not resolve host " + Narrow(host) + ": ";
  if (!lookup->finished_cv.wait_for(lock, timeout, [&] { return lookup->finished; })) {
    return TransportError{Kind::kLookupFailed, prefix + "no answer in time"};
  }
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

// A proxy URL taken apart for WinHTTP, which wants "host:port" and the credentials apart.
struct ProxyServer {
  std::wstring server;  // "host:port"
  std::wstring user;
  std::wstring password;
};


tl::expected<ProxyServer, std::string> ParseProxy(std::string_view url) {
  std::string_view rest = url;
  if (std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, scheme_end);
    // WinHTTP talks to a proxy in plain HTTP only (a tunnel for HTTPS targets).
    if (!EqualsIgnoringAsciiCase(scheme, "http")) {
      return tl::make_unexpected("unsupported proxy scheme " + std::string(scheme));
    }
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyServer proxy;
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    std::size_t colon = user_info.find(':');
    proxy.user = Widen(PercentDecode(user_info.substr(0, colon)));
    if (colon != std::string_view::npos) {
      proxy.password = Widen(PercentDecode(user_info.substr(colon + 1)));
    }
    rest.remove_prefix(at + 1);
  }
  if (rest.empty()) return tl::make_unexpected(std::string("no host in proxy URL"));
  proxy.server = Widen(rest);
  return proxy;
}

// What the status callback sees of one round trip.
struct Exchange {
  HCERTSTORE roots = nullptr;  // the CA bundle's certificates; nullptr for the system's roots
  int sends = 0;               // how often WinHTTP started to send the request
  std::optional<std::string> refused;  // why the request was stopped before it went out
  DWORD secure_failure = 0;            // WINHTTP_CALLBACK_STATUS_FLAG_* of a failed handshake
  std::chrono::milliseconds receive_after_handshake{0};
};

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

// Wine's WinHTTP goes on sending a request whose handle the status callback closed, so there
// the CA bundle's check could not stop anything from reaching an untrusted server.
bool CallbackCannotCancel() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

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

void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info != nullptr) {
    exchange->secure_failure = *static_cast<DWORD*>(info);
    return;
  }
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) return;
  // Connected, handshake done, nothing sent yet: the last moment to stop the request.
  ++exchange->sends;
  if (exchange->sends > 1) {
    // WinHTTP sends again on a new connection when a kept one died before any answer. The
    // server may have acted on the first copy: the attempt fails, and the retry policy decides.
    exchange->refused = "the connection closed before an answer arrived";
  } else if (exchange->roots != nullptr) {
    exchange->refused = VerifyServer(request, exchange->roots);
  }
  if (exchange->refused) {
    WinHttpCloseHandle(request);  // cancels the send; WinHttpSendRequest then fails
    return;
  }
  // The handshake had its bound; from here on an answer may take as long as it takes.
  DWORD unlimited = static_cast<DWORD>(kNoTimeout);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &unlimited, sizeof unlimited);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &unlimited, sizeof unlimited);
}

class WinHttpTransport final : public platform::Transport {
 public:
  explicit WinHttpTransport(const platform::TransportSettings& settings) : settings_(settings) {
    init_error_ = Configure();
  }

  ~WinHttpTransport() override {
    proxy_session_.reset();
    session_.reset();
    if (roots_ != nullptr) CertCloseStore(roots_, 0);
  }

  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;

  tl::expected<HttpResponse, TransportError> RoundTrip(const HttpRequest& request) override;

 private:
  std::string Configure();
  tl::expected<Handle, std::string> OpenSession(const ProxyServer* proxy);
  tl::unexpected<TransportError> Failure(Kind kind, const HttpRequest& request,
                                         std::string_view detail) const {
    std::string text = request.method + " " + platform::WithoutUserInfo(request.url) + ": ";
    text.append(detail);
    return tl::make_unexpected(TransportError{kind, Redacted(std::move(text), request)});
  }
  std::string Redacted(std::string text, const HttpRequest& request) const {
    return platform::RedactCredentials(platform::RedactCredentials(std::move(text), request.url),
                                       settings_.https_proxy);
  }

  platform::TransportSettings settings_;
  std::string init_error_;  // empty when the session is usable
  Handle session_;          // straight to the server
  Handle proxy_session_;    // through the configured proxy
  std::optional<ProxyServer> proxy_;
  std::string proxy_error_;  // why the configured proxy cannot be used
  HCERTSTORE roots_ = nullptr;
};

// One session per route, set up alike: the direct one with no proxy at all, so that WinHTTP
// never reads the Windows proxy settings or asks WPAD, and one through the configured proxy
// with no bypass list, used only for hosts that the exclusion list leaves to it.
tl::expected<Handle, std::string> WinHttpTransport::OpenSession(const ProxyServer* proxy) {
  Handle session(proxy == nullptr ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                  : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                                proxy->server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return tl::make_unexpected("could not set up the HTTP client: " +
                               WinHttpErrorText(GetLastError()));
  }
  auto set = [&](DWORD option, DWORD value) {
    return WinHttpSetOption(session.get(), option, &value, sizeof value) != FALSE;
  };
  // Name lookup and connecting share the connect timeout; the handshake's bound is the
  // receive timeout until the request goes out (see OnStatus); sending has none.
  const int connect_ms = static_cast<int>(Milliseconds(settings_.connect_timeout));
  const int handshake_ms = static_cast<int>(Milliseconds(settings_.tls_handshake_timeout));
  if (!WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, kNoTimeout, handshake_ms)) {
    return tl::make_unexpected("could not set up the HTTP client: " +
                               WinHttpErrorText(GetLastError()));
  }
  if (!set(WINHTTP_OPTION_SECURE_PROTOCOLS,
           WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
      !set(WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2)) {
    return tl::make_unexpected("could not require TLS 1.2: " + WinHttpErrorText(GetLastError()));
  }
  if (!set(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER)) {
    return tl::make_unexpected("could not turn redirects off: " + WinHttpErrorText(GetLastError()));
  }
  set(WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);  // where the OS has it
  set(WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
  set(WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxHeadBytes);  // RoundTrip checks it too
  return session;
}

std::string WinHttpTransport::Configure() {
  if (!settings_.https_proxy.empty()) {
    auto proxy = ParseProxy(settings_.https_proxy);
    if (!proxy) {
      proxy_error_ = proxy.error();
    } else {
      proxy_ = std::move(*proxy);
      auto session = OpenSession(&*proxy_);
      if (!session) return session.error();
      proxy_session_ = std::move(*session);
    }
  }
  auto session = OpenSession(nullptr);
  if (!session) return session.error();
  session_ = std::move(*session);
  if (settings_.ca_bundle_pem) {
    Result<HCERTSTORE> roots = PemCertificateStore(*settings_.ca_bundle_pem);
    if (!roots) return roots.error().text;
    roots_ = *roots;
  }
  return "";
}

tl::expected<HttpResponse, TransportError> WinHttpTransport::RoundTrip(const HttpRequest& request) {
  if (!init_error_.empty()) return Failure(Kind::kOther, request, init_error_);
  tl::expected<Target, std::string> target = ParseTarget(request.url);
  if (!target) return Failure(Kind::kOther, request, "bad URL: " + target.error());

  const std::string host = Narrow(target->host);
  const bool proxied =
      !settings_.https_proxy.empty() && !platform::ProxyExcluded(host, settings_.no_proxy);
  if (proxied) {
    if (!proxy_) return Failure(Kind::kOther, request, proxy_error_);
  } else if (!IsIpLiteral(target->host)) {
    if (auto failed = CheckHostResolves(target->host, settings_.connect_timeout)) {
      return Failure(failed->kind, request, failed->text);
    }
  }

  Handle connection(WinHttpConnect(proxied ? proxy_session_.get() : session_.get(),
                                   target->host.c_str(), target->port, 0));
  if (!connection) return Failure(Kind::kOther, request, WinHttpErrorText(GetLastError()));
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (target->secure) flags |= WINHTTP_FLAG_SECURE;
  // The path goes out exactly as it was signed.
  Handle handle(WinHttpOpenRequest(connection.get(), Widen(request.method).c_str(),
                                   target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!handle) return Failure(Kind::kOther, request, WinHttpErrorText(GetLastError()));
  HINTERNET req = handle.get();

  // Basic credentials go with the first request instead of waiting for a challenge.
  if (proxied && !proxy_->user.empty() &&
      !WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                             proxy_->user.c_str(), proxy_->password.c_str(), nullptr)) {
    return Failure(Kind::kOther, request, WinHttpErrorText(GetLastError()));
  }

  Exchange exchange;
  if (roots_ != nullptr && target->secure) {
    if (CallbackCannotCancel()) {
      return Failure(Kind::kOther, request,
                     "a custom CA bundle needs a WinHTTP that can stop an unverified request "
                     "(Wine's cannot)");
    }
    exchange.roots = roots_;
    // The bundle's roots are not the system's: WinHTTP lets the chain through to OnStatus,
    // which checks it against the bundle before the request is sent.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
      return Failure(Kind::kOther, request, WinHttpErrorText(GetLastError()));
    }
  }
  WinHttpSetStatusCallback(
      req, &OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

  std::wstring headers;
  for (const HttpHeader& header : request.headers) {
    if (header.name.empty() ||
        header.name.find_first_of(std::string_view("\r\n:\0", 4)) != std::string::npos ||
        header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Failure(Kind::kOther, request, "invalid header " + header.name);
    }
    // WinHTTP writes these from the URL and the body itself.
    if (EqualsIgnoringAsciiCase(header.name, "Host") ||
        EqualsIgnoringAsciiCase(header.name, "Content-Length"))
      continue;
    headers += Widen(header.name + ": " + header.value) + L"\r\n";
  }
  // WinHTTP's own decoding is left off: a gzip body is decoded here, so that one cut short is
  // refused on every OS alike.
  headers += L"Accept-Encoding: gzip\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Failure(Kind::kOther, request, WinHttpErrorText(GetLastError()));
  }

  const DWORD body_size = static_cast<DWORD>(request.body.size());
  if (request.body.size() > MAXDWORD) return Failure(Kind::kOther, request, "body too large");
  BOOL sent = WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 const_cast<char*>(request.body.data()), body_size, body_size,
                                 reinterpret_cast<DWORD_PTR>(&exchange));
  DWORD error = sent ? ERROR_SUCCESS : GetLastError();
  if (exchange.refused) {
    handle.release();  // closed by OnStatus
    return Failure(Kind::kOther, request, *exchange.refused);
  }
  if (sent && !WinHttpReceiveResponse(req, nullptr)) error = GetLastError();
  if (error != ERROR_SUCCESS) {
    switch (error) {
      case ERROR_WINHTTP_TIMEOUT:
        return Failure(Kind::kTimeout, request, WinHttpErrorText(error));
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        // Through a proxy the name is the proxy's, and a lookup that worked a moment ago
        // failed for now: either way not the "no such host" of the target.
        return Failure(Kind::kLookupFailed, request, WinHttpErrorText(error));
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return Failure(Kind::kOther, request, SecureFailureText(exchange.secure_failure));
      default:
        return Failure(Kind::kOther, request, WinHttpErrorText(error));
    }
  }

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  response.status = static_cast<int>(status);

  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  // Wine's WinHTTP takes a head of any size.
  if (size / sizeof(wchar_t) > kMaxHeadBytes) {
    return Failure(Kind::kOther, request, "the answer's headers are too large");
  }
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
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
                                            std::string(platform::TrimHeaderBlanks(line.substr(colon + 1)))});
    }
  }

  for (;;) {
    char buffer[16384];
    DWORD read = 0;
    if (!WinHttpReadData(req, buffer, sizeof buffer, &read)) {
      response.body_error =
          Redacted("reading the response body: " + WinHttpErrorText(GetLastError()), request);
      break;
    }
    if (read == 0) break;
    response.body.append(buffer, read);
  }
  if (!response.body_error) {
    std::optional<std::string> encoding = response.Header("Content-Encoding");
    if (encoding && EqualsIgnoringAsciiCase(platform::TrimHeaderBlanks(*encoding), "gzip")) {
      Result<std::string> decoded = Gunzip(response.body);
      if (decoded) {
        response.body = std::move(*decoded);
      } else {
        response.body_error = "reading the response body: " + decoded.error().text;
      }
    }
  }
  return response;
}

}  // namespace

std::unique_ptr<platform::Transport> MakeHttpTransport(
    const platform::TransportSettings& settings) {
  return std::make_unique<WinHttpTransport>(settings);
}

}  // namespace platform
