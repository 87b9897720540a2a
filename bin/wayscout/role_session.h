// The session of the role that wayscout works in, assumed from the base credentials and kept
// for 1200 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sdk/config.h"
#include "sdk/http.h"
#include "sdk/json.h"
#include "sdk/session.h"

// The role's session and the temporary credentials it was made from (the reply's
// "Credentials").
struct RoleSession {
  sdk::Session session;
  sdk::Json credentials;
};

// The session could not be made from the role's credentials; `message` says so.
struct RoleSessionFailure {
  std::string message;
};

using RoleSessionResult = std::variant<RoleSession, RoleSessionFailure>;

inline constexpr const char* kNewSessionFailed = "The AWS new session attempt has failed";
inline constexpr std::chrono::seconds kRoleSessionLifetime{1200};

// Assumes `assume_role` (its ARN) with the credentials of `profile` (the SDK's default chain
// only when none; an empty text is a profile name) under the session name "Orvanta_Workflow",
// through a new STS client of that base session.
//
// Every call goes through a one-entry cache keyed by (assume_role, profile): a result stored
// less than 1200 seconds ago (measured on sdk::clock()) is returned as it was, without a request
// and without a log line. Otherwise the result replaces the cached entry.
//
// Errors of the base session, of STS and a reply without "Credentials" reach the caller as
// thrown and leave the cache as it was. When the credentials cannot make a session, logs
// "  **Error** The AWS new session attempt has failed" (nothing of the error itself) and returns
// (and caches) the failure.
//
// Not safe for concurrent calls: wayscout calls it from its one thread.
RoleSessionResult start_aws_session(
    const std::string& assume_role, const std::optional<std::string>& profile = std::nullopt,
    const sdk::Environment& env = sdk::processEnvironment(),
    const std::shared_ptr<sdk::HttpTransport>& transport = sdk::defaultTransport());

// Empties the cache (tests only).
void clearRoleSessionCache();
