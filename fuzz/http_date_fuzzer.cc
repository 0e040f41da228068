// Feeds arbitrary header values to the Date parser. Whatever it accepts must name a real moment
// that, written back as an IMF-fixdate, reads as the same moment.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "dispatch/http_date.h"

namespace {

// Expects a year from 0 to 9999, which the caller checks first: %04d pads a short year but would
// let a longer one run past the four digits of the format.
std::string ImfFixdate(std::chrono::system_clock::time_point time) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down, not toward zero, so that moments before 1970 work: one second before the epoch
  // gives day -1 and a clock of 23:59:59, where truncation would give day 0 and a negative time.
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(time - days)};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[std::chrono::weekday(days).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::chrono::system_clock::time_point> time = dispatch::ParseHttpDate(text);
  if (!time) return 0;
  const auto year =
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*time)}.year();
  if (year < std::chrono::year(0) || year > std::chrono::year(9999)) __builtin_trap();
  // Compares an optional with an optional, so a written date that the parser refuses traps just as
  // one that reads back as another moment does.
  if (dispatch::ParseHttpDate(ImfFixdate(*time)) != time) __builtin_trap();
  return 0;
}
