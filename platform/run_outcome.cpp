#include "platform/run_outcome.h"

#include <cstddef>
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
// How many of the recorded failures unreported() has handed out.
std::size_t& reported() {
  static std::size_t n = 0;
  return n;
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

std::vector<std::string> RunOutcome::unreported() {
  std::lock_guard<std::mutex> lock(mu());
  std::vector<std::string> fresh(recorded().begin() + static_cast<std::ptrdiff_t>(reported()),
                                 recorded().end());
  reported() = recorded().size();
  return fresh;
}

void RunOutcome::reset() {
  std::lock_guard<std::mutex> lock(mu());
  recorded().clear();
  reported() = 0;
}
