// How a step ends the run, and how worker threads are kept from taking the process down.
//
// stopWithStatus(status) throws an orvanta::Stop and never ends the process itself: library code
// never exits, and every destructor on the way out runs. A Stop is deliberately not a
// std::exception, so a `catch (const std::exception&)` lets it pass. It is caught in exactly two
// places: runWorker (which ends only that worker and records a status other than 0 in
// RunOutcome) and runMain, which every program's main returns through (it flushes the log and
// returns the status). A `catch (...)` elsewhere must rethrow.
//
// Where an exception arose: while libplatform.so is loaded ahead of the C++ runtime (it is
// whenever a program or test links platform directly, as they all do), every `throw` on a
// thread records its call stack for the thrown object, and throwSite reads the source place
// from the debug information. Its limits: only `throw` is seen (a rethrow keeps the first place;
// an exception carried to another thread by std::exception_ptr is not found there); only the
// last 8 throws of a thread are kept; code built without debug information (-g) is named by
// library and offset only ("libsdk.so+0x243dd", for `addr2line -f -C -e <library> <offset>`).
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace orvanta {

// The stop of a run or of a worker, with its exit status and the place that asked for it.
// Thrown only by stopWithStatus; caught only by runWorker and runMain (and by tests).
class Stop final {
 public:
  Stop(int status, std::source_location where) : status_(status), where_(where) {}
  int status() const { return status_; }
  const std::source_location& where() const { return where_; }

 private:
  int status_;
  std::source_location where_;
};

// Throws Stop(status, where): ends the run with `status` (through runMain), or inside a worker
// only that worker (through runWorker).
[[noreturn]] void stopWithStatus(int status,
                                 std::source_location where = std::source_location::current());

// Writes the error being handled and the place where it arose to standard error, in one piece:
// "Traceback (<place>): <type>: <message>". The place is where it was thrown (throwSite), or
// `where`, the place that caught it, when the throw was not recorded. An exception_ptr that
// holds a Stop is rethrown, not printed.
void printTrace(const std::exception& e,
                std::source_location where = std::source_location::current());
// The same with `message` in place of e.what(): for a message from which a secret was taken.
void printTrace(const std::exception& e, const std::string& message,
                std::source_location where = std::source_location::current());
void printTrace(std::exception_ptr e, std::source_location where = std::source_location::current());

// Where `e` was thrown on this thread, as "<file>:<line> in <function>", or "<library>+0x<offset>"
// without debug information there; empty when unknown. The place named is the innermost one in
// our own sources: a failed std::vector::at or json::at names the line that called it.
std::string throwSite(const std::exception& e);

// Runs `body` as a worker named `name`: every exception and every stop is caught. An error is
// written to standard error ("Worker <name> failed: <type>: <message> (thrown at <place>)") and
// recorded in RunOutcome; so is a stop with a status other than 0 ("Worker <name> stopped with
// status <status> at <place>"). Never throws.
void runWorker(const std::string& name, const std::function<void()>& body) noexcept;

// The run's closing lines: logs at error level, in the order recorded, "  **Error** <failure>"
// for every failure recorded in RunOutcome that no earlier call has logged, then flushes the
// log. runMain calls it last; a program calls it before it copies the log elsewhere, so that the
// copy ends with these lines, which are then not logged a second time.
void logClosingLines();

// The body of a program's main: `return orvanta::runMain([&] { ...; return status; });`.
// SIGPIPE is ignored from then on: a write to a closed pipe fails instead of ending the process.
// Returns what `body` returns, or the status of a Stop, or 1 for an exception that nothing
// handled (after writing "Traceback (<place>): <type>: <message>" to standard error, where the
// place is where it was thrown, or
// `where` when the throw was not recorded). Then the closing lines of the failures recorded in
// RunOutcome and not logged yet are logged (logClosingLines). The log is flushed in every case.
int runMain(const std::function<int()>& body,
            std::source_location where = std::source_location::current()) noexcept;

}  // namespace orvanta
