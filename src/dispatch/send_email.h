// The one SendEmail call: compose, sign, send in attempts under the retry policy, read the answer.
#pragma once

#include <string>

#include "common/error.h"
#include "common/send_request.h"
#include "dispatch/config.h"
#include "platform/http.h"
#include "platform/system.h"

namespace dispatch {

// Yields the message identifier SES assigned, or the layered description of the failure
// (starting "operation error SES: SendEmail, "); the caller adds "failed to send email: ".
Result<std::string> SendEmail(const ClientConfig& config, const SendRequest& request,
                              platform::System& sys, platform::Transport& transport);

}  // namespace dispatch
