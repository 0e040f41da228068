/*
 * Pins down the retry policy piece by piece: the verdict on a failed attempt, the quota, the wait
 * between attempts, the skew log with its clamped arithmetic, and the adaptive limiter. Random
 * bytes and sleeps go through a FakeSystem that is scripted and records each wait, so delays can
 * be checked as numbers instead of being waited out. Each test builds its own objects, so nothing
 * carries over between tests; within a test the calls build on one another and their order
 * matters.
 */
#include "dispatch/retry.h"

#include <gtest/gtest.h>

#include "fakes/fake_system.h"

namespace dispatch {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Kind = http::TransportError::Kind;

// Rows with an HTTP status leave `connection` unset, and rows with a `connection` leave status 0
// and the code empty, as for a request that got no answer.
TEST(ClassifyFailure, FollowsTheDocumentedOrder) {
  struct Case {
    const char* name;
    AttemptFailure failure;
    std::optional<nanoseconds> skew;
    bool retryable;
    bool clock_skew;
  };
  // One second past the boundary: a signature error at 240 s of skew is final, at 241 s it is
  // retried as clock skew.
  const nanoseconds ahead = seconds(241);
  const Case cases[] = {
      {"service unavailable", {.status = 503}, {}, true, false},
      {"internal error", {.status = 500}, {}, true, false},
      {"bad gateway", {.status = 502}, {}, true, false},
      {"gateway timeout", {.status = 504}, {}, true, false},
      {"429 with an unlisted code", {.status = 429, .code = "Whatever"}, {}, false, false},
      {"message rejected", {.status = 400, .code = "MessageRejected"}, {}, false, false},
      {"throttling", {.status = 400, .code = "Throttling"}, {}, true, false},
      {"slow down", {.status = 400, .code = "SlowDown"}, {}, true, false},
      {"codes compare exactly", {.status = 400, .code = "throttling"}, {}, false, false},
      {"request timeout code", {.status = 408, .code = "RequestTimeout"}, {}, true, false},
      {"always skew", {.status = 400, .code = "RequestTimeTooSkewed"}, {}, true, true},
      {"expired", {.status = 400, .code = "RequestExpired"}, {}, true, true},
      {"signature, no skew known",
       {.status = 403, .code = "SignatureDoesNotMatch"},
       {},
       false,
       false},
      {"signature, server 240 s ahead",
       {.status = 403, .code = "SignatureDoesNotMatch"},
       seconds(240),
       false,
       false},
      {"signature, server 241 s ahead",
       {.status = 403, .code = "SignatureDoesNotMatch"},
       ahead,
       true,
       true},
      {"signature, server far behind",
       {.status = 403, .code = "AuthFailure"},
       -seconds(3600),
       false,
       false},
      {"skew mark wins over a 4xx",
       {.status = 403, .code = "InvalidSignatureException"},
       ahead,
       true,
       true},
      {"no such host", {.connection = Kind::kNoSuchHost}, {}, false, false},
      {"look-up failed for now", {.connection = Kind::kLookupFailed}, {}, true, false},
      {"refused", {.connection = Kind::kOther}, {}, true, false},
      {"connect timeout", {.connection = Kind::kTimeout}, {}, true, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the EXPECTs below let the loop run on.
    SCOPED_TRACE(c.name);
    Verdict v = ClassifyFailure(c.failure, c.skew);
    EXPECT_EQ(v.retryable, c.retryable);
    EXPECT_EQ(v.clock_skew, c.clock_skew);
  }
  // The table has no column for `timeout`, which decides whether the retry costs 10 tokens or 5.
  EXPECT_TRUE(ClassifyFailure({.connection = Kind::kTimeout}, {}).timeout);
  EXPECT_FALSE(ClassifyFailure({.connection = Kind::kOther}, {}).timeout);
}

TEST(RetryQuota, SpendsCreditsAndRefusesWhenShort) {
  RetryQuota quota;
  // 100 retries at 5 tokens each use up exactly the 500 the quota starts with, so the next one
  // must be refused.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(quota.Take(kRetryCost).has_value()) << i;
  Result<int> refused = quota.Take(kRetryCost);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "retry quota exceeded, 0 available, 5 requested");

  // The refusal took nothing: 0 tokens plus the one for a success is 1. The refund of 10 then adds
  // 11, making 12, and a timeout retry leaves 2.
  quota.Credit(0);
  EXPECT_EQ(quota.Available(), 1);
  quota.Credit(kTimeoutRetryCost);
  EXPECT_EQ(quota.Available(), 12);
  Result<int> timeout = quota.Take(kTimeoutRetryCost);
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(quota.Available(), 2);
  EXPECT_EQ(quota.Take(kTimeoutRetryCost).error().text,
            "retry quota exceeded, 2 available, 10 requested");
}

// A full quota stays at 500 when credited 6. After one retry it holds 495, and the credit of 5 + 1
// would make 501, so the cap applies there too.
TEST(RetryQuota, NeverRisesAboveItsSize) {
  RetryQuota quota;
  quota.Credit(kRetryCost);
  EXPECT_EQ(quota.Available(), kRetryQuotaTokens);
  ASSERT_TRUE(quota.Take(kRetryCost));
  quota.Credit(kRetryCost);
  EXPECT_EQ(quota.Available(), kRetryQuotaTokens);
}

TEST(RetryDelay, ScalesFiftyThreeRandomBitsAndCaps) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> random;
    int attempt;
    nanoseconds want;
  };
  const std::vector<std::uint8_t> zero(8, 0);
  const std::vector<std::uint8_t> all(8, 0xff);
  // Only the top bit of the first byte is set, so r is 1/2 only if that byte is read as the most
  // significant.
  const std::vector<std::uint8_t> half = {0x80, 0, 0, 0, 0, 0, 0, 0};
  // With r = 1/2 the waits are 1/2 * 2 = 1 s and 1/2 * 4 = 2 s. The cap rows use zero bytes on
  // purpose: the formula would give 0 there, so 20 s can come only from the cap.
  const Case cases[] = {
      {"r = 0", zero, 1, nanoseconds(0)},
      {"r = 1/2 after the first", half, 1, seconds(1)},
      {"r = 1/2 after the second", half, 2, seconds(2)},
      // (2^53 - 1) / 2^53 * 2 s, truncated to whole nanoseconds.
      {"largest r after the first", all, 1, nanoseconds(1999999999)},
      {"largest r after the fourth", all, 4, nanoseconds(15999999999)},
      {"fifth is the cap", zero, 5, seconds(20)},
      {"later ones are the cap", zero, 9, seconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    sys.random_bytes = c.random;
    Result<nanoseconds> got = RetryDelay(c.attempt, sys);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(RetryDelay, ReportsAFailingRandomSource) {
  fakes::FakeSystem sys;
  sys.random_fails = true;
  // Attempt 1 is below the cap, so its wait needs random bytes. Their failure must surface as an
  // error, which ends the send, and not pass for a wait of zero.
  Result<nanoseconds> got = RetryDelay(1, sys);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "random source failed");
}

TEST(SkewLog, EachAttemptCarriesTheSkewSeenTwoAttemptsBefore) {
  SkewLog log;
  EXPECT_FALSE(log.CarriedBy(1));
  log.Record(1, seconds(3600));
  // Attempt 2 would look back to attempt 0, which does not exist, so attempt 1's skew must not
  // show up yet.
  EXPECT_FALSE(log.CarriedBy(2));
  log.Record(2, seconds(10));
  EXPECT_EQ(log.CarriedBy(3), seconds(3600));
  log.Record(3, std::nullopt);
  EXPECT_EQ(log.CarriedBy(4), seconds(10));
  // Attempt 3 recorded no skew, so attempt 5 carries none; it does not fall back to the 10 s of
  // attempt 2.
  EXPECT_FALSE(log.CarriedBy(5));
}

TEST(Skew, IsHeldAtTheEndsOfWhatTheClockAndTheSkewHold) {
  using Time = std::chrono::system_clock::time_point;
  const Time first = Time::min();
  const Time last = Time::max();
  const Time today{seconds(1700000000)};
  EXPECT_EQ(MeasureSkew(today + seconds(5), today), seconds(5));
  EXPECT_EQ(MeasureSkew(today - seconds(5), today), -seconds(5));
  // The full span of the clock does not fit in signed 64-bit nanoseconds; a plain subtraction
  // would overflow.
  EXPECT_EQ(MeasureSkew(last, first), nanoseconds::max());
  EXPECT_EQ(MeasureSkew(first, last), nanoseconds::min());
  EXPECT_EQ(SkewedTime(today, seconds(5)), today + seconds(5));
  EXPECT_EQ(SkewedTime(today, -seconds(5)), today - seconds(5));
  // The sum would lie one second past the last time; the next line mirrors this at the first.
  EXPECT_EQ(SkewedTime(last - seconds(1), seconds(2)), last);
  EXPECT_EQ(SkewedTime(first + seconds(1), -seconds(2)), first);
  EXPECT_EQ(SkewedTime(last, nanoseconds::max()), last);
  EXPECT_EQ(SkewedTime(first, nanoseconds::min()), first);
}

TEST(AdaptiveRateLimiter, StaysOutOfTheWayUntilThrottledThenSlowsAttempts) {
  fakes::FakeSystem sys;
  AdaptiveRateLimiter limiter;
  limiter.Acquire(sys);
  limiter.Update(false, sys);
  EXPECT_FALSE(limiter.enabled());
  EXPECT_TRUE(sys.sleeps.empty());

  limiter.Acquire(sys);
  limiter.Update(true, sys);
  ASSERT_TRUE(limiter.enabled());
  const double rate = limiter.fill_rate();
  EXPECT_GE(rate, 0.5);

  limiter.Acquire(sys);  // the bucket starts empty after throttling: this attempt waits
  ASSERT_EQ(sys.sleeps.size(), 1u);
  // An empty bucket needs 1 / rate seconds to gain one token, for example 2 s at 0.5 tokens per
  // second. The tolerance absorbs rounding to the clock's ticks.
  EXPECT_NEAR(std::chrono::duration<double>(sys.sleeps[0]).count(), 1 / rate, 1e-6);

  limiter.Update(true, sys);
  const double slower = limiter.fill_rate();
  // Equality is allowed, so a second throttling need not lower the rate further.
  EXPECT_LE(slower, rate);
  limiter.Update(false, sys);
  // One success raises the rate by half, for example from 0.5 to 0.75.
  EXPECT_DOUBLE_EQ(limiter.fill_rate(), slower * 1.5);
}

}  // namespace
}  // namespace dispatch
