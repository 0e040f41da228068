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
                                       // (also: the checker ran out of memory, and says so)
inline constexpr int kUsageError = 2;  // the command line is wrong (the usage goes to stderr), or
                                       // the request file cannot be read (stderr says why)
inline constexpr int kNotWritten = 3;  // the report could not be written; stderr says why

// The one line the checker writes, to standard error, when memory runs out before its report
// is written; it then exits with kWouldFail.
inline constexpr std::string_view kOutOfMemory =
    "ses-send-check: out of memory: no report could be made\n";

// Writes the report to `out`'s standard output, or --help's and --version's text; a usage error
// goes to its standard error, and so does a line saying why the report could not be written.
// Returns the exit status. While it runs, anything that ends the process through
// std::terminate (an exception escaping a thread) writes kOutOfMemory or a line of its own and
// ends it with kWouldFail.
int RunCheck(const std::vector<std::string>& arguments, platform::System& out,
             const Sources& sources);

}  // namespace check
