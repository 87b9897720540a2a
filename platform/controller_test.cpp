// apiwire and passkeep: what goes on the wire (scripted transports), and the login and request
// against the bed's controller fake over verified TLS.
#include "tests/support/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/apiwire.h"
#include "platform/passkeep.h"
#include "tests/support/files.h"
#include "tests/support/process_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/silent_port.h"

namespace {

using apiwire::_send_orvanta_api;
using passkeep::get_orvanta_cid;
using testbed::ScopedEnv;
using testbed::ScriptedTransport;

// Answers every request with `body` (HTTP `status`).
std::shared_ptr<ScriptedTransport> answering(int status, const std::string& body) {
  // The responder captures status and body by value, so the transport keeps answering after the
  // caller's strings are gone. Every request gets the same reply, marked as JSON.
  return std::make_shared<ScriptedTransport>(
      ScriptedTransport::Responder([=](const sdk::HttpRequest&) {
        return testbed::http(status, body, {{"Content-Type", "application/json"}});
      }));
}

// SSL_CERT_FILE set to `value`, or removed when it is none, for the life of the object.
struct CertFile {
  // Members are built before the constructor body runs, so the value given here is never seen: the
  // body either replaces it or removes the variable.
  ScopedEnv env{"SSL_CERT_FILE", "unset-below"};
  explicit CertFile(const std::optional<std::string>& value) {
    // An empty string still counts as a value: SSL_CERT_FILE is set to "", and the cert-file test
    // expects that case to add no bundle.
    if (value) {
      env.set("SSL_CERT_FILE", *value);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
};

// Each case sends one GET and compares the URL. Keys keep the payload's order (the third case puts
// z before a). Null values drop out. An empty string stays as "account_name=". An empty object
// leaves no "?".
TEST(ApiWire, GetSendsThePayloadAsTheQueryInItsOrder) {
  struct Case {
    sdk::Json payload;
    std::string url;
  };
  // In the third case, space, &, =, / and é are percent-encoded, é as its two UTF-8 bytes %C3%A9.
  // true and 3 are written as bare JSON text.
  const Case cases[] = {
      {{{"action", "list_vpcs_summary"},
        {"CID", "c1"},
        {"account_name", ""},
        {"kly_gw_only", "no"},
        {"gateway_name", "spoke-1"}},
       "https://ctl/v1/"
       "api?action=list_vpcs_summary&CID=c1&account_name=&kly_gw_only=no&gateway_name=spoke-1"},
      {{{"action", "list_vpcs_summary"}, {"gateway_name", nullptr}, {"CID", "c1"}},
       "https://ctl/v1/api?action=list_vpcs_summary&CID=c1"},
      {{{"z", "a b&c=d/é"}, {"a", true}, {"n", 3}},
       "https://ctl/v1/api?z=a%20b%26c%3Dd%2F%C3%A9&a=true&n=3"},
      {sdk::Json::object(), "https://ctl/v1/api"},
  };
  for (const auto& c : cases) {
    // A fresh transport for each case means requests() holds only that case's traffic, so the size
    // check proves that exactly one request was sent.
    auto transport = answering(200, "{}");
    _send_orvanta_api("https://ctl/v1/api", "GET", c.payload, "kw---", "    ", transport);
    ASSERT_EQ(transport->requests().size(), 1u);
    const auto sent = transport->requests().at(0);
    EXPECT_EQ(sent.url, c.url);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.body, "");
  }
}

// Any other method puts the same encoding in a form body and leaves the URL bare; a null username
// is dropped here as in a query. A payload that is not an object, such as an array, is rejected
// with invalid_argument before anything is sent.
TEST(ApiWire, OtherMethodsSendAFormBody) {
  auto transport = answering(200, "{}");
  _send_orvanta_api("https://ctl/v1/api", "POST",
                    {{"action", "login"}, {"username", nullptr}, {"password", "p w"}}, "", "",
                    transport);
  const auto sent = transport->requests().at(0);
  EXPECT_EQ(sent.url, "https://ctl/v1/api");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "action=login&password=p%20w");
  EXPECT_EQ(sdk::findHeader(sent.headers, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_THROW(
      _send_orvanta_api("https://ctl/v1/api", "GET", sdk::Json::array({1}), "", "", transport),
      std::invalid_argument);
}

TEST(ApiWire, SslCertFileAddsTheBundleItNames) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"/some/ca.pem", "/some/ca.pem"}};
  for (const auto& [env, bundle] : cases) {
    // CertFile lives in the loop body, so each case sets or removes SSL_CERT_FILE afresh before
    // its request. Unset and empty both give no caBundle; only a non-empty path is passed on,
    // unchanged.
    CertFile certFile(env);
    auto transport = answering(200, "{}");
    _send_orvanta_api("https://ctl/v1/api", "GET", {{"action", "x"}}, "", "", transport);
    EXPECT_EQ(transport->sent().at(0).options.caBundle, bundle) << env.value_or("(unset)");
  }
}

// A 500 comes back as a reply, not an exception. The body is parsed only when json() is called, so
// a non-JSON body throws parse_error there and not from _send_orvanta_api.
TEST(ApiWire, ReplyIsReadWhateverItsStatus) {
  auto transport = answering(500, R"({"return": true, "results": []})");
  const auto json =
      _send_orvanta_api("https://ctl/v1/api", "GET", {{"action", "x"}}, "", "", transport);
  EXPECT_EQ(json.status, 500);
  EXPECT_EQ(json.json()["return"], true);
  // The transport is asked for the whole body whatever the status.
  EXPECT_EQ(transport->sent().at(0).options.maxErrorBodyBytes, std::nullopt);
  const auto html = _send_orvanta_api("https://ctl/v1/api", "GET", {{"action", "x"}}, "", "",
                                      answering(200, "<html>busy</html>"));
  EXPECT_THROW(html.json(), sdk::Json::parse_error);
}

// The error must keep the method, scheme, host, port and path but drop the query, which carries
// the CID (secret-cid-77 here) and the action.
TEST(ApiWire, TransportFailureRaisesWithoutTheQuery) {
  auto transport = std::make_shared<ScriptedTransport>(
      ScriptedTransport::Responder([](const sdk::HttpRequest& r) {
        // A transport failure that names the whole URL, query and all.
        testbed::Reply failure = testbed::connectionFailure();
        // The responder puts the full URL, query included, into the transport error, so the test
        // passes only if _send_orvanta_api cuts the query out of that text.
        failure.transportError = "GET " + r.url + ": Connection refused";
        return failure;
      }));
  try {
    _send_orvanta_api("https://ctl:8443/v1/api", "GET",
                      {{"action", "list_vpcs_summary"}, {"CID", "secret-cid-77"}}, "", "",
                      transport);
    FAIL() << "no error";
  } catch (const apiwire::ApiError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("GET https://ctl:8443/v1/api"), std::string::npos) << what;
    EXPECT_NE(what.find("Connection refused"), std::string::npos) << what;
    EXPECT_EQ(what.find("secret-cid-77"), std::string::npos) << what;
    EXPECT_EQ(what.find("action="), std::string::npos) << what;
  }
}

// Each case is one login reply; it gives either the CID expected or a part of the LoginError text.
// The password pw-SECRET-1 must never appear, even when the controller echoes it in its reason
// (the sixth case expects "***").
TEST(PassKeep, LoginRepliesTellWhyThereIsNoSessionId) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> cid;  // the result, or none when the login fails
    std::string says;                // part of the error's text
  };
  // The cases pin the order of the checks. A false "return" wins over the status (the 403 case
  // reports "no reason given"), and the status is checked before the CID (502 with a CID still
  // fails). "return" may be absent (second case) or 0 (fourth), and a reason that is not a string
  // is shown as compact JSON.
  const Case cases[] = {
      {200, R"({"return": true, "CID": "abc123"})", "abc123", ""},
      {200, R"({"CID": "abc123"})", "abc123", ""},
      {200, R"({"return": false, "reason": "Invalid username or password."})", std::nullopt,
       "the controller at ctl:1 refused the login: Invalid username or password."},
      {200, R"({"return": 0, "reason": {"code": 7}})", std::nullopt,
       R"(refused the login: {"code":7})"},
      {403, R"({"return": false})", std::nullopt, "refused the login: no reason given"},
      {200, R"({"return": false, "reason": "bad password pw-SECRET-1"})", std::nullopt,
       "bad password ***"},
      {200, R"({"return": true})", std::nullopt, "granted the login but sent no session id"},
      {200, R"({"return": true, "CID": ""})", std::nullopt, "sent no session id"},
      {200, R"({"return": true, "CID": 12})", std::nullopt, "sent no session id"},
      {502, R"({"return": true, "CID": "abc"})", std::nullopt, "answered the login with HTTP 502"},
      {200, "<html>down</html>", std::nullopt, "HTTP 200 and a body that is not a JSON object"},
      {200, "[1]", std::nullopt, "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto transport = answering(c.status, c.body);
    try {
      // value_or("(fails)") makes any returned CID fail this check when a failure was expected. An
      // error thrown when a CID was expected fails the EXPECT_FALSE in the handler.
      EXPECT_EQ(get_orvanta_cid("ctl:1", "admin", "pw-SECRET-1", transport),
                c.cid.value_or("(fails)"));
    } catch (const passkeep::LoginError& e) {
      const std::string what = e.what();
      EXPECT_FALSE(c.cid.has_value()) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find("pw-SECRET-1"), std::string::npos) << what;
    }
    const auto sent = transport->requests().at(0);
    EXPECT_EQ(sent.url, "https://ctl:1/v1/api");
    EXPECT_EQ(sent.body, "action=login&username=admin&password=pw-SECRET-1");
  }
}

// A missing username leaves its field out entirely, while an empty password is still sent as
// "password=".
TEST(PassKeep, NoUserNameLeavesTheFieldOut) {
  auto transport = answering(200, R"({"return": true, "CID": "x"})");
  get_orvanta_cid("ctl", std::nullopt, "", transport);
  EXPECT_EQ(transport->requests().at(0).body, "action=login&password=");
}

// --- against the controller fake ---

testbed::ProcessBed& kBed = testbed::ProcessBed::of("spoke", testbed::ProcessBed::Env::kept);

// Fixture for the tests against the bed's controller over verified TLS. SetUp and TearDown both
// reset the controller, so each test starts from a reset; counts such as logins == 1 below rest on
// this.
class ControllerBed : public ::testing::Test {
 protected:
  void SetUp() override { testbed::resetController(bed()); }
  void TearDown() override { testbed::resetController(bed()); }
  static testbed::Bed& bed() { return kBed.bed(); }
  static std::string address() { return testbed::controllerAddress(bed()); }
  static std::string password() { return testbed::controllerPassword(bed()); }
  // As a member, trustBed points SSL_CERT_FILE at the bed's CA bundle for the fixture's whole
  // life. A CertFile declared inside a test overrides it within that scope.
  CertFile trustBed{bed().caBundle()};
};

// An address on which nothing listens.
std::string closedAddress() { return "127.0.0.1:" + std::to_string(testbed::closedPort()); }

// A real login whose CID must then work: a list request with it names the bed's gateway, and
// exactly one login is counted. A forged CID gets a reply whose return is false.
TEST_F(ControllerBed, LoginGivesASessionIdTheControllerAccepts) {
  const std::string cid = get_orvanta_cid(address(), testbed::controllerUser(bed()), password());
  EXPECT_GE(cid.size(), 16u);
  // No transport is passed, so the default one is used, trusting the bed's certificate only
  // through SSL_CERT_FILE.
  const auto reply = _send_orvanta_api("https://" + address() + "/v1/api", "GET",
                                       {{"action", "list_vpcs_summary"},
                                        {"CID", cid},
                                        {"account_name", ""},
                                        {"kly_gw_only", "no"},
                                        {"gateway_name", "bed-spoke"}},
                                       "orv-migration-function---", "    ");
  EXPECT_EQ(reply.status, 200);
  const auto answer = reply.json();
  EXPECT_EQ(answer.at("return"), true);
  EXPECT_EQ(answer.at("results").at(0).at("gw_name"), "bed-spoke");
  EXPECT_EQ(testbed::controllerStats(bed()).at("logins"), 1);

  const auto forged = _send_orvanta_api("https://" + address() + "/v1/api", "GET",
                                        {{"action", "list_vpcs_summary"}, {"CID", "forged"}});
  EXPECT_EQ(forged.json().at("return"), false);
}

// For each status, the bed answers one gateway name with a body of about 94 KB. The whole body
// must come back with that status and still parse, for error statuses as well as 200.
TEST_F(ControllerBed, AReplyIsReadWholeWhateverItsStatus) {
  // Summaries far past what the transport keeps of an AWS error document (64 KiB).
  const int statuses[] = {200, 404, 500, 502};
  const std::string cid = get_orvanta_cid(address(), testbed::controllerUser(bed()), password());
  for (const int status : statuses) {
    const std::string name = "bed-spoke-large-" + std::to_string(status);
    const sdk::Json summary = {{"gw_name", name}, {"padding", std::string(94000, 'p')}};
    const std::string body =
        sdk::Json{{"return", true}, {"results", sdk::Json::array({summary})}}.dump();
    // The configured reply is filed under the name that the request then sends as gateway_name, so
    // each loop run gets its own reply.
    testbed::controllerControl(bed(), "POST", "/__bed/config",
                               {{"replies", {{name, {{"status", status}, {"body", body}}}}}});
    const auto reply = _send_orvanta_api("https://" + address() + "/v1/api", "GET",
                                         {{"action", "list_vpcs_summary"},
                                          {"CID", cid},
                                          {"account_name", ""},
                                          {"kly_gw_only", "no"},
                                          {"gateway_name", name}},
                                         "orv-migration-function---", "    ");
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body.size(), body.size()) << status;
    // With allow_exceptions false, a body that does not parse gives a discarded value instead of
    // an exception, so a truncated body fails the ASSERT with its status named.
    const sdk::Json answer = sdk::Json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << status << ": the body does not read as JSON";
    EXPECT_EQ(answer.at("return"), true) << status;
    EXPECT_EQ(answer.at("results").at(0).at("gw_name"), name) << status;
  }
}

// A wrong password, an unknown user, no user and an empty password must all be refused with the
// bed's reason, and the text must not contain the password.
TEST_F(ControllerBed, RefusedLoginSaysWhyAndNeverShowsThePassword) {
  const std::pair<std::optional<std::string>, std::string> refused[] = {
      {"admin", "wrong-Password-9"},
      {"nobody", password()},
      {std::nullopt, password()},
      {"admin", ""}};
  for (const auto& [user, pw] : refused) {
    try {
      get_orvanta_cid(address(), user, pw);
      ADD_FAILURE() << "login granted to " << user.value_or("(none)");
    } catch (const passkeep::LoginError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("refused the login: Invalid username or password."), std::string::npos)
          << what;
      // find("") always matches at 0, so the empty-password case is skipped here.
      if (!pw.empty()) {
        EXPECT_EQ(what.find(pw), std::string::npos) << what;
      }
    }
  }
  // Refused attempts must not be counted as logins; the count covers all four attempts.
  EXPECT_EQ(testbed::controllerStats(bed()).at("logins"), 0);
}

TEST_F(ControllerBed, ALoginWithoutSessionIdOrJsonFails) {
  const std::pair<std::string, std::string> modes[] = {
      {"no-cid", "granted the login but sent no session id"},
      {"garbage", "answered the login with HTTP 200 and a body that is not a JSON object"}};
  for (const auto& [mode, says] : modes) {
    // The mode changes how the bed answers the login; the fixture resets it after the test.
    testbed::setControllerMode(bed(), mode);
    try {
      get_orvanta_cid(address(), "admin", password());
      ADD_FAILURE() << mode;
    } catch (const passkeep::LoginError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

// closedPort gives a port with no listener. The login error must say "cannot reach" without the
// password, and the API error must keep the URL without its query (cid-4711).
TEST_F(ControllerBed, UnreachableControllerIsAnError) {
  const std::string closed = closedAddress();
  try {
    get_orvanta_cid(closed, "admin", password());
    FAIL() << "no error";
  } catch (const passkeep::LoginError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("cannot reach the controller at " + closed), std::string::npos) << what;
    EXPECT_EQ(what.find(password()), std::string::npos) << what;
  }
  try {
    _send_orvanta_api("https://" + closed + "/v1/api", "GET",
                      {{"action", "list_vpcs_summary"}, {"CID", "cid-4711"}});
    FAIL() << "no error";
  } catch (const apiwire::ApiError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("GET https://" + closed + "/v1/api failed"), std::string::npos) << what;
    EXPECT_EQ(what.find("cid-4711"), std::string::npos) << what;
  }
}

// With only the system store, or with a bundle of unrelated CAs, verification fails: the error
// says "cannot reach" and names the certificate.
TEST_F(ControllerBed, UntrustedCertificateIsRefusedBeforeTheLoginIsSent) {
  // The system's store alone, and a bundle of other CAs: neither signed the bed's certificate.
  const std::optional<std::string> stores[] = {std::nullopt, "/etc/ssl/certs/ca-certificates.crt"};
  for (const auto& store : stores) {
    CertFile certFile(store);
    try {
      get_orvanta_cid(address(), "admin", password());
      ADD_FAILURE() << "login over an untrusted certificate, " << store.value_or("system store");
    } catch (const passkeep::LoginError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot reach the controller"), std::string::npos) << what;
      EXPECT_NE(what.find("certificate"), std::string::npos) << what;
    }
  }
  // The bed saw no login POST during either attempt, so the password never went out.
  EXPECT_EQ(testbed::controllerRequests(bed(), "POST /v1/api login"), 0);
}

}  // namespace
