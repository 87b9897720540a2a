// Sessions that act as an IAM role: the base credentials (a named profile, or the SDK's default
// chain) assume the role through STS, and the role's temporary credentials make a new session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sdk/config.h"
#include "sdk/http.h"
#include "sdk/session.h"

// Either the session of the assumed role or the text of the failure that kept it from being
// made. Callers take the session out with std::get_if<sdk::Session>, so the failure text can
// never be mistaken for a session.
using AwsSession = std::variant<sdk::Session, std::string>;

// The text returned (and logged) when the new session cannot be made from the role's
// credentials.
inline constexpr const char* kNewSessionFailed = "The AWS new session attempt has failed";

// Assumes the role `assume_role` (its ARN) with the credentials of `profile` (the default chain
// when none) under the session name "Orvanta_Workflow" and returns a session holding the role's
// temporary credentials, with no region and no profile of its own. Logs nothing on success.
//
// An unknown profile, missing base credentials, a refused or failed AssumeRole call and a reply
// without "Credentials" reach the caller as thrown. When the reply's credentials cannot make a
// session (a value missing), logs "  **Error** The AWS new session attempt has failed" at error
// level and returns that text.
//
// `env` and `transport` are the SDK's seams; production uses the process environment and the
// libcurl transport.
AwsSession start_aws_session(
    const std::string& assume_role, const std::optional<std::string>& profile = std::nullopt,
    const sdk::Environment& env = sdk::processEnvironment(),
    const std::shared_ptr<sdk::HttpTransport>& transport = sdk::defaultTransport());
