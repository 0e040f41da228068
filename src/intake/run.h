// The tool's driver: one request in, one reply out.
#pragma once

#include <functional>
#include <memory>

#include "dispatch/transport.h"
#include "platform/system.h"

namespace intake {

using TransportFactory =
    std::function<std::unique_ptr<dispatch::Transport>(const dispatch::TransportSettings&)>;

// Reads the request, checks it, sends it and writes exactly one reply. Never fails: whatever
// escapes a step, an exception or std::terminate, ends in that step's failure reply
// ("failed to send email: out of memory", "...: internal error"); see ReplyGuard.
void Run(platform::System& sys);
// The same over a transport of the caller's making.
void Run(platform::System& sys, const TransportFactory& make_transport);

}  // namespace intake
