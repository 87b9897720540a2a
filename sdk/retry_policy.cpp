/*
 * Classifies failed service answers as retryable or not, and computes the pause before the next
 * attempt. Error codes are matched against two fixed tables, and the HTTP status is consulted only
 * when the code matches neither table. Callers draw a jitter fraction from jitterFraction and pass
 * it to backoffDelay, so the delay computation itself stays deterministic and testable.
 */
#include "sdk/retry_policy.h"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>

namespace sdk {
namespace {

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
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 4> kTransientCodes = {
    "RequestTimeout",
    "RequestTimeoutException",
    "PriorRequestNotComplete",
    "InternalError",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& codes, const std::string& code) {
  // The match is exact and case-sensitive, so "throttling" or "LimitExceeded" find nothing in the
  // tables.
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool isThrottlingCode(const std::string& code) { return contains(kThrottlingCodes, code); }

bool isTransientCode(const std::string& code) { return contains(kTransientCodes, code); }

bool isRetryableAnswer(const std::string& code, int httpStatus) {
  if (isThrottlingCode(code) || isTransientCode(code)) return true;
  return httpStatus == 500 || httpStatus == 502 || httpStatus == 503 || httpStatus == 504;
}

std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Doubling stops at the cap, so a large attempt number cannot overflow.
  std::chrono::milliseconds ceiling = std::max(base, std::chrono::milliseconds(0));
  // Example: attempt 3 with base 1000 ms and cap 20000 ms gives 1000, 2000, then 4000. A base at
  // or above the cap skips the loop entirely, and the next line lowers it to the cap.
  for (int i = 1; i < attempt && ceiling < cap; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, cap);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(fraction * static_cast<double>(ceiling.count())));
}

double jitterFraction() {
  // Each thread gets its own engine, seeded once, so concurrent callers share no generator state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace sdk
