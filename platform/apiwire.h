// One request to the controller's HTTPS API.
//
// The certificate of the controller is always verified: against the system's trust store, and
// in addition against the CA bundle that SSL_CERT_FILE names, when it names one. The query of a
// request can carry the controller session id, so no URL in an error text or a log line keeps
// its query.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "sdk/http.h"
#include "sdk/json.h"

namespace apiwire {

// The controller's answer, whatever its HTTP status.
class ApiReply {
 public:
  int status = 0;
  std::string body;

  // The body read as JSON. Throws nlohmann::json::parse_error when it is not JSON.
  sdk::Json json() const;
};

// No answer came: the controller could not be reached, the TLS handshake or the certificate
// check failed, or the request timed out. The message names the method and the URL without its
// query, and why.
class ApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends `payload` (a JSON object; members that are null are left out, other scalars go as their
// text, arrays and objects as their JSON text) to `api_endpoint_url`: as the query with "GET",
// as a form body with any other method. Returns the answer, its body whole, whatever its status;
// throws ApiError when there is none (or its body is past the transport's bound on any body).
// `keyword_for_log` and `indent` begin the debug line that names the request (method and URL
// without query). `transport` replaces the HTTP transport (tests).
ApiReply _send_orvanta_api(const std::string& api_endpoint_url, const std::string& request_method,
                           const sdk::Json& payload, const std::string& keyword_for_log = "",
                           const std::string& indent = "",
                           std::shared_ptr<sdk::HttpTransport> transport = nullptr);

// Makes `transport` the one that requests without a transport of their own go through, or puts
// back the default one when it is nullptr; returns the one it replaces. Tests only.
std::shared_ptr<sdk::HttpTransport> setTransport(std::shared_ptr<sdk::HttpTransport> transport);

// True when a reply's "return" marks a failed request: false itself, or a number equal to 0.
bool returnsFalse(const sdk::Json& value);

// A reply or payload value as text: a string as it is, anything else as its JSON text.
std::string fieldText(const sdk::Json& value);

// `text` with every occurrence of `from` replaced by `to` (unchanged when `from` is empty).
std::string replaced(std::string text, const std::string& from, const std::string& to);

}  // namespace apiwire
