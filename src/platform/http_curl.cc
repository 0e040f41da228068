// The HTTPS transport over libcurl. One easy handle, driven through a multi handle so that the
// connect and TLS handshake deadlines can be watched apart and connections stay open between
// attempts. libcurl is told everything explicitly, so nothing it would read from the
// environment or from files of its own changes what goes on the wire.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "dispatch/proxy_rules.h"
#include "dispatch/transport.h"
#include "platform/gzip.h"
#include "platform/system_roots.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using dispatch::HttpHeader;
using dispatch::HttpRequest;
using dispatch::HttpResponse;
using dispatch::TransportError;
using Kind = dispatch::TransportError::Kind;

// The system's roots come from the distribution's CA file; the first that exists wins.
const char* SystemRootFile() {
  static const char* const file = [] {
    for (const char* candidate : kSystemRootFiles) {
      if (access(candidate, R_OK) == 0) return candidate;
    }
    return kSystemRootFiles[0];  // missing roots make verification fail, never pass
  }();
  return file;
}

// Empty on success, else why libcurl could not start. Done once per process.
const std::string& GlobalInitError() {
  static const std::string error = [] {
    // libcurl reads SSLKEYLOGFILE once, here, and would then write every TLS session secret
    // to that file: the tool writes no files and leaks no secrets, whatever the environment.
    unsetenv("SSLKEYLOGFILE");
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc));
  }();
  return error;
}

long MillisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left < 0 ? 0 : static_cast<long>(left);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Where a URL points, as libcurl itself reads it.
struct Target {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
  bool ip_literal = false;
};

tl::expected<Target, std::string> ParseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return tl::make_unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return tl::make_unexpected(std::string(curl_url_strerror(rc)));
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  Target target;
  rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  if (rc == CURLUE_OK) {
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    target.host = std::string(name);
    target.port = port;
    unsigned char address[16];
    target.ip_literal = inet_pton(AF_INET, target.host.c_str(), address) == 1 ||
                        inet_pton(AF_INET6, target.host.c_str(), address) == 1;
  }
  bool web = scheme != nullptr &&
             (EqualsIgnoringAsciiCase(scheme, "http") || EqualsIgnoringAsciiCase(scheme, "https"));
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  if (rc != CURLUE_OK) return tl::make_unexpected(std::string(curl_url_strerror(rc)));
  if (!web) return tl::make_unexpected(std::string("unsupported URL scheme"));
  return target;
}

// The outcome of one getaddrinfo call, shared with the thread that makes it so that the
// caller can stop waiting at its deadline and leave the thread to finish on its own.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  int rc = 0;
  int err = 0;                         // errno, for EAI_SYSTEM
  std::vector<std::string> addresses;  // numeric, IPv6 in brackets

  void Run(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    int saved_errno = errno;
    std::vector<std::string> numeric;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
          0) {
        continue;
      }
      std::string address;
      if (ai->ai_family == AF_INET6) {
        address.append("[").append(text).append("]");
      } else {
        address = text;
      }
      if (std::find(numeric.begin(), numeric.end(), address) == numeric.end()) {
        numeric.push_back(std::move(address));
      }
    }
    if (found != nullptr) freeaddrinfo(found);
    std::lock_guard<std::mutex> lock(mutex);
    rc = result;
    err = saved_errno;
    addresses = std::move(numeric);
    finished = true;
    finished_cv.notify_all();
  }
};

// Looks the name up ourselves because libcurl reports "no such host" and "no answer for now"
// alike, and retrying only makes sense for the second.
tl::expected<std::vector<std::string>, TransportError> ResolveHost(const Target& target,
                                                                   Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host = target.host, port = target.port] {
      lookup->Run(host, port);
    }).detach();
  } catch (const std::system_error&) {
    lookup->Run(target.host, target.port);  // no thread to spare: wait for the answer instead
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  std::string prefix = "could not resolve host " + target.host + ": ";
  if (!lookup->finished_cv.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    return tl::make_unexpected(TransportError{Kind::kLookupFailed, prefix + "no answer in time"});
  }
  switch (lookup->rc) {
    case 0:
      if (lookup->addresses.empty()) {
        return tl::make_unexpected(TransportError{Kind::kNoSuchHost, prefix + "no address"});
      }
      return lookup->addresses;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return tl::make_unexpected(
          TransportError{Kind::kNoSuchHost, prefix + gai_strerror(lookup->rc)});
    case EAI_SYSTEM:
      return tl::make_unexpected(
          TransportError{Kind::kLookupFailed, prefix + strerror(lookup->err)});
    default:  // EAI_AGAIN, and EAI_FAIL: the name server failed, which says nothing of the name
      return tl::make_unexpected(
          TransportError{Kind::kLookupFailed, prefix + gai_strerror(lookup->rc)});
  }
}

// What the callbacks gather during one round trip.
struct Exchange {
  HttpResponse response;
  int block_status = 0;           // status of the header block being read
  bool headers_done = false;      // a final (non-1xx) header block arrived whole
  bool connection_ready = false;  // connected (and TLS done), or an open connection reused
  bool resend_refused = false;    // libcurl wanted to send the request a second time
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new block: only the last response's headers count.
    exchange->response.headers.clear();
    exchange->headers_done = false;
    exchange->block_status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char digit : line.substr(space + 1, 3)) {
        if (digit < '0' || digit > '9') return length;
        exchange->block_status = exchange->block_status * 10 + (digit - '0');
      }
    }
    return length;
  }
  if (exchange->headers_done) return length;  // trailers after the body
  if (line.empty()) {
    exchange->headers_done = exchange->block_status >= 200;
    return length;
  }
  std::vector<HttpHeader>& headers = exchange->response.headers;
  if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation line
    if (!headers.empty()) headers.back().value.append(" ").append(dispatch::TrimHeaderBlanks(line));
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                               std::string(dispatch::TrimHeaderBlanks(line.substr(colon + 1)))});
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * count);
  return size * count;
}

int OnConnectionReady(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  // When a reused connection dies before any answer, libcurl sends the request again on a
  // new one. The server may have acted on the first copy, and a second e-mail must not go
  // out behind the retry policy's back: the attempt fails instead, and the policy decides.
  if (exchange->connection_ready) {
    exchange->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  exchange->connection_ready = true;
  return CURL_PREREQFUNC_OK;
}

bool HasHeader(const HttpRequest& request, std::string_view name) {
  return std::ranges::any_of(request.headers, [&](const HttpHeader& header) {
    return EqualsIgnoringAsciiCase(header.name, name);
  });
}

bool ValidHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class CurlTransport final : public dispatch::Transport {
 public:
  explicit CurlTransport(const dispatch::TransportSettings& settings) : settings_(settings) {
    init_error_ = GlobalInitError();
    if (init_error_.empty()) {
      easy_ = curl_easy_init();
      multi_ = curl_multi_init();
      if (easy_ == nullptr || multi_ == nullptr) init_error_ = "could not create an HTTP client";
    }
    if (init_error_.empty()) init_error_ = Configure();
  }

  ~CurlTransport() override {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }

  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  tl::expected<HttpResponse, TransportError> RoundTrip(const HttpRequest& request) override;

 private:
  std::string Configure();
  tl::unexpected<TransportError> Failure(Kind kind, const HttpRequest& request,
                                         std::string_view detail) const;
  std::string Redacted(std::string text, const HttpRequest& request) const {
    return dispatch::RedactCredentials(dispatch::RedactCredentials(std::move(text), request.url),
                                       settings_.https_proxy);
  }

  // libcurl tells when a connection is ready, not when its TCP part stands; the sockets it
  // opens are kept here so that the handshake's own deadline can start at the right moment.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int OnCloseSocket(void* self, curl_socket_t fd);
  bool AnySocketConnected() const;

  dispatch::TransportSettings settings_;
  std::vector<curl_socket_t> opened_sockets_;  // those opened during the current round trip
  std::string init_error_;                     // empty when the handles are usable
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// Options that hold for every attempt; those of one request are set in RoundTrip.
std::string CurlTransport::Configure() {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as it was signed
  // libcurl would take a gzip stream that stops early for a whole one; Gunzip decodes instead,
  // and RoundTrip sends the Accept-Encoding header itself.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_TIMEOUT_MS, 0L);  // no response or overall deadline
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));  // a proxy never sees ours
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOPROXY, "");  // set, so that libcurl never looks for no_proxy itself
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_PREREQFUNCTION, &OnConnectionReady);
  set(CURLOPT_OPENSOCKETFUNCTION, &CurlTransport::OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlTransport::OnCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, this);

  long tls12 = static_cast<long>(CURL_SSLVERSION_TLSv1_2);
  set(CURLOPT_SSLVERSION, tls12);
  set(CURLOPT_PROXY_SSLVERSION, tls12);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // No directory of roots in either case: a bundle's certificates are the only ones trusted.
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  if (settings_.ca_bundle_pem) {
    curl_blob blob{settings_.ca_bundle_pem->data(), settings_.ca_bundle_pem->size(),
                   CURL_BLOB_COPY};
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else {
    set(CURLOPT_CAINFO, SystemRootFile());
    set(CURLOPT_PROXY_CAINFO, SystemRootFile());
  }
  if (rc != CURLE_OK) {
    return std::string("could not set up the HTTP client: ") + curl_easy_strerror(rc);
  }
  if (curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L) != CURLM_OK) {
    return "could not set up the HTTP client";
  }
  return "";
}

curl_socket_t CurlTransport::OnOpenSocket(void* self, curlsocktype purpose,
                                          curl_sockaddr* address) {
  curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) {
    static_cast<CurlTransport*>(self)->opened_sockets_.push_back(fd);
  }
  return fd;
}

int CurlTransport::OnCloseSocket(void* self, curl_socket_t fd) {
  std::erase(static_cast<CurlTransport*>(self)->opened_sockets_, fd);
  return close(fd);
}

bool CurlTransport::AnySocketConnected() const {
  return std::ranges::any_of(opened_sockets_, [](curl_socket_t fd) {
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  });
}

tl::unexpected<TransportError> CurlTransport::Failure(Kind kind, const HttpRequest& request,
                                                      std::string_view detail) const {
  std::string text = request.method + " " + dispatch::WithoutUserInfo(request.url) + ": ";
  text.append(detail);
  return tl::make_unexpected(TransportError{kind, Redacted(std::move(text), request)});
}

tl::expected<HttpResponse, TransportError> CurlTransport::RoundTrip(const HttpRequest& request) {
  const Clock::time_point start = Clock::now();
  if (!init_error_.empty()) return Failure(Kind::kOther, request, init_error_);

  tl::expected<Target, std::string> target = ParseTarget(request.url);
  if (!target) return Failure(Kind::kOther, request, "bad URL: " + target.error());
  const std::string where = target->host + " port " + target->port;

  // Headers exactly as given and in order, then what the transport adds; the empty ones tell
  // libcurl to leave out what it would otherwise send by itself.
  Slist headers;
  bool headers_ok = true;
  for (const HttpHeader& header : request.headers) {
    if (header.name.empty() || !ValidHeaderText(header.name) || !ValidHeaderText(header.value)) {
      return Failure(Kind::kOther, request, "invalid header " + header.name);
    }
    std::string value = EqualsIgnoringAsciiCase(header.name, "Content-Length")
                            ? std::to_string(request.body.size())
                            : header.value;
    headers_ok &= Append(headers, value.empty() ? header.name + ";" : header.name + ": " + value);
  }
  if (!HasHeader(request, "Accept-Encoding"))
    headers_ok &= Append(headers, "Accept-Encoding: gzip");
  for (const char* unwanted : {"Accept", "Expect", "Content-Type"}) {
    if (!HasHeader(request, unwanted)) headers_ok &= Append(headers, std::string(unwanted) + ":");
  }
  if (!headers_ok) return Failure(Kind::kOther, request, "out of memory");

  const Clock::time_point connect_deadline = start + settings_.connect_timeout;
  const bool proxied =
      !settings_.https_proxy.empty() && !dispatch::ProxyExcluded(target->host, settings_.no_proxy);
  Slist resolve;
  if (!proxied && !target->ip_literal) {
    auto addresses = ResolveHost(*target, connect_deadline);
    if (!addresses) return Failure(addresses.error().kind, request, addresses.error().text);
    std::string entry = target->host + ":" + target->port + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      entry.append(i == 0 ? "" : ",").append((*addresses)[i]);
    }
    if (!Append(resolve, entry)) return Failure(Kind::kOther, request, "out of memory");
  }

  Exchange exchange;
  error_[0] = '\0';
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_RESOLVE, resolve.get());
  set(CURLOPT_PROXY, proxied ? settings_.https_proxy.c_str() : "");  // "": never the environment's
  set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl has one deadline for connecting and the handshake together; it gets the sum as a
  // backstop, and the loop below holds each phase to its own bound.
  const auto tls_timeout = settings_.tls_handshake_timeout;
  set(CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, MillisecondsUntil(connect_deadline, Clock::now()) +
                                                  static_cast<long>(tls_timeout.count())));
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEDATA, &exchange);
  set(CURLOPT_PREREQDATA, &exchange);
  if (rc != CURLE_OK) return Failure(Kind::kOther, request, curl_easy_strerror(rc));

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Failure(Kind::kOther, request, "could not start the request");
  }
  opened_sockets_.clear();
  std::optional<Clock::time_point> connected_at;
  std::optional<TransportError> timed_out;
  bool done = false;
  CURLcode result = CURLE_OK;
  while (!done) {
    int running = 0;
    CURLMcode mrc = curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        done = true;
        result = message->data.result;
      }
    }
    if (done) break;
    if (mrc != CURLM_OK) {
      curl_multi_remove_handle(multi_, easy_);
      return Failure(Kind::kOther, request, curl_multi_strerror(mrc));
    }
    long wait_ms = 1000;
    if (!exchange.connection_ready) {
      const Clock::time_point now = Clock::now();
      if (!connected_at && AnySocketConnected()) connected_at = now;
      // Once the TCP connection stands, the handshake (and a proxy's tunnel) has its own bound.
      const Clock::time_point deadline =
          connected_at ? *connected_at + tls_timeout : connect_deadline;
      if (now >= deadline) {
        timed_out = TransportError{
            Kind::kTimeout,
            (connected_at ? "TLS handshake with " : "connecting to ") + where + " timed out"};
        break;
      }
      wait_ms = std::min(wait_ms, MillisecondsUntil(deadline, now));
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max(1L, wait_ms)), nullptr);
  }
  curl_multi_remove_handle(multi_, easy_);

  if (timed_out) return Failure(Kind::kTimeout, request, timed_out->text);
  if (exchange.resend_refused) {
    return Failure(Kind::kOther, request, "the connection closed before an answer arrived");
  }
  std::string detail = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(result);
  if (result != CURLE_OK && !exchange.headers_done) {
    return Failure(result == CURLE_OPERATION_TIMEDOUT ? Kind::kTimeout : Kind::kOther, request,
                   detail);
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<int>(status);
  if (result != CURLE_OK) {
    exchange.response.body_error = Redacted("reading the response body: " + detail, request);
  } else if (std::optional<std::string> coding = exchange.response.Header("Content-Encoding");
             coding && EqualsIgnoringAsciiCase(*coding, "gzip")) {
    Result<std::string> decoded = Gunzip(exchange.response.body);
    if (decoded) {
      exchange.response.body = std::move(*decoded);
    } else {
      exchange.response.body_error = "reading the response body: " + decoded.error().text;
    }
  }
  return std::move(exchange.response);
}

}  // namespace

std::unique_ptr<dispatch::Transport> MakeHttpTransport(
    const dispatch::TransportSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace platform
