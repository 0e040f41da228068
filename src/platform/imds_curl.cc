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

std::string_view Trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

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
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<std::string> token =
      Ask(base + "/latest/api/token", true, "X-aws-ec2-metadata-token-ttl-seconds: 21600", timeout);
  if (!token) return std::nullopt;
  std::string_view token_text = Trim(*token);
  // The token goes back in a header line, so it must be a single line of visible text.
  if (token_text.empty()) return std::nullopt;
  for (char c : token_text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }

  std::optional<std::string> region =
      Ask(base + "/latest/meta-data/placement/region", false,
          "X-aws-ec2-metadata-token: " + std::string(token_text), timeout);
  if (!region) return std::nullopt;
  std::string_view name = Trim(*region);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace platform
