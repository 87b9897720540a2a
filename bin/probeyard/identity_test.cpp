/*
 * Checks get_aws_metadata and metadataSettings against the bed's fake metadata service and against
 * scripted transports that record every request. IdentityBed posts its own identity document to
 * the fake before each test, so results can be compared with exactly what the fake serves, and
 * setMode changes how the fake answers the token and document requests. The parameterized suites
 * cover the token modes that succeed and the document statuses that stop the program; the free
 * tests cover settings from the environment, unreachable or silent services, per-request time-outs
 * and non-JSON bodies. Log output is captured throughout, so each test also checks what was or was
 * not logged.
 */
#include "bin/probeyard/identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/errors.h"
#include "tests/support/account_bed.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/silent_port.h"
#include "tests/support/stops.h"
#include "tests/support/wire.h"

namespace {

using opstest::bed;

const char* const kDocumentPath = "/latest/dynamic/instance-identity/document";
// Must match the production message character for character, because the stop tests compare whole
// captured log lines.
const char* const kStopLine = "  **Error** failed to deduce workflow account number from meta data";

class IdentityBed : public ::testing::Test {
 protected:
  void SetUp() override {
    opstest::resetBed();
    // A document of our own, with keys the deployer never reads, so that "returned whole" shows.
    testbed::Bed::httpRequest("POST", bed().imdsEndpoint() + "/__bed/config",
                              nlohmann::json{{"identity",
                                              {{"accountId", "444455556666"},
                                               {"region", "eu-central-1"},
                                               {"devpayProductCodes", {"code-1", "code-2"}},
                                               {"zLastKey", {{"nested", true}}}}}}
                                  .dump());
  }

  // The status is sent only when given; with none, the fake keeps whatever status its mode answers
  // with by default.
  static void setMode(const std::string& mode, std::optional<int> status = std::nullopt) {
    nlohmann::json body = {{"mode", mode}};
    if (status) body["status"] = *status;
    bed().setImdsMode(body);
  }

  // The document exactly as the fake serves it (read without a token while in mode "v2").
  static sdk::Json servedDocument() {
    return sdk::Json::parse(testbed::Bed::httpRequest("GET", bed().imdsEndpoint() + kDocumentPath));
  }

  // Request counters kept by the fake, keyed as "GET <path>", as the environment test reads them.
  static nlohmann::json imdsRequests() {
    return nlohmann::json::parse(
               testbed::Bed::httpRequest("GET", bed().imdsEndpoint() + "/__bed/stats"))
        .at("requests");
  }

  // Only the endpoint is set, so the default one-second time-out of sdk::ImdsOptions stays in
  // force.
  static sdk::ImdsOptions bedSettings() {
    sdk::ImdsOptions settings;
    settings.endpoint = bed().imdsEndpoint();
    return settings;
  }

  // The log capture lets tests assert that success logs nothing and that a stop logs exactly one
  // line.
  testbed::ScratchDir ws_{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log_;
};

// tokenUsed says whether the document GET should carry the token returned by the PUT; it is false
// for "v1-only", where the PUT is refused.
struct ModeCase {
  const char* mode;
  bool tokenUsed;
};

class IdentityModesBed : public IdentityBed, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(IdentityModesBed, ReturnsTheWholeDocument) {
  // Read before setMode, while the fake is still in mode "v2", so reading without a token works.
  const sdk::Json expected = servedDocument();
  ASSERT_EQ(expected.at("accountId"), "444455556666");
  setMode(GetParam().mode);
  auto recorder = opstest::recorder();

  const sdk::Json document = get_aws_metadata(bedSettings(), recorder);

  EXPECT_EQ(document, expected);  // keys in the order served, the unread ones included
  EXPECT_EQ(document.at("accountId"), "444455556666");
  EXPECT_EQ(document.at("region"), "eu-central-1");

  const auto sent = recorder->sent();
  // Exactly two requests, the token PUT and then the document GET, even when the PUT is refused;
  // the refusal leads to a token-less GET, not to a second PUT.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.method, "PUT");
  EXPECT_EQ(sent[0].request.url, bed().imdsEndpoint() + "/latest/api/token");
  EXPECT_TRUE(sdk::findHeader(sent[0].request.headers, "X-aws-ec2-metadata-token-ttl-seconds"));
  EXPECT_EQ(sent[1].request.method, "GET");
  EXPECT_EQ(sent[1].request.url, bed().imdsEndpoint() + kDocumentPath);
  const auto token = sdk::findHeader(sent[1].request.headers, "X-aws-ec2-metadata-token");
  if (GetParam().tokenUsed) {
    ASSERT_TRUE(token.has_value());
    // The token is the raw body of the PUT reply, passed on unchanged.
    EXPECT_EQ(*token, sent[0].responseBody);
  } else {
    EXPECT_NE(sent[0].status, 200);
    EXPECT_FALSE(token.has_value());
  }
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(Identity, IdentityModesBed,
                         ::testing::Values(ModeCase{"v2", true}, ModeCase{"v2-required", true},
                                           ModeCase{"v1-only", false}),
                         testbed::nameFrom(&ModeCase::mode));

// The overload with no arguments builds its settings from the process environment and uses the
// default transport, so the bed is reached only if the variable is honoured.
TEST_F(IdentityBed, FindsTheServiceThroughTheEnvironment) {
  // The address as the bed gives it, with a trailing slash.
  testbed::ScopedEnv endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT",
                              bed().env().at("AWS_EC2_METADATA_SERVICE_ENDPOINT"));
  // The trailing slash must not break the path; the settings test shows it is stripped from the
  // endpoint.
  ASSERT_EQ(bed().env().at("AWS_EC2_METADATA_SERVICE_ENDPOINT").back(), '/');
  setMode("v2-required");
  // value(..., 0) counts a path the fake has never seen as zero, so the later check for exactly
  // one more GET still holds.
  const auto before = imdsRequests().value("GET " + std::string(kDocumentPath), 0);
  const sdk::Json document = get_aws_metadata();
  EXPECT_EQ(document.at("accountId"), "444455556666");
  EXPECT_EQ(imdsRequests().value("GET " + std::string(kDocumentPath), 0), before + 1);
}

TEST(IdentitySettings, StandardAddressAndTimeOutUnlessTheEnvironmentSaysOtherwise) {
  // An empty environment gives the defaults; AWS_METADATA_SERVICE_TIMEOUT "3" is read as seconds
  // and becomes 3000 ms.
  const sdk::ImdsOptions standard = metadataSettings(sdk::mapEnvironment({}));
  EXPECT_EQ(standard.endpoint, "http://169.254.169.254");
  EXPECT_EQ(standard.timeout, std::chrono::milliseconds(1000));

  const sdk::ImdsOptions moved = metadataSettings(
      sdk::mapEnvironment({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8999/"},
                           {"AWS_METADATA_SERVICE_TIMEOUT", "3"}}));
  EXPECT_EQ(moved.endpoint, "http://127.0.0.1:8999");
  EXPECT_EQ(moved.timeout, std::chrono::milliseconds(3000));
}

// name only labels the generated test; mode and status go to setMode.
struct StopCase {
  const char* name;
  const char* mode;
  std::optional<int> status;
};

class IdentityStopsBed : public IdentityBed, public ::testing::WithParamInterface<StopCase> {};

TEST_P(IdentityStopsBed, AnswerOtherThan200StopsWithStatus1) {
  setMode(GetParam().mode, GetParam().status);
  const auto settings = bedSettings();
  // stopStatus runs the call and reports the status it stops with; real HTTP to the fake goes
  // through the default transport.
  EXPECT_EQ(testbed::stopStatus([&] { get_aws_metadata(settings, sdk::defaultTransport()); }), 1);
  EXPECT_EQ(log_.lines(), std::vector<testbed::LogLine>{testbed::info(kStopLine)});
}

INSTANTIATE_TEST_SUITE_P(Identity, IdentityStopsBed,
                         ::testing::Values(StopCase{"NotFound", "down", std::nullopt},
                                           StopCase{"ServerError", "down", 500},
                                           StopCase{"Unauthorized", "down", 401}),
                         testbed::nameFrom(&StopCase::name));

// Nothing listens on a closed port, so the connection fails with sdk::Error before any status
// exists, and there is neither a stop nor a log line.
TEST(IdentityFailures, ServiceThatCannotBeReachedReachesTheCaller) {
  testbed::ScratchDir ws{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(testbed::closedPort());
  EXPECT_THROW(get_aws_metadata(settings, sdk::defaultTransport()), sdk::Error);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(IdentityFailures, ServiceThatDoesNotAnswerTimesOut) {
  testbed::ScratchDir ws{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  testbed::SilentPort silent;
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(silent.port());
  // A short time-out keeps the test fast; the five-second bound below only shows that the wait
  // stays close to the time-out and does not hang.
  settings.timeout = std::chrono::milliseconds(300);

  const auto start = std::chrono::steady_clock::now();
  try {
    get_aws_metadata(settings, sdk::defaultTransport());
    FAIL() << "a service that never answers gave a document";
  } catch (const sdk::TransportError& e) {
    EXPECT_TRUE(e.timedOut()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(IdentityWire, EveryRequestCarriesTheTimeOut) {
  testbed::ScratchDir ws{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  // The script answers in order: first the token PUT with "tok", then the document GET.
  auto script = std::make_shared<testbed::ScriptedTransport>(std::vector<testbed::Reply>{
      testbed::http(200, "tok"), testbed::http(200, R"({"accountId": "1", "region": "r"})")});
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:1";
  settings.timeout = std::chrono::milliseconds(700);
  get_aws_metadata(settings, script);
  std::vector<std::chrono::milliseconds> timeouts;
  // The 700 ms time-out must reach both requests as totalTimeout, not only the first.
  for (const auto& sent : script->sent()) timeouts.push_back(sent.options.totalTimeout);
  EXPECT_EQ(timeouts, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700),
                                                              std::chrono::milliseconds(700)}));
}

TEST(IdentityWire, NoAnswerToTheTokenRequestIsNoRefusal) {
  testbed::ScratchDir ws{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  // A connection failure on the token PUT is not a refusal; the count of one shows that no
  // token-less GET follows it.
  auto script = std::make_shared<testbed::ScriptedTransport>(
      std::vector<testbed::Reply>{testbed::connectionFailure()});
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(get_aws_metadata(settings, script), sdk::TransportError);
  EXPECT_EQ(script->count(), 1u);  // no token-less attempt after it
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(IdentityWire, BodyThatIsNotJsonReachesTheCaller) {
  testbed::ScratchDir ws{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  auto script = std::make_shared<testbed::ScriptedTransport>(std::vector<testbed::Reply>{
      testbed::http(200, "tok"), testbed::http(200, "<html>not a document</html>")});
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:1";
  // The parse error comes from nlohmann::json and reaches the caller as it is, without going
  // through the logged stop.
  EXPECT_THROW(get_aws_metadata(settings, script), nlohmann::json::parse_error);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
