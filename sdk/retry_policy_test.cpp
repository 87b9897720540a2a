/*
 * Table-driven checks of the retry policy. They cover which code and status pairs are retried, the
 * capped doubling of the backoff with clamped fractions, and the spread of jitter draws. Each
 * failure message carries the case's inputs, so a failing row can be found in the table.
 */
#include "sdk/retry_policy.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

using std::chrono::milliseconds;

TEST(RetryPolicyTest, RetryableAnswers) {
  struct Case {
    const char* code;
    int status;
    bool retryable;
  };
  // A status of 429 with no code is not retried, and neither are 501 and 505, because only 500,
  // 502, 503 and 504 count. Codes must match exactly, so lowercase or shortened names fall through
  // to the status check.
  const Case cases[] = {
      {"Throttling", 400, true},
      {"ThrottlingException", 400, true},
      {"ThrottledException", 400, true},
      {"RequestThrottledException", 400, true},
      {"TooManyRequestsException", 429, true},
      {"ProvisionedThroughputExceededException", 400, true},
      {"TransactionInProgressException", 400, true},
      {"RequestLimitExceeded", 503, true},
      {"RequestLimitExceeded", 400, true},
      {"BandwidthLimitExceeded", 400, true},
      {"LimitExceededException", 400, true},
      {"RequestThrottled", 400, true},
      {"SlowDown", 503, true},
      {"PriorRequestNotComplete", 400, true},
      {"EC2ThrottledException", 400, true},
      {"RequestTimeout", 400, true},
      {"RequestTimeoutException", 408, true},
      {"InternalError", 400, true},
      {"ServiceUnavailable", 500, true},
      {"", 502, true},
      {"Unavailable", 503, true},
      {"", 504, true},
      // Everything else fails at once.
      {"InvalidParameterValue", 400, false},
      {"UnauthorizedOperation", 403, false},
      {"NoSuchKey", 404, false},
      {"", 429, false},
      {"NotImplemented", 501, false},
      {"", 505, false},
      {"throttling", 400, false},
      {"LimitExceeded", 409, false},
      {"EntityAlreadyExists", 409, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRetryableAnswer(c.code, c.status), c.retryable) << c.code << " " << c.status;
  }
}

TEST(RetryPolicyTest, BackoffDoublesUpToTheCap) {
  struct Case {
    int attempt;
    int baseMs;
    int capMs;
    double fraction;
    int expectedMs;
  };
  // In the row {6, 1000, 20000}, the ceiling doubles from 16000 to 32000 and is cut to the cap.
  // Fractions 7.0 and -1.0 are clamped to 1 and 0. A fraction of 0.25 applied to 200 ms truncates
  // to 50.
  const Case cases[] = {
      {1, 1000, 20000, 1.0, 1000},     {2, 1000, 20000, 1.0, 2000},  {3, 1000, 20000, 1.0, 4000},
      {5, 1000, 20000, 1.0, 16000},    {6, 1000, 20000, 1.0, 20000}, {60, 1000, 20000, 1.0, 20000},
      {3, 1000, 20000, 0.5, 2000},     {3, 1000, 20000, 0.0, 0},     {1, 10000, 2000, 1.0, 2000},
      {2, 100, 20000, 0.25, 50},       {4, 1000, 20000, 7.0, 8000},  {4, 1000, 20000, -1.0, 0},
      {1000, 1000, 20000, 1.0, 20000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoffDelay(c.attempt, milliseconds(c.baseMs), milliseconds(c.capMs), c.fraction),
              milliseconds(c.expectedMs))
        << "attempt " << c.attempt << " fraction " << c.fraction;
  }
}

TEST(RetryPolicyTest, JitterStaysInTheUnitIntervalAndVaries) {
  // Starting low at 1 and high at 0 makes the first draw replace both. The chance that 1000
  // uniform draws all stay above 0.1 is 0.9^1000, far too small for this test to flake.
  double low = 1.0, high = 0.0;
  for (int i = 0; i < 1000; ++i) {
    double f = jitterFraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LE(f, 1.0);
    low = std::min(low, f);
    high = std::max(high, f);
  }
  // A thousand uniform draws spread far; a constant would not.
  EXPECT_LT(low, 0.1);
  EXPECT_GT(high, 0.9);
}

}  // namespace
}  // namespace sdk
