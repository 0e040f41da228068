// The User-Agent header the tool sends.
#pragma once

#include <string>

#include "dispatch/config.h"

namespace dispatch {

// The CMake project version (CMakeLists.txt), the one the release packages carry.
inline constexpr const char* kToolVersion = SES_SEND_VERSION;

// Blank-separated parts: the tool and its version, the metadata version, the OS, the language
// and its version, the architecture, the execution environment (when set), the service API, the
// application identifier (when set), and a feature mark for the retry mode.
std::string UserAgent(const ClientConfig& config);

}  // namespace dispatch
