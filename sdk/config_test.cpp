/*
 * Tests the shared-configuration functions of sdk/config.h: profiles read and merged from the
 * credentials and config files, where those files are found, unset versus empty variables, the
 * active profile and region, and service endpoints. Every test except the environment test builds
 * its Environment with mapEnvironment, so the real process environment never leaks in. Tests that
 * read files write them into a fresh testbed::ScratchDir and point HOME, or the file variables, at
 * it. Most tests are tables of cases run in a loop, each failure message naming its case.
 */
#include "sdk/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sdk/errors.h"
#include "tests/support/files.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;

// Credentials-file sections carry no "profile " prefix, so "[profile odd]" is a profile literally
// named "profile odd". Keys are lowered (AWS_Access_Key_ID becomes aws_access_key_id) and trailing
// blanks are dropped. A comment sign after blanks ends a value, but the "#" inside se#cret+/x
// stays. In "[colon]", ":" separates key from value, and the "=" and ":" after the first separator
// stay in the value.
const char* kCredentials = R"(# shared credentials
; both comment styles
[default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key=secretdefault   

[dev]
AWS_Access_Key_ID = AKIDDEV   ; trailing note
aws_secret_access_key = se#cret+/x
[profile odd]
aws_access_key_id = AKIDODD
[empty]
[colon]
aws_access_key_id: AKIDCOLON
aws_secret_access_key :se=cret:x
)";

// Config-file sections other than "[default]" need the "profile " prefix: "[dev]" here is ignored,
// and so is "[sso-session corp]". Indented lines after "s3 =" become dotted keys such as
// s3.addressing_style. "[profile   spaced  ]" trims to "spaced". The nameless "[profile]" matches
// no profile. The indented line under the colon profile's region is accepted without changing that
// region.
const char* kConfig = R"([default]
region = eu-west-1
output = json

[profile dev]
region = us-west-2
aws_access_key_id = AKIDFROMCONFIG
s3 =
  addressing_style = path
  max_concurrent_requests = 4
endpoint_url = http://127.0.0.1:5000  # the test bed

[dev]
region = not-a-profile-in-the-config-file
[sso-session corp]
sso_region = us-east-1
[profile   spaced  ]   # comment after the header
region = ap-south-1
[profile onlyconfig]
[profile]
region = nameless
[profile colon]
region: eu-north-1
  continued text of the setting above
)";

// For "dev" both files set aws_access_key_id; AKIDDEV from the credentials file wins over
// AKIDFROMCONFIG. A section that is present but empty ("empty", "onlyconfig") yields an empty map,
// while a name with no section in either file yields nullopt.
TEST(SharedFiles, ProfilesMergeBothFilesWithTheCredentialsFileWinning) {
  testbed::ScratchDir home("config_test");
  home.write(".aws/credentials", kCredentials);
  home.write(".aws/config", kConfig);
  Environment env = mapEnvironment({{"HOME", home.path()}});
  struct Case {
    std::string profile;
    std::optional<ProfileSettings> want;
  } cases[] = {
      {"default", ProfileSettings{{"aws_access_key_id", "AKIDDEFAULT"},
                                  {"aws_secret_access_key", "secretdefault"},
                                  {"region", "eu-west-1"},
                                  {"output", "json"}}},
      {"dev", ProfileSettings{{"aws_access_key_id", "AKIDDEV"},
                              {"aws_secret_access_key", "se#cret+/x"},
                              {"region", "us-west-2"},
                              {"s3", ""},
                              {"s3.addressing_style", "path"},
                              {"s3.max_concurrent_requests", "4"},
                              {"endpoint_url", "http://127.0.0.1:5000"}}},
      {"profile odd", ProfileSettings{{"aws_access_key_id", "AKIDODD"}}},
      {"odd", std::nullopt},
      {"spaced", ProfileSettings{{"region", "ap-south-1"}}},
      {"onlyconfig", ProfileSettings{}},
      {"empty", ProfileSettings{}},
      {"colon", ProfileSettings{{"aws_access_key_id", "AKIDCOLON"},
                                {"aws_secret_access_key", "se=cret:x"},
                                {"region", "eu-north-1"}}},
      {"corp", std::nullopt},
      {"sso-session corp", std::nullopt},
      {"", std::nullopt},
      {"missing", std::nullopt},
  };
  // Streaming the profile name into the failure tells which case broke.
  for (const auto& c : cases) EXPECT_EQ(loadProfile(c.profile, env), c.want) << c.profile;
}

// "~/" in a variable is expanded with HOME, and an empty AWS_CONFIG_FILE counts as unset and falls
// back to ~/.aws/config. Without HOME the default paths are empty, but a variable that names a
// full path is still used.
TEST(SharedFiles, LocationsComeFromTheEnvironmentOrHome) {
  testbed::ScratchDir home("config_test");
  std::string h = home.path();
  struct Case {
    std::map<std::string, std::string> env;
    std::string credentials, config;
  } cases[] = {
      {{{"HOME", h}}, h + "/.aws/credentials", h + "/.aws/config"},
      {{{"HOME", h}, {"AWS_SHARED_CREDENTIALS_FILE", "/etc/c"}, {"AWS_CONFIG_FILE", "/etc/f"}},
       "/etc/c",
       "/etc/f"},
      {{{"HOME", h}, {"AWS_SHARED_CREDENTIALS_FILE", "~/x/creds"}, {"AWS_CONFIG_FILE", ""}},
       h + "/x/creds",
       h + "/.aws/config"},
      {{}, "", ""},
      {{{"AWS_CONFIG_FILE", "/only/config"}}, "", "/only/config"},
  };
  for (const auto& c : cases) {
    SharedFiles f = sharedFiles(mapEnvironment(c.env));
    EXPECT_EQ(f.credentials, c.credentials);
    EXPECT_EQ(f.config, c.config);
  }
}

// The files named by the variables replace the ones under HOME: AKIDHOME in ~/.aws/credentials
// must not appear in the result.
TEST(SharedFiles, FilesNamedByTheEnvironmentAreRead) {
  testbed::ScratchDir home("config_test");
  std::string creds = home.write("elsewhere/creds", "[ci]\naws_access_key_id = AKIDCI\n");
  std::string config = home.write("elsewhere/conf", "[profile ci]\nregion = sa-east-1\n");
  home.write(".aws/credentials", "[ci]\naws_access_key_id = AKIDHOME\n");
  Environment env = mapEnvironment(
      {{"HOME", home.path()}, {"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", config}});
  EXPECT_EQ(loadProfile("ci", env),
            (ProfileSettings{{"aws_access_key_id", "AKIDCI"}, {"region", "sa-east-1"}}));
  // Neither file there: no profile at all, not an error.
  EXPECT_EQ(loadProfile("ci", mapEnvironment({{"HOME", home.path() + "/nowhere"}})), std::nullopt);
  // With no HOME and no file variables there is no path to read, which is no profile rather than
  // an error.
  EXPECT_EQ(loadProfile("default", mapEnvironment({})), std::nullopt);
}

// Each case breaks one file and leaves the other sound, then checks that the error names the
// broken file's path and the reason, with its line number, given in `says`.
TEST(SharedFiles, AFileThatCannotBeReadCleanlyIsAnErrorNamingFileAndLine) {
  struct Case {
    const char* name;
    std::string credentials;
    std::string says;  // besides the file's path
    bool inConfigFile = false;  // the broken text is the config file's, not the credentials'
  } cases[] = {
      {"byte order mark", "\xEF\xBB\xBF[default]\naws_access_key_id = AKID\n",
       "line 1: the file starts with a UTF-8 byte order mark"},
      {"unterminated section", "[default]\naws_access_key_id = AKID\n[other\nregion = x\n",
       "line 3: a section line without \"]\""},
      {"duplicated section",
       "[default]\naws_access_key_id = AKID\n\n[dev]\nregion = x\n[default]\naws_access_key_id = "
       "OTHER\n",
       "line 6: the section [default] is given a second time"},
      {"setting without \"=\"", "[default]\naws_access_key_id AKID\n",
       "line 2: a line without \"=\""},
      {"line without \"=\" before any section", "aws_access_key_id\n[default]\nregion = x\n",
       "line 1: a line without \"=\""},
      {"indented line without \"=\" that continues nothing", "[default]\n  AKID\n",
       "line 2: a line without \"=\""},
      {"config line without \"=\"", "[profile dev]\nregion eu-west-1\n",
       "line 2: a line without \"=\"", true},
  };
  for (const auto& c : cases) {
    testbed::ScratchDir home("config_test");
    // The other file must parse, so that the error can come only from the broken one.
    const std::string sound = "[default]\nregion = eu-west-1\n";
    const std::string path =
        home.write(c.inConfigFile ? ".aws/config" : ".aws/credentials", c.credentials);
    home.write(c.inConfigFile ? ".aws/credentials" : ".aws/config", sound);
    Environment env = mapEnvironment({{"HOME", home.path()}});
    try {
      // Any profile: the file as a whole is refused, not only the broken section.
      loadProfile("dev", env);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      const std::string what = e.what();
      // The message has to name the broken file, found by its full path, not only the fault.
      EXPECT_NE(what.find(path), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
    }
  }
}

// A directory at the credentials path exists but cannot be read as a file, which must be an error
// naming that path rather than a silent nullopt.
TEST(SharedFiles, AFileThatExistsButCannotBeOpenedIsAnError) {
  testbed::ScratchDir home("config_test");
  // A folder where the file should be cannot be read as one.
  fs::create_directories(home.path() + "/.aws/credentials");
  Environment env = mapEnvironment({{"HOME", home.path()}});
  try {
    loadProfile("default", env);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(home.path() + "/.aws/credentials"), std::string::npos)
        << e.what();
  }
}

// A variable set to "" must read as "", not as nullopt. Callers such as nonEmpty decide for
// themselves whether an empty value counts.
TEST(Environments, MapAndProcessEnvironmentTellUnsetFromEmpty) {
  Environment m = mapEnvironment({{"A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(m("A"), "1");
  EXPECT_EQ(m("EMPTY"), "");
  EXPECT_EQ(m("B"), std::nullopt);

  ::setenv("SDK_CONFIG_TEST_VAR", "value", 1);
  // The process environment is created after setenv and queried again after unsetenv, so each call
  // reads the live environment rather than a copy made at creation.
  Environment p = processEnvironment();
  EXPECT_EQ(p("SDK_CONFIG_TEST_VAR"), "value");
  ::unsetenv("SDK_CONFIG_TEST_VAR");
  EXPECT_EQ(p("SDK_CONFIG_TEST_VAR"), std::nullopt);
}

// An empty explicit profile and an empty AWS_PROFILE both count as unset. AWS_DEFAULT_PROFILE is
// never read, so it leaves "default" in effect.
TEST(ActiveProfile, ExplicitThenAwsProfileThenDefault) {
  struct Case {
    std::optional<std::string> explicitProfile;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"ops", {{"AWS_PROFILE", "dev"}}, "ops"},
      {std::nullopt, {{"AWS_PROFILE", "dev"}}, "dev"},
      {std::nullopt, {}, "default"},
      {"", {{"AWS_PROFILE", "dev"}}, "dev"},
      {std::nullopt, {{"AWS_PROFILE", ""}}, "default"},
      {std::nullopt, {{"AWS_DEFAULT_PROFILE", "legacy"}}, "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activeProfile(c.explicitProfile, mapEnvironment(c.env)), c.want);
  }
}

// An empty client region and an empty AWS_REGION are passed over, which reaches the profile's
// region. A profile with no region setting gives nullopt, the same as no profile.
TEST(ResolveRegion, ClientThenAwsRegionThenDefaultRegionThenProfile) {
  ProfileSettings withRegion{{"region", "ap-southeast-2"}};
  struct Case {
    std::optional<std::string> client;
    std::optional<ProfileSettings> profile;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {"eu-north-1", withRegion, {{"AWS_REGION", "us-east-2"}}, "eu-north-1"},
      {std::nullopt,
       withRegion,
       {{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "x"}},
       "us-east-2"},
      {std::nullopt, withRegion, {{"AWS_DEFAULT_REGION", "ca-central-1"}}, "ca-central-1"},
      {std::nullopt, withRegion, {}, "ap-southeast-2"},
      {std::nullopt, std::nullopt, {}, std::nullopt},
      {std::nullopt, ProfileSettings{{"output", "json"}}, {}, std::nullopt},
      {"", withRegion, {{"AWS_REGION", ""}}, "ap-southeast-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveRegion(c.client, c.profile, mapEnvironment(c.env)), c.want);
  }
}

// IAM always goes to iam.amazonaws.com, signed for us-east-1, whatever the region. STS and S3
// without a region go to their global hosts, also signed for us-east-1. Service names are matched
// regardless of case ("EC2"). A trailing slash on a configured URL is dropped. A custom endpoint
// lets a regional service run without a region, signing for us-east-1.
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS, or the profile's ignore_configured_endpoint_urls, set to
// true in any case restores the standard host, while "false" keeps the override.
TEST(ResolveEndpoint, StandardHostsAndOverrides) {
  ProfileSettings bed{{"endpoint_url", "http://127.0.0.1:7000/"}};
  struct Case {
    std::string service;
    std::optional<std::string> region;
    std::optional<ProfileSettings> profile;
    std::map<std::string, std::string> env;
    ResolvedEndpoint want;
  } cases[] = {
      {"ec2",
       "eu-west-1",
       std::nullopt,
       {},
       {"https://ec2.eu-west-1.amazonaws.com", "eu-west-1", false}},
      {"ssm",
       "us-west-2",
       std::nullopt,
       {},
       {"https://ssm.us-west-2.amazonaws.com", "us-west-2", false}},
      {"iam", "eu-west-1", std::nullopt, {}, {"https://iam.amazonaws.com", "us-east-1", false}},
      {"iam", std::nullopt, std::nullopt, {}, {"https://iam.amazonaws.com", "us-east-1", false}},
      {"sts",
       "eu-central-1",
       std::nullopt,
       {},
       {"https://sts.eu-central-1.amazonaws.com", "eu-central-1", false}},
      {"sts", std::nullopt, std::nullopt, {}, {"https://sts.amazonaws.com", "us-east-1", false}},
      {"s3",
       "ap-northeast-1",
       std::nullopt,
       {},
       {"https://s3.ap-northeast-1.amazonaws.com", "ap-northeast-1", false}},
      {"s3", std::nullopt, std::nullopt, {}, {"https://s3.amazonaws.com", "us-east-1", false}},
      {"EC2",
       "eu-west-1",
       std::nullopt,
       {},
       {"https://ec2.eu-west-1.amazonaws.com", "eu-west-1", false}},
      // Overrides: per service, then global, then the profile.
      {"ec2",
       "eu-west-1",
       bed,
       {{"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:5000"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:6000"}},
       {"http://127.0.0.1:5000", "eu-west-1", true}},
      {"iam",
       std::nullopt,
       bed,
       {{"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:5000"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:6000/"}},
       {"http://127.0.0.1:6000", "us-east-1", true}},
      {"s3", "eu-west-1", bed, {}, {"http://127.0.0.1:7000", "eu-west-1", true}},
      {"ssm", std::nullopt, bed, {}, {"http://127.0.0.1:7000", "us-east-1", true}},
      {"sts",
       "us-west-1",
       std::nullopt,
       {{"AWS_ENDPOINT_URL_STS", "https://localhost:8443"}},
       {"https://localhost:8443", "us-west-1", true}},
      {"s3",
       std::nullopt,
       std::nullopt,
       {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000"}},
       {"http://127.0.0.1:9000", "us-east-1", true}},
      {"iam",
       std::nullopt,
       std::nullopt,
       {{"AWS_ENDPOINT_URL_IAM", "http://127.0.0.1:9001"}},
       {"http://127.0.0.1:9001", "us-east-1", true}},
      {"ssm",
       "eu-west-3",
       std::nullopt,
       {{"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:9002"}},
       {"http://127.0.0.1:9002", "eu-west-3", true}},
      // An empty variable is no override.
      {"ec2",
       "eu-west-1",
       std::nullopt,
       {{"AWS_ENDPOINT_URL_EC2", ""}},
       {"https://ec2.eu-west-1.amazonaws.com", "eu-west-1", false}},
      // Configured endpoints switched off, by the environment or the profile.
      {"ec2",
       "eu-west-1",
       bed,
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:6000"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       {"https://ec2.eu-west-1.amazonaws.com", "eu-west-1", false}},
      {"s3",
       std::nullopt,
       ProfileSettings{{"endpoint_url", "http://127.0.0.1:7000"},
                       {"ignore_configured_endpoint_urls", "TRUE"}},
       {},
       {"https://s3.amazonaws.com", "us-east-1", false}},
      {"ec2",
       "eu-west-1",
       bed,
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}},
       {"http://127.0.0.1:7000", "eu-west-1", true}},
      // The STS endpoints setting is STS's alone: a value it does not know concerns no other.
      {"ec2",
       "eu-west-1",
       std::nullopt,
       {{"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
       {"https://ec2.eu-west-1.amazonaws.com", "eu-west-1", false}},
      {"s3",
       "eu-west-1",
       ProfileSettings{{"sts_regional_endpoints", "sometimes"}},
       {},
       {"https://s3.eu-west-1.amazonaws.com", "eu-west-1", false}},
      {"iam",
       "eu-west-1",
       std::nullopt,
       {{"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
       {"https://iam.amazonaws.com", "us-east-1", false}},
  };
  for (const auto& c : cases) {
    // A fresh map environment per case keeps the variables of one case from reaching the next.
    ResolvedEndpoint got = resolveEndpoint(c.service, c.region, c.profile, mapEnvironment(c.env));
    EXPECT_EQ(got.url, c.want.url) << c.service << " " << c.region.value_or("-");
    // A custom URL keeps the region it is given for signing, so the signing region is checked
    // apart from the URL.
    EXPECT_EQ(got.signingRegion, c.want.signingRegion)
        << c.service << " " << c.region.value_or("-");
    EXPECT_EQ(got.custom, c.want.custom) << c.service << " " << c.region.value_or("-");
  }
}

// Each case must throw sdk::Error whose message contains `mentions`. An empty region counts as no
// region ("No region for ssm"). A region with dots, slashes or capitals is refused before it can
// go into a host name. A URL without a scheme or without a host is reported under the variable
// that held it. STS refuses "global" with or without a region, quoting the value.
TEST(ResolveEndpoint, MistakesAreErrorsThatSayWhy) {
  struct Case {
    std::string service;
    std::optional<std::string> region;
    std::map<std::string, std::string> env;
    std::string mentions;
  } cases[] = {
      {"ec2", std::nullopt, {}, "AWS_REGION"},
      {"ssm", "", {}, "No region for ssm"},
      {"lambda", "eu-west-1", {}, "lambda"},
      {"ec2", "eu-west-1.evil.example/", {}, "Invalid region"},
      {"ec2", "EU-WEST-1", {}, "Invalid region"},
      {"ec2", "eu-west-1", {{"AWS_ENDPOINT_URL", "127.0.0.1:5000"}}, "AWS_ENDPOINT_URL"},
      {"s3", "eu-west-1", {{"AWS_ENDPOINT_URL_S3", "http://"}}, "AWS_ENDPOINT_URL_S3"},
      {"sts",
       "eu-west-1",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
       "AWS_STS_REGIONAL_ENDPOINTS"},
      {"sts", std::nullopt, {{"AWS_STS_REGIONAL_ENDPOINTS", "global"}}, "\"global\""},
  };
  for (const auto& c : cases) {
    try {
      // No profile is passed, so only the region and the case's variables can cause the error.
      resolveEndpoint(c.service, c.region, std::nullopt, mapEnvironment(c.env));
      ADD_FAILURE() << c.service << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sdk
