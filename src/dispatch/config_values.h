// Parsers shared by the environment and the shared files: switches, integers and the few
// enumerated settings, each with the words the configuration uses when a value is bad.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dispatch/config.h"

namespace dispatch {

// Largest request-compression threshold the settings accept, in bytes.
inline constexpr std::int64_t kMaxMinCompressionSize = 10485760;

// The text a bad IMDS endpoint mode reports, in the environment and in a profile.
inline constexpr std::string_view kImdsModeError =
    "unknown EC2 IMDS endpoint mode, must be either IPv6 or IPv4";

// A decimal integer: an optional sign and at least one digit, nothing else. The error
// explains why the text is not one, e.g. `"12a" is not a decimal integer`.
Result<std::int64_t> ParseDecimal(std::string_view text);
// The same, also failing with `"<text>" is out of range` when the value does not fit an int.
Result<int> ParseDecimalInt(std::string_view text);

// The six defaults modes, compared without regard to case; yields the lower-case name.
std::optional<std::string> ParseDefaultsMode(std::string_view text);

// "standard" or "adaptive", exactly.
std::optional<RetryMode> ParseRetryMode(std::string_view text);

// "IPv4" or "IPv6", exactly.
bool IsImdsEndpointMode(std::string_view text);

// "preferred", "required" or "disabled", exactly.
bool IsAccountIdEndpointMode(std::string_view text);

}  // namespace dispatch
