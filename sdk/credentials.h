// AWS credentials and the providers that find them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace sdk {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;  // never logged, never part of an error text
  std::string sessionToken;     // empty for long-term keys
  std::optional<std::chrono::system_clock::time_point> expiration;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Current credentials, refreshed before they expire. Throws sdk::Error when none can be had;
  // the text names what was tried. Safe to call from many threads at once.
  virtual Credentials get() = 0;
};

// Always the same credentials.
std::shared_ptr<CredentialsProvider> staticCredentials(Credentials c);

}  // namespace sdk
