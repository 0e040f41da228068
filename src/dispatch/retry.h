// The retry policy of the SendEmail call: which failed attempts are tried again, the retry
// quota, the waits between attempts, the clock skew each attempt carries, and (in adaptive mode)
// a client-side rate limiter.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/http.h"
#include "platform/system.h"

namespace dispatch {

inline constexpr int kDefaultMaxAttempts = 3;
inline constexpr std::chrono::seconds kMaxBackoff{20};
inline constexpr int kRetryQuotaTokens = 500;
inline constexpr int kRetryCost = 5;
inline constexpr int kTimeoutRetryCost = 10;

// What the policy needs to know about a failed attempt, beside its text.
struct AttemptFailure {
  Error error;       // the attempt's description: the response layer around the innermost text
  int status = 0;    // HTTP status; 0 when no answer came
  std::string code;  // service error code; "" when none
  std::optional<http::TransportError::Kind> connection;  // set when the request got no answer
};

struct Verdict {
  bool retryable = false;
  bool clock_skew = false;  // the text then gains "Probable clock skew error: " in front
  bool timeout = false;     // a retry after it costs kTimeoutRetryCost
};

// Decides whether a failed attempt is worth another. `skew` is the clock skew the attempt
// carried (server time minus local time), if any.
Verdict ClassifyFailure(const AttemptFailure& failure,
                        std::optional<std::chrono::nanoseconds> skew);

// The retry quota of one client: starts full, never above kRetryQuotaTokens.
class RetryQuota {
 public:
  // Takes the cost of one retry; fails with "retry quota exceeded, %d available, %d requested".
  Result<int> Take(int cost);
  // Credits a successful attempt: one token, plus the cost it took when it was a retry.
  void Credit(int refund);
  int Available() const;

 private:
  mutable std::mutex mu_;
  int tokens_ = kRetryQuotaTokens;
};

// The wait after failed attempt `attempt` (counting from 1): r * 2^attempt seconds with r uniform
// in [0, 1) from 53 random bits, truncated to whole nanoseconds; kMaxBackoff from the fifth on.
Result<std::chrono::nanoseconds> RetryDelay(int attempt, platform::System& sys);

// The clock skew an answer's Date header shows: `server` minus `local`. Two times of the clock
// can lie up to 584 years apart, the nanoseconds of a skew reach 292 years either way: a skew
// beyond them is held at their end.
std::chrono::nanoseconds MeasureSkew(std::chrono::system_clock::time_point server,
                                     std::chrono::system_clock::time_point local);

// The time an attempt signs with: `local` moved by the skew it carries, held at the first or
// last time of the clock (1677-09-21 and 2262-04-11) when the sum lies beyond them. Every time
// of the clock has the four-digit year X-Amz-Date writes, so nothing else needs clamping.
std::chrono::system_clock::time_point SkewedTime(std::chrono::system_clock::time_point local,
                                                 std::chrono::nanoseconds skew);

// Clock skew seen in each answer's Date header; attempt n carries the skew seen in attempt n-2.
class SkewLog {
 public:
  // Records what attempt `attempt` saw (nullopt: no answer, no Date header, or an unreadable one).
  void Record(int attempt, std::optional<std::chrono::nanoseconds> skew);
  std::optional<std::chrono::nanoseconds> CarriedBy(int attempt) const;

 private:
  std::vector<std::optional<std::chrono::nanoseconds>> seen_;
};

// Adaptive mode: a token bucket that is off until the service throttles, then lets attempts
// through at a rate below the one that was throttled, and speeds up again after successes.
class AdaptiveRateLimiter {
 public:
  // Waits, through `sys`, until the next attempt may go.
  void Acquire(platform::System& sys);
  // Feeds the outcome of an attempt back into the rate.
  void Update(bool throttled, platform::System& sys);

  bool enabled() const { return enabled_; }
  double fill_rate() const { return fill_rate_; }

 private:
  void Refill(std::chrono::system_clock::time_point now);

  bool enabled_ = false;
  double fill_rate_ = 0;  // tokens per second
  double tokens_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_refill_;
  std::optional<std::chrono::system_clock::time_point> first_attempt_;
  int attempts_ = 0;
};

// True for the service codes that mean "slow down".
bool IsThrottlingCode(std::string_view code);

}  // namespace dispatch
