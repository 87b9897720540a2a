/*
 * Keeps one Bed per scenario and Env for the whole test process. ProcessBed::of hands out the
 * registry entry, bed() starts the Bed on first call, and a GoogleTest environment added by the
 * constructor calls stop() at global teardown.
 */
#include "tests/support/process_bed.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace testbed {
namespace {

class StopAtTearDown : public ::testing::Environment {
 public:
  explicit StopAtTearDown(ProcessBed& bed) : bed_(bed) {}
  // GoogleTest owns this environment and runs TearDown after the last test, while the bed's
  // helpers still exist.
  void TearDown() override { bed_.stop(); }

 private:
  ProcessBed& bed_;
};

// Never destroyed: a static destructor must not stop a bed.
std::map<std::pair<std::string, ProcessBed::Env>, ProcessBed*>& registry() {
  static auto* beds = new std::map<std::pair<std::string, ProcessBed::Env>, ProcessBed*>();
  return *beds;
}

std::mutex& registryMutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

ProcessBed::ProcessBed(std::string scenario, Env env) : scenario_(std::move(scenario)), env_(env) {
  ::testing::AddGlobalTestEnvironment(new StopAtTearDown(*this));
}

Bed& ProcessBed::bed() {
  std::lock_guard<std::mutex> lock(mu_);
  if (bed_ == nullptr) {
    bed_ = new Bed(scenario_);
    // exportEnv runs only when a Bed is created, so a bed started again after stop() exports
    // again.
    if (env_ == Env::exported) bed_->exportEnv();
  }
  return *bed_;
}

void ProcessBed::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (bed_ != nullptr) {
    delete bed_;
    bed_ = nullptr;
  }
}

ProcessBed& ProcessBed::of(const std::string& scenario, Env env) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& slot = registry()[{scenario, env}];
  // Created once per key and never deleted, so the returned reference stays valid for the process.
  if (slot == nullptr) slot = new ProcessBed(scenario, env);
  return *slot;
}

}  // namespace testbed
