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

// Yields the message identifier SES assigned, or the layered description of the failure
// (starting "operation error SES: SendEmail, "); the caller adds "failed to send email: ".
Result<std::string> SendEmail(const ClientConfig& config, const SendRequest& request,
                              platform::System& sys, http::Transport& transport);

}  // namespace dispatch
