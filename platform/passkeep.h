// The controller login.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "sdk/http.h"

namespace passkeep {

// The login did not give a session id. The message says why: the controller refused it (with
// its reason), could not be reached (or its certificate was not trusted), or answered without a
// session id or with a body that is not JSON. It never holds the password.
class LoginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Logs in to the controller at `controller_ip` (an address, with a port when needed) over HTTPS
// with one request, "POST https://<controller_ip>/v1/api" with the form fields action=login,
// username (left out when none) and password, and returns the session id ("CID") of the
// answer. Throws LoginError when there is none. `transport` replaces the HTTP transport (tests).
std::string get_orvanta_cid(const std::string& controller_ip,
                            const std::optional<std::string>& username, const std::string& password,
                            std::shared_ptr<sdk::HttpTransport> transport = nullptr);

}  // namespace passkeep
