#include "bin/probeyard/identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "bin/probeyard/sessions_test_support.h"
#include "sdk/errors.h"
#include "tests/support/stops.h"

namespace {

using opstest::bed;
using opstest::RecordingTransport;

const char* const kDocumentPath = "/latest/dynamic/instance-identity/document";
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

  static void setMode(const std::string& mode, std::optional<int> status = std::nullopt) {
    nlohmann::json body = {{"mode", mode}};
    if (status) body["status"] = *status;
    bed().setImdsMode(body);
  }

  // The document exactly as the fake serves it (read without a token while in mode "v2").
  static sdk::Json servedDocument() {
    return sdk::Json::parse(testbed::Bed::httpRequest("GET", bed().imdsEndpoint() + kDocumentPath));
  }

  static nlohmann::json imdsRequests() {
    return nlohmann::json::parse(
               testbed::Bed::httpRequest("GET", bed().imdsEndpoint() + "/__bed/stats"))
        .at("requests");
  }

  static sdk::ImdsOptions bedSettings() {
    sdk::ImdsOptions settings;
    settings.endpoint = bed().imdsEndpoint();
    return settings;
  }

  opstest::Workspace ws_;
};

struct ModeCase {
  const char* mode;
  bool tokenUsed;
};

class IdentityModesBed : public IdentityBed, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(IdentityModesBed, ReturnsTheWholeDocument) {
  const sdk::Json expected = servedDocument();
  ASSERT_EQ(expected.at("accountId"), "444455556666");
  setMode(GetParam().mode);
  auto recorder = std::make_shared<RecordingTransport>();

  const sdk::Json document = get_aws_metadata(bedSettings(), recorder);

  EXPECT_EQ(document, expected);  // keys in the order served, the unread ones included
  EXPECT_EQ(document.at("accountId"), "444455556666");
  EXPECT_EQ(document.at("region"), "eu-central-1");

  const auto sent = recorder->exchanges();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.method, "PUT");
  EXPECT_EQ(sent[0].request.url, bed().imdsEndpoint() + "/latest/api/token");
  EXPECT_TRUE(sdk::findHeader(sent[0].request.headers, "X-aws-ec2-metadata-token-ttl-seconds"));
  EXPECT_EQ(sent[1].request.method, "GET");
  EXPECT_EQ(sent[1].request.url, bed().imdsEndpoint() + kDocumentPath);
  const auto token = sdk::findHeader(sent[1].request.headers, "X-aws-ec2-metadata-token");
  if (GetParam().tokenUsed) {
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, sent[0].responseBody);
  } else {
    EXPECT_NE(sent[0].status, 200);
    EXPECT_FALSE(token.has_value());
  }
  EXPECT_TRUE(ws_.log().empty()) << ws_.logText();
}

INSTANTIATE_TEST_SUITE_P(Identity, IdentityModesBed,
                         ::testing::Values(ModeCase{"v2", true}, ModeCase{"v2-required", true},
                                           ModeCase{"v1-only", false}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           for (auto& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST_F(IdentityBed, FindsTheServiceThroughTheEnvironment) {
  // The address as the bed gives it, with a trailing slash.
  opstest::ScopedEnv endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT",
                              bed().env().at("AWS_EC2_METADATA_SERVICE_ENDPOINT"));
  ASSERT_EQ(bed().env().at("AWS_EC2_METADATA_SERVICE_ENDPOINT").back(), '/');
  setMode("v2-required");
  const auto before = imdsRequests().value("GET " + std::string(kDocumentPath), 0);
  const sdk::Json document = get_aws_metadata();
  EXPECT_EQ(document.at("accountId"), "444455556666");
  EXPECT_EQ(imdsRequests().value("GET " + std::string(kDocumentPath), 0), before + 1);
}

TEST(IdentitySettings, StandardAddressAndTimeOutUnlessTheEnvironmentSaysOtherwise) {
  const sdk::ImdsOptions standard = metadataSettings(sdk::mapEnvironment({}));
  EXPECT_EQ(standard.endpoint, "http://169.254.169.254");
  EXPECT_EQ(standard.timeout, std::chrono::milliseconds(1000));

  const sdk::ImdsOptions moved = metadataSettings(
      sdk::mapEnvironment({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8999/"},
                           {"AWS_METADATA_SERVICE_TIMEOUT", "3"}}));
  EXPECT_EQ(moved.endpoint, "http://127.0.0.1:8999");
  EXPECT_EQ(moved.timeout, std::chrono::milliseconds(3000));
}

struct StopCase {
  const char* name;
  const char* mode;
  std::optional<int> status;
};

class IdentityStopsBed : public IdentityBed, public ::testing::WithParamInterface<StopCase> {};

TEST_P(IdentityStopsBed, AnswerOtherThan200StopsWithStatus1) {
  setMode(GetParam().mode, GetParam().status);
  const auto settings = bedSettings();
  EXPECT_EQ(testbed::stopStatus([&] { get_aws_metadata(settings, sdk::defaultTransport()); }), 1);
  EXPECT_EQ(ws_.log(), std::vector<opstest::LogLine>{opstest::info(kStopLine)});
}

INSTANTIATE_TEST_SUITE_P(Identity, IdentityStopsBed,
                         ::testing::Values(StopCase{"NotFound", "down", std::nullopt},
                                           StopCase{"ServerError", "down", 500},
                                           StopCase{"Unauthorized", "down", 401}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port on 127.0.0.1 that accepts connections (into the backlog) but never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  SilentListener l;
  return l.port();  // closed again when `l` goes
}

TEST(IdentityFailures, ServiceThatCannotBeReachedReachesTheCaller) {
  opstest::Workspace ws;
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(closedPort());
  EXPECT_THROW(get_aws_metadata(settings, sdk::defaultTransport()), sdk::Error);
  EXPECT_TRUE(ws.log().empty()) << ws.logText();
}

TEST(IdentityFailures, ServiceThatDoesNotAnswerTimesOut) {
  opstest::Workspace ws;
  SilentListener silent;
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(silent.port());
  settings.timeout = std::chrono::milliseconds(300);

  const auto start = std::chrono::steady_clock::now();
  try {
    get_aws_metadata(settings, sdk::defaultTransport());
    FAIL() << "a service that never answers gave a document";
  } catch (const sdk::TransportError& e) {
    EXPECT_TRUE(e.timedOut()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ws.log().empty()) << ws.logText();
}

// Answers from a script, in order, and keeps the requests.
class ScriptedTransport : public sdk::HttpTransport {
 public:
  struct Step {
    int status;  // 0: no answer (a transport error)
    std::string body;
  };
  explicit ScriptedTransport(std::deque<Step> steps) : steps_(std::move(steps)) {}
  sdk::HttpResponse send(const sdk::HttpRequest& request,
                         const sdk::HttpOptions& options) override {
    requests.push_back(request);
    timeouts.push_back(options.totalTimeout);
    if (steps_.empty()) throw sdk::TransportError("script ran out", false);
    const Step step = steps_.front();
    steps_.pop_front();
    if (step.status == 0) throw sdk::TransportError("connection refused", false);
    sdk::HttpResponse response;
    response.status = step.status;
    response.body = step.body;
    return response;
  }
  std::vector<sdk::HttpRequest> requests;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  std::deque<Step> steps_;
};

TEST(IdentityWire, EveryRequestCarriesTheTimeOut) {
  opstest::Workspace ws;
  auto script = std::make_shared<ScriptedTransport>(std::deque<ScriptedTransport::Step>{
      {200, "tok"}, {200, R"({"accountId": "1", "region": "r"})"}});
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:1";
  settings.timeout = std::chrono::milliseconds(700);
  get_aws_metadata(settings, script);
  EXPECT_EQ(script->timeouts, (std::vector<std::chrono::milliseconds>{
                                  std::chrono::milliseconds(700), std::chrono::milliseconds(700)}));
}

TEST(IdentityWire, NoAnswerToTheTokenRequestIsNoRefusal) {
  opstest::Workspace ws;
  auto script = std::make_shared<ScriptedTransport>(std::deque<ScriptedTransport::Step>{{0, ""}});
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(get_aws_metadata(settings, script), sdk::TransportError);
  EXPECT_EQ(script->requests.size(), 1u);  // no token-less attempt after it
  EXPECT_TRUE(ws.log().empty()) << ws.logText();
}

TEST(IdentityWire, BodyThatIsNotJsonReachesTheCaller) {
  opstest::Workspace ws;
  auto script = std::make_shared<ScriptedTransport>(
      std::deque<ScriptedTransport::Step>{{200, "tok"}, {200, "<html>not a document</html>"}});
  sdk::ImdsOptions settings;
  settings.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(get_aws_metadata(settings, script), nlohmann::json::parse_error);
  EXPECT_TRUE(ws.log().empty()) << ws.logText();
}

}  // namespace
