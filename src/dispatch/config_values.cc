/*
 * Turns configuration text into typed values without trimming or guessing. The integer parsers
 * build on each other and return an error that quotes the whole input, while the parsers for named
 * settings only signal a mismatch, through an empty optional or false, so the wording is left to
 * the caller.
 */
#include "dispatch/config_values.h"

#include <limits>

#include "common/ascii.h"

namespace dispatch {
namespace {

// Appending, not `"\"" + text + ...`, which g++ 12 misreads as an overlapping copy.
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '"').append(text).append(1, '"');
  return quoted;
}

}  // namespace

Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches "", "+" and "-"; the message quotes text, which still has its sign.
  if (digits.empty()) return Fail(Quoted(text) + " is not a decimal integer");
  // Accumulate as a negative number so that the most negative int64 still fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    // Runs even after an overflow, so a long number with a stray letter is reported as malformed,
    // not out of range.
    if (c < '0' || c > '9') return Fail(Quoted(text) + " is not a decimal integer");
    int digit = c - '0';
    // Division truncates toward zero, giving the lowest value that can still take this digit: at
    // -922337203685477580, 8 fits exactly and 9 overflows. Testing first keeps the signed
    // multiplication defined.
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // 9223372036854775808 without a minus reaches kMin, which has no positive counterpart to negate
  // to.
  if (overflow || (!negative && value == kMin)) return Fail(Quoted(text) + " is out of range");
  return negative ? value : -value;
}

Result<int> ParseDecimalInt(std::string_view text) {
  Result<std::int64_t> value = ParseDecimal(text);
  if (!value) return tl::make_unexpected(value.error());
  if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return Fail(Quoted(text) + " is out of range");
  }
  return static_cast<int>(*value);
}

std::optional<std::string> ParseDefaultsMode(std::string_view text) {
  static constexpr std::string_view kModes[] = {"auto",   "cross-region", "in-region",
                                                "legacy", "mobile",       "standard"};
  for (std::string_view mode : kModes) {
    // Returns the table's spelling, so "Legacy" yields "legacy".
    if (EqualsIgnoringAsciiCase(text, mode)) return std::string(mode);
  }
  return std::nullopt;
}

std::optional<RetryMode> ParseRetryMode(std::string_view text) {
  if (text == "standard") return RetryMode::kStandard;
  if (text == "adaptive") return RetryMode::kAdaptive;
  return std::nullopt;
}

bool IsImdsEndpointMode(std::string_view text) { return text == "IPv4" || text == "IPv6"; }

bool IsAccountIdEndpointMode(std::string_view text) {
  return text == "preferred" || text == "required" || text == "disabled";
}

}  // namespace dispatch
