// One test bed per scenario and test process: started on first use, stopped after the last test
// (never by a static destructor, which may run after the bed's helpers are gone).
#pragma once

#include <mutex>
#include <string>

#include "tests/support/bed_fixture.h"

namespace testbed {

class ProcessBed {
 public:
  enum class Env { exported, kept };

  // Registers the end-of-tests stop with GoogleTest. Make one per scenario with `new` and never
  // delete it (see ProcessBed::of).
  ProcessBed(std::string scenario, Env env);
  ProcessBed(const ProcessBed&) = delete;
  ProcessBed& operator=(const ProcessBed&) = delete;

  // The bed, started on first use (its environment set in the process when Env::exported).
  // Throws std::runtime_error when it does not come up.
  Bed& bed();
  // Stops the bed when it runs; a later bed() starts a new one.
  void stop();

  // The one ProcessBed of `scenario` and `env` in this process.
  static ProcessBed& of(const std::string& scenario, Env env);

 private:
  std::string scenario_;
  Env env_;
  std::mutex mu_;
  Bed* bed_ = nullptr;
};

}  // namespace testbed
