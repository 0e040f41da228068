/*
 * Decides whether a failed attempt is worth repeating, how long to wait, and how fast attempts may
 * go. ClassifyFailure gives the verdict from the failure and the measured clock skew; RetryQuota
 * and RetryDelay then bound the number and spacing of retries. MeasureSkew, SkewLog and SkewedTime
 * measure a skew, keep it per attempt and apply it to a local time. AdaptiveRateLimiter is a token
 * bucket that stays off until the first throttling answer, with Acquire called before an attempt
 * and Update after it.
 */
#include "dispatch/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace dispatch {
namespace {

using std::chrono::nanoseconds;

constexpr std::array<std::string_view, 3> kAlwaysSkewCodes = {
    "RequestExpired", "RequestInTheFuture", "RequestTimeTooSkewed"};
// These codes can also mean plainly wrong credentials, so they count as skew only when the
// measured skew supports it.
constexpr std::array<std::string_view, 3> kSkewWhenAheadCodes = {
    "InvalidSignatureException", "SignatureDoesNotMatch", "AuthFailure"};
constexpr std::chrono::seconds kSkewThreshold{240};
constexpr std::array<int, 4> kRetryableStatuses = {500, 502, 503, 504};
constexpr std::array<std::string_view, 2> kTimeoutCodes = {"RequestTimeout",
                                                           "RequestTimeoutException"};
constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException"};

template <typename List, typename T>
bool Contains(const List& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool IsThrottlingCode(std::string_view code) { return Contains(kThrottlingCodes, code); }

Verdict ClassifyFailure(const AttemptFailure& failure, std::optional<nanoseconds> skew) {
  Verdict verdict;
  // Set before any return, so even a skew verdict carries it. With no connection failure the
  // optional is empty and the comparison is false.
  verdict.timeout = failure.connection == http::TransportError::Kind::kTimeout;

  // The skew is signed and the bound strict: +241 s counts, exactly +240 s does not, nor does a
  // server an hour behind.
  const bool server_ahead = skew && *skew > kSkewThreshold;
  if (Contains(kAlwaysSkewCodes, failure.code) ||
      (server_ahead && Contains(kSkewWhenAheadCodes, failure.code))) {
    // The skew mark decides on its own, before any other check.
    verdict.clock_skew = true;
    verdict.retryable = true;
    return verdict;
  }
  // With a connection failure the status and code are not looked at; a host name that does not
  // exist is the one kind not retried.
  if (failure.connection) {
    verdict.retryable = *failure.connection != http::TransportError::Kind::kNoSuchHost;
    return verdict;
  }
  // One match is enough: status 400 with code "Throttling" is retried.
  verdict.retryable = Contains(kRetryableStatuses, failure.status) ||
                      Contains(kTimeoutCodes, failure.code) || IsThrottlingCode(failure.code);
  return verdict;
}

// The test and the deduction share one lock, so two threads cannot both spend the last tokens. A
// refused request takes nothing.
Result<int> RetryQuota::Take(int cost) {
  std::lock_guard lock(mu_);
  if (tokens_ < cost) {
    return Fail("retry quota exceeded, " + std::to_string(tokens_) + " available, " +
                std::to_string(cost) + " requested");
  }
  tokens_ -= cost;
  return cost;
}

void RetryQuota::Credit(int refund) {
  std::lock_guard lock(mu_);
  // One token comes back on top of the refund, so a refund of 5 adds 6, up to the full quota.
  tokens_ = std::min(kRetryQuotaTokens, tokens_ + 1 + refund);
}

int RetryQuota::Available() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

Result<nanoseconds> RetryDelay(int attempt, platform::System& sys) {
  // 2^5 s already exceeds the cap, so from the fifth attempt on the wait is the cap itself.
  if (attempt >= 5) return nanoseconds(kMaxBackoff);
  std::array<std::uint8_t, 8> bytes{};
  if (Result<void> filled = sys.RandomBytes(bytes); !filled)
    return tl::make_unexpected(filled.error());
  std::uint64_t bits = 0;
  for (std::uint8_t b : bytes) bits = (bits << 8) | b;
  bits >>= 11;  // keep 53 bits: every value is exact in a double
  // 53 bits divided by 2^53 give a value from 0 up to but not including 1.
  const double r = static_cast<double>(bits) / 9007199254740992.0;  // 2^53
  const double seconds = r * std::ldexp(1.0, attempt);
  return std::min(nanoseconds(static_cast<std::int64_t>(seconds * 1e9)), nanoseconds(kMaxBackoff));
}

namespace {

using Clock = std::chrono::system_clock;
using Ticks = nanoseconds::rep;
constexpr Ticks kMostTicks = std::numeric_limits<Ticks>::max();
constexpr Ticks kLeastTicks = std::numeric_limits<Ticks>::min();

// A skew and a time of the clock add up tick for tick.
static_assert(std::is_same_v<Clock::duration, nanoseconds>);
// X-Amz-Date writes the year in four digits.
static_assert(std::chrono::floor<std::chrono::seconds>(Clock::time_point::min()) >=
              std::chrono::sys_days(std::chrono::year(1) / 1 / 1));
static_assert(std::chrono::floor<std::chrono::seconds>(Clock::time_point::max()) <
              std::chrono::sys_days(std::chrono::year(10000) / 1 / 1));

// The limit is moved to the other side of each test because signed overflow is undefined:
// kMostTicks - b cannot overflow when b is positive, whereas a + b could.
Ticks SaturatingAdd(Ticks a, Ticks b) {
  if (b > 0 && a > kMostTicks - b) return kMostTicks;
  if (b < 0 && a < kLeastTicks - b) return kLeastTicks;
  return a + b;
}

// Not written as an addition of -b, since negating kLeastTicks would itself overflow.
Ticks SaturatingSubtract(Ticks a, Ticks b) {
  if (b < 0 && a > kMostTicks + b) return kMostTicks;
  if (b > 0 && a < kLeastTicks + b) return kLeastTicks;
  return a - b;
}

}  // namespace

// Positive when the server is ahead, the sign ClassifyFailure relies on: server 10:05 and local
// 10:00 give +300 s.
nanoseconds MeasureSkew(Clock::time_point server, Clock::time_point local) {
  return nanoseconds(
      SaturatingSubtract(server.time_since_epoch().count(), local.time_since_epoch().count()));
}

Clock::time_point SkewedTime(Clock::time_point local, nanoseconds skew) {
  return Clock::time_point(
      nanoseconds(SaturatingAdd(local.time_since_epoch().count(), skew.count())));
}

void SkewLog::Record(int attempt, std::optional<nanoseconds> skew) {
  if (attempt < 1) return;
  // Attempts count from 1. Any attempt skipped over gets an empty slot, which reads the same as no
  // skew measured.
  if (seen_.size() < static_cast<std::size_t>(attempt)) seen_.resize(attempt);
  seen_[attempt - 1] = skew;
}

// Looks two attempts back: attempt 3 carries what attempt 1 recorded, and attempts 1 and 2 carry
// nothing.
std::optional<nanoseconds> SkewLog::CarriedBy(int attempt) const {
  const int source = attempt - 2;
  if (source < 1 || static_cast<std::size_t>(source) > seen_.size()) return std::nullopt;
  return seen_[source - 1];
}

namespace {
constexpr double kMinFillRate = 0.5;     // tokens per second, the slowest the limiter goes
constexpr double kThrottleFactor = 0.7;  // rate kept after a throttling answer
constexpr double kRecoveryFactor = 1.5;  // rate gained after a success
constexpr double kMaxFillRate = 1000;    // above this the limiter turns itself off again
}  // namespace

void AdaptiveRateLimiter::Refill(std::chrono::system_clock::time_point now) {
  if (last_refill_) {
    const double elapsed = std::chrono::duration<double>(now - *last_refill_).count();
    // The bucket holds at least one token even at 0.5 tokens per second; with a smaller cap
    // Acquire could never gather a whole one. A clock that went back adds nothing.
    if (elapsed > 0) tokens_ = std::min(std::max(1.0, fill_rate_), tokens_ + elapsed * fill_rate_);
  }
  last_refill_ = now;
}

void AdaptiveRateLimiter::Acquire(platform::System& sys) {
  const auto now = sys.Now();
  if (!first_attempt_) first_attempt_ = now;
  // Counted even while the limiter is off, so that the first throttling answer has a rate to
  // measure.
  ++attempts_;
  if (!enabled_) return;
  Refill(now);
  if (tokens_ < 1) {
    // With 0.25 tokens at 0.5 per second the wait is 0.75 / 0.5 = 1.5 s. The rate cannot be zero
    // here, as Update sets it to at least kMinFillRate before enabling.
    const double wait = (1 - tokens_) / fill_rate_;
    sys.Sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9)));
    Refill(sys.Now());
  }
  // The floor at zero covers a sleep that ended early and left less than one token.
  tokens_ = std::max(0.0, tokens_ - 1);
}

void AdaptiveRateLimiter::Update(bool throttled, platform::System& sys) {
  const auto now = sys.Now();
  if (throttled) {
    // The rate the service just refused: attempts so far over the time they took.
    const double elapsed =
        first_attempt_ ? std::chrono::duration<double>(now - *first_attempt_).count() : 0;
    // Ten attempts in 5 s measure 2 per second, which becomes 1.4 after the factor. With no time
    // elapsed the attempts are taken as spread over half a second, which avoids dividing by zero.
    const double measured = elapsed > 0 ? attempts_ / elapsed : 2.0 * attempts_;
    // Once enabled, the lower of the two rates is used, so another throttling answer never raises
    // the rate.
    const double base = enabled_ ? std::min(fill_rate_, measured) : measured;
    fill_rate_ = std::max(kMinFillRate, base * kThrottleFactor);
    if (!enabled_) {
      enabled_ = true;
      // An empty bucket makes the next attempt wait for its token instead of going out at once.
      tokens_ = 0;
      last_refill_ = now;
    }
    return;
  }
  if (!enabled_) return;
  fill_rate_ *= kRecoveryFactor;
  // A rate of 800 grows to 1200 and switches the limiter off. The attempt count and start time
  // stay, so a later throttling answer measures from the very first attempt.
  if (fill_rate_ > kMaxFillRate) enabled_ = false;
}

}  // namespace dispatch
