/*
 * Keeps the failures of a run in one process-wide list behind one mutex, which every RunOutcome
 * method locks, so any thread may record, withdraw or read. The status is 1 while the list holds
 * anything, so withdrawing the last keyed entry brings it back to 0.
 */
#include "platform/run_outcome.h"

#include <mutex>

namespace {
struct Failure {
  std::string what;
  std::optional<std::string> key;
  bool reported = false;  // handed out by unreported()
};
// Function-local statics are built on first use, so the mutex and the list exist whenever the
// first call comes, however early.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::vector<Failure>& recorded() {
  static std::vector<Failure> r;
  return r;
}
}  // namespace

int RunOutcome::getStatus() const {
  std::lock_guard<std::mutex> lock(mu());
  return recorded().empty() ? 0 : 1;
}

void RunOutcome::recordFailure(const std::string& what, const std::optional<std::string>& key) {
  std::lock_guard<std::mutex> lock(mu());
  recorded().push_back({what, key, false});
}

void RunOutcome::withdrawFailures(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu());
  // A failure recorded without a key holds nullopt, which never equals a string, so only keyed
  // failures can be removed.
  std::erase_if(recorded(), [&](const Failure& f) { return f.key == key; });
}

std::vector<std::string> RunOutcome::failures() {
  std::lock_guard<std::mutex> lock(mu());
  std::vector<std::string> out;
  for (const Failure& f : recorded()) out.push_back(f.what);
  return out;
}

std::vector<std::string> RunOutcome::unreported() {
  std::lock_guard<std::mutex> lock(mu());
  // A flag on each failure, not a count: a withdrawal may remove one that was handed out.
  std::vector<std::string> fresh;
  for (Failure& f : recorded()) {
    if (f.reported) continue;
    f.reported = true;
    fresh.push_back(f.what);
  }
  return fresh;
}

void RunOutcome::reset() {
  std::lock_guard<std::mutex> lock(mu());
  recorded().clear();
}
