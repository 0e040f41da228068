// The HTTP Date header: the server's clock, from which the clock skew is measured.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace dispatch {

// Parses the three forms HTTP allows, exactly as written there (case, blanks and digit counts):
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"  (years 69-99 are 19xx, 00-68 are 20xx)
//   asctime      "Sun Nov  6 08:49:37 1994"        (the day as two digits or blank and digit)
// The day name must be a real one but is not checked against the date; the date must exist, the
// time be 00:00:00 to 23:59:59, and the moment fit in a system_clock time point (with libstdc++'s
// nanoseconds, 1677 to 2262). nullopt for anything else, surrounding blanks included.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace dispatch
