/*
 * Records named bodies and runs them on threads made by a replaceable spawn function. add only
 * stores, startAll spawns in the order added, and joinAll or the destructor waits in that same
 * order.
 */
#include "bin/probeyard/worker_pool.h"

#include <utility>

#include "platform/stop.h"

WorkerPool::WorkerPool()
    : WorkerPool([](std::function<void()> body) { return std::thread(std::move(body)); }) {}

WorkerPool::WorkerPool(Spawn spawn) : spawn_(std::move(spawn)) {}

WorkerPool::~WorkerPool() { joinAll(); }

void WorkerPool::add(std::string name, std::function<void()> body) {
  workers_.push_back({std::move(name), std::move(body), std::thread()});
}

void WorkerPool::startAll() {
  try {
    for (Worker& w : workers_) {
      // name and body are copied into the closure, so a running thread never refers to an element
      // of workers_.
      w.thread = spawn_([name = w.name, body = w.body] { orvanta::runWorker(name, body); });
    }
  } catch (...) {
    joinAll();
    throw;
  }
}

void WorkerPool::joinAll() {
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}
