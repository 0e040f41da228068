// The tool's driver: one request in, one reply out.
#pragma once

#include <string_view>

#include "dispatch/config.h"
#include "http/http.h"
#include "platform/system.h"

namespace intake {

// The words a reply puts before a request that could not be decoded.
inline constexpr std::string_view kDecodeFailure = "failed to decode input";

// Reads the request, checks it, sends it through a transport of `make_transport`'s making
// and writes exactly one reply. `query_region` is asked only for defaults mode "auto".
// Never fails: whatever escapes a step, an exception or std::terminate, ends in that step's
// failure reply ("failed to send email: out of memory", "...: internal error"); see ReplyGuard.
void Run(platform::System& sys, const http::TransportFactory& make_transport,
         const dispatch::RegionQuery& query_region);

}  // namespace intake
