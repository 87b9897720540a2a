/*
 * Checks withRetry against a fake clock: how many calls are made, how long the sleeps add up to,
 * and which exception reaches the caller. Each case swaps in its own FakeClock through
 * ScopedClock, so no case waits and slept() counts that case's sleeps alone.
 */
#include "platform/retry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bin/core/LacunaError.h"

namespace {
struct OtherError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

TEST(RetryTest, Table) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int failuresBeforeSuccess;  // LacunaError thrown by the first N calls
    bool otherErrorFirst;       // first call throws a type that is not retried
    int calls;
    std::chrono::milliseconds delay;
    int wantCalls;
    bool wantSuccess;
    std::chrono::milliseconds wantSlept;
  };
  // Sleeps come only between calls. With 6 calls and 2000 ms, success on call 3 sleeps twice (4000
  // ms). Six failures sleep five times (10000 ms) and never after the last call; at 10000 ms that
  // gives 50000 ms.
  const Case cases[] = {
      {"first call succeeds, no wait", 0, false, 6, 2000ms, 1, true, 0ms},
      {"succeeds on the third call", 2, false, 6, 2000ms, 3, true, 4000ms},
      {"succeeds on the last call", 5, false, 6, 2000ms, 6, true, 10000ms},
      {"always fails: six calls, ten seconds", 100, false, 6, 2000ms, 6, false, 10000ms},
      {"launch binding: six calls, fifty seconds", 100, false, 6, 10000ms, 6, false, 50000ms},
      {"other type passes at once", 0, true, 6, 2000ms, 1, false, 0ms},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<sdk::FakeClock>();
    sdk::ScopedClock scoped(fake);
    int calls = 0;
    auto op = orvanta::withRetry<LacunaError>(
        [&](int a, const std::string& b) {
          ++calls;
          // When set, this throws on every call, but the wrapper lets a non-retried type through
          // at once, so calls stays at 1 and nothing is slept.
          if (c.otherErrorFirst) throw OtherError("other");
          if (calls <= c.failuresBeforeSuccess)
            throw LacunaError("attempt " + std::to_string(calls));
          // Returns b followed by a, so op(7, "x") gives "x7", which shows the arguments reach fn
          // in their order.
          return b + std::to_string(a);
        },
        c.calls, c.delay);
    std::string result;
    std::string error;
    try {
      result = op(7, "x");
    } catch (const LacunaError& e) {
      error = std::string("LacunaError: ") + e.what();
    } catch (const OtherError& e) {
      error = std::string("OtherError: ") + e.what();
    }
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(fake->slept(), c.wantSlept) << c.name;
    if (c.wantSuccess) {
      EXPECT_EQ(result, "x7") << c.name;
      EXPECT_EQ(error, "") << c.name;
    } else if (c.otherErrorFirst) {
      EXPECT_EQ(error, "OtherError: other") << c.name;
    } else {
      // The exception of the last call reaches the caller, message unchanged.
      EXPECT_EQ(error, "LacunaError: attempt " + std::to_string(c.wantCalls)) << c.name;
    }
  }
}

// A void operation also goes through the wrapper, whose decltype(auto) return is then void. One
// failure before success means exactly one sleep.
TEST(RetryTest, VoidOperations) {
  auto fake = std::make_shared<sdk::FakeClock>();
  sdk::ScopedClock scoped(fake);
  int calls = 0;
  auto op = orvanta::withRetry<LacunaError>(
      [&] {
        if (++calls < 2) throw LacunaError("later");
      },
      3, std::chrono::milliseconds(500));
  op();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fake->sleeps(), 1);
}
