// One test bed per test process: started on first use, stopped after the last test by the
// process that started it, never by a static destructor nor by a death test's child.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "tests/support/bed_fixture.h"

namespace testbed {

class ProcessBed {
 public:
  enum class Env { exported, kept };

  // Registers the end-of-tests stop with GoogleTest and at exit. Make one per scenario with
  // `new` and never delete it (see ProcessBed::of).
  ProcessBed(std::string scenario, Env env);
  ProcessBed(const ProcessBed&) = delete;
  ProcessBed& operator=(const ProcessBed&) = delete;

  // The bed, started on first use (its environment set in the process when Env::exported).
  // Throws std::runtime_error when it does not come up.
  Bed& bed();
  // Stops the bed when this process started it; a later bed() starts a new one.
  void stop();

  // The one ProcessBed of `scenario` and `env` in this process.
  static ProcessBed& of(const std::string& scenario, Env env);

 private:
  std::string scenario_;
  Env env_;
  std::mutex mu_;
  Bed* bed_ = nullptr;
  pid_t owner_ = -1;
};

}  // namespace testbed
