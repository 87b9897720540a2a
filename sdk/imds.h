// Client of the EC2 instance metadata service: IMDSv2 (token PUT, then GET with the token), with
// a fall-back to a token-less GET only when the token request is refused.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sdk/config.h"
#include "sdk/http.h"

namespace sdk {

struct ImdsOptions {
  // AWS_EC2_METADATA_SERVICE_ENDPOINT, else the standard address.
  std::string endpoint = "http://169.254.169.254";
  std::chrono::milliseconds timeout{1000};
  int attempts = 1;
};

ImdsOptions imdsOptionsFromEnvironment(const Environment& env);

class ImdsClient {
 public:
  explicit ImdsClient(ImdsOptions options = {},
                      std::shared_ptr<HttpTransport> transport = defaultTransport());
  // GET of a metadata path such as "/latest/dynamic/instance-identity/document", asked up to
  // `attempts` times while the service cannot be reached or answers 5xx. Throws sdk::Error when
  // it cannot be reached, times out or answers other than 200.
  std::string get(const std::string& path);

  // One attempt of the token flow: PUT for a session token, then the GET of `path` with it (or
  // without one when the token request is answered with anything but 200). Returns the GET's
  // answer whatever its status; throws TransportError when either request gets no answer, and
  // sdk::Error for a token that holds a line break.
  HttpResponse fetch(const std::string& path);

 private:
  ImdsOptions options_;
  std::shared_ptr<HttpTransport> transport_;
};

// Instance-role credentials from IMDS, refreshed before they expire.
std::shared_ptr<class CredentialsProvider> imdsCredentials(ImdsOptions options,
                                                           std::shared_ptr<HttpTransport> transport);

}  // namespace sdk
