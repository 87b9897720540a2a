// The exit status of a run that gets to its end: 0 when nothing was recorded as failed, 1
// otherwise. Workers and routines record their failures here; any thread may record.
#pragma once

#include <string>
#include <vector>

class RunOutcome {
 public:
  RunOutcome() = default;

  // 0 when no failure has been recorded in this process, 1 otherwise.
  int getStatus() const;

  // Records one failure; `what` says which step failed (it is kept for the summary).
  static void recordFailure(const std::string& what);
  // What was recorded so far, in order.
  static std::vector<std::string> failures();
  // What was recorded since the last call (everything at the first call), in order; each
  // failure is handed out by one call only.
  static std::vector<std::string> unreported();
  // Forgets every recorded failure, and that any was handed out (tests only).
  static void reset();
};
