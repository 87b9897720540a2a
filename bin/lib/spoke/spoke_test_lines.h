// The spoke library's log lines as its tests expect them.
#pragma once

#include <string>

#include "tests/support/log_capture.h"

namespace spoketest {

// The logger the library writes through.
inline const std::string kLogger = "orvanta_benchkit.bin.lib.spoke";
inline testbed::LogLine info(const std::string& m) { return testbed::info(m, kLogger); }
inline testbed::LogLine error(const std::string& m) { return testbed::error(m, kLogger); }

}  // namespace spoketest
