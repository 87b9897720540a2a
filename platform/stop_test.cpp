#include "platform/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/common.h"
#include "platform/run_outcome.h"
#include "tests/support/stops.h"

namespace {

// Throws from a place of its own, directly or through std::vector::at (whose throw happens
// inside the C++ runtime, called from code inlined from a system header).
constexpr int kAtLine = __LINE__ + 5;
constexpr int kThrowLine = __LINE__ + 6;
[[gnu::noinline]] void throwSiteProbe(bool throughTheLibrary) {
  if (throughTheLibrary) {
    const std::vector<int> none;
    std::printf("%d", none.at(3));
  }
  throw std::runtime_error("boom");
}

// The place of the probe's line `line`, as a regular expression (the function of an internal
// one is named without its namespace and parameters). The debug information names the source
// by an absolute path, or by a relative one when the compiler cache rewrites paths below its
// base folder.
std::string probePlace(int line) {
  return "(/.*/|(\\.\\./)+)platform/stop_test\\.cpp:" + std::to_string(line) +
         " in .*throwSiteProbe.*";
}

bool isProbePlace(const std::string& site, int line) {
  return std::regex_match(site, std::regex(probePlace(line)));
}

}  // namespace

TEST(StopTest, StopIsThrownWithItsStatusAndPlace) {
  const int line = __LINE__ + 2;
  try {
    orvanta::stopWithStatus(3);
    FAIL() << "stopWithStatus returned";
  } catch (const orvanta::Stop& stop) {
    EXPECT_EQ(stop.status(), 3);
    EXPECT_EQ(stop.where().line(), static_cast<unsigned>(line));
    EXPECT_NE(std::string(stop.where().file_name()).find("stop_test.cpp"), std::string::npos);
  }
}

TEST(StopTest, StopPassesEveryHandlerOfOrdinaryErrors) {
  bool handled = false;
  EXPECT_EQ(testbed::stopStatus([&] {
              try {
                orvanta::stopWithStatus(1);
              } catch (const std::exception&) {
                handled = true;
              }
            }),
            1);
  EXPECT_FALSE(handled);
}

TEST(StopTest, StopInsideAWorkerEndsOnlyThatWorker) {
  RunOutcome::reset();
  bool after = false;
  bool handled = false;
  std::thread worker([&] {
    orvanta::runWorker("subnet-a", [&] {
      try {
        orvanta::stopWithStatus(1);
      } catch (const std::exception&) {
        handled = true;  // not reached: a stop is no ordinary error
      }
      after = true;  // not reached
    });
  });
  worker.join();
  EXPECT_FALSE(handled);
  EXPECT_FALSE(after);
  EXPECT_EQ(RunOutcome().getStatus(), 1);
  EXPECT_THAT(RunOutcome::failures(),
              ::testing::ElementsAre(::testing::StartsWith("subnet-a stopped in ")));
  RunOutcome::reset();
}

namespace {

// A step of a worker that ends it.
void stopInAStep(std::vector<int> unused = {}) {
  (void)unused;
  orvanta::stopWithStatus(1);
}

}  // namespace

TEST(StopTest, WorkerOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> body;
    int wantStatus;
    std::string wantStderr;  // regular expression the worker's output must match; "" for none
    std::vector<std::string> wantFailures;  // what the run's closing lines will say
  };
  const Case cases[] = {
      {"clean", [] {}, 0, "", {}},
      {"error", [] { throwSiteProbe(false); }, 1,
       "Worker w failed: std::runtime_error: boom \\(thrown at " + probePlace(kThrowLine) + "\\)\n",
       {"w failed: boom"}},
      {"unknown", [] { throw 42; }, 1, "Worker w failed: unknown exception\n", {"w"}},
      {"stop 1", [] { stopInAStep(); }, 1,
       R"(Worker w stopped with status 1 at .*stop_test\.cpp:\d+ in .*stopInAStep.*\n)",
       {"w stopped in stopInAStep"}},
      {"stop 0", [] { orvanta::stopWithStatus(0); }, 0, "", {}},
  };
  for (const auto& c : cases) {
    RunOutcome::reset();
    ::testing::internal::CaptureStderr();
    std::thread t([&] { orvanta::runWorker("w", c.body); });
    t.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RunOutcome().getStatus(), c.wantStatus) << c.name;
    EXPECT_TRUE(std::regex_match(err, std::regex(c.wantStderr))) << c.name << ": " << err;
    EXPECT_EQ(RunOutcome::failures(), c.wantFailures) << c.name;
  }
  RunOutcome::reset();
}

// The place is the throwing line of our own sources, also when the C++ runtime did the throw.
TEST(StopTest, ThrowSiteIsTheLineThatThrew) {
  for (const bool throughTheLibrary : {false, true}) {
    bool caught = false;
    try {
      throwSiteProbe(throughTheLibrary);
    } catch (const std::exception& e) {
      caught = true;
      const std::string site = orvanta::throwSite(e);
      EXPECT_TRUE(isProbePlace(site, throughTheLibrary ? kAtLine : kThrowLine))
          << throughTheLibrary << ": " << site;
    }
    EXPECT_TRUE(caught);
  }
}

// Each thrown object keeps its own place, also when others were thrown after it.
TEST(StopTest, ThrowSiteFollowsTheObjectNotTheLastThrow) {
  try {
    throwSiteProbe(false);
  } catch (const std::exception& first) {
    try {
      throwSiteProbe(true);
    } catch (const std::exception& second) {
      EXPECT_TRUE(isProbePlace(orvanta::throwSite(second), kAtLine));
    }
    EXPECT_TRUE(isProbePlace(orvanta::throwSite(first), kThrowLine))
        << orvanta::throwSite(first);
  }
}

TEST(StopTest, ThrowSiteOfAnExceptionThatWasNeverThrownIsUnknown) {
  EXPECT_EQ(orvanta::throwSite(std::runtime_error("made, not thrown")), "");
}

TEST(StopTest, RunMainOutcomes) {
  struct Case {
    std::string name;
    std::function<int()> body;
    int wantStatus;
    std::string wantStderr;  // regular expression
  };
  const Case cases[] = {
      {"returns", [] { return 0; }, 0, ""},
      {"returns 2", [] { return 2; }, 2, ""},
      {"stop", [] { orvanta::stopWithStatus(1); return 0; }, 1, ""},
      {"stop 4", [] { orvanta::stopWithStatus(4); return 0; }, 4, ""},
      {"error", [] { throwSiteProbe(false); return 0; }, 1,
       "Traceback \\(" + probePlace(kThrowLine) + "\\): std::runtime_error: boom\n"},
      {"unknown", [] { throw 42; return 0; }, 1,
       R"(Traceback \(.*stop_test\.cpp:\d+ in .*\): unknown exception\n)"},
      // Recorded failures end the run with one error line each, in the order recorded, after
      // anything else the run wrote, however it ended.
      {"failures",
       [] {
         RunOutcome::recordFailure("createEc2 subnet-1 failed at launch");
         RunOutcome::recordFailure("deleteEc2 subnet-2 failed at termination");
         return RunOutcome().getStatus();
       },
       1,
       R"(\S+ \S+ orvanta_benchkit error:   \*\*Error\*\* createEc2 subnet-1 failed at launch\n)"
       R"(\S+ \S+ orvanta_benchkit error:   \*\*Error\*\* deleteEc2 subnet-2 failed at termination\n)"},
      {"failure, then a stop",
       [] {
         RunOutcome::recordFailure("revert of vpc-1 failed");
         orvanta::stopWithStatus(1);
         return 0;
       },
       1, R"(\S+ \S+ orvanta_benchkit error:   \*\*Error\*\* revert of vpc-1 failed\n)"},
      {"failure, then an error",
       [] {
         RunOutcome::recordFailure("createEc2 subnet-3 failed at status wait");
         throw std::runtime_error("lost");
         return 0;
       },
       1,
       R"(Traceback \(.*\): std::runtime_error: lost\n)"
       R"(\S+ \S+ orvanta_benchkit error:   \*\*Error\*\* createEc2 subnet-3 failed at status wait\n)"},
      // Closing lines logged before the log is copied are not logged again at the end; a
      // failure recorded after them still gets its line there.
      {"closing lines before a log copy, then a later failure",
       [] {
         RunOutcome::recordFailure("createEc2 subnet-4 failed at launch");
         orvanta::logClosingLines();
         toolshed::logger()->info("- Upload the log");
         RunOutcome::recordFailure("removal of role r failed");
         return RunOutcome().getStatus();
       },
       1,
       R"(\S+ \S+ orvanta_benchkit error:   \*\*Error\*\* createEc2 subnet-4 failed at launch\n)"
       R"(\S+ \S+ orvanta_benchkit info: - Upload the log\n)"
       R"(\S+ \S+ orvanta_benchkit error:   \*\*Error\*\* removal of role r failed\n)"},
      {"closing lines before a log copy that fails",
       [] {
         RunOutcome::recordFailure("deleteEc2 subnet-5 failed at termination");
         orvanta::logClosingLines();
         throw std::runtime_error("copy refused");
         return 0;
       },
       1,
       R"(\S+ \S+ orvanta_benchkit error:   \*\*Error\*\* deleteEc2 subnet-5 failed at termination\n)"
       R"(Traceback \(.*\): std::runtime_error: copy refused\n)"},
  };
  for (const auto& c : cases) {
    RunOutcome::reset();
    ::testing::internal::CaptureStderr();
    const int status = orvanta::runMain(c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.wantStatus) << c.name;
    EXPECT_TRUE(std::regex_match(err, std::regex(c.wantStderr))) << c.name << ": " << err;
  }
  RunOutcome::reset();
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

TEST(StopTest, TraceNamesWhereTheErrorWasThrownNotWhereItWasCaught) {
  ::testing::internal::CaptureStderr();
  try {
    throwSiteProbe(false);
  } catch (const std::exception& e) {
    orvanta::printTrace(e);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("Traceback \\(" + probePlace(kThrowLine) +
                                               "\\): std::runtime_error: boom\n")))
      << err;
}

TEST(StopTest, TraceOfAStoredStopRethrowsIt) {
  std::exception_ptr stored;
  try {
    orvanta::stopWithStatus(2);
  } catch (const orvanta::Stop&) {
    stored = std::current_exception();
  }
  EXPECT_EQ(testbed::stopStatus([&] { orvanta::printTrace(stored); }), 2);
}
