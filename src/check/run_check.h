// The checker's driver: the arguments in, the report (or the usage) out, and the exit status.
#pragma once

#include <string>
#include <vector>

#include "check/report.h"
#include "platform/system.h"

namespace check {

// The exit statuses, as a checker's.
inline constexpr int kUsable = 0;      // everything checked is usable
inline constexpr int kWouldFail = 1;   // something would make a send fail; the report says what
inline constexpr int kUsageError = 2;  // the command line is wrong; the usage goes to stderr

// Writes the report to `out`'s standard output, or --help's and --version's text; a usage error
// goes to its standard error. Returns the exit status.
int RunCheck(const std::vector<std::string>& arguments, platform::System& out,
             const Sources& sources);

}  // namespace check
