/*
 * Checks that sdk::clock() and setClock share ownership of the installed clock, that ScopedClock
 * puts the earlier clock back, and that passing nullptr installs a real one.
 */
#include "clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

// A clock that setClock replaces stays usable through what sdk::clock() handed out before.
TEST(ClockTest, ReplacedClockLivesAsLongAsItIsHeld) {
  auto installed = std::make_shared<sdk::FakeClock>();
  const std::weak_ptr<sdk::FakeClock> watch = installed;
  const auto previous = sdk::setClock(std::move(installed));

  const std::shared_ptr<sdk::Clock> held = sdk::clock();
  // After this, held is the only owner left, so the fake stays alive only through the pointer
  // clock() returned.
  sdk::setClock(previous);  // the only other owner lets go

  ASSERT_FALSE(watch.expired());
  held->sleep(5s);
  EXPECT_EQ(watch.lock()->slept(), 5s);
  EXPECT_NE(sdk::clock().get(), held.get());
}

TEST(ClockTest, ScopedClockRestoresThePreviousClock) {
  const std::shared_ptr<sdk::Clock> before = sdk::clock();
  auto fake = std::make_shared<sdk::FakeClock>();
  {
    sdk::ScopedClock scoped(fake);
    EXPECT_EQ(sdk::clock().get(), fake.get());
    sdk::clock()->sleep(250ms);
    EXPECT_EQ(fake->slept(), 250ms);
    EXPECT_EQ(fake->sleeps(), 1);
  }
  EXPECT_EQ(sdk::clock().get(), before.get());
}

TEST(ClockTest, NullRestoresTheRealClock) {
  sdk::ScopedClock scoped(std::make_shared<sdk::FakeClock>());
  sdk::setClock(nullptr);
  const auto wall = std::chrono::system_clock::now();
  // A one-minute margin accepts a real clock without tying the test to exact timing.
  EXPECT_LE(std::chrono::abs(sdk::clock()->now() - wall), std::chrono::seconds(60));
}
