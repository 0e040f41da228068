#include "dispatch/http_date.h"

#include <array>

namespace dispatch {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text from left to right; every step fails once anything did not match.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && rest_.empty(); }

  void Literal(std::string_view expected) {
    if (ok_ && rest_.substr(0, expected.size()) == expected) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `count` digits.
  int Digits(std::size_t count) {
    int value = 0;
    if (!ok_ || rest_.size() < count) {
      ok_ = false;
      return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // Index of the name that comes next; names must not be prefixes of one another.
  template <std::size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok_ && i < N; ++i) {
      if (rest_.substr(0, names[i].size()) == names[i]) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

  // "hh:mm:ss"
  std::chrono::seconds TimeOfDay() {
    int hours = Digits(2);
    Literal(":");
    int minutes = Digits(2);
    Literal(":");
    int seconds = Digits(2);
    if (hours > 23 || minutes > 59 || seconds > 59) ok_ = false;
    return std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
  }

  bool NextIs(char c) const { return ok_ && !rest_.empty() && rest_[0] == c; }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

std::optional<std::chrono::system_clock::time_point> Combine(int year, int month, int day,
                                                             std::chrono::seconds time_of_day) {
  using Clock = std::chrono::system_clock;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  // A clock that counts nanoseconds in 64 bits reaches only from 1677 to 2262.
  const std::chrono::sys_seconds moment = std::chrono::sys_days(date) + time_of_day;
  if (moment < std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min()) ||
      moment > std::chrono::floor<std::chrono::seconds>(Clock::time_point::max())) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<Clock::duration>(moment);
}

// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" and RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT"
// differ only in the day names, the separator in the date and the digits of the year.
template <std::size_t N>
std::optional<std::chrono::system_clock::time_point> ParseGmtForm(
    std::string_view text, const std::array<std::string_view, N>& day_names,
    std::string_view separator, std::size_t year_digits) {
  Cursor in(text);
  in.OneOf(day_names);
  in.Literal(", ");
  int day = in.Digits(2);
  in.Literal(separator);
  int month = in.OneOf(kMonths) + 1;
  in.Literal(separator);
  int year = in.Digits(year_digits);
  in.Literal(" ");
  std::chrono::seconds time = in.TimeOfDay();
  in.Literal(" GMT");
  if (!in.AtEnd()) return std::nullopt;
  if (year_digits == 2) year += year < 69 ? 2000 : 1900;
  return Combine(year, month, day, time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> ParseAsctime(std::string_view text) {
  Cursor in(text);
  in.OneOf(kShortDays);
  in.Literal(" ");
  int month = in.OneOf(kMonths) + 1;
  in.Literal(" ");
  int day = 0;
  if (in.NextIs(' ')) {
    in.Literal(" ");
    day = in.Digits(1);
  } else {
    day = in.Digits(2);
  }
  in.Literal(" ");
  std::chrono::seconds time = in.TimeOfDay();
  in.Literal(" ");
  int year = in.Digits(4);
  if (!in.AtEnd()) return std::nullopt;
  return Combine(year, month, day, time);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // The three forms differ where the day name ends: "," after three letters, "," after a long
  // name, or a blank.
  if (text.size() > 3 && text[3] == ',') return ParseGmtForm(text, kShortDays, " ", 4);
  if (text.size() > 3 && text[3] == ' ') return ParseAsctime(text);
  return ParseGmtForm(text, kLongDays, "-", 2);
}

}  // namespace dispatch
