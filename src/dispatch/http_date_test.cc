#include "dispatch/http_date.h"

#include <gtest/gtest.h>

namespace dispatch {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(ParseHttpDate, ReadsTheThreeForms) {
  const auto nov6 = sys_days(1994y / 11 / 6) + 8h + 49min + 37s;
  struct Case {
    const char* text;
    std::chrono::system_clock::time_point want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 06 08:49:37 1994", nov6},
      {"Tue, 14 Nov 2023 22:13:20 GMT", sys_days(2023y / 11 / 14) + 22h + 13min + 20s},
      {"Thu, 29 Feb 2024 23:59:59 GMT", sys_days(2024y / 2 / 29) + 23h + 59min + 59s},
      {"Thu, 01 Jan 1970 00:00:00 GMT", sys_days(1970y / 1 / 1)},
      {"Wednesday, 31-Dec-69 00:00:00 GMT", sys_days(1969y / 12 / 31)},
      {"Friday, 01-Jan-68 00:00:00 GMT", sys_days(2068y / 1 / 1)},
      {"Mon Jan 10 00:00:00 2000", sys_days(2000y / 1 / 10)},
      {"Mon, 01 Jan 2024 00:00:00 GMT", sys_days(2024y / 1 / 1)},  // day names are not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::chrono::system_clock::time_point> got = ParseHttpDate(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseHttpDate, RefusesEverythingElse) {
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun,  06 Nov 1994 08:49:37 GMT",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 23:60:00 GMT",
      "Sun, 06 Nov 1994 23:59:60 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 29 Feb 2023 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Son, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 +0000",
      "Sun, 06 Nov 1994 08:49:37",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 06 Nov 94 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday 06-Nov-94 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov   6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sunday Nov  6 08:49:37 1994",
      "1994-11-06T08:49:37Z",
      "784111777",
      "Sun, +6 Nov 1994 08:49:37 GMT",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHttpDate(text).has_value());
  }
}

TEST(ParseHttpDate, RefusesMomentsTheClockCannotHold) {
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* text;
    std::chrono::sys_seconds moment;
  };
  const Case cases[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", sys_days(9999y / 12 / 31) + 23h + 59min + 59s},
      {"Sat, 01 Jan 0000 00:00:00 GMT", sys_days(0y / 1 / 1)},
      {"Fri, 11 Apr 2262 23:47:17 GMT", sys_days(2262y / 4 / 11) + 23h + 47min + 17s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Where the clock counts nanoseconds in 64 bits it ends in 2262; elsewhere it reaches further.
    const bool fits =
        c.moment >= std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min()) &&
        c.moment <= std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
    std::optional<Clock::time_point> got = ParseHttpDate(c.text);
    ASSERT_EQ(got.has_value(), fits);
    if (fits) {
      EXPECT_EQ(*got, c.moment);
    }
  }
}

}  // namespace
}  // namespace dispatch
