// The module's operations under their names, with their parameters in order and their defaults:
// a call with only the leading arguments must compile, and mean what the defaults say.
#include "bin/probeyard/probeyard.h"

#include <gtest/gtest.h>

#include <concepts>
#include <type_traits>

namespace {

using Opt = std::optional<std::string>;

// Each line: one operation, called with the arguments the module's callers pass, in order.
// Operations with defaults are called without the defaulted arguments as well.
static_assert(requires(sdk::Client& c, const DeployArgs& a, const std::string& s, const Opt& o,
                       TagList& tags, TestSubnetEntry& e, TestSubnetEntry* ep,
                       const LaunchRequest& launch, const TestResultArgs& r) {
  { start_aws_session(s, o) } -> std::same_as<AwsSession>;
  { start_aws_session(s) } -> std::same_as<AwsSession>;
  { getAllEc2InVpc(c, s) } -> std::same_as<std::optional<std::vector<std::string>>>;
  { getEipAllocationId(c, s, s) } -> std::same_as<Opt>;
  { getEc2(c, s) } -> std::same_as<TestEc2Info>;
  { createS3Policy(c, a) } -> std::same_as<std::string>;
  { createEc2Role(c, s) } -> std::same_as<void>;
  { createInstanceProfile(c) } -> std::same_as<void>;
  { deleteInstanceProfile(c) } -> std::same_as<void>;
  { deleteKeyPair(c, s, a) } -> std::same_as<void>;
  { populateTags(tags, s) } -> std::same_as<void>;
  { createKeyPair(c, &c, s, a) } -> std::same_as<std::string>;
  { createEc2WithRetry(c, launch) } -> std::same_as<Opt>;
  { deduceTag(r, ep) } -> std::same_as<std::string>;
  { deduceTag(r) } -> std::same_as<std::string>;
  { getAMIByName(c, a) } -> std::same_as<std::string>;
  { getAMI(c, a) } -> std::same_as<std::string>;
  { associateEIP(c, s, a) } -> std::same_as<void>;
  { releaseEIP(c, s, s, s, a) } -> std::same_as<void>;
  { getSgId(c, s, s) } -> std::same_as<Opt>;
  { getNetworkInterfaces(c, s) } -> std::same_as<std::vector<sdk::Json>>;
  { createSG(c, s, a) } -> std::same_as<Opt>;
  { createPrivateInfSG(c, s, a) } -> std::same_as<Opt>;
  { deleteSG(c, s, a) } -> std::same_as<void>;
  { getVpcId(c, s) } -> std::same_as<std::string>;
  { createNetworkfInterface(c, s, s, o, a) } -> std::same_as<void>;
  { deleteAttachment(c, o, s, a) } -> std::same_as<void>;
  { deleteNetworkInterface(c, o, a) } -> std::same_as<void>;
  { lookupInf2PrivateIp(c, s, e) } -> std::same_as<void>;
  { createEc2(c, c, s, s, s, o, a, ep, o, o, o, o) } -> std::same_as<void>;
  { createEc2(c, c, s, s, s, o, a) } -> std::same_as<void>;
  { deleteEc2(c, c, s, a) } -> std::same_as<void>;
  { getS3TestResults(&c, r) } -> std::same_as<int>;
  { deployEc2s(c, &c, c, s, a) } -> std::same_as<void>;
  { terminateEc2s(c, c, a) } -> std::same_as<void>;
  { getPemKeyFromSSM(c, s, a) } -> std::same_as<void>;
  { get_aws_metadata() } -> std::same_as<sdk::Json>;
  { probeyardMain(std::vector<std::string>{}) } -> std::same_as<int>;
});

// The launch's own exception type is a general exception, and only the launch retry catches it.
static_assert(std::is_base_of_v<std::exception, InvalidParameterValueException>);

}  // namespace

TEST(ProbeyardModuleTest, MainWithHelpRunsNothingElse) {
  // The module's main, started with --help, prints and ends with status 0 before anything else.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(probeyardMain({"--help"}), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("--backup_folder"), std::string::npos);
}
