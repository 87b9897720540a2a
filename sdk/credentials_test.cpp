/*
 * Tests the credential providers against shared config and credentials files written into a
 * scratch home directory and a fake AWS, FakeAws, that a ScriptedTransport calls and that records
 * every request. The CredentialsTest fixture writes the files, sets up a fake clock that both the
 * providers and FakeAws read, and hands out a fresh transport for each provider. The tests then
 * check which keys each source returns and that nothing is fetched before get(). They also cover
 * when role credentials are assumed again, where AssumeRole requests go and how they are signed,
 * and that error texts say why they failed without ever quoting a secret.
 */
#include "sdk/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "clock/clock.h"
#include "sdk/errors.h"
#include "tests/support/files.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A transport that answers from a function and remembers every request.
using testbed::ScriptedTransport;

// Formats a time as UTC with whole seconds, the form in which both fake services state an
// expiration.
std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  // The formatted text is 20 characters, so 32 bytes leave room for the terminator.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

using testbed::formMap;

// STS as far as AssumeRole goes: every call hands out new credentials valid for an hour, or the
// error set in `deny`. Instance metadata answers with a role when `imdsRole` is set.
struct FakeAws {
  // Held through a shared_ptr so that every copy of a FakeAws, including the one each
  // ScriptedTransport keeps, counts into the same sequence; tests that want numbering from 1 swap
  // in a new counter.
  std::shared_ptr<std::atomic<int>> issued = std::make_shared<std::atomic<int>>(0);
  // Read for every answer, so expirations move with the test's advance() calls.
  std::shared_ptr<FakeClock> clock;
  std::optional<std::string> deny;
  bool imdsRole = false;

  // Instance metadata requests are answered before `deny` is looked at, so a refusal only ever
  // affects STS.
  HttpResponse operator()(const HttpRequest& r) const {
    HttpResponse out;
    // rfind at position 0 is a prefix test: only requests to the instance metadata address take
    // this branch.
    if (r.url.rfind("http://169.254.169.254", 0) == 0) {
      // With no role the metadata service fails at the transport level, which the default chain
      // reports as the metadata service not answering in time.
      if (!imdsRole) throw TransportError("PUT " + r.url + ": timed out", true);
      out.status = 200;
      // The token request is a PUT and gets "T"; the listing of security-credentials names the
      // role "box"; any other GET returns that role's credentials, valid for six hours.
      if (r.method == "PUT") {
        out.body = "T";
      } else if (r.url.ends_with("/security-credentials/")) {
        out.body = "box";
      } else {
        out.body =
            R"({"Code":"Success","AccessKeyId":"ASIAINSTANCE","SecretAccessKey":"instance-secret",)"
            R"("Token":"instance-token","Expiration":")" +
            isoTime(clock->now() + 6h) + "\"}";
      }
      return out;
    }
    // A refusal is an STS AccessDenied error document with a 403 status, quoting `deny` as its
    // message.
    if (deny) {
      out.status = 403;
      out.body = R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error>)"
                 R"(<Type>Sender</Type><Code>AccessDenied</Code><Message>)" +
                 *deny + R"(</Message></Error><RequestId>req-denied</RequestId></ErrorResponse>)";
      return out;
    }
    // The counter is bumped through the pointer, which is why operator() can stay const; the first
    // call issues ASIASTS1, sts-secret-1 and sts-token-1, the second the same names ending in 2.
    int n = ++*issued;
    out.status = 200;
    out.headers = {{"Content-Type", "text/xml"}};
    out.body =
        R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult>)"
        R"(<AssumedRoleUser><Arn>arn:aws:sts::123456789012:assumed-role/deploy/s</Arn>)"
        R"(<AssumedRoleId>AROAEXAMPLE:s</AssumedRoleId></AssumedRoleUser><Credentials>)"
        "<AccessKeyId>ASIASTS" +
        std::to_string(n) +
        "</AccessKeyId>"
        "<SecretAccessKey>sts-secret-" +
        std::to_string(n) +
        "</SecretAccessKey>"
        "<SessionToken>sts-token-" +
        std::to_string(n) +
        "</SessionToken>"
        "<Expiration>" +
        isoTime(clock->now() + 1h) +
        "</Expiration>"
        R"(</Credentials></AssumeRoleResult><ResponseMetadata><RequestId>req-)" +
        std::to_string(n) + "</RequestId></ResponseMetadata></AssumeRoleResponse>";
    return out;
  }
};

// The access key a request was signed with.
std::string signedWith(const HttpRequest& r) {
  // An unsigned request has no Authorization header and yields an empty string.
  std::string auth = findHeader(r.headers, "Authorization").value_or("");
  auto at = auth.find("Credential=");
  if (at == std::string::npos) return "";
  // 11 is the length of "Credential=", so `at` now points at the first character of the access
  // key, which runs up to the next '/'.
  at += 11;
  return auth.substr(at, auth.find('/', at) - at);
}

// The half and secret-only profiles each lack one of the two keys, for the error cases.
const char* kCredentialsFile = R"([default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key = default-secret

[source]
aws_access_key_id = AKIDSOURCE
aws_secret_access_key = source-secret

[temp]
aws_access_key_id = ASIATEMP
aws_secret_access_key = temp-secret
aws_session_token = temp-token

[half]
aws_access_key_id = AKIDHALF

[secret-only]
aws_secret_access_key = lonely-secret
)";

// Profiles here exercise role chains, loops, bad or unsupported settings and sources that this
// code rejects.
const char* kConfigFile = R"([default]
region = eu-west-1

[profile regiononly]
region = us-east-2

[profile deploy]
role_arn = arn:aws:iam::123456789012:role/deploy
source_profile = source
role_session_name = nightly-run
external_id = ext-42
duration_seconds = 1800
region = eu-central-1

[profile chained]
role_arn = arn:aws:iam::123456789012:role/admin
source_profile = deploy

[profile fromenv]
role_arn = arn:aws:iam::123456789012:role/env
credential_source = Environment

[profile frombox]
role_arn = arn:aws:iam::123456789012:role/box
credential_source = Ec2InstanceMetadata

[profile self]
role_arn = arn:aws:iam::123456789012:role/self
source_profile = self
aws_access_key_id = AKIDSELF
aws_secret_access_key = self-secret

[profile loop-a]
role_arn = arn:aws:iam::123456789012:role/a
source_profile = loop-b

[profile loop-b]
role_arn = arn:aws:iam::123456789012:role/b
source_profile = loop-a

[profile nosource]
role_arn = arn:aws:iam::123456789012:role/x

[profile badsource]
role_arn = arn:aws:iam::123456789012:role/x
source_profile = ghost

[profile mfa]
role_arn = arn:aws:iam::123456789012:role/x
source_profile = source
mfa_serial = arn:aws:iam::123456789012:mfa/me

[profile container]
role_arn = arn:aws:iam::123456789012:role/x
credential_source = EcsContainer

[profile badduration]
role_arn = arn:aws:iam::123456789012:role/x
source_profile = source
duration_seconds = an hour

[profile endpoint]
role_arn = arn:aws:iam::123456789012:role/x
source_profile = source
endpoint_url = http://127.0.0.1:5000

[profile process]
credential_process = /bin/echo {}

[profile sso]
sso_session = corp
sso_account_id = 123456789012
sso_role_name = Admin

[profile sso-legacy]
sso_start_url = https://corp.example/start
sso_region = us-east-1

[profile sso-login-only]
sso_session = corp
aws_access_key_id = AKIDBESIDESSO
aws_secret_access_key = besides-sso-secret

[profile process-and-keys]
credential_process = /bin/echo {}
aws_access_key_id = AKIDBESIDEPROCESS
aws_secret_access_key = beside-process-secret
)";

class CredentialsTest : public ::testing::Test {
 protected:
  // clock_ is declared before scoped_, so it exists when scoped_ is built from it; the refresh
  // tests depend on the providers seeing the time this clock reports.
  CredentialsTest() : clock_(std::make_shared<FakeClock>()), scoped_(clock_) {
    home_.write(".aws/credentials", kCredentialsFile);
    home_.write(".aws/config", kConfigFile);
    // FakeAws takes the same clock, so the expirations it hands out line up with what the
    // providers compare them to.
    aws_.clock = clock_;
  }

  // HOME points at the scratch directory so the default shared file paths resolve there; emplace
  // leaves a HOME a case passes in untouched.
  Environment env(std::map<std::string, std::string> vars = {}) const {
    vars.emplace("HOME", home_.path());
    return mapEnvironment(std::move(vars));
  }
  std::shared_ptr<ScriptedTransport> transport() {
    // The transport takes a copy of aws_ as it is at this call, so any change to aws_ must come
    // first, and each transport starts with an empty request log.
    return std::make_shared<ScriptedTransport>(aws_);
  }

  testbed::ScratchDir home_{"credentials_test"};
  std::shared_ptr<FakeClock> clock_;
  ScopedClock scoped_;
  FakeAws aws_;
};

TEST(StaticCredentials, AlwaysTheSame) {
  Credentials c{"AKID", "secret", "token", std::nullopt};
  auto p = staticCredentials(c);
  for (int i = 0; i < 2; ++i) {
    Credentials got = p->get();
    EXPECT_EQ(got.accessKeyId, "AKID");
    EXPECT_EQ(got.secretAccessKey, "secret");
    EXPECT_EQ(got.sessionToken, "token");
    EXPECT_FALSE(got.expiration);
  }
}

// AWS_SECURITY_TOKEN stands in for the session token when AWS_SESSION_TOKEN is absent, and keys
// set to empty strings count as not set.
TEST(EnvironmentCredentials, BothKeysOrAnErrorNamingTheMissingOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<Credentials> want;
    std::string error;
  } cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}},
       Credentials{"AKIDENV", "env-secret", "", std::nullopt},
       ""},
      {{{"AWS_ACCESS_KEY_ID", "ASIAENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-secret"},
        {"AWS_SESSION_TOKEN", "env-token"}},
       Credentials{"ASIAENV", "env-secret", "env-token", std::nullopt},
       ""},
      {{{"AWS_ACCESS_KEY_ID", "ASIAENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-secret"},
        {"AWS_SECURITY_TOKEN", "old-token"}},
       Credentials{"ASIAENV", "env-secret", "old-token", std::nullopt},
       ""},
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, std::nullopt, "AWS_SECRET_ACCESS_KEY is not"},
      {{{"AWS_SECRET_ACCESS_KEY", "env-secret"}}, std::nullopt, "AWS_ACCESS_KEY_ID is not"},
      {{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}, std::nullopt, "No credentials"},
      {{}, std::nullopt, "No credentials in the environment"},
  };
  for (const auto& c : cases) {
    auto p = environmentCredentials(mapEnvironment(c.env));
    if (c.want) {
      Credentials got = p->get();
      EXPECT_EQ(got.accessKeyId, c.want->accessKeyId);
      EXPECT_EQ(got.secretAccessKey, c.want->secretAccessKey);
      EXPECT_EQ(got.sessionToken, c.want->sessionToken);
    } else {
      try {
        p->get();
        ADD_FAILURE() << "no error, expected " << c.error;
      } catch (const Error& e) {
        // Only a part of the message is required, so wording around it may change.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(CredentialsTest, ProfileKeysComeFromTheSharedFiles) {
  struct Case {
    std::string profile;
    std::string id, secret, token;
  } cases[] = {
      {"default", "AKIDDEFAULT", "default-secret", ""},
      {"source", "AKIDSOURCE", "source-secret", ""},
      {"temp", "ASIATEMP", "temp-secret", "temp-token"},
      // An SSO session setting without an SSO role is no credential source of its own.
      {"sso-login-only", "AKIDBESIDESSO", "besides-sso-secret", ""},
  };
  for (const auto& c : cases) {
    Credentials got = profileCredentials(c.profile, env(), transport())->get();
    EXPECT_EQ(got.accessKeyId, c.id);
    EXPECT_EQ(got.secretAccessKey, c.secret);
    EXPECT_EQ(got.sessionToken, c.token);
  }
}

TEST_F(CredentialsTest, UnusableProfilesFailAtOnceSayingWhy) {
  // Errors name both shared files, credentials first and config second, separated by a comma.
  const std::string files = home_.path() + "/.aws/credentials, " + home_.path() + "/.aws/config";
  struct Case {
    std::string profile;
    std::vector<std::string> mentions;
  } cases[] = {
      {"nope", {"The config profile \"nope\" could not be found in " + files}},
      {"regiononly", {"Profile \"regiononly\" has no credentials", files}},
      {"half", {"\"half\" has aws_access_key_id but no aws_secret_access_key"}},
      {"secret-only", {"\"secret-only\" has aws_secret_access_key but no aws_access_key_id"}},
      {"loop-a", {"loop-a -> loop-b -> loop-a"}},
      {"nosource", {"\"nosource\" has role_arn but no source_profile or credential_source"}},
      {"badsource", {"\"ghost\" could not be found"}},
      {"mfa", {"mfa_serial"}},
      {"container", {"EcsContainer is not supported"}},
      {"badduration", {"duration_seconds \"an hour\""}},
      {"process", {"Profile \"process\"", "credential_process", "not supported"}},
      {"sso", {"Profile \"sso\"", "sso_role_name", "not supported"}},
      {"sso-legacy", {"Profile \"sso-legacy\"", "sso_start_url", "not supported"}},
      {"process-and-keys", {"Profile \"process-and-keys\"", "credential_process"}},
  };
  for (const auto& c : cases) {
    auto t = transport();
    try {
      // Each of these profiles must throw from profileCredentials itself, not from a later get().
      profileCredentials(c.profile, env(), t);
      ADD_FAILURE() << c.profile << ": no error";
    } catch (const Error& e) {
      for (const auto& m : c.mentions) {
        EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
      }
    }
    // Rejection comes from reading the files alone, without any request to STS or the metadata
    // service.
    EXPECT_TRUE(t->requests().empty()) << c.profile;
  }
}

TEST_F(CredentialsTest, RoleProfileAssumesTheRoleWithTheSourceProfileKeys) {
  auto t = transport();
  auto provider = profileCredentials("deploy", env(), t);
  // Construction only reads the files; the first AssumeRole call waits for get().
  EXPECT_TRUE(t->requests().empty()) << "nothing is asked before the credentials are";

  Credentials c = provider->get();
  EXPECT_EQ(c.accessKeyId, "ASIASTS1");
  EXPECT_EQ(c.secretAccessKey, "sts-secret-1");
  EXPECT_EQ(c.sessionToken, "sts-token-1");
  ASSERT_TRUE(c.expiration);
  EXPECT_EQ(*c.expiration, clock_->now() + 1h);

  auto requests = t->requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  // The region comes from the deploy profile's own region setting, eu-central-1.
  EXPECT_EQ(r.url.rfind("https://sts.eu-central-1.amazonaws.com", 0), 0u) << r.url;
  auto fields = formMap(r.body);
  EXPECT_EQ(fields["Action"], "AssumeRole");
  EXPECT_EQ(fields["RoleArn"], "arn:aws:iam::123456789012:role/deploy");
  EXPECT_EQ(fields["RoleSessionName"], "nightly-run");
  EXPECT_EQ(fields["ExternalId"], "ext-42");
  EXPECT_EQ(fields["DurationSeconds"], "1800");
  // AssumeRole is signed with the source profile's long-term keys, so no security token header
  // goes with it.
  EXPECT_EQ(signedWith(r), "AKIDSOURCE");
  EXPECT_FALSE(findHeader(r.headers, "X-Amz-Security-Token"));

  // Kept until five minutes before the end, then assumed again.
  clock_->advance(54min);
  EXPECT_EQ(provider->get().accessKeyId, "ASIASTS1");
  EXPECT_EQ(t->requests().size(), 1u);
  clock_->advance(2min);
  EXPECT_EQ(provider->get().accessKeyId, "ASIASTS2");
  EXPECT_EQ(provider->get().accessKeyId, "ASIASTS2");
  EXPECT_EQ(t->requests().size(), 2u);
}

TEST_F(CredentialsTest, RoleSourcesOtherThanAPlainProfile) {
  struct Case {
    std::string profile;
    std::map<std::string, std::string> env;
    std::vector<std::string> signers;  // access key of each AssumeRole call, in order
    std::string roleArn;               // of the last call
  } cases[] = {
      // A role whose source assumes a role itself: the second call uses the first's keys.
      {"chained", {}, {"AKIDSOURCE", "ASIASTS1"}, "arn:aws:iam::123456789012:role/admin"},
      {"fromenv",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}},
       {"AKIDENV"},
       "arn:aws:iam::123456789012:role/env"},
      {"frombox", {}, {"ASIAINSTANCE"}, "arn:aws:iam::123456789012:role/box"},
      {"self", {}, {"AKIDSELF"}, "arn:aws:iam::123456789012:role/self"},
  };
  for (const auto& c : cases) {
    // Each case copies the fixture's FakeAws with a counter of its own, so STS numbering restarts
    // at 1, and turns on the instance role that frombox needs.
    FakeAws aws = aws_;
    aws.issued = std::make_shared<std::atomic<int>>(0);
    aws.imdsRole = true;
    auto t = std::make_shared<ScriptedTransport>(aws);
    Credentials got = profileCredentials(c.profile, env(c.env), t)->get();
    // Every call increments the counter, so the final keys carry the number of STS calls made:
    // ASIASTS2 for chained, ASIASTS1 for the others.
    EXPECT_EQ(got.accessKeyId, "ASIASTS" + std::to_string(c.signers.size())) << c.profile;

    std::vector<HttpRequest> sts;
    for (const auto& r : t->requests()) {
      // Drops the instance metadata requests that frombox makes, leaving only AssumeRole calls.
      if (r.url.find("sts.") != std::string::npos) sts.push_back(r);
    }
    ASSERT_EQ(sts.size(), c.signers.size()) << c.profile;
    for (size_t i = 0; i < sts.size(); ++i) {
      EXPECT_EQ(signedWith(sts[i]), c.signers[i]) << c.profile << " call " << i;
      // Temporary keys travel with their token.
      bool temporary = c.signers[i].rfind("ASIA", 0) == 0;
      EXPECT_EQ(findHeader(sts[i].headers, "X-Amz-Security-Token").has_value(), temporary)
          << c.profile << " call " << i;
    }
    auto fields = formMap(sts.back().body);
    EXPECT_EQ(fields["RoleArn"], c.roleArn);
    // No role_session_name in the profile: a generated one.
    EXPECT_EQ(fields["RoleSessionName"].rfind("sdk-session-", 0), 0u) << fields["RoleSessionName"];
  }
}

TEST_F(CredentialsTest, AssumeRoleGoesToTheConfiguredEndpoint) {
  struct Case {
    std::string profile;
    std::map<std::string, std::string> env;
    std::string urlPrefix;
  } cases[] = {
      {"endpoint", {}, "http://127.0.0.1:5000"},
      {"deploy", {{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:5001"}}, "http://127.0.0.1:5001"},
      {"chained", {}, "https://sts.amazonaws.com"},  // no region anywhere: the global endpoint
  };
  for (const auto& c : cases) {
    auto t = transport();
    profileCredentials(c.profile, env(c.env), t)->get();
    ASSERT_FALSE(t->requests().empty());
    EXPECT_EQ(t->requests().back().url.rfind(c.urlPrefix, 0), 0u) << t->requests().back().url;
  }
}

TEST_F(CredentialsTest, RefusedAssumeRoleIsAnErrorNamingTheRole) {
  // Set before transport() copies aws_, so the copy refuses every AssumeRole.
  aws_.deny =
      "User: arn:aws:iam::123456789012:user/ci is not authorized to perform: sts:AssumeRole";
  // Construction succeeds; the refusal only surfaces from get(), as an error naming the role, the
  // profile and the STS code.
  auto provider = profileCredentials("deploy", env(), transport());
  try {
    provider->get();
    FAIL() << "no error";
  } catch (const Error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("arn:aws:iam::123456789012:role/deploy"), std::string::npos) << what;
    EXPECT_NE(what.find("\"deploy\""), std::string::npos) << what;
    EXPECT_NE(what.find("AccessDenied"), std::string::npos) << what;
  }
}

TEST_F(CredentialsTest, DefaultChainTakesTheFirstSourceThatHasCredentials) {
  const std::string files = home_.path() + "/.aws/credentials, " + home_.path() + "/.aws/config";
  // want is an access key id for successful cases and a fragment of the message otherwise. The
  // cases show that an unknown AWS_PROFILE fails even beside full environment keys, whereas one
  // found only in the config file does not. A profile whose credential_process or SSO role cannot
  // be used fails rather than falling through to the instance role.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool imdsRole;
    std::string want;  // access key id, or what the error text contains
    bool error;
  } cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_PROFILE", "source"}},
       true,
       "AKIDENV",
       false},
      {"environment first, AWS_PROFILE only in the config file",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_PROFILE", "regiononly"}},
       true,
       "AKIDENV",
       false},
      {"environment first, AWS_PROFILE empty",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_PROFILE", ""}},
       true,
       "AKIDENV",
       false},
      {"unknown AWS_PROFILE beside keys in the environment",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_PROFILE", "nope"}},
       true,
       "The config profile \"nope\" could not be found in " + files,
       true},
      {"AWS_PROFILE", {{"AWS_PROFILE", "source"}}, true, "AKIDSOURCE", false},
      {"empty AWS_PROFILE: the default profile", {{"AWS_PROFILE", ""}}, true, "AKIDDEFAULT", false},
      {"default profile", {}, true, "AKIDDEFAULT", false},
      {"role profile", {{"AWS_PROFILE", "deploy"}}, true, "ASIASTS1", false},
      {"profile without keys, then the instance",
       {{"AWS_PROFILE", "regiononly"}},
       true,
       "ASIAINSTANCE",
       false},
      {"no files, then the instance",
       {{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}, {"AWS_CONFIG_FILE", "/nonexistent/f"}},
       true,
       "ASIAINSTANCE",
       false},
      {"partial environment",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
       true,
       "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not",
       true},
      {"credential process named by AWS_PROFILE, with an instance role there",
       {{"AWS_PROFILE", "process"}},
       true,
       "Profile \"process\" takes its credentials from credential_process",
       true},
      {"SSO profile named by AWS_PROFILE, with an instance role there",
       {{"AWS_PROFILE", "sso"}},
       true,
       "Profile \"sso\" takes its credentials from sso_role_name",
       true},
      {"unknown AWS_PROFILE",
       {{"AWS_PROFILE", "nope"}},
       true,
       "The config profile \"nope\" could not be found in " + files,
       true},
      {"nothing, metadata disabled",
       {{"AWS_PROFILE", "regiononly"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       true,
       "Unable to locate credentials: tried environment variables (AWS_ACCESS_KEY_ID, "
       "AWS_SECRET_ACCESS_KEY), shared credentials profile \"regiononly\" (" +
           files + "), instance metadata service (disabled by AWS_EC2_METADATA_DISABLED)",
       true},
      {"nothing, metadata silent",
       {{"AWS_PROFILE", "regiononly"}},
       false,
       "Unable to locate credentials: tried environment variables (AWS_ACCESS_KEY_ID, "
       "AWS_SECRET_ACCESS_KEY), shared credentials profile \"regiononly\" (" +
           files +
           "), instance metadata service (The instance metadata service at "
           "http://169.254.169.254 did not answer in time",
       true},
  };
  // A fresh FakeAws copy per case restarts STS numbering and sets whether instance metadata has a
  // role.
  for (const auto& c : cases) {
    FakeAws aws = aws_;
    aws.issued = std::make_shared<std::atomic<int>>(0);
    aws.imdsRole = c.imdsRole;
    auto t = std::make_shared<ScriptedTransport>(aws);
    auto chain = defaultChain(env(c.env), t);
    // Building the chain must not touch any source; everything waits for get().
    EXPECT_TRUE(t->requests().empty()) << c.name << ": looked before being asked";
    try {
      Credentials got = chain->get();
      EXPECT_FALSE(c.error) << c.name << ": got " << got.accessKeyId;
      EXPECT_EQ(got.accessKeyId, c.want) << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(c.error) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// Each broken text must make the chain fail with the file path and the line at fault, and must
// never lead to a metadata request.
TEST_F(CredentialsTest, DefaultChainNeverFallsThroughPastAFileItCouldNotRead) {
  // The instance role must never be taken in place of a file the chain could not read.
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  } cases[] = {
      {"section given twice", "[default]\naws_access_key_id = AKIDA\n[default]\nregion = x\n",
       "line 3"},
      {"setting without \"=\"", "[default]\naws_access_key_id AKIDA\naws_secret_access_key = s\n",
       "line 2"},
  };
  for (const auto& c : cases) {
    // The returned path is what the error text must quote, followed by the line number.
    const std::string broken = home_.write("broken/credentials", c.text);
    auto transport = this->transport();
    // Only the credentials file is overridden; the config file in the scratch home still applies.
    auto chain = defaultChain(env({{"AWS_SHARED_CREDENTIALS_FILE", broken}}), transport);
    try {
      chain->get();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(broken + ", " + c.line), std::string::npos)
          << c.name << ": " << e.what();
    }
    for (const auto& r : transport->requests()) {
      EXPECT_EQ(r.url.find("169.254.169.254"), std::string::npos) << c.name << ": " << r.url;
    }
  }
}

TEST_F(CredentialsTest, DefaultChainKeepsTheSourceItFound) {
  auto t = transport();
  auto chain = defaultChain(env({{"AWS_PROFILE", "deploy"}}), t);
  EXPECT_EQ(chain->get().accessKeyId, "ASIASTS1");
  // Removing the shared files shows the kept source answers from memory rather than reading the
  // files again.
  fs::remove_all(home_.path() + "/.aws");
  EXPECT_EQ(chain->get().accessKeyId, "ASIASTS1");
  clock_->advance(56min);
  // At 56 minutes fewer than five remain on the first keys; the role is assumed again with source
  // keys kept from the first lookup, since the files are gone.
  EXPECT_EQ(chain->get().accessKeyId, "ASIASTS2");  // refreshed by the role it kept
}

// Ten failures are collected from the environment provider, profiles, the default chain, a refused
// AssumeRole and an STS answer without a token; each text is then searched for every secret.
TEST_F(CredentialsTest, NoSecretEverAppearsInAnErrorText) {
  // Every secret the fixtures hold; none may show up in any failure's text.
  const std::vector<std::string> secrets = {"default-secret", "source-secret",   "temp-secret",
                                            "temp-token",     "lonely-secret",   "self-secret",
                                            "env-secret",     "env-token",       "sts-secret",
                                            "sts-token",      "instance-secret", "instance-token"};
  std::vector<std::string> texts;
  // A call that does not throw still records an empty text, so the count stays at ten and the
  // empty check below also reports it.
  auto collect = [&](const std::function<void()>& f) {
    try {
      f();
      texts.push_back("");
      ADD_FAILURE() << "case " << texts.size() << " did not fail";
    } catch (const std::exception& e) {
      texts.push_back(e.what());
    }
  };
  auto t = transport();
  collect([&] {
    environmentCredentials(mapEnvironment({{"AWS_SECRET_ACCESS_KEY", "env-secret"}}))->get();
  });
  collect([&] {
    environmentCredentials(
        mapEnvironment({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SESSION_TOKEN", "env-token"}}))
        ->get();
  });
  collect([&] { profileCredentials("secret-only", env(), t)->get(); });
  // Profiles that cannot be used throw while being built, so no get() is needed.
  collect([&] { profileCredentials("nope", env(), t); });
  collect([&] { profileCredentials("loop-a", env(), t); });
  collect([&] {
    defaultChain(env({{"AWS_SECRET_ACCESS_KEY", "env-secret"}, {"AWS_SESSION_TOKEN", "env-token"}}),
                 t)
        ->get();
  });
  // aws_ has no instance role, so every source of the chain fails and the combined message is
  // checked.
  collect([&] { defaultChain(env({{"AWS_PROFILE", "regiononly"}}), t)->get(); });
  {
    FakeAws denying = aws_;
    denying.deny = "Access denied for this caller";
    collect([&] {
      profileCredentials("deploy", env(), std::make_shared<ScriptedTransport>(denying))->get();
    });
    collect([&] {
      profileCredentials("fromenv",
                         env({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                              {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                              {"AWS_SESSION_TOKEN", "env-token"}}),
                         std::make_shared<ScriptedTransport>(denying))
          ->get();
    });
  }
  {
    // STS answers without a session token: the rest of the answer must not be quoted.
    auto partial = std::make_shared<ScriptedTransport>([&](const HttpRequest& r) {
      // Starts from the fixture's normal STS answer, through aws_ captured by reference, and then
      // cuts out the token element.
      HttpResponse out = aws_(r);
      auto at = out.body.find("<SessionToken>");
      // 15 is the length of "</SessionToken>", so the erase removes the element together with its
      // closing tag.
      out.body.erase(at, out.body.find("</SessionToken>") + 15 - at);
      return out;
    });
    collect([&] { profileCredentials("deploy", env(), partial)->get(); });
  }
  // One text per collect call above; a different count means a case was added or lost.
  ASSERT_EQ(texts.size(), 10u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_FALSE(texts[i].empty()) << "case " << i;
    for (const auto& s : secrets) {
      EXPECT_EQ(texts[i].find(s), std::string::npos)
          << "case " << i << " quotes " << s << ": " << texts[i];
    }
  }
}

}  // namespace
}  // namespace sdk
