// The tool's driver: one request in, one reply out.
#pragma once

#include "platform/system.h"

namespace intake {

// Reads the request, checks it, sends it and writes exactly one reply. Never fails.
void Run(platform::System& sys);

}  // namespace intake
