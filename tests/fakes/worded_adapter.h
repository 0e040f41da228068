// This OS's HTTP adapter driven as the transport core drives it, for the adapter tests: each
// request gets the IP-address flag and the connect deadline the core would give it and, when it
// has none, the loopback address (the test servers' own) to connect to; failures come back in
// the core's words.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "common/ip_address.h"
#include "http/adapter.h"
#include "http/transport_words.h"
#include "platform/system.h"

namespace fakes {

// An answer with its body failure in words.
struct WordedAnswer {
  int status = 0;
  std::vector<http::HttpHeader> headers;
  std::string body;
  std::optional<std::string> body_error;
};

class WordedAdapter {
 public:
  explicit WordedAdapter(http::TransportSettings settings = {})
      : settings_(std::move(settings)),
        adapter_(http::MakeHttpAdapter(settings_, platform::RealSystem())) {}

  tl::expected<WordedAnswer, http::TransportError> Exchange(http::WireRequest request) {
    request.host_is_ip = IsIpLiteral(request.host);
    if (request.addresses.empty()) request.addresses = {"127.0.0.1"};
    request.connect_deadline =
        Earlier(std::chrono::steady_clock::now() + settings_.connect_timeout, request.deadline);
    auto answer = adapter_->Exchange(request);
    if (!answer) {
      return tl::make_unexpected(http::Worded(answer.error(), request, settings_.max_body_bytes));
    }
    WordedAnswer worded{.status = answer->status,
                        .headers = std::move(answer->headers),
                        .body = std::move(answer->body)};
    if (answer->body_error) {
      worded.body_error = http::Worded(*answer->body_error, request, settings_.max_body_bytes).text;
    }
    return worded;
  }

 private:
  http::TransportSettings settings_;
  std::unique_ptr<http::HttpAdapter> adapter_;
};

}  // namespace fakes
