// The one SendEmail call: compose, sign, send in attempts under the retry policy, read the answer.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/send_request.h"
#include "dispatch/config.h"
#include "dispatch/endpoint.h"
#include "http/http.h"
#include "platform/system.h"

namespace dispatch {

// The words a reply puts before a failure of the send.
inline constexpr std::string_view kSendFailure = "failed to send email";

// The endpoint a send of `config` goes to, checked as the send checks it; the failure in the
// words SendEmail would fail with ("operation error SES: SendEmail, failed to resolve service
// endpoint, endpoint rule error, Invalid Configuration: Missing Region").
Result<Endpoint> SendEndpoint(const ClientConfig& config);

// A send's first attempt, built as SendEmail builds it and not sent: for a person who wants to
// know what would go on the wire. `request.body` is left empty; the form body is `body`.
struct UnsentAttempt {
  http::HttpRequest request;
  std::string body;
};

// The first attempt of a send of `request` under `config`, signed with the request's keys at
// `sys`'s time. Fails where SendEmail would fail before its first attempt, in the same words
// (inside the operation layer, as SendEndpoint's).
Result<UnsentAttempt> BuildFirstAttempt(const ClientConfig& config, const SendRequest& request,
                                        platform::System& sys);

// Yields the message identifier SES assigned, or the layered description of the failure
// (starting "operation error SES: SendEmail, "); the caller adds "failed to send email: ".
Result<std::string> SendEmail(const ClientConfig& config, const SendRequest& request,
                              platform::System& sys, http::Transport& transport);

}  // namespace dispatch
