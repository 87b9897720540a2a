// Preloaded (LD_PRELOAD) into the programs that the end-to-end tests run, so that their pauses
// (retry delays, polls, waiters, the SDK's back-off) take a hundredth of their time: it replaces
// sdk::clock(), the one time seam of the system, and changes nothing else. Monotonic time moves
// by the whole pause, so time-outs measured against it still hold; wall-clock time (signing,
// credential expiry) stays real.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "clock/clock.h"

namespace {

class FastClock : public sdk::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(skipped_.load());
  }
  void sleep(std::chrono::milliseconds d) override {
    const auto real = d / 100;
    std::this_thread::sleep_for(real);
    skipped_ += (d - real).count();
  }

 private:
  std::atomic<long long> skipped_{0};
};

}  // namespace

namespace sdk {

std::shared_ptr<Clock> clock() {
  static const std::shared_ptr<Clock> fast = std::make_shared<FastClock>();
  return fast;
}

}  // namespace sdk
