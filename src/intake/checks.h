// Whether a request is complete enough to send.
#pragma once

#include "common/error.h"
#include "common/send_request.h"

namespace intake {

// Looks at emptiness only, in a fixed order, and reports the first value missing:
// "region is required", "access_key and secret_key are required", "from is required",
// "to is required", "subject is required" or "content (plain or html) is required".
Result<void> CheckRequest(const SendRequest& request);

}  // namespace intake
