// How a test expects a stop (orvanta::Stop, thrown by orvanta::stopWithStatus).
#pragma once

#include <functional>
#include <optional>

#include "platform/stop.h"

namespace testbed {

// The status of the stop that `body` ended with; nullopt when it returned. Any other exception
// reaches the test.
inline std::optional<int> stopStatus(const std::function<void()>& body) {
  try {
    body();
  } catch (const orvanta::Stop& stop) {
    return stop.status();
  }
  return std::nullopt;
}

}  // namespace testbed
