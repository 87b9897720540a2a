#include "platform/run_outcome.h"

#include <mutex>

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& recorded() {
  static std::vector<std::string> r;
  return r;
}
}  // namespace

int RunOutcome::getStatus() const {
  std::lock_guard<std::mutex> lock(mu());
  return recorded().empty() ? 0 : 1;
}

void RunOutcome::recordFailure(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu());
  recorded().push_back(what);
}

std::vector<std::string> RunOutcome::failures() {
  std::lock_guard<std::mutex> lock(mu());
  return recorded();
}

void RunOutcome::reset() {
  std::lock_guard<std::mutex> lock(mu());
  recorded().clear();
}
