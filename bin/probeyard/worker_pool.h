// The worker threads of a deployment or a revert: all created first, then started in the order
// they were added, then joined in that order without a time-out. Each body runs under
// orvanta::runWorker, so a failure or a stop inside it ends that worker only and is recorded in
// RunOutcome; no exception leaves a worker thread.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  // Starts one thread running `body`; the default makes a std::thread. Tests replace it to see
  // the order or to refuse a thread.
  using Spawn = std::function<std::thread(std::function<void()> body)>;

  WorkerPool();
  explicit WorkerPool(Spawn spawn);
  // Joins whatever is still running, so that no started worker outlives the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Adds a worker named `name` (used in its failure report) that will run `body`; starts nothing.
  void add(std::string name, std::function<void()> body);
  std::size_t size() const { return workers_.size(); }

  // Starts every worker in the order added; returns without waiting for any. When a thread
  // cannot be started, the workers already started are joined and the error (std::system_error)
  // reaches the caller.
  void startAll();
  // Waits for every started worker, in the order added.
  void joinAll();

 private:
  struct Worker {
    std::string name;
    std::function<void()> body;
    std::thread thread;
  };
  Spawn spawn_;
  std::vector<Worker> workers_;
};
