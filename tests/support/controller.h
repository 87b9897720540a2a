// The bed's controller fake (tests/bed/README.md): its address and login, and its control paths
// over HTTPS verified against the bed's CA.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/bed_fixture.h"

namespace testbed {

// 127.0.0.1:PORT, what the finder takes as the controller's address.
std::string controllerAddress(const Bed& bed);
// The user and password the fake grants a session to.
std::string controllerUser(const Bed& bed);
std::string controllerPassword(const Bed& bed);

// One request to a control path ("/__bed/stats", ...); returns the decoded answer. Throws
// std::runtime_error when the answer is not 2xx.
nlohmann::json controllerControl(const Bed& bed, const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nullptr);
// "ok", "no-cid" or "garbage"; reset puts back "ok" and forgets counters and sessions.
void setControllerMode(const Bed& bed, const std::string& mode);
void resetController(const Bed& bed);
// {"requests": {"GET /v1/api list_vpcs_summary": n, ...}, "logins": n, "sessions": n, "mode"}.
nlohmann::json controllerStats(const Bed& bed);
// Requests counted under `key` since the last reset.
int controllerRequests(const Bed& bed, const std::string& key);

}  // namespace testbed
