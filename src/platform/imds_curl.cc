// The instance metadata request over libcurl.
#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "platform/imds.h"

namespace platform {
namespace {

// The service's answers are a token and a region name; anything longer is not one.
constexpr std::size_t kMaxAnswer = 4096;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t Collect(char* data, size_t size, size_t count, void* target) {
  auto* answer = static_cast<std::string*>(target);
  std::size_t bytes = size * count;
  if (answer->size() + bytes > kMaxAnswer) return 0;  // aborts the transfer
  answer->append(data, bytes);
  return bytes;
}

size_t NoBody(char*, size_t, size_t, void*) { return 0; }

// One request; the body of a 200 answer, else nullopt.
std::optional<std::string> Ask(const std::string& url, bool put, const std::string& header,
                               std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, header.c_str()));
  if (!headers) return std::nullopt;
  // An empty Expect header keeps curl from waiting for "100 Continue" on the PUT.
  curl_slist* with_expect = curl_slist_append(headers.get(), "Expect:");
  if (with_expect == nullptr) return std::nullopt;

  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // An empty proxy turns off every proxy, including those named in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  if (put) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, NoBody);
  }
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return answer;
}

}  // namespace

std::optional<std::string> FetchInstanceRegion(const std::string& endpoint,
                                               std::chrono::milliseconds timeout) {
  return AskInstanceRegion(endpoint,
                           [&](const std::string& url, bool put, const std::string& header) {
                             return Ask(url, put, header, timeout);
                           });
}

}  // namespace platform
