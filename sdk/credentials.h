// AWS credentials and the providers that find them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sdk/config.h"
#include "sdk/http.h"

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

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, read on every get(). get()
// throws sdk::Error when the two keys are not both set.
std::shared_ptr<CredentialsProvider> environmentCredentials(Environment env);

// The credentials of one profile of the shared files: its own keys, or a role it assumes through
// STS (role_arn with source_profile, or with credential_source Environment or
// Ec2InstanceMetadata), kept and assumed again before they expire. Throws sdk::Error at once,
// naming the files read, when the profile is unknown or has no credentials.
std::shared_ptr<CredentialsProvider> profileCredentials(
    const std::string& profile, Environment env,
    std::shared_ptr<HttpTransport> transport = defaultTransport());

// Throws sdk::Error, the same as profileCredentials does for an unknown profile, when
// AWS_PROFILE names a profile that neither shared file has (unset or empty, it names none).
void checkEnvironmentProfile(const Environment& env);

// The default chain: environment, then the shared files' profile (AWS_PROFILE or "default"),
// then the instance role through IMDS (skipped when AWS_EC2_METADATA_DISABLED=true). Nothing is
// looked up before the first get(); the first source that has credentials is kept from then on.
// get() throws sdk::Error naming every source tried when none has credentials, and before
// trying any when AWS_PROFILE names an unknown profile (checkEnvironmentProfile).
std::shared_ptr<CredentialsProvider> defaultChain(
    Environment env, std::shared_ptr<HttpTransport> transport = defaultTransport());

}  // namespace sdk
