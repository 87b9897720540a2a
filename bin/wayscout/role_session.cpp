/*
 * Assumes an AWS role and turns the returned temporary credentials into a session, remembering the
 * last result in one process-wide slot. start_aws_session compares the slot's role, profile and
 * age on sdk::clock() with the request. Only on a miss does assume ask STS through the profile's
 * base session, and its result then overwrites the slot. clearRoleSessionCache empties the slot.
 */
#include "bin/wayscout/role_session.h"

#include <exception>
#include <utility>

#include "clock/clock.h"
#include "platform/common.h"

namespace {

const char* const kSessionName = "Orvanta_Workflow";

struct CacheEntry {
  std::string assume_role;
  std::optional<std::string> profile;
  std::chrono::steady_clock::time_point stored;
  RoleSessionResult result;
};

std::optional<CacheEntry>& cache() {
  static std::optional<CacheEntry> entry;
  return entry;
}

RoleSessionResult assume(const std::string& assume_role, const std::optional<std::string>& profile,
                         const sdk::Environment& env,
                         const std::shared_ptr<sdk::HttpTransport>& transport) {
  auto log = toolshed::logger();
  const sdk::Json credentials =
      sdk::Session::fromProfile(profile, env, transport).assumeRole(assume_role, kSessionName);

  // Only building the role session is caught. Errors of the base session or of assumeRole are
  // thrown above this try, so start_aws_session stores nothing for them.
  try {
    return RoleSession{sdk::Session::fromRoleCredentials(credentials, env, transport), credentials};
  } catch (const std::exception&) {
    // The error's own text is not logged: it might quote a credential value.
    log->error("  **Error** {}", kNewSessionFailed);
    return RoleSessionFailure{kNewSessionFailed};
  }
}

}  // namespace

RoleSessionResult start_aws_session(const std::string& assume_role,
                                    const std::optional<std::string>& profile,
                                    const sdk::Environment& env,
                                    const std::shared_ptr<sdk::HttpTransport>& transport) {
  const auto now = sdk::clock()->steadyNow();
  auto& entry = cache();
  if (entry && entry->assume_role == assume_role && entry->profile == profile &&
      now - entry->stored < kRoleSessionLifetime) {
    return entry->result;
  }
  RoleSessionResult result = assume(assume_role, profile, env, transport);
  // The stored time is read after the request, so the 1200 seconds count from when the result
  // arrived; a failure is cached here just as a success is.
  entry = CacheEntry{assume_role, profile, sdk::clock()->steadyNow(), result};
  return result;
}

void clearRoleSessionCache() { cache().reset(); }
