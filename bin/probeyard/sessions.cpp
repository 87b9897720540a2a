/*
 * Assumes the role with the base session, then builds a session from the role's temporary
 * credentials; only a failure in that last step becomes the returned text.
 */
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

  // Outside the try, so an unknown profile or an AssumeRole error reaches the caller as thrown.
  const sdk::Json credentials =
      sdk::Session::fromProfile(profile, env, transport).assumeRole(assume_role, kSessionName);

  try {
    return sdk::Session::fromRoleCredentials(credentials, env, transport);
  } catch (const std::exception&) {
    // The error's own text is not logged: it might quote a credential value.
    log->error("  **Error** {}", kNewSessionFailed);
    return std::string(kNewSessionFailed);
  }
}
