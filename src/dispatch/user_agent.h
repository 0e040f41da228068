// The User-Agent header the tool sends.
#pragma once

#include <string>

#include "dispatch/config.h"

namespace dispatch {

inline constexpr const char* kToolVersion = "0.1.0";

// Blank-separated parts: the tool and its version, the metadata version, the OS, the language
// and its version, the architecture, the execution environment (when set), the service API, the
// application identifier (when set), and a feature mark for the retry mode.
std::string UserAgent(const ClientConfig& config);

}  // namespace dispatch
