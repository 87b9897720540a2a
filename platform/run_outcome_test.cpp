/*
 * Checks the process-wide failure record: the status, the order, the handing out of unreported
 * failures, withdrawal by key, and use from many threads. The record is shared by every test in
 * the process, so each test resets it at its start and again at its end.
 */
#include "platform/run_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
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
  // 16 threads times 100 records gives 1600, and all of them must be kept, so no record is lost
  // when two threads push at once.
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
  // The steps that record nothing expect nothing back, which shows that a call hands out only what
  // came after the previous call.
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
  // After reset, "f" is handed out by itself, because reset clears the handed-out marks together
  // with the records.
  RunOutcome::reset();
  RunOutcome::recordFailure("f");
  EXPECT_EQ(RunOutcome::unreported(), Names{"f"});
  RunOutcome::reset();
}

TEST(RunOutcomeTest, WithdrawnFailuresAreThoseOfTheirKeyAlone) {
  struct Record {
    std::string what;
    std::optional<std::string> key;
  };
  struct Case {
    std::string name;
    std::vector<Record> records;
    std::vector<std::string> withdraw;
    std::vector<std::string> want;
  };
  // Withdrawal matches the key alone: a failure whose text is "eni-1" but which has no key stays.
  // An empty key is an ordinary key that matches only "".
  const Case cases[] = {
      {"the one failure of a key", {{"a", "eni-1"}}, {"eni-1"}, {}},
      {"every failure of that key",
       {{"a", "eni-1"}, {"b", "eni-2"}, {"c", "eni-1"}},
       {"eni-1"},
       {"b"}},
      {"another key withdraws nothing", {{"a", "eni-1"}}, {"eni-2"}, {"a"}},
      {"a failure without key stays", {{"a", std::nullopt}, {"b", "eni-1"}}, {"eni-1"}, {"a"}},
      {"not even under its own text", {{"eni-1", std::nullopt}}, {"eni-1"}, {"eni-1"}},
      {"an empty key is a key", {{"a", ""}, {"b", "x"}}, {""}, {"b"}},
      {"nothing recorded", {}, {"eni-1"}, {}},
  };
  for (const auto& c : cases) {
    RunOutcome::reset();
    for (const auto& r : c.records) {
      if (r.key) {
        RunOutcome::recordFailure(r.what, *r.key);
      } else {
        RunOutcome::recordFailure(r.what);
      }
    }
    for (const auto& key : c.withdraw) RunOutcome::withdrawFailures(key);
    EXPECT_EQ(RunOutcome::failures(), c.want) << c.name;
    EXPECT_EQ(RunOutcome().getStatus(), c.want.empty() ? 0 : 1) << c.name;
  }
  RunOutcome::reset();
}

// The closing lines may be logged before a later step withdraws one of them; what follows
// is handed out all the same, and nothing twice.
TEST(RunOutcomeTest, AWithdrawalAfterHandingOutKeepsTheRestInStep) {
  using Names = std::vector<std::string>;
  RunOutcome::reset();
  RunOutcome::recordFailure("a", "eni-1");
  RunOutcome::recordFailure("b");
  EXPECT_EQ(RunOutcome::unreported(), (Names{"a", "b"}));
  // "a" was handed out and is now removed. Because each entry carries its own flag, "c" is still
  // found as fresh and "b" is not handed out a second time.
  RunOutcome::withdrawFailures("eni-1");
  RunOutcome::recordFailure("c");
  EXPECT_EQ(RunOutcome::unreported(), Names{"c"});
  EXPECT_EQ(RunOutcome::unreported(), Names{});
  EXPECT_EQ(RunOutcome::failures(), (Names{"b", "c"}));
  RunOutcome::reset();
}

TEST(RunOutcomeTest, RecordsAndWithdrawalsFromManyThreads) {
  RunOutcome::reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 100; ++i) {
        // In each round a thread records one keyed failure and one kept failure; even-numbered
        // threads then withdraw their key, which removes every keyed entry they have recorded so
        // far.
        RunOutcome::recordFailure(key, key);
        RunOutcome::recordFailure("kept " + key);
        if (t % 2 == 0) RunOutcome::withdrawFailures(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto failures = RunOutcome::failures();
  // Every thread's kept failures; the keyed ones only of the threads that did not withdraw.
  EXPECT_EQ(failures.size(), 1600u + 800u);
  for (const auto& f : failures) {
    if (f.rfind("kept ", 0) == 0) continue;
    // A keyed text is "k<t>", so substr(1) is the thread number, and it must be odd.
    EXPECT_EQ(std::stoi(f.substr(1)) % 2, 1) << f;
  }
  RunOutcome::reset();
}
