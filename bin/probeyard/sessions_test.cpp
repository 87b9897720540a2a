/*
 * Drives start_aws_session against the test bed and checks both what it sends and what it returns.
 * The fixture resets the bed before each test and gives the profile and the default chain
 * different access keys, so the key that signed a request shows which credentials were used. The
 * parameterised cases cover a profile named by AWS_SHARED_CREDENTIALS_FILE, a profile found under
 * HOME, and the default chain. The plain tests cover the new session's region and each failure
 * path, checking what is thrown or returned and what is logged.
 */
#include "bin/probeyard/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "sdk/errors.h"
#include "tests/support/account_bed.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace {

using opstest::bed;

// Differs from the default chain's key so that a signature names its source; writeCredentials puts
// this key in the tester profile.
const char* const kProfileKeyId = "AKIAPROFILETESTER001";
const char* const kDefaultKeyId = "AKIADEFAULTCHAIN0001";

class SessionsBed : public ::testing::Test {
 protected:
  // Clears the faults and state an earlier test left, so each test starts from an empty bed.
  void SetUp() override { opstest::resetBed(); }

  // The bed's environment with the default chain's keys replaced by `kDefaultKeyId`, and the
  // shared files in the workspace.
  std::map<std::string, std::string> baseEnv() const {
    auto env = bed().env();
    env["AWS_ACCESS_KEY_ID"] = kDefaultKeyId;
    env["AWS_SECRET_ACCESS_KEY"] = "default-chain-secret";
    // Both shared files point inside the workspace; a case that writes neither leaves the
    // environment keys as the only credentials.
    env["AWS_SHARED_CREDENTIALS_FILE"] = ws_.path() + "/credentials";
    env["AWS_CONFIG_FILE"] = ws_.path() + "/config";
    return env;
  }

  // Makes the parent folders first, since a case may place the file under a subfolder such as
  // creds/ or .aws/.
  void writeCredentials(const std::string& path) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testbed::writeFile(path, std::string("[tester]\naws_access_key_id = ") + kProfileKeyId +
                                 "\naws_secret_access_key = profile-secret\n");
  }

  // The access key that signed a request.
  static std::string signingKey(const sdk::HttpRequest& request) {
    // A request without an Authorization header yields an empty key.
    const auto auth = sdk::findHeader(request.headers, "Authorization").value_or("");
    const auto at = auth.find("Credential=");
    if (at == std::string::npos) return "";
    // 11 is the length of "Credential=". For "Credential=AKIAPROFILETESTER001/..." the text up to
    // the next slash is AKIAPROFILETESTER001; with no slash after it, the rest of the header is
    // returned.
    const auto start = at + 11;
    return auth.substr(start, auth.find('/', start) - start);
  }

  testbed::ScratchDir ws_{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log_;
};

// One row of the parameterised test: name becomes the test's name, expectedSigner is the key that
// must sign AssumeRole, and expectedCaller is the ARN that GetCallerIdentity must report for the
// new session.
struct SessionCase {
  const char* name;
  std::optional<std::string> profile;
  const char* credentials;  // where the test writes the profile's credentials; "" for none
  bool viaHome;             // find them through HOME rather than AWS_SHARED_CREDENTIALS_FILE
  const char* roleArn;
  const char* expectedSigner;
  const char* expectedCaller;
};

class SessionCasesBed : public SessionsBed, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionCasesBed, AssumesTheRoleWithTheBaseCredentialsAndTheFixedSessionName) {
  const SessionCase& c = GetParam();
  auto vars = baseEnv();
  // An empty path writes no file, so only the environment keys remain, as in DefaultChain.
  if (*c.credentials) {
    const std::string path = ws_.path() + "/" + c.credentials;
    writeCredentials(path);
    // Without AWS_SHARED_CREDENTIALS_FILE the SDK looks in HOME/.aws/credentials, which is where
    // ProfileUnderHome writes.
    if (c.viaHome) {
      vars.erase("AWS_SHARED_CREDENTIALS_FILE");
      vars["HOME"] = ws_.path();
    } else {
      vars["AWS_SHARED_CREDENTIALS_FILE"] = path;
    }
  }
  auto recorder = opstest::recorder();
  const sdk::Environment env = sdk::mapEnvironment(vars);

  AwsSession result = start_aws_session(c.roleArn, c.profile, env, recorder);

  const sdk::Session* session = std::get_if<sdk::Session>(&result);
  ASSERT_NE(session, nullptr) << std::get<std::string>(result);

  // The one request: AssumeRole, signed with the base credentials, with exactly two fields.
  const auto sent = recorder->sent();
  ASSERT_EQ(testbed::operations(*recorder), std::vector<std::string>{"AssumeRole"});
  EXPECT_EQ(signingKey(sent[0].request), c.expectedSigner);
  EXPECT_EQ(testbed::requestFields(sent[0].request.body),
            (std::map<std::string, std::string>{{"RoleArn", c.roleArn},
                                                {"RoleSessionName", "Orvanta_Workflow"}}));

  // The new session acts as the role: STS names the assumed role and the session name, and the
  // request is signed with the temporary key, not with the base one.
  recorder->clear();
  // Calls through the returned session itself, whose transport is still the recorder, so its
  // request can be inspected below.
  const sdk::Json caller = session->client("sts")->call("GetCallerIdentity");
  EXPECT_EQ(caller.at("Arn").get<std::string>(), c.expectedCaller);
  const auto identityRequest = recorder->sent().at(0).request;
  const std::string temporaryKey = signingKey(identityRequest);
  // The temporary key must differ from both base keys; for DefaultChain both checks compare
  // against the same value.
  EXPECT_NE(temporaryKey, c.expectedSigner);
  EXPECT_NE(temporaryKey, kDefaultKeyId);
  EXPECT_TRUE(sdk::findHeader(identityRequest.headers, "X-Amz-Security-Token").has_value());

  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionCasesBed,
    ::testing::Values(
        SessionCase{"ProfileInSharedFile", "tester", "creds/credentials", false,
                    "arn:aws:iam::123456789012:role/deployer", kProfileKeyId,
                    "arn:aws:sts::123456789012:assumed-role/deployer/Orvanta_Workflow"},
        SessionCase{"ProfileUnderHome", "tester", ".aws/credentials", true,
                    "arn:aws:iam::210987654321:role/workflow-reader", kProfileKeyId,
                    "arn:aws:sts::210987654321:assumed-role/workflow-reader/Orvanta_Workflow"},
        SessionCase{"DefaultChain", std::nullopt, "", false,
                    "arn:aws:iam::123456789012:role/deployer", kDefaultKeyId,
                    "arn:aws:sts::123456789012:assumed-role/deployer/Orvanta_Workflow"}),
    testbed::nameFrom(&SessionCase::name));

TEST_F(SessionsBed, NewSessionHasNoRegionOfItsOwn) {
  auto vars = baseEnv();
  vars.erase("AWS_REGION");
  vars.erase("AWS_DEFAULT_REGION");
  writeCredentials(ws_.path() + "/credentials");
  testbed::writeFile(ws_.path() + "/config", "[profile tester]\nregion = eu-west-3\n");
  const sdk::Environment env = sdk::mapEnvironment(vars);
  // Shows that the profile does carry a region, so the later nullopt proves the new session does
  // not inherit it.
  ASSERT_EQ(sdk::Session::fromProfile("tester", env).region(), "eu-west-3");

  AwsSession result = start_aws_session("arn:aws:iam::123456789012:role/deployer", "tester", env);

  ASSERT_TRUE(std::holds_alternative<sdk::Session>(result));
  EXPECT_EQ(std::get<sdk::Session>(result).region(), std::nullopt);
}

TEST_F(SessionsBed, UnknownProfileReachesTheCallerAndLogsNothing) {
  auto recorder = opstest::recorder();
  // The profile lookup fails before any request is made, so the recorder stays empty.
  EXPECT_THROW(start_aws_session("arn:aws:iam::123456789012:role/deployer", "no-such-profile",
                                 sdk::mapEnvironment(baseEnv()), recorder),
               sdk::Error);
  EXPECT_TRUE(recorder->sent().empty());
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(SessionsBed, RefusedAssumeRoleReachesTheCallerAndLogsNothing) {
  // The bed answers AssumeRole with a 403 AccessDenied error, which must surface as a ClientError
  // with that code rather than as the failure text.
  bed().addFault(
      {{"op", "AssumeRole"}, {"kind", "error"}, {"code", "AccessDenied"}, {"status", 403}});
  try {
    start_aws_session("arn:aws:iam::123456789012:role/forbidden", std::nullopt,
                      sdk::mapEnvironment(baseEnv()));
    FAIL() << "the refused AssumeRole did not reach the caller";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
  }
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

// An AssumeRole reply as the service sends it, with the given members inside Credentials.
std::string assumeRoleReply(const std::string& credentials) {
  // The given members go before AssumedRoleUser; an empty argument gives a reply with no
  // Credentials element at all.
  return "<AssumeRoleResponse "
         "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>" +
         credentials +
         "<AssumedRoleUser><AssumedRoleId>AROAEXAMPLE:Orvanta_Workflow</AssumedRoleId>"
         "<Arn>arn:aws:sts::123456789012:assumed-role/deployer/Orvanta_Workflow</Arn>"
         "</AssumedRoleUser></AssumeRoleResult><ResponseMetadata><RequestId>req-1</RequestId>"
         "</ResponseMetadata></AssumeRoleResponse>";
}

TEST_F(SessionsBed, CredentialsWithoutSessionTokenGiveTheFailureText) {
  // A recognisable secret, so that the log can be searched for it afterwards.
  const std::string secret = "wJvctYAxfKUOSG0ZXVOEcFhYauIIhNxxcnfGnWwlWavq";
  // A 200 reply whose Credentials hold a key and a secret but no session token: AssumeRole
  // succeeds and only building the new session fails.
  bed().addFault(
      {{"op", "AssumeRole"},
       {"kind", "error"},
       {"code", "Unused"},
       {"status", 200},
       {"body", assumeRoleReply("<Credentials><AccessKeyId>ASIAEXAMPLE0000001</AccessKeyId>"
                                "<SecretAccessKey>" +
                                secret +
                                "</SecretAccessKey>"
                                "<Expiration>2030-01-01T00:00:00Z</Expiration>"
                                "</Credentials>")}});

  AwsSession result = start_aws_session("arn:aws:iam::123456789012:role/deployer", std::nullopt,
                                        sdk::mapEnvironment(baseEnv()));

  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "The AWS new session attempt has failed");
  EXPECT_EQ(log_.lines(), std::vector<testbed::LogLine>{testbed::error(
                              "  **Error** The AWS new session attempt has failed")});
  // The caught exception's text is not logged, so the secret never appears in the log.
  EXPECT_EQ(log_.text().find(secret), std::string::npos);
}

TEST_F(SessionsBed, ReplyWithoutCredentialsReachesTheCallerAndLogsNothing) {
  bed().addFault({{"op", "AssumeRole"},
                  {"kind", "error"},
                  {"code", "Unused"},
                  {"status", 200},
                  {"body", assumeRoleReply("")}});
  // Without Credentials the failure happens in the AssumeRole step, which lies outside
  // start_aws_session's try, so it is thrown rather than returned.
  EXPECT_ANY_THROW(start_aws_session("arn:aws:iam::123456789012:role/deployer", std::nullopt,
                                     sdk::mapEnvironment(baseEnv())));
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

}  // namespace
