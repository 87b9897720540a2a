/*
 * Tests the pool's order of spawning, its start that does not wait, how runWorker keeps a failure
 * inside one worker, and the clean-up after a refused thread. RecordingSpawn stands in for the
 * thread maker: it logs the id of each spawn call and throws std::system_error at a chosen call.
 * RunOutcome is shared across the process, so it is reset before each test or case that reads its
 * status or failures.
 */
#include "bin/probeyard/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/run_outcome.h"
#include "platform/stop.h"

namespace {

// A spawn that records the order in which threads were asked for, and refuses from the
// `refuseAt`-th on.
struct RecordingSpawn {
  std::mutex mu;
  std::vector<int> order;
  int refuseAt = -1;
  int calls = 0;

  // ids maps the call number to the id that is recorded; ids.at throws if there are more calls
  // than ids.
  WorkerPool::Spawn make(std::vector<int> ids) {
    return [this, ids](std::function<void()> body) {
      std::lock_guard<std::mutex> lock(mu);
      // With refuseAt 2, calls 0 and 1 succeed and the third call throws before calls is
      // incremented, so order ends as {0, 1}.
      if (calls == refuseAt) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      order.push_back(ids.at(calls++));
      return std::thread(std::move(body));
    };
  }
};

}  // namespace

TEST(WorkerPoolTest, AllCreatedThenStartedInOrderThenJoined) {
  RunOutcome::reset();
  RecordingSpawn spawn;
  WorkerPool pool(spawn.make({0, 1, 2, 3}));
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.add("w" + std::to_string(i), [&ran] { ++ran; });
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(ran.load(), 0) << "adding starts nothing";
  EXPECT_TRUE(spawn.order.empty());
  pool.startAll();
  pool.joinAll();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(spawn.order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(RunOutcome().getStatus(), 0);
}

TEST(WorkerPoolTest, StartDoesNotWaitForTheWorkers) {
  WorkerPool pool;
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  // The worker spins until it is released, so done can be false when startAll returns only if
  // startAll did not wait for it.
  pool.add("waits", [&] {
    while (!release) std::this_thread::yield();
    done = true;
  });
  pool.startAll();
  EXPECT_FALSE(done.load());
  release = true;
  pool.joinAll();
  EXPECT_TRUE(done.load());
}

TEST(WorkerPoolTest, FailureOrStopEndsOnlyThatWorkerAndIsRecorded) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int failures;
  };
  // A stop with status 0 records no failure and a stop with status 1 records one. The counter
  // `others` shows that both neighbours ran either way.
  const Case cases[] = {
      {"error", [] { throw std::runtime_error("worker broke"); }, 1},
      {"stop with status 1", [] { orvanta::stopWithStatus(1); }, 1},
      {"stop with status 0", [] { orvanta::stopWithStatus(0); }, 0},
      {"normal end", [] {}, 0},
  };
  for (const Case& c : cases) {
    RunOutcome::reset();
    std::atomic<int> others{0};
    {
      WorkerPool pool;
      pool.add("before", [&] { ++others; });
      pool.add(c.name, c.body);
      pool.add("after", [&] { ++others; });
      pool.startAll();
      pool.joinAll();
    }
    EXPECT_EQ(others.load(), 2) << c.name;
    EXPECT_EQ(static_cast<int>(RunOutcome::failures().size()), c.failures) << c.name;
  }
  RunOutcome::reset();
}

TEST(WorkerPoolTest, RefusedThreadJoinsTheStartedWorkersThenFails) {
  RunOutcome::reset();
  RecordingSpawn spawn;
  spawn.refuseAt = 2;
  WorkerPool pool(spawn.make({0, 1, 2, 3}));
  std::atomic<int> finished{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i) {
    pool.add("w", [&] {
      while (!release) std::this_thread::yield();
      ++finished;
    });
  }
  // release is set before startAll so the two workers that start can finish. startAll joins them
  // before it rethrows, so finished is exactly 2 when EXPECT_THROW returns.
  release = true;
  EXPECT_THROW(pool.startAll(), std::system_error);
  // The two workers already started have ended before the error reached the caller.
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(spawn.order, (std::vector<int>{0, 1}));
}
