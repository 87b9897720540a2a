/*
 * Checks start_aws_session against a scripted STS that records each AssumeRole body, and against a
 * fake clock installed for each test. The fixture points the SDK at scratch credential and config
 * files and empties the one-entry cache before and after each test. The cases cover cache hits and
 * misses by key and age, the request's contents, an empty profile name, a failed session and a
 * refused AssumeRole.
 */
#include "bin/wayscout/role_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "clock/clock.h"
#include "sdk/errors.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"

namespace {

using namespace std::chrono_literals;

const char* const kRole = "arn:aws:iam::123456789012:role/finder";
const char* const kOtherRole = "arn:aws:iam::123456789012:role/other";

// Wraps the given Credentials element in an AssumeRole XML reply.
std::string assumeRoleReply(const std::string& credentials) {
  return "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
         "<AssumeRoleResult>" +
         credentials +
         "</AssumeRoleResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
         "</AssumeRoleResponse>";
}

// An STS that hands out new credentials on every AssumeRole (key id ASIAFINDER<n>), or, with
// `withToken` false, credentials without a session token; `refuse` answers AccessDenied.
class FakeSts {
 public:
  bool withToken = true;
  bool refuse = false;

  std::shared_ptr<testbed::ScriptedTransport> transport() {
    return std::make_shared<testbed::ScriptedTransport>([this](const sdk::HttpRequest& r) {
      // Any other request gets a 400 and is not recorded, so bodies.size() counts AssumeRole calls
      // only.
      if (r.body.find("Action=AssumeRole") == std::string::npos) {
        return testbed::http(400, "unexpected request");
      }
      bodies.push_back(r.body);
      if (refuse) {
        return testbed::xmlReply(
            "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
            "<Message>no</Message></Error><RequestId>r</RequestId></ErrorResponse>",
            403);
      }
      // bodies.size() was just incremented, so the first AssumeRole yields ASIAFINDER1 and the
      // second ASIAFINDER2; a differing key shows that a new request was made.
      const std::string key = "ASIAFINDER" + std::to_string(bodies.size());
      return testbed::xmlReply(assumeRoleReply(
          "<Credentials><AccessKeyId>" + key +
          "</AccessKeyId><SecretAccessKey>secret-of-the-role</SecretAccessKey>" +
          (withToken ? "<SessionToken>token</SessionToken>" : "") +
          "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"));
    });
  }
  std::vector<std::string> bodies;
};

class RoleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearRoleSessionCache();
    // The tester profile has its own key, AKIATESTER, distinct from the environment's AKIADEFAULT,
    // so the signed request shows which credentials were used.
    testbed::writeFile(ws_.path() + "/credentials",
                       "[tester]\naws_access_key_id = AKIATESTER\naws_secret_access_key = s\n");
    testbed::writeFile(ws_.path() + "/config", "");
  }
  void TearDown() override { clearRoleSessionCache(); }

  RoleSessionResult call(const std::string& role, const std::optional<std::string>& profile) {
    return start_aws_session(role, profile, env_, transport_);
  }
  static std::string keyOf(const RoleSessionResult& r) {
    return std::get<RoleSession>(r).credentials.at("AccessKeyId").get<std::string>();
  }

  testbed::ScratchDir ws_{"wayscout-session-test"};
  // The default chain finds AKIADEFAULT in these variables; the two file variables steer profile
  // lookup to the scratch files.
  sdk::Environment env_ = sdk::mapEnvironment(
      {{"AWS_ACCESS_KEY_ID", "AKIADEFAULT"},
       {"AWS_SECRET_ACCESS_KEY", "default-secret"},
       {"AWS_REGION", "us-east-1"},
       {"AWS_SHARED_CREDENTIALS_FILE", ws_.path() + "/credentials"},
       {"AWS_CONFIG_FILE", ws_.path() + "/config"}});
  FakeSts sts_;
  std::shared_ptr<testbed::ScriptedTransport> transport_ = sts_.transport();
  std::shared_ptr<sdk::FakeClock> clock_ = std::make_shared<sdk::FakeClock>();
  // ScopedClock makes clock_ what sdk::clock() returns while the fixture lives, so advance() ages
  // the cached entry; clock_ must be declared first because scoped_ is built from it.
  sdk::ScopedClock scoped_{clock_};
  testbed::LogCapture log_;
};

// One row of the table: the second call's key, how long after the first it comes, and whether the
// cache should answer it.
struct Second {
  const char* name;
  std::chrono::milliseconds after;  // since the first call was stored
  const char* role;
  std::optional<std::string> profile;
  bool cached;
};

TEST_F(RoleSessionTest, SecondCallIsServedFromTheCacheOnlyForTheSameKeyWithin1200Seconds) {
  // The entry is served only while now - stored < 1200 s: at 1200 s - 1 ms it is served, at
  // exactly 1200 s it has expired. A different role, or a named profile instead of nullopt, misses
  // at once.
  const std::vector<Second> cases = {
      {"same key at once", 0s, kRole, std::nullopt, true},
      {"same key just before 1200 s", 1200s - 1ms, kRole, std::nullopt, true},
      {"same key at 1200 s", 1200s, kRole, std::nullopt, false},
      {"same key later", 3600s, kRole, std::nullopt, false},
      {"another role", 1s, kOtherRole, std::nullopt, false},
      {"a named profile", 1s, kRole, "tester", false},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty cache and empty bodies; otherwise the previous row's entry
    // could answer the first call.
    clearRoleSessionCache();
    sts_.bodies.clear();
    const RoleSessionResult first = call(kRole, std::nullopt);
    clock_->advance(c.after);
    const RoleSessionResult second = call(c.role, c.profile);

    EXPECT_EQ(sts_.bodies.size(), c.cached ? 1u : 2u) << c.name;
    // A hit returns the same credentials; a miss yields ASIAFINDER2 against ASIAFINDER1.
    EXPECT_EQ(keyOf(second) == keyOf(first), c.cached) << c.name;
    if (c.cached) {
      EXPECT_EQ(std::get<RoleSession>(second).credentials, std::get<RoleSession>(first).credentials)
          << c.name;
    }
  }
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(RoleSessionTest, AnotherKeyReplacesTheOneEntry) {
  // Each call replaces the only entry, so returning to kRole after kOtherRole asks STS again,
  // making three requests.
  call(kRole, std::nullopt);
  call(kOtherRole, std::nullopt);
  call(kRole, std::nullopt);
  EXPECT_EQ(sts_.bodies.size(), 3u);
}

TEST_F(RoleSessionTest, AssumesTheRoleUnderTheFixedSessionNameWithTheBaseCredentials) {
  call(kRole, "tester");
  ASSERT_EQ(transport_->requests().size(), 1u);
  const auto& request = transport_->requests()[0];
  EXPECT_NE(request.body.find("RoleSessionName=Orvanta_Workflow"), std::string::npos);
  EXPECT_NE(request.body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Ffinder"),
            std::string::npos)
      << request.body;
  const auto auth = sdk::findHeader(request.headers, "Authorization").value_or("");
  // The request is signed with the tester profile's key, not the environment's default one.
  EXPECT_NE(auth.find("Credential=AKIATESTER/"), std::string::npos) << auth;
}

TEST_F(RoleSessionTest, AnEmptyProfileNameIsLookedUpAsANameAndIsUnknown) {
  // Not the default chain of the entry stored just before, and not served from the cache: the
  // name is looked up, found in no file (no section can be named ""), and fails as an unknown
  // profile does, before anything reaches STS.
  call(kRole, std::nullopt);
  try {
    call(kRole, "");
    ADD_FAILURE() << "an empty profile name was accepted";
  } catch (const sdk::Error& e) {
    EXPECT_NE(std::string(e.what()).find("profile \"\" could not be found"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(sts_.bodies.size(), 1u);
  // The entry of the default chain is still there.
  call(kRole, std::nullopt);
  EXPECT_EQ(sts_.bodies.size(), 1u);
}

TEST_F(RoleSessionTest, FailedSessionIsLoggedOnceAndCachedLikeASuccess) {
  // Credentials without a session token; the test expects building the role session from them to
  // fail.
  sts_.withToken = false;
  const RoleSessionResult first = call(kRole, std::nullopt);
  // 600 s is within the 1200 s lifetime, so the cached failure comes back without a request or a
  // second log line.
  clock_->advance(600s);
  const RoleSessionResult second = call(kRole, std::nullopt);

  ASSERT_TRUE(std::holds_alternative<RoleSessionFailure>(first));
  ASSERT_TRUE(std::holds_alternative<RoleSessionFailure>(second));
  EXPECT_EQ(std::get<RoleSessionFailure>(second).message, "The AWS new session attempt has failed");
  EXPECT_EQ(sts_.bodies.size(), 1u);
  EXPECT_EQ(log_.lines(), std::vector<testbed::LogLine>{testbed::error(
                              "  **Error** The AWS new session attempt has failed")});
  // The role's secret must appear in no log text.
  EXPECT_EQ(log_.text().find("secret-of-the-role"), std::string::npos);
}

TEST_F(RoleSessionTest, RefusedAssumeRoleReachesTheCallerAndIsTriedAgain) {
  sts_.refuse = true;
  // AccessDenied is thrown out of start_aws_session and nothing is cached, so the next call asks
  // again. Both requests are in bodies because the fake records a body before checking refuse.
  EXPECT_ANY_THROW(call(kRole, std::nullopt));
  sts_.refuse = false;
  const RoleSessionResult result = call(kRole, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RoleSession>(result));
  EXPECT_EQ(sts_.bodies.size(), 2u);
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

}  // namespace
