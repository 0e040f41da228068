// A transport that plays scripted answers and records what was sent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dispatch/transport.h"

namespace fakes {

struct SentRequest {
  std::string method;
  std::string url;
  std::vector<dispatch::HttpHeader> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return h.value;
    return "";
  }
};

class FakeTransport : public dispatch::Transport {
 public:
  using Answer = tl::expected<dispatch::HttpResponse, dispatch::TransportError>;

  // Answers in order; the last one repeats.
  std::vector<Answer> script;
  std::vector<SentRequest> sent;
  // Called with each request before it is answered, e.g. to move a fake clock.
  std::function<void(const SentRequest&)> on_send;

  Answer RoundTrip(const dispatch::HttpRequest& request) override {
    sent.push_back({request.method, request.url, request.headers, std::string(request.body)});
    if (on_send) on_send(sent.back());
    if (script.empty()) return tl::make_unexpected(dispatch::TransportError{});
    return script[std::min(sent.size(), script.size()) - 1];
  }
};

inline dispatch::HttpResponse Answer(int status, std::string body,
                                     std::vector<dispatch::HttpHeader> headers = {}) {
  dispatch::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

}  // namespace fakes
