#include "platform/stop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/run_outcome.h"

TEST(StopTest, StopOnTheMainThreadEndsTheProcessWithItsStatus) {
  EXPECT_EXIT(orvanta::stopWithStatus(1), ::testing::ExitedWithCode(1), "");
}

TEST(StopTest, StopInsideAWorkerEndsOnlyThatWorker) {
  RunOutcome::reset();
  bool after = false;
  std::thread worker([&] {
    orvanta::runWorker("subnet-a", [&] {
      orvanta::stopWithStatus(1);
      after = true;  // not reached
    });
  });
  worker.join();
  EXPECT_FALSE(after);
  EXPECT_EQ(RunOutcome().getStatus(), 1);
  EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{"subnet-a"});
  RunOutcome::reset();
}

TEST(StopTest, WorkerOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> body;
    int wantStatus;
    std::string wantStderr;  // substring of what the worker prints
  };
  const Case cases[] = {
      {"clean", [] {}, 0, ""},
      {"error", [] { throw std::runtime_error("boom"); }, 1, "Worker w failed: std::runtime_error: boom"},
      {"unknown", [] { throw 42; }, 1, "Worker w failed: unknown exception"},
      {"stop 1", [] { orvanta::stopWithStatus(1); }, 1, "Worker w stopped with status 1 at"},
      {"stop 0", [] { orvanta::stopWithStatus(0); }, 0, ""},
  };
  for (const auto& c : cases) {
    RunOutcome::reset();
    ::testing::internal::CaptureStderr();
    std::thread t([&] { orvanta::runWorker("w", c.body); });
    t.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RunOutcome().getStatus(), c.wantStatus) << c.name;
    if (c.wantStderr.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.wantStderr), std::string::npos) << c.name << ": " << err;
    }
  }
  RunOutcome::reset();
}

TEST(StopTest, WorkerFlagIsOnlySetInsideTheBody) {
  EXPECT_FALSE(orvanta::inWorker());
  bool inside = false;
  std::thread t([&] { orvanta::runWorker("w", [&] { inside = orvanta::inWorker(); }); });
  t.join();
  EXPECT_TRUE(inside);
  EXPECT_FALSE(orvanta::inWorker());
}

TEST(StopTest, TraceNamesTypeMessageAndPlace) {
  ::testing::internal::CaptureStderr();
  try {
    throw std::invalid_argument("bad value");
  } catch (const std::exception& e) {
    orvanta::printTrace(e);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("std::invalid_argument: bad value"), std::string::npos) << err;
  EXPECT_NE(err.find("stop_test.cpp:"), std::string::npos) << err;
}
