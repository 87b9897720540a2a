// Process-wide time seam: every wait in the system goes through sdk::clock(), so tests can
// replace it and never sleep for real. It sits below everything else (platform and the sdk use
// it) and depends on nothing of the project.
#pragma once

#include <chrono>
#include <memory>

namespace sdk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (signing dates, credential expiry).
  virtual std::chrono::system_clock::time_point now() = 0;
  // Monotonic time (time-outs).
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  // Blocks the calling thread for `d`.
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The clock every component uses. Defaults to the real system clock. The pointer shares in the
// clock, so a clock that setClock replaces meanwhile stays alive for as long as it is held: use
// it for the call at hand (`sdk::clock()->sleep(d)`) and ask again for the next one.
std::shared_ptr<Clock> clock();

// Replaces the process-wide clock; returns the previous one. Passing nullptr restores the
// real clock. Safe while other threads use the clock; they see the new one from their next
// sdk::clock() on.
std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> c);

// A clock for tests: time only moves when someone sleeps or calls advance(). Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steadyNow() override;
  void sleep(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);
  // Total time slept through sleep(), and the number of sleep() calls.
  std::chrono::milliseconds slept() const;
  int sleeps() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Installs a clock for the lifetime of the object and restores the previous one afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> c) : previous_(setClock(std::move(c))) {}
  ~ScopedClock() { setClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace sdk
