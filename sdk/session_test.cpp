/*
 * Tests how a Session picks credentials, region, endpoint and CA bundle from an explicit profile
 * name, environment variables and the shared credentials and config files. Each test writes both
 * files into a scratch home directory and builds environments through the fixture, which points
 * HOME there, so no real user files are read. Requests go to a scripted transport that answers
 * with a canned reply and records what was sent. Several tests check that nothing was sent at all,
 * which shows their failures happen before any network use.
 */
#include "sdk/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "clock/clock.h"
#include "sdk/errors.h"
#include "tests/support/files.h"
#include "tests/support/scripted_transport.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;

// Answers each service's call with a minimal successful reply; the transport keeps what was sent.
std::shared_ptr<testbed::ScriptedTransport> answeringTransport() {
  // The reply is chosen by what identifies the protocol. An X-Amz-Target header marks a
  // JSON-protocol call, and the query protocol's Action parameter in the body names the STS or IAM
  // operation. Anything else gets the EC2 DescribeVpcs reply.
  return std::make_shared<testbed::ScriptedTransport>([](const HttpRequest& request) {
    if (findHeader(request.headers, "X-Amz-Target")) {
      return testbed::http(200, R"({"Parameters":[]})");
    }
    if (request.body.find("Action=GetCallerIdentity") != std::string::npos) {
      return testbed::http(
          200, R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
               R"(<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/ci</Arn>)"
               R"(<UserId>AIDAEXAMPLE</UserId><Account>123456789012</Account>)"
               R"(</GetCallerIdentityResult><ResponseMetadata><RequestId>r1</RequestId>)"
               R"(</ResponseMetadata></GetCallerIdentityResponse>)");
    }
    if (request.body.find("Action=ListPolicies") != std::string::npos) {
      return testbed::http(
          200, R"(<ListPoliciesResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/">)"
               R"(<ListPoliciesResult><IsTruncated>false</IsTruncated><Policies/>)"
               R"(</ListPoliciesResult><ResponseMetadata><RequestId>r2</RequestId>)"
               R"(</ResponseMetadata></ListPoliciesResponse>)");
    }
    return testbed::http(
        200, R"(<DescribeVpcsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">)"
             R"(<requestId>r3</requestId><vpcSet/></DescribeVpcsResponse>)");
  });
}

// The default and dev profiles hold keys here. creds-only exists only in this file, which matters
// when AWS_PROFILE names it.
const char* kCredentials = R"([default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key = default-secret

[dev]
aws_access_key_id = AKIDDEV
aws_secret_access_key = dev-secret

[creds-only]
aws_access_key_id = AKIDCREDSONLY
aws_secret_access_key = creds-only-secret
)";

// Regions are eu-west-1 for default and us-west-2 for dev. plain has keys but no region, and it
// exists only in this file. bed adds a local endpoint_url and a ca_bundle, so its clients go to a
// local address.
const char* kConfig = R"([default]
region = eu-west-1

[profile dev]
region = us-west-2

[profile plain]
output = json
aws_access_key_id = AKIDPLAIN
aws_secret_access_key = plain-secret

[profile bed]
region = eu-west-3
endpoint_url = http://127.0.0.1:5000
aws_access_key_id = AKIDBED
aws_secret_access_key = bed-secret
ca_bundle = /etc/bed/ca.pem
)";

class SessionTest : public ::testing::Test {
 protected:
  // The files are written in the constructor body, after home_ has been created, so each test
  // starts with both files in place.
  SessionTest() : scoped_(std::make_shared<FakeClock>()) {
    home_.write(".aws/credentials", kCredentials);
    home_.write(".aws/config", kConfig);
  }
  // emplace leaves a key the caller already set untouched, so a case could supply its own HOME.
  // AWS_EC2_METADATA_DISABLED keeps the default chain's instance-role step off the network.
  Environment env(std::map<std::string, std::string> vars = {}) const {
    vars.emplace("HOME", home_.path());
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
    return mapEnvironment(std::move(vars));
  }

  testbed::ScratchDir home_{"session_test"};
  ScopedClock scoped_;
  // This transport is shared by tests that expect no request at all. Tests that count requests
  // make their own transport for each case.
  std::shared_ptr<testbed::ScriptedTransport> transport_ = answeringTransport();
};

TEST_F(SessionTest, KeysAndRegionFromProfileEnvironmentAndFiles) {
  // The rows show the precedence rules. A named profile wins over AWS_PROFILE and over keys in the
  // environment, while AWS_REGION still overrides its region. With no name, environment keys win,
  // but the region comes from the AWS_PROFILE profile. AWS_REGION beats AWS_DEFAULT_REGION.
  struct Case {
    std::string name;
    std::optional<std::string> profile;
    std::map<std::string, std::string> env;
    std::string key;
    std::optional<std::string> region;
  } cases[] = {
      {"named profile", "dev", {}, "AKIDDEV", "us-west-2"},
      {"named profile, region from the environment",
       "dev",
       {{"AWS_REGION", "eu-north-1"}},
       "AKIDDEV",
       "eu-north-1"},
      {"named profile beats AWS_PROFILE",
       "dev",
       {{"AWS_PROFILE", "plain"}},
       "AKIDDEV",
       "us-west-2"},
      {"named profile beats environment keys",
       "dev",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}},
       "AKIDDEV",
       "us-west-2"},
      {"keys only in the config file, no region", "plain", {}, "AKIDPLAIN", std::nullopt},
      {"default chain: default profile", std::nullopt, {}, "AKIDDEFAULT", "eu-west-1"},
      {"default chain: AWS_PROFILE",
       std::nullopt,
       {{"AWS_PROFILE", "dev"}},
       "AKIDDEV",
       "us-west-2"},
      {"default chain: environment keys, profile region",
       std::nullopt,
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-secret"},
        {"AWS_PROFILE", "dev"}},
       "AKIDENV",
       "us-west-2"},
      {"default chain: AWS_DEFAULT_REGION",
       std::nullopt,
       {{"AWS_DEFAULT_REGION", "sa-east-1"}},
       "AKIDDEFAULT",
       "sa-east-1"},
      {"AWS_REGION before AWS_DEFAULT_REGION",
       std::nullopt,
       {{"AWS_REGION", "ca-central-1"}, {"AWS_DEFAULT_REGION", "sa-east-1"}},
       "AKIDDEFAULT",
       "ca-central-1"},
  };
  for (const auto& c : cases) {
    Session s = Session::fromProfile(c.profile, env(c.env), transport_);
    // Reading the key forces the provider to resolve. Construction alone would not show which
    // source the chain picked.
    EXPECT_EQ(s.credentialsProvider()->get().accessKeyId, c.key) << c.name;
    EXPECT_EQ(s.region(), c.region) << c.name;
  }
}

TEST_F(SessionTest, UnknownNamedProfileIsAnErrorListingTheFiles) {
  // The message must quote the name and list both files under the scratch home, at the paths
  // produced by the fixture's HOME.
  try {
    Session::fromProfile("prod", env(), transport_);
    FAIL() << "no error";
  } catch (const Error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("\"prod\""), std::string::npos) << what;
    EXPECT_NE(what.find(home_.path() + "/.aws/credentials"), std::string::npos) << what;
    EXPECT_NE(what.find(home_.path() + "/.aws/config"), std::string::npos) << what;
  }
  // An empty name is a name too: looked up, and unknown, even with AWS_PROFILE set.
  try {
    // The empty string is a present optional, so fromProfile looks it up instead of falling back
    // to dev from AWS_PROFILE.
    Session::fromProfile("", env({{"AWS_PROFILE", "dev"}}), transport_);
    FAIL() << "no error for an empty profile name";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("profile \"\" could not be found"), std::string::npos)
        << e.what();
  }
  // The same files named by the environment are the ones listed.
  try {
    // This environment has no HOME, so the file locations come only from the two variables. The
    // message lists them credentials first, separated by a comma.
    Session::fromProfile("dev",
                         mapEnvironment({{"AWS_SHARED_CREDENTIALS_FILE", "/no/creds"},
                                         {"AWS_CONFIG_FILE", "/no/config"}}),
                         transport_);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("/no/creds, /no/config"), std::string::npos) << e.what();
  }
  // All three failures happen while reading profiles, before any client exists, so the shared
  // transport saw nothing.
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(SessionTest, AwsProfileNamingNoProfileIsRefusedAsTheSameNameGivenWouldBe) {
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                                                   {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
  auto with = [&](std::map<std::string, std::string> vars) {
    vars.insert(keys.begin(), keys.end());
    return vars;
  };
  // This is the reference message. Whatever a refused AWS_PROFILE produces must equal this text
  // exactly.
  std::string refusal;  // what the same name given as the profile gets
  try {
    Session::fromProfile("nosuch", env(), transport_);
  } catch (const Error& e) {
    refusal = e.what();
  }
  ASSERT_NE(refusal.find("The config profile \"nosuch\" could not be found in "), std::string::npos)
      << refusal;
  // An existing profile is accepted whichever file holds it, and one with no region yields no
  // region. Environment keys then win over the profile's keys. An unknown name is refused even
  // when those keys are present.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string key;  // the access key used, or "" when the session is refused
    std::optional<std::string> region;
  } cases[] = {
      {"unknown AWS_PROFILE beside keys in the environment", with({{"AWS_PROFILE", "nosuch"}}), "",
       std::nullopt},
      {"unknown AWS_PROFILE", {{"AWS_PROFILE", "nosuch"}}, "", std::nullopt},
      {"AWS_PROFILE only in the credentials file, keys in the environment",
       with({{"AWS_PROFILE", "creds-only"}}), "AKIDENV", std::nullopt},
      {"AWS_PROFILE only in the credentials file",
       {{"AWS_PROFILE", "creds-only"}},
       "AKIDCREDSONLY",
       std::nullopt},
      {"AWS_PROFILE only in the config file, keys in the environment",
       with({{"AWS_PROFILE", "plain"}}), "AKIDENV", std::nullopt},
      {"AWS_PROFILE only in the config file",
       {{"AWS_PROFILE", "plain"}},
       "AKIDPLAIN",
       std::nullopt},
      {"empty AWS_PROFILE, keys in the environment", with({{"AWS_PROFILE", ""}}), "AKIDENV",
       "eu-west-1"},
      {"empty AWS_PROFILE", {{"AWS_PROFILE", ""}}, "AKIDDEFAULT", "eu-west-1"},
  };
  for (const auto& c : cases) {
    try {
      Session s = Session::fromProfile(std::nullopt, env(c.env), transport_);
      // Reaching this line for a row whose key is empty means the unknown profile was accepted.
      EXPECT_NE(c.key, "") << c.name << ": not refused";
      EXPECT_EQ(s.credentialsProvider()->get().accessKeyId, c.key) << c.name;
      EXPECT_EQ(s.region(), c.region) << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(c.key, "") << c.name << ": " << e.what();
      // Comparing the whole text shows that the environment path reuses the named-profile refusal
      // rather than a message of its own.
      EXPECT_EQ(e.what(), refusal) << c.name;
    }
  }
  // Refusals and credential lookups both stay local, so neither environment keys nor file keys
  // lead to a request.
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(SessionTest, DefaultChainFailsOnlyWhenCredentialsAreNeeded) {
  // Both files are missing and no keys are set. The session and an ec2 client are still built,
  // because AWS_REGION supplies the region, and the credentials error appears only at the call.
  Session s = Session::fromProfile(std::nullopt,
                                   env({{"AWS_CONFIG_FILE", "/no/config"},
                                        {"AWS_SHARED_CREDENTIALS_FILE", "/no/creds"},
                                        {"AWS_REGION", "eu-west-1"}}),
                                   transport_);
  EXPECT_EQ(s.region(), "eu-west-1");
  auto ec2 = s.client("ec2");
  try {
    ec2->call("DescribeVpcs");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to locate credentials"), std::string::npos)
        << e.what();
  }
  // The call fails before anything is sent.
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(SessionTest, FixedCredentialsWithTheEnvironmentsRegion) {
  Credentials fixed{"ASIAFIXED", "fixed-secret", "fixed-token", std::nullopt};
  // Fixed credentials ignore both the profiles' keys and the environment keys. Only the region
  // follows the environment: AWS_REGION first, then the AWS_PROFILE profile, then default. The
  // plain profile leaves the region unset.
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> region;
  } cases[] = {
      {{}, "eu-west-1"},
      {{{"AWS_PROFILE", "dev"}}, "us-west-2"},
      {{{"AWS_REGION", "ap-east-1"}}, "ap-east-1"},
      {{{"AWS_PROFILE", "plain"}}, std::nullopt},
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}}, "eu-west-1"},
  };
  for (const auto& c : cases) {
    Session s = Session::fromCredentials(fixed, env(c.env), transport_);
    Credentials got = s.credentialsProvider()->get();
    EXPECT_EQ(got.accessKeyId, "ASIAFIXED");
    EXPECT_EQ(got.sessionToken, "fixed-token");
    EXPECT_EQ(s.region(), c.region);
  }
}

TEST_F(SessionTest, ClientsGoToTheResolvedEndpointSignedForItsRegion) {
  struct Case {
    std::string service;
    std::optional<std::string> region;
    std::optional<std::string> profile;
    std::map<std::string, std::string> env;
    std::string operation;
    Json params;
    std::string urlPrefix;
    std::string scope;  // region/service of the signature
    std::optional<std::string> clientRegion;
  } cases[] = {
      {"sts",
       std::nullopt,
       std::nullopt,
       {},
       "GetCallerIdentity",
       Json::object(),
       "https://sts.eu-west-1.amazonaws.com/",
       "eu-west-1/sts",
       "eu-west-1"},
      {"sts",
       std::nullopt,
       "plain",
       {},
       "GetCallerIdentity",
       Json::object(),
       "https://sts.amazonaws.com/",
       "us-east-1/sts",
       std::nullopt},
      {"iam",
       std::nullopt,
       std::nullopt,
       {},
       "ListPolicies",
       Json::object(),
       "https://iam.amazonaws.com/",
       "us-east-1/iam",
       "eu-west-1"},
      {"ec2",
       "ap-south-1",
       std::nullopt,
       {},
       "DescribeVpcs",
       Json::object(),
       "https://ec2.ap-south-1.amazonaws.com/",
       "ap-south-1/ec2",
       "ap-south-1"},
      {"ec2",
       std::nullopt,
       "dev",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}},
       "DescribeVpcs",
       Json::object(),
       "http://127.0.0.1:4566/",
       "us-west-2/ec2",
       "us-west-2"},
      {"ssm",
       std::nullopt,
       "bed",
       {},
       "GetParametersByPath",
       Json{{"Path", "/"}},
       "http://127.0.0.1:5000/",
       "eu-west-3/ssm",
       "eu-west-3"},
  };
  // Without a region, sts goes to the regional host of the profile's region, but with plain, which
  // has no region, it goes to the global host signed for us-east-1. iam is global and signed for
  // us-east-1 whatever the client's region. An endpoint override from AWS_ENDPOINT_URL or a
  // profile's endpoint_url changes only the URL, not the signing region.
  for (const auto& c : cases) {
    // A fresh transport for each case means exactly one request is recorded per case.
    auto transport = answeringTransport();
    Session s = Session::fromProfile(c.profile, env(c.env), transport);
    auto client = s.client(c.service, c.region);
    EXPECT_EQ(client->service(), c.service);
    EXPECT_EQ(client->region(), c.clientRegion) << c.service;
    client->call(c.operation, c.params);
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& r = requests[0];
    // rfind with position 0 can match only at the start, so this is a prefix test on the URL.
    EXPECT_EQ(r.url.rfind(c.urlPrefix, 0), 0u) << c.service << ": " << r.url;
    std::string auth = findHeader(r.headers, "Authorization").value_or("");
    // SigV4 credential scopes end in region/service/aws4_request, so matching that piece checks
    // both the signing region and the service.
    EXPECT_NE(auth.find("/" + c.scope + "/aws4_request"), std::string::npos) << auth;
  }
}

TEST_F(SessionTest, ClientsTrustTheConfiguredCaBundle) {
  // The rows show the precedence: an explicit ClientOptions bundle first, then AWS_CA_BUNDLE, then
  // the profile's ca_bundle, and otherwise none.
  struct Case {
    std::optional<std::string> profile;
    std::map<std::string, std::string> env;
    std::optional<std::string> explicitBundle;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, {}, std::nullopt, std::nullopt},
      {std::nullopt,
       {{"AWS_CA_BUNDLE", "/etc/bed/env-ca.pem"}},
       std::nullopt,
       "/etc/bed/env-ca.pem"},
      {"bed", {}, std::nullopt, "/etc/bed/ca.pem"},
      {"bed", {{"AWS_CA_BUNDLE", "/etc/bed/env-ca.pem"}}, std::nullopt, "/etc/bed/env-ca.pem"},
      {std::nullopt, {{"AWS_CA_BUNDLE", "/etc/bed/env-ca.pem"}}, "/mine.pem", "/mine.pem"},
  };
  for (const auto& c : cases) {
    auto transport = answeringTransport();
    Session s = Session::fromProfile(c.profile, env(c.env), transport);
    ClientOptions options;
    options.caBundle = c.explicitBundle;
    s.client("sts", "eu-west-1", options)->call("GetCallerIdentity");
    // sent() exposes the options the client handed to the transport with each request, which is
    // where the chosen bundle ends up.
    const auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].options.caBundle, c.want);
  }
}

TEST_F(SessionTest, ClientMistakesAreErrors) {
  // plain has no region, so the regional services fail without one, and an unknown service fails
  // with an error naming it. Global iam, or a regional service given an explicit region, succeeds.
  Session s = Session::fromProfile("plain", env(), transport_);
  struct Case {
    std::string service;
    std::string mentions;
  } cases[] = {{"ec2", "No region for ec2"}, {"ssm", "No region for ssm"}, {"lambda", "lambda"}};
  for (const auto& c : cases) {
    try {
      s.client(c.service);
      ADD_FAILURE() << c.service << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(s.client("iam"));
  EXPECT_NO_THROW(s.client("ec2", "eu-west-1"));
}

// AssumeRole replies that lack what the session reads: each is an sdk::Error naming the missing
// member, whether the reply or the credentials taken from it lack it.
TEST_F(SessionTest, RoleRepliesWithoutTheirCredentialsAreSdkErrors) {
  // Wraps the given Credentials fragment in an otherwise complete AssumeRole reply. An empty
  // fragment drops the element entirely.
  auto reply = [](const std::string& credentials) {
    return R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
           R"(<AssumeRoleResult>)" +
           credentials +
           R"(<AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn>)"
           R"(<AssumedRoleId>AROA:s</AssumedRoleId></AssumedRoleUser></AssumeRoleResult>)"
           R"(</AssumeRoleResponse>)";
  };
  // The first row fails inside assumeRole. The others get past it and fail in fromRoleCredentials,
  // which checks the members in the order AccessKeyId, SecretAccessKey, SessionToken.
  struct Case {
    const char* name;
    std::string body;
    std::string mentions;
  } cases[] = {
      {"no Credentials", reply(""), "has no Credentials"},
      {"no SessionToken",
       reply("<Credentials><AccessKeyId>ASIA1</AccessKeyId><SecretAccessKey>role-secret"
             "</SecretAccessKey><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"),
       "have no SessionToken"},
      {"no AccessKeyId",
       reply("<Credentials><SecretAccessKey>role-secret</SecretAccessKey><SessionToken>tok"
             "</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"),
       "have no AccessKeyId"},
  };
  for (const auto& c : cases) {
    // Each transport holds one canned reply, which the single AssumeRole call consumes.
    auto transport = std::make_shared<testbed::ScriptedTransport>(
        std::vector<testbed::Reply>{testbed::http(200, c.body)});
    try {
      // bed supplies keys and a region, so the session can sign the one STS call.
      Json credentials = Session::fromProfile("bed", env(), transport)
                             .assumeRole("arn:aws:iam::1:role/r", "Orvanta_Workflow");
      Session::fromRoleCredentials(credentials, env(), transport);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos)
          << c.name << ": " << e.what();
      // The secret present in two of the rows must never appear in the message.
      EXPECT_EQ(std::string(e.what()).find("role-secret"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      // Error is caught first, so reaching this handler means some other exception type escaped.
      ADD_FAILURE() << c.name << ": not an sdk::Error: " << e.what();
    }
  }
}

}  // namespace
}  // namespace sdk
