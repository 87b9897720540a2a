// Raised while an awaited value is not there yet. Operations wrapped by the retry wrapper for
// this type are called again after the wrapper's pause; anywhere else it is an ordinary error.
#pragma once

#include <stdexcept>
#include <string>

class LacunaError : public std::runtime_error {
 public:
  // what() is exactly `message`.
  explicit LacunaError(const std::string& message) : std::runtime_error(message) {}
  ~LacunaError() override;
};
