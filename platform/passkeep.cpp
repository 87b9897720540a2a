/*
 * Logs in with one form POST through apiwire and turns the reply into a session id or a
 * LoginError. The checks run in a fixed order: the transport fails, then the body is not a JSON
 * object, then "return" is false (with the controller's reason), then the status is not 2xx, then
 * the CID is missing, not a string or empty. Every error text goes through fail(), which replaces
 * the password with "***" before it is thrown.
 */
#include "platform/passkeep.h"

#include "platform/apiwire.h"

namespace passkeep {
namespace {

// A refusal's reason is the controller's own text: it is passed on without the password, in case
// the controller repeats what it was sent.
[[noreturn]] void fail(const std::string& why, const std::string& password) {
  throw LoginError(apiwire::replaced(why, password, "***"));
}

}  // namespace

std::string get_orvanta_cid(const std::string& controller_ip,
                            const std::optional<std::string>& username, const std::string& password,
                            std::shared_ptr<sdk::HttpTransport> transport) {
  const std::string where = "the controller at " + controller_ip;
  // username starts as null and is set only when one is given; apiwire leaves null fields out of
  // the form, so no user means no username field at all.
  sdk::Json payload = {{"action", "login"}, {"username", nullptr}, {"password", password}};
  if (username) payload["username"] = *username;
  apiwire::ApiReply reply;
  try {
    reply = apiwire::_send_orvanta_api("https://" + controller_ip + "/v1/api", "POST", payload,
                                       "login---", "", std::move(transport));
  } catch (const apiwire::ApiError& e) {
    fail("cannot reach " + where + " to log in: " + e.what(), password);
  }
  sdk::Json answer;
  try {
    answer = reply.json();
  } catch (const sdk::Json::exception&) {
    answer = nullptr;
  }
  if (!answer.is_object()) {
    fail(where + " answered the login with HTTP " + std::to_string(reply.status) +
             " and a body that is not a JSON object",
         password);
  }
  // The refusal is checked before the status, so a 403 with return false still reports the
  // controller's own reason rather than the bare status.
  if (answer.contains("return") && apiwire::returnsFalse(answer["return"])) {
    const sdk::Json reason = answer.value("reason", sdk::Json("no reason given"));
    fail(where + " refused the login: " + apiwire::fieldText(reason), password);
  }
  if (reply.status < 200 || reply.status >= 300) {
    fail(where + " answered the login with HTTP " + std::to_string(reply.status), password);
  }
  const auto cid = answer.find("CID");
  if (cid == answer.end() || !cid->is_string() || cid->get<std::string>().empty()) {
    fail(where + " granted the login but sent no session id", password);
  }
  return cid->get<std::string>();
}

}  // namespace passkeep
