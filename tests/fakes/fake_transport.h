// A transport that plays scripted answers and records what was sent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/http.h"

namespace fakes {

struct SentRequest {
  std::string method;
  std::string url;
  std::vector<http::HttpHeader> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return h.value;
    return "";
  }
};

class FakeTransport : public http::Transport {
 public:
  using Answer = tl::expected<http::HttpResponse, http::TransportError>;

  // Answers in order; the last one repeats.
  std::vector<Answer> script;
  std::vector<SentRequest> sent;
  // Called with each request before it is answered, e.g. to move a fake clock.
  std::function<void(const SentRequest&)> on_send;

  Answer RoundTrip(const http::HttpRequest& request) override {
    sent.push_back({request.method, request.url, request.headers, request.body.Bytes()});
    if (on_send) on_send(sent.back());
    if (script.empty()) return tl::make_unexpected(http::TransportError{});
    return script[std::min(sent.size(), script.size()) - 1];
  }
};

// Lends a test's transport to code that wants to own one.
class ForwardingTransport : public http::Transport {
 public:
  explicit ForwardingTransport(http::Transport& target) : target_(target) {}
  tl::expected<http::HttpResponse, http::TransportError> RoundTrip(
      const http::HttpRequest& request) override {
    return target_.RoundTrip(request);
  }

 private:
  http::Transport& target_;
};

inline http::HttpResponse Answer(int status, std::string body,
                                 std::vector<http::HttpHeader> headers = {}) {
  http::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

}  // namespace fakes
