/*
 * Holds the process-wide clock in an atomic shared pointer that starts as the real system clock,
 * and defines a fake clock whose state sits behind a mutex. clock() loads a strong reference and
 * setClock swaps a new one in, so a caller keeps the clock it loaded alive after a swap. FakeClock
 * moves its wall and steady time only through sleep() and advance().
 */
#include "clock/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace sdk {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now();
  }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// A function-local static, so it is built on first use and already holds a real clock before any
// caller can load it.
std::atomic<std::shared_ptr<Clock>>& current() {
  static std::atomic<std::shared_ptr<Clock>> c{std::make_shared<RealClock>()};
  return c;
}

}  // namespace

std::shared_ptr<Clock> clock() { return current().load(); }

std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> c) {
  if (!c) c = std::make_shared<RealClock>();
  return current().exchange(std::move(c));
}

// Kept behind a shared pointer, so copies of one FakeClock share the same time and counts.
struct FakeClock::State {
  mutable std::mutex mu;
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::duration offset{};
  std::chrono::milliseconds slept{0};
  int sleeps = 0;
};

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : state_(std::make_shared<State>()) {
  state_->wall = start;
}

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->wall;
}

std::chrono::steady_clock::time_point FakeClock::steadyNow() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Steady time starts at the steady clock's epoch and equals the total of every sleep and advance
  // so far.
  return std::chrono::steady_clock::time_point(state_->offset);
}

void FakeClock::sleep(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->wall += d;
  state_->offset += d;
  state_->slept += d;
  ++state_->sleeps;
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->wall += d;
  state_->offset += d;
}

std::chrono::milliseconds FakeClock::slept() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->slept;
}

int FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->sleeps;
}

}  // namespace sdk
