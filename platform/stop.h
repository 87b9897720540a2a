// How a step ends the run, and how worker threads are kept from taking the process down.
//
// stopWithStatus(1) on the main thread flushes the log and ends the process with status 1.
// Inside a worker started through runWorker it ends only that worker: it throws WorkerStop,
// which runWorker catches. No exception ever leaves a worker.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace orvanta {

// Thrown by stopWithStatus inside a worker thread; caught by runWorker.
class WorkerStop : public std::exception {
 public:
  WorkerStop(int status, std::source_location where) : status_(status), where_(where) {}
  const char* what() const noexcept override { return "worker stopped"; }
  int status() const { return status_; }
  const std::source_location& where() const { return where_; }

 private:
  int status_;
  std::source_location where_;
};

// Ends the process with `status` after flushing the log, or, inside a worker, only the worker.
[[noreturn]] void stopWithStatus(int status,
                                 std::source_location where = std::source_location::current());

// True on a thread that runs a worker body through runWorker.
bool inWorker();

// Writes the error being handled and the place that caught it to standard error, in one piece:
// "Traceback (<file>:<line> in <function>): <type>: <message>".
void printTrace(const std::exception& e,
                std::source_location where = std::source_location::current());
void printTrace(std::exception_ptr e, std::source_location where = std::source_location::current());

// Runs `body` as a worker named `name`: every exception and every stop is caught. An error is
// written to standard error with its place and recorded in RunOutcome; so is a stop with a
// status other than 0. Never throws.
void runWorker(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace orvanta
