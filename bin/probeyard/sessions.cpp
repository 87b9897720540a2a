#include "bin/probeyard/sessions.h"

#include <exception>

#include "platform/common.h"
#include "sdk/json.h"

namespace {

const char* const kSessionName = "Orvanta_Workflow";

}  // namespace

AwsSession start_aws_session(const std::string& assume_role,
                             const std::optional<std::string>& profile, const sdk::Environment& env,
                             const std::shared_ptr<sdk::HttpTransport>& transport) {
  auto log = toolshed::logger();

  const sdk::Session base = sdk::Session::fromProfile(profile, env, transport);
  const auto sts = base.client("sts");
  const sdk::Json reply =
      sts->call("AssumeRole", {{"RoleArn", assume_role}, {"RoleSessionName", kSessionName}});
  const sdk::Json& credentials = reply.at("Credentials");

  try {
    sdk::Credentials temporary;
    temporary.accessKeyId = credentials.at("AccessKeyId").get<std::string>();
    temporary.secretAccessKey = credentials.at("SecretAccessKey").get<std::string>();
    temporary.sessionToken = credentials.at("SessionToken").get<std::string>();
    return sdk::Session::fromCredentials(temporary, env, transport);
  } catch (const std::exception&) {
    // The error's own text is not logged: it might quote a credential value.
    log->error("  **Error** {}", kNewSessionFailed);
    return std::string(kNewSessionFailed);
  }
}
