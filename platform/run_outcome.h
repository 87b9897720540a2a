// The exit status of a run that gets to its end: 0 when nothing was recorded as failed, 1
// otherwise. Workers and routines record their failures here; any thread may record.
#pragma once

#include <optional>
#include <string>
#include <vector>

class RunOutcome {
 public:
  RunOutcome() = default;

  // 0 when no failure has been recorded in this process, 1 otherwise.
  int getStatus() const;

  // Records one failure; `what` says which step failed (it is kept for the summary). With a
  // `key` (e.g. the id of the resource that the step failed to remove), it is filed under it, so
  // that a later step that does the work after all can withdraw it.
  static void recordFailure(const std::string& what,
                            const std::optional<std::string>& key = std::nullopt);
  // Forgets every failure filed under `key` (none: nothing happens). Failures recorded without a
  // key are never withdrawn.
  static void withdrawFailures(const std::string& key);
  // What was recorded so far and not withdrawn, in order.
  static std::vector<std::string> failures();
  // What was recorded since the last call (everything at the first call), in order; each
  // failure is handed out by one call only.
  static std::vector<std::string> unreported();
  // Forgets every recorded failure, and that any was handed out (tests only).
  static void reset();
};
