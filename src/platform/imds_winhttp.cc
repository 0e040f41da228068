// The instance metadata request over WinHTTP.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <winhttp.h>
// clang-format on

#include <memory>
#include <string_view>

#include "platform/imds.h"

namespace platform {
namespace {

// The service's answers are a token and a region name; anything longer is not one.
constexpr std::size_t kMaxAnswer = 4096;

// unique_ptr calls this for non-null handles only, so a failed open needs no special care.
struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One request; the body of a 200 answer, else nullopt.
std::optional<std::string> Ask(HINTERNET session, const std::string& url, bool put,
                               const std::string& header) {
  std::wstring wide = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into `wide` instead of
  // copying. The parts are therefore not null-terminated, must be read with their lengths, and are
  // valid only while `wide` lives.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
      parts.nScheme != INTERNET_SCHEME_HTTP) {
    return std::nullopt;
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // Brackets set an IPv6 address apart in a URL but are not part of it: "[fd00:ec2::254]" becomes
  // "fd00:ec2::254" for the connection.
  if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') {
    host = host.substr(1, host.size() - 2);
  }
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query is split off as extra info, so it is joined to the path again to request the whole
  // target.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  Handle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!connection) return std::nullopt;
  // Declared after `connection`, so it is destroyed first and the request closes before the
  // connection it belongs to.
  Handle request(WinHttpOpenRequest(connection.get(), put ? L"PUT" : L"GET", path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!request) return std::nullopt;
  std::wstring headers = Widen(header) + L"\r\n";
  // The session is synchronous, so each call blocks until it is done, and the chain stops at the
  // first failure.
  if (!WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD) ||
      !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return std::nullopt;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  // The number flag stores the status as a DWORD instead of text. Redirects are not followed, so a
  // 301 arrives here and gives nullopt.
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
      status != 200) {
    return std::nullopt;
  }
  std::string answer;
  for (;;) {
    char buffer[1024];
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) return std::nullopt;
    if (read == 0) break;
    answer.append(buffer, read);
    // Checked after each piece, so `answer` grows past the limit by at most one buffer: a body of
    // 5000 bytes is given up as soon as more than 4096 have been appended.
    if (answer.size() > kMaxAnswer) return std::nullopt;
  }
  return answer;
}

}  // namespace

// Prepares one session for both requests and leaves their order and the checks on the answers to
// AskInstanceRegion. The callback borrows the session by reference, so it is usable only during
// this call.
std::optional<std::string> FetchInstanceRegion(const std::string& endpoint,
                                               std::chrono::milliseconds timeout) {
  // Plain HTTP straight to the endpoint: no proxy of any kind, no redirects, and every phase
  // held to the timeout.
  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  // WinHTTP takes 0 as "wait forever", so a timeout of zero or less becomes 1 ms.
  const int ms = static_cast<int>(timeout.count() > 0 ? timeout.count() : 1);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  // Requests inherit these settings from the session, so they must be in place before the first
  // Ask.
  if (!WinHttpSetTimeouts(session.get(), ms, ms, ms, ms) ||
      !WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return std::nullopt;
  }

  return AskInstanceRegion(endpoint,
                           [&](const std::string& url, bool put, const std::string& header) {
                             return Ask(session.get(), url, put, header);
                           });
}

}  // namespace platform
