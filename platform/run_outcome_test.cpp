#include "platform/run_outcome.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(RunOutcomeTest, ZeroWithoutFailuresOneWithAny) {
  RunOutcome::reset();
  EXPECT_EQ(RunOutcome().getStatus(), 0);
  RunOutcome::recordFailure("worker subnet-1");
  EXPECT_EQ(RunOutcome().getStatus(), 1);
  RunOutcome::recordFailure("worker subnet-2");
  EXPECT_EQ(RunOutcome().getStatus(), 1);
  EXPECT_EQ(RunOutcome::failures(), (std::vector<std::string>{"worker subnet-1", "worker subnet-2"}));
  RunOutcome::reset();
  EXPECT_EQ(RunOutcome().getStatus(), 0);
}

TEST(RunOutcomeTest, RecordsFromManyThreadsAreAllKept) {
  RunOutcome::reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) RunOutcome::recordFailure(std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(RunOutcome::failures().size(), 1600u);
  EXPECT_EQ(RunOutcome().getStatus(), 1);
  RunOutcome::reset();
}

TEST(RunOutcomeTest, EachFailureIsHandedOutAsUnreportedOnce) {
  RunOutcome::reset();
  using Names = std::vector<std::string>;
  struct Step {
    Names record;    // recorded before the call
    Names expected;  // what unreported() then gives
  };
  const Step steps[] = {
      {{}, {}}, {{"a", "b"}, {"a", "b"}}, {{}, {}}, {{"c"}, {"c"}}, {{"d", "e"}, {"d", "e"}},
  };
  for (const Step& step : steps) {
    for (const std::string& name : step.record) RunOutcome::recordFailure(name);
    EXPECT_EQ(RunOutcome::unreported(), step.expected);
  }
  // Handing out changes neither the record nor the status.
  EXPECT_EQ(RunOutcome::failures(), (Names{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(RunOutcome().getStatus(), 1);
  RunOutcome::reset();
  RunOutcome::recordFailure("f");
  EXPECT_EQ(RunOutcome::unreported(), Names{"f"});
  RunOutcome::reset();
}
