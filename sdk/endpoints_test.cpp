/*
 * Checks endpoint resolution three ways: table cases through resolveEndpoint() with environment
 * and profile settings, settings that must throw sdk::Error, and a row-by-row comparison with
 * botocore run as an oracle script. oracleRows() turns a script's JSON-lines output into rows. The
 * two oracle tests loop over these rows and expect either a thrown error or the same host and
 * signing region. Both oracle tests skip when botocore cannot be imported and stop if the script
 * exits nonzero. They count rows per partition or per refused service, so a short or empty output
 * cannot pass.
 */
#include "sdk/endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/config.h"
#include "sdk/errors.h"
#include "sdk/json.h"
#include "tests/support/bed_fixture.h"

namespace sdk {
namespace {

// The cases that went wrong without partition data, and the settings that pick a variant.
TEST(ResolveEndpoint, PartitionsGlobalServicesAndVariants) {
  // url includes the scheme, and signingRegion is compared on its own, so a right host signed for
  // the wrong region still fails.
  struct Case {
    const char* name;
    std::string service;
    std::optional<std::string> region;
    std::map<std::string, std::string> env;
    std::optional<ProfileSettings> profile;
    std::string url;
    std::string signingRegion;
  } cases[] = {
      {"China: EC2", "ec2", "cn-north-1", {}, std::nullopt,
       "https://ec2.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"China: S3", "s3", "cn-northwest-1", {}, std::nullopt,
       "https://s3.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1"},
      {"China: IAM", "iam", "cn-north-1", {}, std::nullopt,
       "https://iam.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"China: IAM from the other region", "iam", "cn-northwest-1", {}, std::nullopt,
       "https://iam.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"GovCloud: IAM", "iam", "us-gov-east-1", {}, std::nullopt,
       "https://iam.us-gov.amazonaws.com", "us-gov-west-1"},
      {"GovCloud: SSM", "ssm", "us-gov-west-1", {}, std::nullopt,
       "https://ssm.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"commercial: IAM", "iam", "eu-west-1", {}, std::nullopt, "https://iam.amazonaws.com",
       "us-east-1"},
      {"commercial: IAM without region", "iam", std::nullopt, {}, std::nullopt,
       "https://iam.amazonaws.com", "us-east-1"},
      {"a region newer than the data", "ec2", "eu-east-9", {}, std::nullopt,
       "https://ec2.eu-east-9.amazonaws.com", "eu-east-9"},
      {"STS regional by default", "sts", "us-east-1", {}, std::nullopt,
       "https://sts.us-east-1.amazonaws.com", "us-east-1"},
      {"STS legacy in a legacy region", "sts", "eu-west-1",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}}, std::nullopt, "https://sts.amazonaws.com",
       "us-east-1"},
      {"STS legacy from the profile", "sts", "us-west-2", {},
       ProfileSettings{{"sts_regional_endpoints", "legacy"}}, "https://sts.amazonaws.com",
       "us-east-1"},
      {"STS legacy in a newer region", "sts", "ap-east-1",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}}, std::nullopt,
       "https://sts.ap-east-1.amazonaws.com", "ap-east-1"},
      {"STS regional wins over the profile", "sts", "eu-west-1",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "regional"}},
       ProfileSettings{{"sts_regional_endpoints", "legacy"}}, "https://sts.eu-west-1.amazonaws.com",
       "eu-west-1"},
      {"FIPS", "ec2", "us-east-1", {{"AWS_USE_FIPS_ENDPOINT", "true"}}, std::nullopt,
       "https://ec2-fips.us-east-1.amazonaws.com", "us-east-1"},
      {"FIPS from the profile", "ssm", "us-west-2", {},
       ProfileSettings{{"use_fips_endpoint", "true"}}, "https://ssm-fips.us-west-2.amazonaws.com",
       "us-west-2"},
      {"FIPS off in the environment wins over the profile", "ssm", "us-west-2",
       {{"AWS_USE_FIPS_ENDPOINT", "false"}}, ProfileSettings{{"use_fips_endpoint", "true"}},
       "https://ssm.us-west-2.amazonaws.com", "us-west-2"},
      {"FIPS IAM", "iam", "us-east-1", {{"AWS_USE_FIPS_ENDPOINT", "true"}}, std::nullopt,
       "https://iam-fips.amazonaws.com", "us-east-1"},
      {"dual-stack", "ec2", "eu-west-1", {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, std::nullopt,
       "https://ec2.eu-west-1.api.aws", "eu-west-1"},
      {"dual-stack S3", "s3", "us-east-1", {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, std::nullopt,
       "https://s3.dualstack.us-east-1.amazonaws.com", "us-east-1"},
      {"FIPS and dual-stack S3", "s3", "us-west-2",
       {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}, {"AWS_USE_FIPS_ENDPOINT", "true"}}, std::nullopt,
       "https://s3-fips.dualstack.us-west-2.amazonaws.com", "us-west-2"},
      // IAM's own variant hosts, where the partition's templates would name no real host.
      {"China: dual-stack IAM", "iam", "cn-north-1", {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       std::nullopt, "https://iam.global.api.amazonwebservices.com.cn", "cn-north-1"},
      {"China: FIPS IAM", "iam", "cn-northwest-1", {{"AWS_USE_FIPS_ENDPOINT", "true"}},
       std::nullopt, "https://iam-fips.amazonaws.com.cn", "cn-northwest-1"},
      {"China: FIPS and dual-stack IAM", "iam", "cn-north-1",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, std::nullopt,
       "https://iam-fips.api.amazonwebservices.com.cn", "cn-northwest-1"},
      {"GovCloud: dual-stack IAM", "iam", "us-gov-east-1", {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       std::nullopt, "https://iam.us-gov.api.aws", "us-gov-west-1"},
      {"GovCloud: FIPS and dual-stack IAM", "iam", "us-gov-west-1",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, std::nullopt,
       "https://iam.us-gov.api.aws", "us-gov-west-1"},
      {"GovCloud: FIPS IAM", "iam", "us-gov-west-1", {{"AWS_USE_FIPS_ENDPOINT", "true"}},
       std::nullopt, "https://iam.us-gov.amazonaws.com", "us-gov-west-1"},
      {"commercial: FIPS and dual-stack IAM", "iam", "eu-west-1",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, std::nullopt,
       "https://iam-fips.global.api.aws", "us-east-1"},
      {"commercial: dual-stack IAM", "iam", "eu-west-1", {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       std::nullopt, "https://iam.global.api.aws", "us-east-1"},
      {"China: dual-stack S3", "s3", "cn-north-1", {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       std::nullopt, "https://s3.dualstack.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"an override wins over everything", "iam", "cn-north-1",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:5000"}, {"AWS_USE_FIPS_ENDPOINT", "true"}},
       std::nullopt, "http://127.0.0.1:5000", "cn-north-1"},
  };
  // EXPECT rather than ASSERT, with each failure tagged by the case name, so one run reports every
  // wrong case.
  for (const auto& c : cases) {
    ResolvedEndpoint got = resolveEndpoint(c.service, c.region, c.profile, mapEnvironment(c.env));
    EXPECT_EQ(got.url, c.url) << c.name;
    EXPECT_EQ(got.signingRegion, c.signingRegion) << c.name;
  }
}

// Each setting here must end as sdk::Error rather than a quiet fallback: an unknown STS mode, FIPS
// in a region no partition knows, a region name with extra dotted labels, and FIPS S3 in China
// with or without dual-stack.
TEST(ResolveEndpoint, SettingsThatCannotBeHonouredAreErrors) {
  struct Case {
    const char* name;
    std::string service;
    std::string region;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"unknown STS setting", "sts", "us-east-1", {{"AWS_STS_REGIONAL_ENDPOINTS", "global"}}},
      {"no FIPS endpoint in a region of no partition", "ec2", "xx-east-9",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}}},
      {"malformed region", "iam", "cn-north-1.evil.example", {}},
      {"no FIPS S3 in China", "s3", "cn-north-1", {{"AWS_USE_FIPS_ENDPOINT", "true"}}},
      {"no FIPS and dual-stack S3 in China", "s3", "cn-northwest-1",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}}},
  };
  for (const auto& c : cases) {
    // Only the type is checked, so any subclass of sdk::Error also passes.
    EXPECT_THROW(resolveEndpoint(c.service, c.region, std::nullopt, mapEnvironment(c.env)), Error)
        << c.name;
  }
}

// One line of an endpoint oracle's output: what botocore found for a service, region and variant.
struct OracleRow {
  // The whole parsed line; besides the four key fields it holds either hostname and signingRegion,
  // or an error member.
  Json want;
  std::string service;
  std::string region;
  bool fips = false;
  bool dualstack = false;
  std::string what;  // the three named together, for failure messages
};

// Each line of the script's output must be one JSON document carrying service, region, fips and
// dualstack.
std::vector<OracleRow> oracleRows(const std::string& output) {
  std::vector<OracleRow> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    OracleRow row;
    row.want = Json::parse(line);
    row.service = row.want.at("service");
    row.region = row.want.at("region");
    row.fips = row.want.at("fips");
    row.dualstack = row.want.at("dualstack");
    // For example "s3 in us-west-2 fips dualstack"; used only to label failures.
    row.what = row.service + " in " + row.region + (row.fips ? " fips" : "") +
               (row.dualstack ? " dualstack" : "");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every region of the three partitions, each service, each variant: host and signing region as
// botocore's resolver finds them in its own (untrimmed) partition data.
TEST(PartitionEndpoint, MatchesBotocoreForEveryRegionServiceAndVariant) {
  // cannotImport() returns an empty string when the module loads; otherwise it returns the reason,
  // which becomes the skip message.
  if (auto missing = testbed::cannotImport("botocore.regions"); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  testbed::ScriptResult oracle = testbed::runBedScript("sdk/testdata/endpoints_oracle.py");
  // ASSERT, so a failed script, which would give no rows or only some, stops the test here with
  // its output shown.
  ASSERT_EQ(oracle.status, 0) << oracle.output;

  std::map<std::string, int> perPartition;
  int rows = 0;
  // The structured binding follows OracleRow's member order. Swapping two members of the same type
  // (service, region and what, or fips and dualstack) would silently rebind these names.
  for (const auto& [want, service, region, fips, dualstack, what] : oracleRows(oracle.output)) {
    ++rows;
    // EXPECT_THROW fails on a nullopt as well, so a row botocore refused must throw here too.
    if (want.contains("error")) {
      EXPECT_THROW(partitionEndpoint(service, region, fips, dualstack), Error) << what;
      continue;
    }
    std::optional<PartitionEndpoint> got = partitionEndpoint(service, region, fips, dualstack);
    // ASSERT, because the lines below dereference the result; nullopt means no partition knew a
    // region the oracle resolved.
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(got->hostname, want.at("hostname")) << what;
    EXPECT_EQ(got->signingRegion, want.at("signingRegion")) << what;
    ++perPartition[got->partition];
    if (!fips && !dualstack) {
      // What a client is made with, from the region alone.
      ResolvedEndpoint resolved = resolveEndpoint(service, region, std::nullopt, mapEnvironment({}));
      EXPECT_EQ(resolved.url, "https://" + want.at("hostname").get<std::string>()) << what;
      EXPECT_EQ(resolved.signingRegion, want.at("signingRegion")) << what;
    }
  }
  // Every partition and service took part.
  EXPECT_GT(rows, 500);
  // Lower bounds on counted rows. 5 * 4 * 20 means at least 400 in aws. The other two partitions
  // need 5 * 4 * 2 - 8, which is at least 32.
  EXPECT_GE(perPartition["aws"], 5 * 4 * 20);
  EXPECT_GE(perPartition["aws-cn"], 5 * 4 * 2 - 8);
  EXPECT_GE(perPartition["aws-us-gov"], 5 * 4 * 2 - 8);
}

// IAM and S3 in their FIPS and dual-stack variants, in every region of the three partitions: host
// and signing region as botocore's clients take them from the services' own endpoint rules.
TEST(ResolveEndpoint, VariantsMatchBotocoresClients) {
  if (auto missing = testbed::cannotImport("botocore.session"); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  testbed::ScriptResult oracle = testbed::runBedScript("sdk/testdata/client_endpoints_oracle.py");
  ASSERT_EQ(oracle.status, 0) << oracle.output;

  std::map<std::string, int> refused;
  int rows = 0;
  for (const auto& [want, service, region, fips, dualstack, what] : oracleRows(oracle.output)) {
    // Both flags are spelt out for every row, false included, so each row names its variant fully.
    const Environment env =
        mapEnvironment({{"AWS_USE_FIPS_ENDPOINT", fips ? "true" : "false"},
                        {"AWS_USE_DUALSTACK_ENDPOINT", dualstack ? "true" : "false"}});
    ++rows;
    if (want.contains("error")) {
      EXPECT_THROW(resolveEndpoint(service, region, std::nullopt, env), Error) << what;
      // Refusals are counted per service so the last check can prove they actually happened.
      ++refused[service];
      continue;
    }
    ResolvedEndpoint got = resolveEndpoint(service, region, std::nullopt, env);
    EXPECT_EQ(got.url, "https://" + want.at("hostname").get<std::string>()) << what;
    EXPECT_EQ(got.signingRegion, want.at("signingRegion")) << what;
  }
  // More than 200 rows, so an oracle that printed little or nothing fails.
  EXPECT_GT(rows, 200);
  // serviceEndpoint() refuses FIPS S3 in aws-cn with or without dual-stack. Two regions times two
  // dual-stack settings give the 4.
  EXPECT_GE(refused["s3"], 4);  // FIPS S3 in both regions of China
}

}  // namespace
}  // namespace sdk
