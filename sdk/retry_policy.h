// The SDKs' standard retry mode: which failed attempts are worth another one, and how long to
// pause before it.
#pragma once

#include <chrono>
#include <string>

namespace sdk {

// Error codes the services use when they throttle a caller.
bool isThrottlingCode(const std::string& code);
// Error codes of failures that are over by the next attempt.
bool isTransientCode(const std::string& code);

// An error answer worth another attempt: a throttling or transient code, or HTTP status 500,
// 502, 503 or 504. Everything else (a plain 4xx above all) fails at once.
bool isRetryableAnswer(const std::string& code, int httpStatus);

// The pause after failed attempt number `attempt` (1 for the first): `fraction` (clamped to
// [0, 1]) of min(cap, base * 2^(attempt-1)).
std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, double fraction);

// A uniformly distributed fraction in [0, 1] for the backoff jitter. Safe from any thread.
double jitterFraction();

}  // namespace sdk
