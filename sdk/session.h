// A session holds base credentials and the settings of one profile; it makes service clients.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sdk/client.h"
#include "sdk/config.h"
#include "sdk/credentials.h"

namespace sdk {

class Session {
 public:
  // Credentials of the named profile (a profile with role_arn and source_profile assumes that
  // role), or of the default chain when no profile is named: environment, shared files
  // (AWS_PROFILE or "default"), instance role through IMDSv2. An empty name is a name like any
  // other. Throws sdk::Error naming what was tried when the profile is unknown, the one that
  // AWS_PROFILE names included; otherwise the default chain fails only when credentials are
  // first needed.
  static Session fromProfile(const std::optional<std::string>& profile,
                             Environment env = processEnvironment(),
                             std::shared_ptr<HttpTransport> transport = defaultTransport());
  // Fixed (e.g. temporary, assumed-role) credentials; region and endpoints from the environment
  // and the default profile's settings.
  static Session fromCredentials(const Credentials& credentials,
                                 Environment env = processEnvironment(),
                                 std::shared_ptr<HttpTransport> transport = defaultTransport());

  // A session on the temporary credentials of an AssumeRole reply (its "Credentials":
  // "AccessKeyId", "SecretAccessKey", "SessionToken"). Throws sdk::Error, naming the member,
  // when one of them is missing or is not text.
  static Session fromRoleCredentials(const Json& credentials,
                                     Environment env = processEnvironment(),
                                     std::shared_ptr<HttpTransport> transport = defaultTransport());

  // Assumes role `roleArn` as `sessionName` with this session's credentials (one STS AssumeRole
  // call) and returns the reply's "Credentials". Errors of the call reach the caller; a reply
  // without "Credentials" is an sdk::Error.
  Json assumeRole(const std::string& roleArn, const std::string& sessionName) const;

  // A client for "ec2", "iam", "sts", "ssm" or "s3". Region: the given one, else the session's
  // default (environment, then profile). Throws sdk::Error when a regional service has none.
  std::shared_ptr<Client> client(const std::string& service,
                                 const std::optional<std::string>& region = std::nullopt,
                                 ClientOptions options = {}) const;

  // The session's default region, if any.
  std::optional<std::string> region() const;
  const std::shared_ptr<CredentialsProvider>& credentialsProvider() const { return credentials_; }

 private:
  Session() = default;
  std::shared_ptr<CredentialsProvider> credentials_;
  std::optional<ProfileSettings> profileSettings_;
  Environment env_;
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace sdk
