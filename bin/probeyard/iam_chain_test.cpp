/*
 * Tests the IAM chain functions of iam_chain.h in two ways: against an account bed that keeps IAM
 * state across calls, and against a scripted transport that answers each request with the next
 * fixed reply. The IamChainBed fixture resets the bed and RunOutcome and builds iam and sts
 * clients that share one recording transport. It also offers helpers that read state back through
 * the iam client. Most tests build some state, clear the recorder, run the code under test, and
 * then compare the log lines, the operations sent, the request fields and the state left behind.
 * The scripted table at the end drives deleteInstanceProfile once per state of the chain, checking
 * operations, log, recorded failures, stack-trace count and the thrown code.
 */
#include "bin/probeyard/iam_chain.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "platform/run_outcome.h"
#include "sdk/errors.h"
#include "tests/support/account_bed.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace {

using opstest::bed;
using testbed::error;
using testbed::info;
using testbed::LogLine;
using Fields = std::map<std::string, std::string>;

// The fixed names of the chain, as the header names them; the helpers and the literal replies
// below look these names up directly.
const char* const kPolicy = "orvanta-test-ec2-policy";
const char* const kRole = "orvanta-test-ec2-role";
const char* const kProfile = "orvanta-test-ec2-instance-profile";

// The exact text policyText must give for s3AccessPolicy: keys in order, ", " and ": " as
// separators, no line break. The comparison is byte for byte, so any change to key order or
// spacing fails the tests that use it.
const char* const kS3PolicyText =
    R"({"Version": "2012-10-17", "Statement": [)"
    R"({"Effect": "Allow", "Action": ["s3:ListBucket"], "Resource": ["arn:aws:s3:::*"]}, )"
    R"({"Effect": "Allow", "Action": ["s3:GetObject"], "Resource": ["arn:aws:s3:::*"]}, )"
    R"({"Effect": "Allow", "Action": ["s3:PutObject"], "Resource": ["arn:aws:s3:::*"]}]})";
// The trust policy as sent with the default principal kEc2ServicePrincipal; CreateRole's
// AssumeRolePolicyDocument must equal it.
const char* const kTrustPolicyText =
    R"({"Version": "2012-10-17", "Statement": [)"
    R"({"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})";

// Each creation step logs its line at info level before sending its request; tests compare level
// and message together.
const LogLine kCreatePolicy = info("- Create policy orvanta-test-ec2-policy");
const LogLine kCreateRole = info("- Create role orvanta-test-ec2-role");
const LogLine kAttach = info("- Attach policy to role");
const LogLine kCreateProfile = info("- Create instance profile orvanta-test-ec2-instance-profile");
const LogLine kAddRole = info("- Add role to instance profile");
// Removal lines start with two blanks, while creation lines start with "- "; both forms are
// matched exactly.
const LogLine kRemoveRole =
    info("  Remove role from instance profile orvanta-test-ec2-instance-profile");
const LogLine kDeleteProfile = info("  Delete instance profile orvanta-test-ec2-instance-profile");

// Gives each test a fresh bed, a cleared RunOutcome and a scratch working directory. One recorder
// is shared by both clients, so operations(*recorder_) lists IAM and STS requests as a single
// sequence; that is how GetCallerIdentity shows up between CreatePolicy and CreateRole.
class IamChainBed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bed and the recorded failures are reset before the clients are built, so no state or
    // failure from an earlier test is seen.
    opstest::resetBed();
    RunOutcome::reset();
    // The recorder is made first and passed to both clients. Later, recorder_->clear() drops
    // whatever the setup sent, so only the requests of the code under test are compared.
    recorder_ = opstest::recorder();
    iam_ = opstest::client("iam", recorder_);
    sts_ = opstest::client("sts", recorder_);
  }

  // The three steps of a deployment with "--ec2_role default"; returns the policy ARN used.
  std::string deployChain(const DeployArgs& args = {}) {
    // sts_ is passed so that createS3Policy can find the account when the policy already exists
    // and args.account is empty.
    const std::string arn = createS3Policy(*iam_, args, sts_.get());
    createEc2Role(*iam_, arn);
    createInstanceProfile(*iam_);
    return arn;
  }

  // Index-based: callers save log_.lines().size() before a step and read only the lines that step
  // added.
  std::vector<LogLine> logSince(size_t from) const { return log_.since(from); }

  // An "**Alert**" line for an object that exists already.
  static bool isAlreadyExistsAlert(const LogLine& line) {
    // Matches on a prefix only, because the rest of the message is the SDK's wording of the
    // refusal. The level must be info, unlike the removal's error lines.
    return line.level == "info" &&
           line.message.rfind("  **Alert** An error occurred (EntityAlreadyExists)", 0) == 0;
  }

  // These read-back helpers send their requests through the same recording transport. Tests
  // therefore read testbed::operations and recorder_->sent() before calling them.
  std::vector<std::string> attachedToRole(const std::string& role) const {
    std::vector<std::string> out;
    // value() with an empty-array default yields an empty list when the reply has no
    // AttachedPolicies member, instead of throwing.
    for (auto& p : iam_->call("ListAttachedRolePolicies", {{"RoleName", role}})
                       .value("AttachedPolicies", sdk::Json::array())) {
      out.push_back(p.at("PolicyArn").get<std::string>());
    }
    return out;
  }

  std::vector<std::string> rolesOfProfile() const {
    std::vector<std::string> out;
    // at("InstanceProfile") expects the profile to exist; when it does not, the call itself fails
    // with the service error.
    for (auto& r : iam_->call("GetInstanceProfile", {{"InstanceProfileName", kProfile}})
                       .at("InstanceProfile")
                       .value("Roles", sdk::Json::array())) {
      out.push_back(r.at("RoleName").get<std::string>());
    }
    return out;
  }

  // ARNs of the account's own policies named `name`, attached or not, over all pages.
  std::vector<std::string> policiesNamed(const std::string& name) const {
    std::vector<std::string> out;
    // Scope Local keeps to the account's own policies. There is no OnlyAttached filter, so
    // unattached policies count too, unlike the first listing that deleteInstanceProfile sends.
    for (auto& page : iam_->paginate("ListPolicies", {{"Scope", "Local"}})) {
      for (auto& p : page.value("Policies", sdk::Json::array())) {
        if (p.at("PolicyName") == name) out.push_back(p.at("Arn").get<std::string>());
      }
    }
    return out;
  }

  // NoSuchEntity means absent; any other code is rethrown, so a refused or failed lookup is never
  // taken as absence.
  bool exists(const std::string& operation, const sdk::Json& params) const {
    try {
      iam_->call(operation, params);
      return true;
    } catch (const sdk::ClientError& e) {
      if (e.code() == "NoSuchEntity") return false;
      throw;
    }
  }

  static std::string s3Text() { return kS3PolicyText; }

  // Members are built in declaration order: the scratch directory first, then the log capture,
  // then the pointers that SetUp fills.
  testbed::ScratchDir ws_{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log_;
  std::shared_ptr<testbed::ScriptedTransport> recorder_;
  std::shared_ptr<sdk::Client> iam_;
  std::shared_ptr<sdk::Client> sts_;
};

// The third case checks the separators on a document not built by this code: empty containers
// print as [] and {}, and an escaped quote inside a string survives.
TEST(PolicyDocuments, CompactTextWithBlanksAfterSeparators) {
  EXPECT_EQ(policyText(s3AccessPolicy()), kS3PolicyText);
  EXPECT_EQ(policyText(ec2TrustPolicy()), kTrustPolicyText);
  EXPECT_EQ(policyText(sdk::Json::parse(R"({"a": [], "b": {}, "c": [1, true, null, "x\"y"]})")),
            R"({"a": [], "b": {}, "c": [1, true, null, "x\"y"]})");
}

// dryRun and tagResource vary across rows to show that neither changes the log or the requests.
struct FirstCase {
  const char* name;
  bool dryRun;
  std::optional<std::string> tagResource;
};

class IamFirstDeploymentBed : public IamChainBed, public ::testing::WithParamInterface<FirstCase> {};

// All three rows expect the same five lines and five requests. A dry run still creates everything,
// and --tag_resource adds no tag.
TEST_P(IamFirstDeploymentBed, CreatesPolicyRoleAndProfileInOrder) {
  DeployArgs args;
  args.dry_run = GetParam().dryRun;
  args.tag_resource = GetParam().tagResource;

  const std::string arn = deployChain(args);

  // Exactly these five lines; with no object existing beforehand, no alert line appears.
  EXPECT_EQ(log_.lines(),
            (std::vector<LogLine>{kCreatePolicy, kCreateRole, kAttach, kCreateProfile, kAddRole}));

  // Copied before the read-back helpers at the end add their own requests to the recorder.
  const auto sent = recorder_->sent();
  ASSERT_EQ(testbed::operations(*recorder_),
            (std::vector<std::string>{"CreatePolicy", "CreateRole", "AttachRolePolicy",
                                      "CreateInstanceProfile", "AddRoleToInstanceProfile"}));
  // Only the Name tag, whatever --tag_resource says; the role carries none.
  EXPECT_EQ(testbed::requestFields(sent[0].request.body),
            (Fields{{"PolicyName", kPolicy},
                    {"PolicyDocument", kS3PolicyText},
                    {"Description", "orvanta test ec2 policy"},
                    {"Tags.member.1.Key", "Name"},
                    {"Tags.member.1.Value", "orvanta-test-ec2"}}));
  // Unlike the policy and the profile, the role request carries no Tags fields.
  EXPECT_EQ(testbed::requestFields(sent[1].request.body),
            (Fields{{"RoleName", kRole},
                    {"AssumeRolePolicyDocument", kTrustPolicyText},
                    {"Description", "orvanta test ec2 role"}}));
  // The attach uses the ARN that createS3Policy returned, not one built from the account.
  EXPECT_EQ(testbed::requestFields(sent[2].request.body),
            (Fields{{"RoleName", kRole}, {"PolicyArn", arn}}));
  EXPECT_EQ(testbed::requestFields(sent[3].request.body),
            (Fields{{"InstanceProfileName", kProfile},
                    {"Tags.member.1.Key", "Name"},
                    {"Tags.member.1.Value", "orvanta-test-ec2"}}));
  EXPECT_EQ(testbed::requestFields(sent[4].request.body),
            (Fields{{"InstanceProfileName", kProfile}, {"RoleName", kRole}}));

  // Exactly one policy of the name exists, and it is the returned ARN; it is the only policy
  // attached to the role, and the profile holds only the role.
  EXPECT_EQ(policiesNamed(kPolicy), std::vector<std::string>{arn});
  EXPECT_EQ(attachedToRole(kRole), std::vector<std::string>{arn});
  EXPECT_EQ(rolesOfProfile(), std::vector<std::string>{kRole});
}

// Generated test names come from FirstCase::name, for example
// IamChain/IamFirstDeploymentBed.CreatesPolicyRoleAndProfileInOrder/DryRunAlike.
INSTANTIATE_TEST_SUITE_P(IamChain, IamFirstDeploymentBed,
                         ::testing::Values(FirstCase{"Run", false, std::nullopt},
                                           FirstCase{"DryRunAlike", true, std::nullopt},
                                           FirstCase{"UserTagsIgnored", false, "team,probe"}),
                         testbed::nameFrom(&FirstCase::name));

// askSts tells whether the second run is expected to send GetCallerIdentity: only when no account
// is given.
struct AgainCase {
  const char* name;
  std::optional<std::string> account;
  bool askSts;
};

class IamSecondDeploymentBed : public IamChainBed, public ::testing::WithParamInterface<AgainCase> {};

// Deploys once, then again over the finished chain, checking only what the second run logs and
// sends.
TEST_P(IamSecondDeploymentBed, ReusesTheChainAndReturnsTheSamePolicyArn) {
  const std::string firstArn = deployChain();
  // The lines and requests of the first run are set aside, so the comparisons below cover the
  // second run alone.
  const size_t before = log_.lines().size();
  recorder_->clear();

  DeployArgs args;
  args.account = GetParam().account;
  const std::string arn = deployChain(args);

  EXPECT_EQ(arn, firstArn);
  const auto lines = logSince(before);
  // Six lines: an existing policy adds no line of its own, while the role and the profile each add
  // an alert right after their creation line.
  ASSERT_EQ(lines.size(), 6u) << log_.text();
  EXPECT_EQ(lines[0], kCreatePolicy);
  EXPECT_EQ(lines[1], kCreateRole);
  // The alert follows the role's creation line, and the attach line still comes next, because the
  // attach is sent for a reused role too.
  EXPECT_TRUE(isAlreadyExistsAlert(lines[2])) << lines[2];
  EXPECT_EQ(lines[3], kAttach);
  EXPECT_EQ(lines[4], kCreateProfile);
  EXPECT_TRUE(isAlreadyExistsAlert(lines[5])) << lines[5];

  // For AccountGiven the expected list is CreatePolicy, CreateRole, AttachRolePolicy,
  // CreateInstanceProfile, GetInstanceProfile; AccountFromSts puts GetCallerIdentity right after
  // CreatePolicy. No AddRoleToInstanceProfile is expected, because GetInstanceProfile shows the
  // role is already there.
  std::vector<std::string> expected = {"CreatePolicy"};
  if (GetParam().askSts) expected.push_back("GetCallerIdentity");
  for (const char* op :
       {"CreateRole", "AttachRolePolicy", "CreateInstanceProfile", "GetInstanceProfile"}) {
    expected.push_back(op);
  }
  EXPECT_EQ(testbed::operations(*recorder_), expected);
  // The second attach left a single attachment, not a duplicate.
  EXPECT_EQ(attachedToRole(kRole), std::vector<std::string>{firstArn});
  EXPECT_EQ(rolesOfProfile(), std::vector<std::string>{kRole});
}

// AccountGiven supplies args.account, so the existing policy's ARN is built without asking STS.
INSTANTIATE_TEST_SUITE_P(IamChain, IamSecondDeploymentBed,
                         ::testing::Values(AgainCase{"AccountGiven", "123456789012", false},
                                           AgainCase{"AccountFromSts", std::nullopt, true}),
                         testbed::nameFrom(&AgainCase::name));

// After deployChain the policy exists, so the account is needed. Default DeployArgs hold none and
// no STS client is passed, which gives std::runtime_error.
TEST_F(IamChainBed, ExistingPolicyWithoutAccountOrStsClientIsAnError) {
  deployChain();
  EXPECT_THROW(createS3Policy(*iam_, DeployArgs{}, nullptr), std::runtime_error);
}

// A chain that an interrupted run left half-made is completed.
struct HalfCase {
  // Each flag says whether that object is made directly, before the deployment runs.
  const char* name;
  bool policy;
  bool role;
  bool profile;
};

class IamHalfMadeBed : public IamChainBed, public ::testing::WithParamInterface<HalfCase> {};

// Starts from each half-made state and expects the full chain afterwards, with an alert for each
// object that already existed.
TEST_P(IamHalfMadeBed, IsRepaired) {
  const HalfCase& c = GetParam();
  std::string policyArn;
  if (c.policy) {
    // Made with raw calls rather than createS3Policy, so the setup logs nothing and tags nothing;
    // the recorder is cleared afterwards.
    policyArn =
        iam_->call("CreatePolicy", {{"PolicyName", kPolicy}, {"PolicyDocument", kS3PolicyText}})
            .at("Policy")
            .at("Arn")
            .get<std::string>();
  }
  // The role is made without any attachment; the deployment must attach the policy.
  if (c.role)
    iam_->call("CreateRole", {{"RoleName", kRole}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  // The profile is made empty; the deployment must add the role through the lookup that follows
  // the already-exists alert.
  if (c.profile) iam_->call("CreateInstanceProfile", {{"InstanceProfileName", kProfile}});
  recorder_->clear();

  DeployArgs args;
  // The account is given so that an existing policy's ARN needs no STS request.
  args.account = "123456789012";
  const std::string arn = deployChain(args);

  // Compared only when the policy was made beforehand; otherwise the ARN is whatever the
  // deployment's own CreatePolicy returned.
  if (c.policy) {
    EXPECT_EQ(arn, policyArn);
  }
  EXPECT_EQ(attachedToRole(kRole), std::vector<std::string>{arn});
  EXPECT_EQ(rolesOfProfile(), std::vector<std::string>{kRole});

  // Every line at info level; an alert where an object existed already.
  std::vector<std::string> shape;
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.level, "info") << line;
    // Alert lines become "ALERT", so the comparison does not depend on the SDK's wording. No
    // policy alert is expected, because an existing policy logs no extra line.
    shape.push_back(isAlreadyExistsAlert(line) ? "ALERT" : line.message);
  }
  // For RoleWithoutPolicy the expected shape is the create-policy line, the create-role line,
  // ALERT, the attach line, the create-profile line and the add-role line.
  std::vector<std::string> expected = {kCreatePolicy.message, kCreateRole.message};
  if (c.role) expected.push_back("ALERT");
  expected.push_back(kAttach.message);
  expected.push_back(kCreateProfile.message);
  if (c.profile) expected.push_back("ALERT");
  expected.push_back(kAddRole.message);
  EXPECT_EQ(shape, expected);
}

// ProfileAloneWithoutPolicy leaves policy and role to be created fresh while the profile already
// exists.
INSTANTIATE_TEST_SUITE_P(IamChain, IamHalfMadeBed,
                         ::testing::Values(HalfCase{"PolicyOnly", true, false, false},
                                           HalfCase{"RoleWithoutPolicy", true, true, false},
                                           HalfCase{"ProfileWithoutRole", true, true, true},
                                           HalfCase{"ProfileAloneWithoutPolicy", false, false,
                                                    true}),
                         testbed::nameFrom(&HalfCase::name));

// CreateRole is refused with a code other than EntityAlreadyExists, which is ignored. The attach
// is still sent and fails with NoSuchEntity, because no role exists.
TEST_F(IamChainBed, RoleRefusedWithAnotherCodeStillSendsTheAttach) {
  const std::string arn = createS3Policy(*iam_, DeployArgs{}, sts_.get());
  bed().addFault(
      {{"op", "CreateRole"}, {"kind", "error"}, {"code", "LimitExceeded"}, {"status", 409}});
  recorder_->clear();

  try {
    createEc2Role(*iam_, arn);
    FAIL() << "attaching to a role that does not exist succeeded";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "NoSuchEntity");
  }
  // logSince(1) skips the create-policy line. The ignored refusal logs nothing between the role
  // line and the attach line.
  EXPECT_EQ(logSince(1), (std::vector<LogLine>{kCreateRole, kAttach}));
  EXPECT_EQ(testbed::operations(*recorder_),
            (std::vector<std::string>{"CreateRole", "AttachRolePolicy"}));
}

// Role and profile already exist, but the profile is empty. CreateInstanceProfile is then refused
// once with LimitExceeded.
TEST_F(IamChainBed, ProfileRefusedWithAnotherCodeStillSendsTheAddRole) {
  iam_->call("CreateRole", {{"RoleName", kRole}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  iam_->call("CreateInstanceProfile", {{"InstanceProfileName", kProfile}});
  bed().failOnce({{"op", "CreateInstanceProfile"},
                  {"kind", "error"},
                  {"code", "LimitExceeded"},
                  {"status", 409}});
  recorder_->clear();

  createInstanceProfile(*iam_);

  // Because the refusal is not EntityAlreadyExists, there is no alert and no GetInstanceProfile
  // lookup; the add-role request follows the creation directly.
  EXPECT_EQ(log_.lines(), (std::vector<LogLine>{kCreateProfile, kAddRole}));
  EXPECT_EQ(testbed::operations(*recorder_),
            (std::vector<std::string>{"CreateInstanceProfile", "AddRoleToInstanceProfile"}));
  EXPECT_EQ(rolesOfProfile(), std::vector<std::string>{kRole});
}

TEST_F(IamChainBed, FailingProfileLookupOfTheRepairReachesTheCaller) {
  // A profile that an interrupted run left without its role.
  iam_->call("CreateRole", {{"RoleName", kRole}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  iam_->call("CreateInstanceProfile", {{"InstanceProfileName", kProfile}});
  // GetInstanceProfile is sent only after the already-exists alert, so refusing it tests the
  // repair path of an existing, empty profile.
  bed().addFault(
      {{"op", "GetInstanceProfile"}, {"kind", "error"}, {"code", "AccessDenied"}, {"status", 403}});
  recorder_->clear();

  try {
    createInstanceProfile(*iam_);
    FAIL() << "the failed lookup did not reach the caller";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
  }

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u) << log_.text();
  EXPECT_EQ(lines[0], kCreateProfile);
  EXPECT_TRUE(isAlreadyExistsAlert(lines[1])) << lines[1];
  EXPECT_EQ(testbed::operations(*recorder_),
            (std::vector<std::string>{"CreateInstanceProfile", "GetInstanceProfile"}));
  // Faults are cleared so that the helper's own GetInstanceProfile is not refused as well.
  bed().resetFaults();
  EXPECT_TRUE(rolesOfProfile().empty());
}

// A service refusal of CreatePolicy other than EntityAlreadyExists reaches the caller with no
// error line; only the step line was logged, and no policy was made.
TEST_F(IamChainBed, PolicyRefusedWithAnotherCodeReachesTheCallerUnlogged) {
  bed().addFault(
      {{"op", "CreatePolicy"}, {"kind", "error"}, {"code", "LimitExceeded"}, {"status", 409}});
  try {
    createS3Policy(*iam_, DeployArgs{}, sts_.get());
    FAIL() << "the refused creation gave an ARN";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "LimitExceeded");
  }
  EXPECT_EQ(log_.lines(), std::vector<LogLine>{kCreatePolicy});
  EXPECT_TRUE(policiesNamed(kPolicy).empty());
}

TEST_F(IamChainBed, PolicyRequestFailingOtherwiseIsLoggedWithATrace) {
  sdk::ScopedClock clock(std::make_shared<sdk::FakeClock>());  // the SDK's retries do not wait
  // A dropped connection is a failure that is not a service error, so it takes the
  // logged-and-passed-on branch.
  bed().addFault({{"op", "CreatePolicy"}, {"kind", "drop"}});

  ::testing::internal::CaptureStderr();
  std::string what;
  try {
    createS3Policy(*iam_, DeployArgs{}, sts_.get());
  } catch (const sdk::ClientError&) {
    // ClientError is caught first, so a service error shows up as a test failure instead of being
    // taken for the expected transport failure.
    ADD_FAILURE() << "a dropped connection came back as a service error";
  } catch (const sdk::Error& e) {
    what = e.what();
  }
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  // An empty message here means createS3Policy returned without throwing.
  ASSERT_FALSE(what.empty()) << "the failure did not reach the caller";
  // The error line repeats the exception's message after "  **Error** ", so it is built from the
  // caught text.
  EXPECT_EQ(log_.lines(), (std::vector<LogLine>{kCreatePolicy, error("  **Error** " + what)}));
  // "Traceback (" marks a stack trace on standard error.
  EXPECT_NE(stderrText.find("Traceback ("), std::string::npos) << stderrText;
}

// Removes a chain that deployChain built, and expects the six requests of the path where the
// filtered listing finds the policy.
TEST_F(IamChainBed, RemovesACompleteChain) {
  const std::string arn = deployChain();
  const size_t before = log_.lines().size();
  recorder_->clear();

  deleteInstanceProfile(*iam_);

  // The detach line ends with a blank after the ARN; the comparison is exact, so that blank
  // matters.
  EXPECT_EQ(logSince(before),
            (std::vector<LogLine>{
                kRemoveRole, kDeleteProfile,
                info("  Detach orvanta-test-ec2-role from orvanta-test-ec2-policy " + arn + " "),
                info("  Delete policy " + arn), info("  Delete orvanta-test-ec2-role")}));
  const auto sent = recorder_->sent();
  ASSERT_EQ(
      testbed::operations(*recorder_),
      (std::vector<std::string>{"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile",
                                "ListPolicies", "DetachRolePolicy", "DeletePolicy", "DeleteRole"}));
  EXPECT_EQ(testbed::requestFields(sent[0].request.body),
            (Fields{{"InstanceProfileName", kProfile}, {"RoleName", kRole}}));
  EXPECT_EQ(testbed::requestFields(sent[1].request.body),
            (Fields{{"InstanceProfileName", kProfile}}));
  // The first listing filters to the account's own policies that are attached as permissions
  // policies. A policy that was never attached is missed here, which is what leads to the by-name
  // path.
  EXPECT_EQ(testbed::requestFields(sent[2].request.body),
            (Fields{{"Scope", "Local"},
                    {"OnlyAttached", "true"},
                    {"PolicyUsageFilter", "PermissionsPolicy"}}));
  EXPECT_EQ(testbed::requestFields(sent[3].request.body),
            (Fields{{"RoleName", kRole}, {"PolicyArn", arn}}));
  EXPECT_EQ(testbed::requestFields(sent[4].request.body), (Fields{{"PolicyArn", arn}}));
  EXPECT_EQ(testbed::requestFields(sent[5].request.body), (Fields{{"RoleName", kRole}}));

  // Afterwards the profile, the role and every policy of the name are gone.
  EXPECT_FALSE(exists("GetInstanceProfile", {{"InstanceProfileName", kProfile}}));
  EXPECT_FALSE(exists("GetRole", {{"RoleName", kRole}}));
  EXPECT_TRUE(policiesNamed(kPolicy).empty());
}

// A second removal finds nothing. The two profile steps each log a NoSuchEntity error with a trace
// but record no failure. The by-name lookups then send two listings and GetRole and stop there.
TEST_F(IamChainBed, SecondRemovalLogsTwoErrorsAndReturns) {
  deployChain();
  deleteInstanceProfile(*iam_);
  const size_t before = log_.lines().size();
  recorder_->clear();

  ::testing::internal::CaptureStderr();
  deleteInstanceProfile(*iam_);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  const auto lines = logSince(before);
  ASSERT_EQ(lines.size(), 4u) << log_.text();
  EXPECT_EQ(lines[0], kRemoveRole);
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[1].message.rfind("  **Error** An error occurred (NoSuchEntity)", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], kDeleteProfile);
  EXPECT_EQ(lines[3].level, "error");
  EXPECT_EQ(lines[3].message.rfind("  **Error** An error occurred (NoSuchEntity)", 0), 0u)
      << lines[3];
  // Nothing of the chain is found by name either: nothing more is sent, and nothing failed.
  EXPECT_EQ(testbed::operations(*recorder_),
            (std::vector<std::string>{"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile",
                                      "ListPolicies", "ListPolicies", "GetRole"}));
  // NoSuchEntity on the profile steps is logged but never recorded as a failure.
  EXPECT_TRUE(RunOutcome::failures().empty());
  size_t traces = 0;
  // Each search starts one character past the last match, so every occurrence is counted once.
  for (size_t at = stderrText.find("Traceback ("); at != std::string::npos;
       at = stderrText.find("Traceback (", at + 1)) {
    ++traces;
  }
  EXPECT_EQ(traces, 2u) << stderrText;
}

// The policy is never attached, so the filtered listing misses it. The by-name path then deletes
// it, because nothing uses it, and deletes the role, which has no attachment and whose profile was
// removed first.
TEST_F(IamChainBed, UnattachedPolicyAndItsRoleAreRemovedByName) {
  // A role that existed before the policy: the policy was never attached to anything.
  const std::string arn =
      iam_->call("CreatePolicy", {{"PolicyName", kPolicy}, {"PolicyDocument", kS3PolicyText}})
          .at("Policy")
          .at("Arn")
          .get<std::string>();
  iam_->call("CreateRole", {{"RoleName", kRole}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  iam_->call("CreateInstanceProfile", {{"InstanceProfileName", kProfile}});
  iam_->call("AddRoleToInstanceProfile", {{"InstanceProfileName", kProfile}, {"RoleName", kRole}});

  deleteInstanceProfile(*iam_);

  // There is no detach line, because the by-name path finds no attachment to undo.
  EXPECT_EQ(log_.lines(),
            (std::vector<LogLine>{kRemoveRole, kDeleteProfile, info("  Delete policy " + arn),
                                  info("  Delete orvanta-test-ec2-role")}));
  EXPECT_TRUE(RunOutcome::failures().empty());
  EXPECT_TRUE(policiesNamed(kPolicy).empty());
  EXPECT_FALSE(exists("GetRole", {{"RoleName", kRole}}));
  EXPECT_FALSE(exists("GetInstanceProfile", {{"InstanceProfileName", kProfile}}));
}

// No chain policy exists, but the role holds another policy, so the role must stay and the removal
// is recorded as failed.
TEST_F(IamChainBed, RoleWithAnotherPolicyStaysAndTheRemovalFails) {
  // What a removal that failed after deleting the policy leaves, with a policy of someone else
  // attached to the role since.
  iam_->call("CreateRole", {{"RoleName", kRole}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  const std::string other =
      iam_->call("CreatePolicy", {{"PolicyName", "team-policy"}, {"PolicyDocument", kS3PolicyText}})
          .at("Policy")
          .at("Arn")
          .get<std::string>();
  iam_->call("AttachRolePolicy", {{"RoleName", kRole}, {"PolicyArn", other}});

  ::testing::internal::CaptureStderr();
  deleteInstanceProfile(*iam_);
  ::testing::internal::GetCapturedStderr();

  // The same text appears in the error line and, prefixed with "revert: ", as the recorded
  // failure.
  const std::string why =
      "the role orvanta-test-ec2-role stays: it still has the policy " + other + " attached";
  // Guards back() on an empty log.
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_EQ(log_.lines().back(), error("  **Error** " + why));
  EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{"revert: " + why});
  EXPECT_EQ(attachedToRole(kRole), std::vector<std::string>{other});
}

// Two policies share the chain's name: the deployed one on the chain's role and another under the
// path /elsewhere/ on other-role. Both are attached, so the filtered listing returns two.
TEST_F(IamChainBed, TwoAttachedPoliciesOfThatNameLeaveTheRole) {
  const std::string arn = deployChain();
  iam_->call("CreateRole",
             {{"RoleName", "other-role"}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  const std::string other = iam_->call("CreatePolicy", {{"PolicyName", kPolicy},
                                                        {"Path", "/elsewhere/"},
                                                        {"PolicyDocument", kS3PolicyText}})
                                .at("Policy")
                                .at("Arn")
                                .get<std::string>();
  iam_->call("AttachRolePolicy", {{"RoleName", "other-role"}, {"PolicyArn", other}});
  const size_t before = log_.lines().size();

  deleteInstanceProfile(*iam_);

  // Which of the two is the test instances' is not known: neither is touched, and the role that
  // holds one stays; both are named.
  const auto lines = logSince(before);
  ASSERT_EQ(lines.size(), 4u) << log_.text();
  EXPECT_EQ(lines[0], kRemoveRole);
  EXPECT_EQ(lines[1], kDeleteProfile);
  EXPECT_EQ(lines[2].level, "error");
  // Both ARNs appear in the one error line; their order is not checked here.
  EXPECT_NE(lines[2].message.find(arn), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].message.find(other), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], error("  **Error** the role orvanta-test-ec2-role stays: it still has the "
                            "policy " +
                            arn + " attached"));
  // Two failures: one for the ambiguous policies and one for the role that still holds the chain's
  // policy.
  EXPECT_EQ(RunOutcome::failures().size(), 2u);
  EXPECT_EQ(attachedToRole(kRole), std::vector<std::string>{arn});
  EXPECT_EQ(policiesNamed(kPolicy).size(), 2u);
}

// The policy is attached only to other-role, while the chain's role holds nothing. The filtered
// listing finds it, and the removal sends the detach for the chain's role. That request is refused
// and reaches the caller, leaving policy and role with one recorded failure.
TEST_F(IamChainBed, PolicyAttachedElsewhereEndsTheRemovalAtTheDetach) {
  const std::string arn = createS3Policy(*iam_, DeployArgs{}, sts_.get());
  iam_->call("CreateRole", {{"RoleName", kRole}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  iam_->call("CreateRole",
             {{"RoleName", "other-role"}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  iam_->call("AttachRolePolicy", {{"RoleName", "other-role"}, {"PolicyArn", arn}});
  const size_t before = log_.lines().size();

  ::testing::internal::CaptureStderr();
  EXPECT_THROW(deleteInstanceProfile(*iam_), sdk::ClientError);
  ::testing::internal::GetCapturedStderr();

  const auto lines = logSince(before);
  ASSERT_FALSE(lines.empty());
  // The detach line is the last one logged; nothing after the refused request is attempted.
  EXPECT_EQ(lines.back(),
            info("  Detach orvanta-test-ec2-role from orvanta-test-ec2-policy " + arn + " "));
  EXPECT_EQ(policiesNamed(kPolicy), std::vector<std::string>{arn});
  EXPECT_TRUE(exists("GetRole", {{"RoleName", kRole}}));
  const auto failures = RunOutcome::failures();
  ASSERT_EQ(failures.size(), 1u);
  // Only the prefix is checked; the failure continues with the SDK's wording of the refusal.
  EXPECT_EQ(failures[0].rfind("revert: the policy " + arn +
                                  " and the role orvanta-test-ec2-role stay: An error occurred (",
                              0),
            0u)
      << failures[0];
}

// The chain's policy must come beyond the first page of the filtered listing. The removal must
// page on to find it, and so sends two ListPolicies in all, both for that first listing.
TEST_F(IamChainBed, PolicyBeyondTheFirstPageOfTheListingIsFound) {
  // More attached customer-managed policies than one page of the listing holds, made before the
  // chain so that the chain's policy comes after them.
  iam_->call("CreateRole",
             {{"RoleName", "filler-role"}, {"AssumeRolePolicyDocument", kTrustPolicyText}});
  // Made by a few threads at once: one by one they take seconds.
  std::vector<std::thread> makers;
  // Ten threads each make ten fillers, so 100 filler policies in total, all attached to
  // filler-role; thread 3, for example, makes filler-30 to filler-39.
  for (int t = 0; t < 10; ++t) {
    makers.emplace_back([this, t] {
      for (int i = t * 10; i < t * 10 + 10; ++i) {
        const std::string filler =
            iam_->call("CreatePolicy", {{"PolicyName", "filler-" + std::to_string(i)},
                                        {"PolicyDocument", kS3PolicyText}})
                .at("Policy")
                .at("Arn")
                .get<std::string>();
        iam_->call("AttachRolePolicy", {{"RoleName", "filler-role"}, {"PolicyArn", filler}});
      }
    });
  }
  for (auto& m : makers) m.join();
  const std::string arn = deployChain();
  // Checks the premise: the first page is truncated and does not hold the chain's ARN. Otherwise
  // the test would not exercise paging.
  const sdk::Json firstPage = iam_->call(
      "ListPolicies",
      {{"Scope", "Local"}, {"OnlyAttached", true}, {"PolicyUsageFilter", "PermissionsPolicy"}});
  ASSERT_TRUE(firstPage.value("IsTruncated", false));
  for (auto& p : firstPage.at("Policies")) ASSERT_NE(p.at("Arn"), arn);
  const size_t before = log_.lines().size();
  recorder_->clear();

  deleteInstanceProfile(*iam_);

  EXPECT_EQ(logSince(before),
            (std::vector<LogLine>{
                kRemoveRole, kDeleteProfile,
                info("  Detach orvanta-test-ec2-role from orvanta-test-ec2-policy " + arn + " "),
                info("  Delete policy " + arn), info("  Delete orvanta-test-ec2-role")}));
  size_t listings = 0;
  // Counts ListPolicies among all operations sent; two means both pages of the filtered listing,
  // and no by-name listing was needed.
  for (const auto& op : testbed::operations(*recorder_)) listings += op == "ListPolicies";
  EXPECT_EQ(listings, 2u);
  EXPECT_TRUE(policiesNamed(kPolicy).empty());
  EXPECT_FALSE(exists("GetRole", {{"RoleName", kRole}}));
}

// --- The removal against literal IAM replies, one row per state of the chain ---

const char* const kArn = "arn:aws:iam::123456789012:policy/orvanta-test-ec2-policy";
// Another policy of the account, used where the role holds something that is not the chain's.
const char* const kOtherArn = "arn:aws:iam::123456789012:policy/team-policy";
// The message every scripted error carries; refusalText puts it into the SDK's wording.
const char* const kRefusal = "refused by the test";

// A Query reply of IAM to `operation`, with `result` inside its result element (none when empty).
testbed::Reply iamReply(const std::string& operation, const std::string& result = "") {
  // A reply with no result element carries only the response metadata, which is what the detach
  // and delete replies here need.
  std::string body =
      "<" + operation + "Response xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\">";
  if (!result.empty()) body += "<" + operation + "Result>" + result + "</" + operation + "Result>";
  body += "<ResponseMetadata><RequestId>7a62c49f-0001</RequestId></ResponseMetadata></" +
          operation + "Response>";
  return testbed::xmlReply(body);
}

// A Sender error with the given code and HTTP status, and kRefusal as its message.
testbed::Reply iamError(const std::string& code, int status) {
  return testbed::xmlReply(
      "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Type>Sender</"
      "Type><Code>" +
          code + "</Code><Message>" + kRefusal +
          "</Message></Error><RequestId>7a62c49f-0002</RequestId></ErrorResponse>",
      status);
}

// The text of the service error `code` of `operation`, as the SDK words it.
std::string refusalText(const std::string& code, const std::string& operation, int status) {
  // For example, refusalText("NoSuchEntity", "DeleteInstanceProfile", 404) gives "An error
  // occurred (NoSuchEntity) when calling the DeleteInstanceProfile operation: refused by the test
  // (HTTP 404)".
  return "An error occurred (" + code + ") when calling the " + operation +
         " operation: " + kRefusal + " (HTTP " + std::to_string(status) + ")";
}

// attachments and boundaryUses fill AttachmentCount and PermissionsBoundaryUsageCount of one
// listing member.
struct PolicyRecord {
  std::string name;
  std::string arn;
  int attachments;
  int boundaryUses;
};

// A single page with IsTruncated false, so one reply answers a whole listing.
testbed::Reply policyList(const std::vector<PolicyRecord>& records) {
  std::string members;
  for (const auto& p : records) {
    members += "<member><PolicyName>" + p.name + "</PolicyName><PolicyId>ANPAEXAMPLE00000001" +
               "</PolicyId><Arn>" + p.arn + "</Arn><Path>/</Path><DefaultVersionId>v1" +
               "</DefaultVersionId><AttachmentCount>" + std::to_string(p.attachments) +
               "</AttachmentCount><PermissionsBoundaryUsageCount>" +
               std::to_string(p.boundaryUses) +
               "</PermissionsBoundaryUsageCount><IsAttachable>true</IsAttachable>" +
               "<CreateDate>2026-12-15T08:00:00Z</CreateDate></member>";
  }
  return iamReply("ListPolicies",
                  "<IsTruncated>false</IsTruncated><Policies>" + members + "</Policies>");
}

// kOurs is attached once; kOursUnattached has no attachment and no boundary use, so the by-name
// path may delete it.
const PolicyRecord kOurs{kPolicy, kArn, 1, 0};
const PolicyRecord kOursUnattached{kPolicy, kArn, 0, 0};

// A GetRole reply that says the chain's role exists.
testbed::Reply theRole() {
  return iamReply(
      "GetRole",
      "<Role><Path>/</Path><RoleName>orvanta-test-ec2-role</RoleName><RoleId>"
      "AROAEXAMPLE00000001</RoleId><Arn>arn:aws:iam::123456789012:role/"
      "orvanta-test-ec2-role</Arn><CreateDate>2026-12-15T08:00:00Z</CreateDate></Role>");
}

// The policy name is the text after the last '/' of the ARN; kOtherArn, for example, gives
// "team-policy".
testbed::Reply attachedPolicies(const std::vector<std::string>& arns) {
  std::string members;
  for (const auto& arn : arns) {
    members += "<member><PolicyName>" + arn.substr(arn.rfind('/') + 1) +
               "</PolicyName><PolicyArn>" + arn + "</PolicyArn></member>";
  }
  return iamReply("ListAttachedRolePolicies", "<IsTruncated>false</IsTruncated><AttachedPolicies>" +
                                                  members + "</AttachedPolicies>");
}

// Names the instance profiles that hold the role; an empty list lets the role be deleted.
testbed::Reply profilesOfRole(const std::vector<std::string>& names) {
  std::string members;
  for (const auto& name : names) {
    members += "<member><Path>/</Path><InstanceProfileName>" + name +
               "</InstanceProfileName><InstanceProfileId>AIPAEXAMPLE00000001</InstanceProfileId>"
               "<Arn>arn:aws:iam::123456789012:instance-profile/" +
               name + "</Arn><CreateDate>2026-12-15T08:00:00Z</CreateDate><Roles/></member>";
  }
  return iamReply(
      "ListInstanceProfilesForRole",
      "<IsTruncated>false</IsTruncated><InstanceProfiles>" + members + "</InstanceProfiles>");
}

// The replies and lines of the two profile steps when the profile is gone already.
const LogLine kRoleNotInProfile =
    error("  **Error** " + refusalText("NoSuchEntity", "RemoveRoleFromInstanceProfile", 404));
// The two profile steps log at error level with the SDK's wording and status 404.
const LogLine kProfileNotThere =
    error("  **Error** " + refusalText("NoSuchEntity", "DeleteInstanceProfile", 404));

// The detach line names the role, the policy name and the ARN, then ends with a blank.
const LogLine kDetach = info(std::string("  Detach orvanta-test-ec2-role from "
                                         "orvanta-test-ec2-policy ") +
                             kArn + " ");
const LogLine kDeletePolicy = info(std::string("  Delete policy ") + kArn);
const LogLine kDeleteRole = info("  Delete orvanta-test-ec2-role");

// Scripted replies answer the requests in order, so wantOps and replies line up one to one in each
// row.
struct RemovalCase {
  const char* name;
  std::vector<testbed::Reply> replies;  // the service's answers, in order
  std::vector<std::string> wantOps;
  std::vector<LogLine> wantLog;
  std::vector<std::string> wantFailures;  // recorded in RunOutcome
  int wantTraces;                         // stack traces on standard error
  std::string wantThrown;                 // the code of the error that reaches the caller
};

// Makes gtest print a failing case by its name instead of dumping the struct.
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> ops(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

// The path where the filtered listing finds exactly one policy of the name: detach, delete the
// policy, delete the role.
const std::vector<std::string> kSixRequests =
    ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
         "DetachRolePolicy", "DeletePolicy", "DeleteRole"});

// Notable rows: UnattachedPolicyUsedAsABoundary keeps a policy with AttachmentCount 0 and
// PermissionsBoundaryUsageCount 1, reported as "attachments: 1". TwoPoliciesOfTheName deletes
// neither policy and keeps the role that still holds kArn. LookupByNameRefused records a "may
// stay" failure and throws AccessDenied without sending GetRole.
std::vector<RemovalCase> removalCases() {
  const std::string roleStays = "the role orvanta-test-ec2-role stays: ";
  // Shared patterns: NoSuchEntity on both profile steps gives two error lines and two traces but
  // no failure. An empty filtered listing leads to the unfiltered listing, then GetRole,
  // ListAttachedRolePolicies and ListInstanceProfilesForRole before DeleteRole. Other refused
  // requests are recorded with a "revert: " prefix, and a refused later step also reaches the
  // caller as wantThrown.
  return {
      {"CompleteChain",
       {iamReply("RemoveRoleFromInstanceProfile"), iamReply("DeleteInstanceProfile"),
        policyList({kOurs}), iamReply("DetachRolePolicy"), iamReply("DeletePolicy"),
        iamReply("DeleteRole")},
       kSixRequests,
       {kRemoveRole, kDeleteProfile, kDetach, kDeletePolicy, kDeleteRole},
       {},
       0,
       ""},
      {"ProfileGone",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({kOurs}),
        iamReply("DetachRolePolicy"), iamReply("DeletePolicy"), iamReply("DeleteRole")},
       kSixRequests,
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere, kDetach, kDeletePolicy,
        kDeleteRole},
       {},
       2,
       ""},
      {"NothingLeft",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        policyList({}), iamError("NoSuchEntity", 404)},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "GetRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere},
       {},
       2,
       ""},
      // A deployment that stopped between the policy and the attach: the role holds nothing.
      {"PolicyNotAttached",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        policyList({kOursUnattached}), iamReply("DeletePolicy"), theRole(), attachedPolicies({}),
        profilesOfRole({}), iamReply("DeleteRole")},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "DeletePolicy", "GetRole", "ListAttachedRolePolicies",
            "ListInstanceProfilesForRole", "DeleteRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere, kDeletePolicy,
        kDeleteRole},
       {},
       2,
       ""},
      // A deployment whose role was refused: only the policy is there.
      {"PolicyWithoutRole",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        policyList({kOursUnattached}), iamReply("DeletePolicy"), iamError("NoSuchEntity", 404)},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "DeletePolicy", "GetRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere, kDeletePolicy},
       {},
       2,
       ""},
      // A removal that failed after deleting the policy left the role.
      {"PolicyDeletedRoleLeft",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        policyList({}), theRole(), attachedPolicies({}), profilesOfRole({}),
        iamReply("DeleteRole")},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "GetRole", "ListAttachedRolePolicies", "ListInstanceProfilesForRole",
            "DeleteRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere, kDeleteRole},
       {},
       2,
       ""},
      {"RoleWithAnotherPolicy",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        policyList({}), theRole(), attachedPolicies({kOtherArn}), profilesOfRole({})},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "GetRole", "ListAttachedRolePolicies", "ListInstanceProfilesForRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere,
        error("  **Error** " + roleStays + "it still has the policy " + kOtherArn + " attached")},
       {"revert: " + roleStays + "it still has the policy " + kOtherArn + " attached"},
       2,
       ""},
      {"RoleInAnotherProfile",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        policyList({}), theRole(), attachedPolicies({}), profilesOfRole({"team-profile"})},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "GetRole", "ListAttachedRolePolicies", "ListInstanceProfilesForRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere,
        error("  **Error** " + roleStays + "it is in the instance profile team-profile")},
       {"revert: " + roleStays + "it is in the instance profile team-profile"},
       2,
       ""},
      // The chain's policy and another one attached to the role: the role cannot go.
      {"RoleWithTheChainsPolicyAndAnother",
       {iamReply("RemoveRoleFromInstanceProfile"), iamReply("DeleteInstanceProfile"),
        policyList({kOurs}), iamReply("DetachRolePolicy"), iamReply("DeletePolicy"),
        iamError("DeleteConflict", 409)},
       kSixRequests,
       {kRemoveRole, kDeleteProfile, kDetach, kDeletePolicy, kDeleteRole},
       {"revert: the role orvanta-test-ec2-role stays: " +
        refusalText("DeleteConflict", "DeleteRole", 409)},
       0,
       "DeleteConflict"},
      {"UnattachedPolicyUsedAsABoundary",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        policyList({{kPolicy, kArn, 0, 1}}), iamError("NoSuchEntity", 404)},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "GetRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere,
        error(std::string("  **Error** the policy ") + kArn +
              " stays: it is still in use (attachments: 1)")},
       {std::string("revert: the policy ") + kArn + " stays: it is still in use (attachments: 1)"},
       2,
       ""},
      {"RemoveRoleRefused",
       {iamError("AccessDenied", 403), iamError("DeleteConflict", 409), policyList({kOurs}),
        iamReply("DetachRolePolicy"), iamReply("DeletePolicy"), iamError("DeleteConflict", 409)},
       kSixRequests,
       {kRemoveRole,
        error("  **Error** " + refusalText("AccessDenied", "RemoveRoleFromInstanceProfile", 403)),
        kDeleteProfile,
        error("  **Error** " + refusalText("DeleteConflict", "DeleteInstanceProfile", 409)),
        kDetach, kDeletePolicy, kDeleteRole},
       {"revert: the role orvanta-test-ec2-role stays in the instance profile "
        "orvanta-test-ec2-instance-profile: " +
            refusalText("AccessDenied", "RemoveRoleFromInstanceProfile", 403),
        "revert: the instance profile orvanta-test-ec2-instance-profile stays: " +
            refusalText("DeleteConflict", "DeleteInstanceProfile", 409),
        "revert: the role orvanta-test-ec2-role stays: " +
            refusalText("DeleteConflict", "DeleteRole", 409)},
       2,
       "DeleteConflict"},
      {"DeleteProfileRefused",
       {iamReply("RemoveRoleFromInstanceProfile"), iamError("AccessDenied", 403),
        policyList({kOurs}), iamReply("DetachRolePolicy"), iamReply("DeletePolicy"),
        iamReply("DeleteRole")},
       kSixRequests,
       {kRemoveRole, kDeleteProfile,
        error("  **Error** " + refusalText("AccessDenied", "DeleteInstanceProfile", 403)), kDetach,
        kDeletePolicy, kDeleteRole},
       {"revert: the instance profile orvanta-test-ec2-instance-profile stays: " +
        refusalText("AccessDenied", "DeleteInstanceProfile", 403)},
       1,
       ""},
      {"TwoPoliciesOfTheName",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404),
        policyList(
            {kOurs, {kPolicy, "arn:aws:iam::123456789012:policy/x/orvanta-test-ec2-policy", 1, 0}}),
        policyList(
            {kOurs, {kPolicy, "arn:aws:iam::123456789012:policy/x/orvanta-test-ec2-policy", 1, 0}}),
        theRole(), attachedPolicies({kArn}), profilesOfRole({})},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies", "GetRole", "ListAttachedRolePolicies", "ListInstanceProfilesForRole"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere,
        error(std::string("  **Error** the policies ") + kArn +
              ", arn:aws:iam::123456789012:policy/x/orvanta-test-ec2-policy stay: more than one "
              "policy is named orvanta-test-ec2-policy"),
        error("  **Error** " + roleStays + "it still has the policy " + kArn + " attached")},
       {std::string("revert: the policies ") + kArn +
            ", arn:aws:iam::123456789012:policy/x/orvanta-test-ec2-policy stay: more than one "
            "policy is named orvanta-test-ec2-policy",
        "revert: " + roleStays + "it still has the policy " + kArn + " attached"},
       2,
       ""},
      {"LookupByNameRefused",
       {iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
        iamError("AccessDenied", 403)},
       ops({"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
            "ListPolicies"}),
       {kRemoveRole, kRoleNotInProfile, kDeleteProfile, kProfileNotThere},
       {"revert: the policy orvanta-test-ec2-policy and the role orvanta-test-ec2-role may stay: " +
        refusalText("AccessDenied", "ListPolicies", 403)},
       2,
       "AccessDenied"},
  };
}

// A plain parameterized test, not IamChainBed: it uses no bed, and each case builds its own
// scripted client.
class IamRemovalScripted : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(IamRemovalScripted, RemovesWhatIsThereOrSaysWhatStays) {
  const RemovalCase& c = GetParam();
  RunOutcome::reset();
  // The transport hands out c.replies one per request, in order.
  auto transport = std::make_shared<testbed::ScriptedTransport>(c.replies);
  // Built with testbed::oneAttempt() for the scripted rows, so a refusal reply is not sent again;
  // this keeps each reply paired with one operation of wantOps.
  auto iam = testbed::scriptedClient("iam", transport, testbed::oneAttempt());
  testbed::LogCapture log;

  ::testing::internal::CaptureStderr();
  std::string thrown;
  try {
    deleteInstanceProfile(*iam);
  } catch (const sdk::ClientError& e) {
    // wantThrown is the code of a service error, and it stays empty when nothing is thrown.
    thrown = e.code();
  } catch (const std::exception& e) {
    // Any other exception becomes text that matches no code, so the comparison fails with the
    // message shown.
    thrown = std::string("not a service error: ") + e.what();
  }
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  // The table compares the thrown code, the operations, the log, the recorded failures and the
  // trace count.
  EXPECT_EQ(thrown, c.wantThrown);
  EXPECT_EQ(testbed::operations(*transport), c.wantOps);
  EXPECT_EQ(log.lines(), c.wantLog) << log.text();
  EXPECT_EQ(RunOutcome::failures(), c.wantFailures);
  int traces = 0;
  for (size_t at = stderrText.find("Traceback ("); at != std::string::npos;
       at = stderrText.find("Traceback (", at + 1)) {
    ++traces;
  }
  EXPECT_EQ(traces, c.wantTraces) << stderrText;
  // Cleared again so that this row's recorded failures do not carry into later tests.
  RunOutcome::reset();
}

INSTANTIATE_TEST_SUITE_P(IamChain, IamRemovalScripted, ::testing::ValuesIn(removalCases()),
                         testbed::nameFrom(&RemovalCase::name));

// Replays the PolicyNotAttached row and checks that each by-name request asks only for the fixed
// names, never for a value taken from a reply.
TEST(IamRemovalScriptedRequests, LookupsByNameAskForTheFixedNamesOnly) {
  RunOutcome::reset();
  auto transport = std::make_shared<testbed::ScriptedTransport>(std::vector<testbed::Reply>{
      iamError("NoSuchEntity", 404), iamError("NoSuchEntity", 404), policyList({}),
      policyList({kOursUnattached}), iamReply("DeletePolicy"), theRole(), attachedPolicies({}),
      profilesOfRole({}), iamReply("DeleteRole")});
  auto iam = testbed::scriptedClient("iam", transport, testbed::oneAttempt());
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  deleteInstanceProfile(*iam);
  ::testing::internal::GetCapturedStderr();

  std::vector<std::vector<std::string>> fields;
  for (const auto& request : transport->requests()) {
    fields.push_back(testbed::requestFieldLines(request));
  }
  const std::string role = std::string("RoleName=") + kRole;
  // Nine requests for nine replies. The second listing has Scope=Local alone, while GetRole, the
  // two role listings and DeleteRole each send only RoleName.
  EXPECT_EQ(fields, (std::vector<std::vector<std::string>>{
                        {std::string("InstanceProfileName=") + kProfile, role},
                        {std::string("InstanceProfileName=") + kProfile},
                        {"Scope=Local", "OnlyAttached=true", "PolicyUsageFilter=PermissionsPolicy"},
                        {"Scope=Local"},
                        {std::string("PolicyArn=") + kArn},
                        {role},
                        {role},
                        {role},
                        {role}}));
  // This path deletes both the policy and the role, so nothing is recorded.
  EXPECT_TRUE(RunOutcome::failures().empty());
}

}  // namespace
