/*
 * Reads the controller fake's address and login from the bed's state file and talks to its control
 * paths over HTTPS, checking the certificate against the bed's CA bundle. Every control helper
 * goes through controllerControl, which turns any status outside 200..299 into std::runtime_error
 * and decodes the answer as JSON.
 */
#include "tests/support/controller.h"

#include <stdexcept>

#include "sdk/http.h"

namespace testbed {

// Each of these throws from at() when the state file lacks the key, and from the conversion to
// std::string when the value is not a string.
std::string controllerAddress(const Bed& bed) { return bed.state().at("controller_address"); }
std::string controllerUser(const Bed& bed) { return bed.state().at("controller_user"); }
std::string controllerPassword(const Bed& bed) { return bed.state().at("controller_password"); }

nlohmann::json controllerControl(const Bed& bed, const std::string& method, const std::string& path,
                                 const nlohmann::json& body) {
  sdk::HttpRequest request;
  request.method = method;
  request.url = bed.state().at("controller_endpoint").get<std::string>() + path;
  // A null body sends neither a body nor a Content-Type header; resetController passes an empty
  // object instead, which goes out as "{}".
  if (!body.is_null()) {
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  sdk::HttpOptions options;
  options.caBundle = bed.caBundle();
  const auto response = sdk::defaultTransport()->send(request, options);
  if (response.status < 200 || response.status >= 300) {
    throw std::runtime_error("controller control " + method + " " + path + ": HTTP " +
                             std::to_string(response.status) + " " + response.body);
  }
  // An empty or non-JSON body makes parse throw even when the status was 2xx.
  return nlohmann::json::parse(response.body);
}

void setControllerMode(const Bed& bed, const std::string& mode) {
  controllerControl(bed, "POST", "/__bed/mode", {{"mode", mode}});
}

void resetController(const Bed& bed) {
  controllerControl(bed, "POST", "/__bed/reset", nlohmann::json::object());
}

nlohmann::json controllerStats(const Bed& bed) {
  return controllerControl(bed, "GET", "/__bed/stats");
}

int controllerRequests(const Bed& bed, const std::string& key) {
  const auto stats = controllerStats(bed);
  const auto& requests = stats.at("requests");
  // A key the fake has not counted reads as 0 instead of throwing.
  return requests.contains(key) ? requests.at(key).get<int>() : 0;
}

}  // namespace testbed
