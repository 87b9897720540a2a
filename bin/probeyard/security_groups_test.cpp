/*
 * Tests the security-group step against two kinds of fakes: a shared network bed that serves EC2
 * calls and an HTTPS echo service, and scripted transports that return fixed XML replies in order.
 * SecurityGroupsBed clears the bed's faults, the echo mode and RunOutcome before each fixture
 * test, so faults and recorded failures from one test cannot spill into the next. Bed tests check
 * the groups the service then holds, its request counts and the captured log. Scripted tests check
 * the exact operations sent and the fields of the rule request. Steps that stop run inside
 * runWorker or stopStatus, so a stop becomes a recorded failure or an exit status instead of
 * ending the test binary.
 */
#include "bin/probeyard/security_groups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "clock/clock.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/silent_port.h"
#include "tests/support/stops.h"
#include "tests/support/wire.h"

using namespace nettest;
using sdk::Json;

namespace {

// These are the fixed names the functions under test look up and create. Tests pass them to
// getSgId to see what a step left behind.
const std::string kSg = "orvanta-test-ec2-sg";
const std::string kPrivSg = "orvanta-test-ec2-private-interface-sg";

// Reads a group back by its id rather than its name, so the assertions check the very group a step
// returned and not just any group of that name.
Json describeGroup(const std::string& id) {
  return ec2().call("DescribeSecurityGroups", {{"GroupIds", {id}}}).at("SecurityGroups").at(0);
}

// A DescribeSecurityGroups reply of one group "sg-1" of `name`, with `permissions` as the inner
// XML of its <ipPermissions> (nullopt: no such element at all).
std::string groupReply(const std::string& name, const std::optional<std::string>& permissions) {
  // This is raw XML because scripted clients parse the service's wire format. Passing "" gives an
  // empty <ipPermissions> element and nullopt drops it entirely; the rule-repair cases need both
  // shapes to count as no inbound rule.
  return "<DescribeSecurityGroupsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
         "<securityGroupInfo><item><ownerId>123456789012</ownerId><groupId>sg-1</groupId>"
         "<groupName>" +
         name + "</groupName><groupDescription>Orvanta test ec2</groupDescription>" +
         (permissions ? "<ipPermissions>" + *permissions + "</ipPermissions>" : "") +
         "<vpcId>vpc-1</vpcId></item></securityGroupInfo></DescribeSecurityGroupsResponse>";
}

// A lookup reply with an empty group list. findSg then gives neither a group nor a refusal, which
// createSG takes as a group to create.
const std::string kNoGroup =
    "<DescribeSecurityGroupsResponse><securityGroupInfo/></DescribeSecurityGroupsResponse>";

// An EC2 error body. Paired with a 400 or 403 status in xmlReply, its code is what the functions
// branch on, as the Duplicate and NotFound cases below show.
std::string ec2Error(const std::string& code) {
  return "<Response><Errors><Error><Code>" + code + "</Code><Message>refused</Message></Error>" +
         "</Errors><RequestID>r-1</RequestID></Response>";
}

class SecurityGroupsBed : public ::testing::Test {
 protected:
  // Faults or failures left by an earlier test would otherwise turn this test's requests into
  // errors or add entries to RunOutcome::failures().
  void SetUp() override {
    bed().resetFaults();
    setEchoMode("ok");
    RunOutcome::reset();
  }
  // Tests switch the echo service into failing modes. Restoring "ok" keeps those modes away from
  // later tests, including tests outside this fixture.
  void TearDown() override { setEchoMode("ok"); }
};

}  // namespace

// Passes an explicit environment map, so the process environment cannot change what echoSettings
// returns.
TEST(EchoSettingsTest, DefaultsAndOverrides) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantUrl;
    std::optional<std::string> wantCa;
  };
  const std::string standard = "https://api.ipify.org/?format=json";
  // The last case sets both bundle variables and shows that ORVANTA_CA_BUNDLE wins over
  // AWS_CA_BUNDLE. The empty-URL case shows that an empty variable counts as unset.
  const Case cases[] = {
      {"nothing set: the standard service", {}, standard, std::nullopt},
      {"URL from the environment",
       {{"ORVANTA_ECHO_URL", "https://127.0.0.1:8443/?format=json"}},
       "https://127.0.0.1:8443/?format=json",
       std::nullopt},
      {"empty URL keeps the default", {{"ORVANTA_ECHO_URL", ""}}, standard, std::nullopt},
      {"AWS CA bundle", {{"AWS_CA_BUNDLE", "/tmp/aws-ca.pem"}}, standard, "/tmp/aws-ca.pem"},
      {"own CA bundle first",
       {{"AWS_CA_BUNDLE", "/tmp/aws-ca.pem"}, {"ORVANTA_CA_BUNDLE", "/tmp/own-ca.pem"}},
       standard,
       "/tmp/own-ca.pem"},
  };
  for (const auto& c : cases) {
    const EchoSettings s = echoSettings(sdk::mapEnvironment(c.env));
    EXPECT_EQ(s.url, c.wantUrl) << c.name;
    EXPECT_EQ(s.caBundle, c.wantCa) << c.name;
    // No variable overrides the time-out, so every case keeps 10000 ms.
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(10000)) << c.name;
  }
}

TEST_F(SecurityGroupsBed, AskPublicIpTakesOnlyAnAddressOverVerifiedTls) {
  struct Case {
    std::string mode;
    std::string wantIp;     // "" for a failure
    std::string wantError;  // part of the failure's text
  };
  const Case cases[] = {
      {"ok", "203.0.113.7", ""},
      {"garbage", "", "not JSON"},
      {"bad-ip", "", "no IPv4 address"},
      {"500", "", "HTTP status 500"},
  };
  const EchoSettings settings = echoSettings();
  // Checks that the defaults read from the process environment name the bed's fake echo service,
  // so the cases below exercise the fake.
  ASSERT_EQ(settings.url, bed().state().at("echo_url").get<std::string>());
  for (const auto& c : cases) {
    setEchoMode(c.mode);
    std::string ip, error;
    try {
      ip = askPublicIp(settings);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(ip, c.wantIp) << c.mode;
    // In the ok case wantError is "", and find("") on the empty error string gives 0, not npos, so
    // the check passes. Failing cases need both an empty ip and the expected text.
    EXPECT_NE(error.find(c.wantError), std::string::npos) << c.mode << ": " << error;
  }
  setEchoMode("ok");
  // Without the bed's CA bundle the fake's certificate fails verification, so the call must throw
  // TransportError and must not accept the answer.
  EchoSettings untrusted = settings;
  untrusted.caBundle.reset();  // the fake's certificate is signed by the bed's own CA only
  EXPECT_THROW(askPublicIp(untrusted), sdk::TransportError);
}

// The port never answers, so only the 300 ms time-out can end the call, and the error must report
// timedOut().
TEST(AskPublicIpTest, ServiceThatNeverAnswersTimesOut) {
  testbed::SilentPort silent;
  EchoSettings s;
  s.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/?format=json";
  s.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  try {
    askPublicIp(s);
    FAIL() << "no error";
  } catch (const sdk::TransportError& e) {
    EXPECT_TRUE(e.timedOut()) << e.what();
  }
  // A loose bound over the 300 ms time-out. It fails only when the time-out is not applied at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(AskPublicIpTest, PlainHttpAddressIsRefusedBeforeAnyRequest) {
  testbed::SilentPort silent;
  // Every scheme other than HTTPS must be refused with the same message before any request, and so
  // must a URL with no scheme at all. That is why the port never needs to answer.
  for (const std::string scheme : {"http://", "HTTP://", "ftp://", ""}) {
    EchoSettings s;
    s.url = scheme + "127.0.0.1:" + std::to_string(silent.port()) + "/?format=json";
    s.timeout = std::chrono::milliseconds(300);
    std::string error;
    try {
      askPublicIp(s);
    } catch (const sdk::TransportError& e) {
      // A TransportError gets a prefix here, so the equality below fails if the refusal came from
      // the transport layer rather than from the URL check.
      error = std::string("transport: ") + e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "public-IP echo service address is not an HTTPS URL") << scheme;
  }
}

TEST_F(SecurityGroupsBed, EchoOverPlainHttpCreatesNothing) {
  const TestVpc vpc = makeVpc("10.69.0.0/16", {});
  std::string url = bed().state().at("echo_url").get<std::string>();
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
  // The scheme is matched without regard to case.
  EchoSettings upper = echoSettings();
  upper.url = "HTTPS://" + url.substr(8);
  EXPECT_EQ(askPublicIp(upper), "203.0.113.7");

  const int echoBefore = echoRequests();
  // createSG gets the echo URL from the process environment through echoSettings, so this
  // plain-HTTP URL is the one it tries.
  testbed::ScopedEnv plainHttp("ORVANTA_ECHO_URL", "http://" + url.substr(8));
  RunOutcome::reset();
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  bool returned = false;
  // runWorker turns the stop into the failure "sg stopped in createSG" instead of ending the test.
  // returned stays false only because createSG never came back.
  orvanta::runWorker("sg", [&] {
    createSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
    returned = true;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(returned);
  EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{"sg stopped in createSG"});
  EXPECT_NE(err.find("not an HTTPS URL"), std::string::npos) << err;
  // Neither an echo request nor a creation happened, because the URL is refused before both.
  EXPECT_EQ(echoRequests(), echoBefore);
  EXPECT_EQ(bed().proxyRequests("CreateSecurityGroup"), 0);
  EXPECT_EQ(getSgId(ec2(), vpc.vpcId, kSg), std::nullopt);
}

// One echo request serves both creations, since only the instance group needs the address. The
// second round reuses both groups without asking again.
TEST_F(SecurityGroupsBed, CreateThenReuseBothGroups) {
  const TestVpc vpc = makeVpc("10.70.0.0/16", {});
  // The expected Tags below show how this string is read: after the Name tag, "team,net,env,ci"
  // becomes team=net and env=ci.
  const DeployArgs args = argsWith("team,net,env,ci");
  testbed::LogCapture log;
  const int echoBefore = echoRequests();

  const auto sg = createSG(ec2(), vpc.vpcId, args);
  ASSERT_TRUE(sg);
  const auto priv = createPrivateInfSG(ec2(), vpc.vpcId, args);
  ASSERT_TRUE(priv);
  EXPECT_NE(*sg, *priv);
  EXPECT_EQ(echoRequests(), echoBefore + 1);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Create SG " + kSg + " in " + vpc.vpcId, "  " + *sg,
                                "- Create SG " + kPrivSg + " in " + vpc.vpcId, "  " + *priv}));
  // Creation and reuse log only at info level. The error level appears only for a lookup refused
  // with InvalidGroup.NotFound.
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, "info");

  const Json tags = Json::array({{{"Key", "Name"}, {"Value", kSg}},
                                 {{"Key", "team"}, {"Value", "net"}},
                                 {{"Key", "env"}, {"Value", "ci"}}});
  const Json g = describeGroup(*sg);
  EXPECT_EQ(g.at("GroupName"), kSg);
  EXPECT_EQ(g.at("Description"), "Orvanta test ec2");
  EXPECT_EQ(g.at("VpcId"), vpc.vpcId);
  EXPECT_EQ(g.at("Tags"), tags);
  ASSERT_EQ(g.at("IpPermissions").size(), 1u);
  const Json& rule = g.at("IpPermissions").at(0);
  EXPECT_EQ(rule.at("IpProtocol"), "tcp");
  EXPECT_EQ(rule.at("FromPort"), 22);
  EXPECT_EQ(rule.at("ToPort"), 22);
  EXPECT_EQ(rule.at("IpRanges"),
            Json::array({{{"CidrIp", "203.0.113.7/32"},
                          {"Description", "SSH access from the workflow engine"}}}));

  const Json p = describeGroup(*priv);
  EXPECT_EQ(p.at("GroupName"), kPrivSg);
  EXPECT_EQ(p.at("Description"), "Orvanta test ec2");
  EXPECT_EQ(p.at("Tags").at(0), (Json{{"Key", "Name"}, {"Value", kPrivSg}}));
  // Three tags: Name plus the two pairs from the tag string, the same as on the instance group.
  EXPECT_EQ(p.at("Tags").size(), 3u);
  // The private-interface group is created with no inbound rule at all.
  EXPECT_TRUE(p.at("IpPermissions").empty());

  // Again: both found by name and returned unchanged, without the echo service.
  log.clear();
  // resetFaults also sets the per-operation request counts back to zero, which the zero counts
  // below rely on.
  bed().resetFaults();
  EXPECT_EQ(createSG(ec2(), vpc.vpcId, args), sg);
  // A group that is found is returned as it is, even when the call has no tags.
  EXPECT_EQ(createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt)), priv);
  EXPECT_EQ(echoRequests(), echoBefore + 1);
  EXPECT_EQ(bed().proxyRequests("CreateSecurityGroup"), 0);
  EXPECT_EQ(bed().proxyRequests("AuthorizeSecurityGroupIngress"), 0);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "- Reuse existing SG " + kSg + " " + *sg + " in " + vpc.vpcId,
                "- Reuse existing SG " + kPrivSg + " " + *priv + " in " + vpc.vpcId}));
}

TEST_F(SecurityGroupsBed, WithoutTagsOnlyTheNameTag) {
  const TestVpc vpc = makeVpc("10.71.0.0/16", {});
  // Without a tag string, only the Name tag is set.
  const auto sg = createSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  ASSERT_TRUE(sg);
  EXPECT_EQ(describeGroup(*sg).at("Tags"), Json::array({{{"Key", "Name"}, {"Value", kSg}}}));
}

TEST_F(SecurityGroupsBed, LookupKeepsToItsVpc) {
  const TestVpc a = makeVpc("10.72.0.0/16", {});
  const TestVpc b = makeVpc("10.73.0.0/16", {});
  const auto inA = createPrivateInfSG(ec2(), a.vpcId, argsWith(std::nullopt));
  ASSERT_TRUE(inA);
  testbed::LogCapture log;
  // Lookups are scoped to the VPC: the same name in another VPC is not found, and a lookup that
  // finds nothing logs no line.
  EXPECT_EQ(getSgId(ec2(), a.vpcId, kPrivSg), inA);
  EXPECT_EQ(getSgId(ec2(), b.vpcId, kPrivSg), std::nullopt);
  EXPECT_EQ(getSgId(ec2(), a.vpcId, kSg), std::nullopt);
  EXPECT_TRUE(log.messages().empty());
  // Creating the same name in the second VPC gives a separate group there.
  const auto inB = createPrivateInfSG(ec2(), b.vpcId, argsWith(std::nullopt));
  ASSERT_TRUE(inB);
  EXPECT_NE(*inA, *inB);
  EXPECT_EQ(describeGroup(*inB).at("VpcId"), b.vpcId);
}

TEST_F(SecurityGroupsBed, LookupFailures) {
  auto fake = std::make_shared<sdk::FakeClock>();
  // Installs a fake clock for the lookups below, so any waiting the client does between attempts
  // costs no real time.
  sdk::ScopedClock scoped(fake);
  struct Case {
    std::string name;
    Json fault;
    bool wantThrow;
    std::vector<std::string> wantLog;
    std::string wantLevel;
  };
  const std::string vpc = seeded().at("vpc_id");
  const Case cases[] = {
      {"not found: error line, none",
       {{"kind", "error"}, {"code", "InvalidGroup.NotFound"}, {"count", 1}},
       false,
       {"  **Error** SG not found " + kSg + " in " + vpc},
       "error"},
      {"refused: none, no line",
       {{"kind", "error"}, {"code", "UnauthorizedOperation"}, {"status", 403}, {"count", 1}},
       false,
       {},
       ""},
      {"no connection: reaches the caller", {{"kind", "drop"}, {"count", 5}}, true, {}, ""},
  };
  for (const auto& c : cases) {
    bed().resetFaults();
    Json fault = c.fault;
    // The op field confines each fault to DescribeSecurityGroups, and "count" limits how many
    // requests it hits.
    fault["op"] = "DescribeSecurityGroups";
    bed().addFault(fault);
    testbed::LogCapture log;
    // Starts as a non-null value, so a call that returned nullopt can be told apart from one that
    // never assigned.
    std::optional<std::string> got = "unset";
    bool threw = false;
    try {
      got = getSgId(ec2(), vpc, kSg);
    } catch (const sdk::ClientError&) {
      ADD_FAILURE() << c.name << ": a service error escaped";
    } catch (const sdk::Error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.wantThrow) << c.name;
    if (!c.wantThrow) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
    EXPECT_EQ(log.messages(), c.wantLog) << c.name;
    // When no line is expected the loop has nothing to compare, so wantLevel "" is never checked.
    for (const auto& l : log.lines()) EXPECT_EQ(l.level, c.wantLevel) << c.name;
  }
}

// A dry run still asks the echo service and looks up both groups. It creates and authorizes
// nothing and returns nullopt for groups that are not there yet.
TEST_F(SecurityGroupsBed, DryRunCreatesNothing) {
  const TestVpc vpc = makeVpc("10.74.0.0/16", {});
  const DeployArgs dry = argsWith("team,net", true);
  testbed::LogCapture log;
  const int echoBefore = echoRequests();
  EXPECT_EQ(createSG(ec2(), vpc.vpcId, dry), std::nullopt);
  EXPECT_EQ(createPrivateInfSG(ec2(), vpc.vpcId, dry), std::nullopt);
  EXPECT_EQ(echoRequests(), echoBefore + 1);  // the address is still asked for
  // Two lookups, one per group; the dry run sends no further EC2 request.
  EXPECT_EQ(bed().proxyRequests("DescribeSecurityGroups"), 2);
  EXPECT_EQ(bed().proxyRequests("CreateSecurityGroup"), 0);
  EXPECT_EQ(bed().proxyRequests("AuthorizeSecurityGroupIngress"), 0);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Create SG " + kSg + " in " + vpc.vpcId,
                                      "- Create SG " + kPrivSg + " in " + vpc.vpcId}));
  EXPECT_EQ(getSgId(ec2(), vpc.vpcId, kSg), std::nullopt);
  EXPECT_EQ(getSgId(ec2(), vpc.vpcId, kPrivSg), std::nullopt);

  // With the groups in place a dry run reuses them and gives their ids.
  const auto sg = createSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  const auto priv = createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  log.clear();
  // Groups that already exist give their ids even in a dry run, which lets later dry-run steps use
  // them.
  EXPECT_EQ(createSG(ec2(), vpc.vpcId, dry), sg);
  EXPECT_EQ(createPrivateInfSG(ec2(), vpc.vpcId, dry), priv);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "- Reuse existing SG " + kSg + " " + *sg + " in " + vpc.vpcId,
                "- Reuse existing SG " + kPrivSg + " " + *priv + " in " + vpc.vpcId}));
}

// Each echo failure, with and without a dry run, stops createSG after its first log line and
// before any creation.
TEST_F(SecurityGroupsBed, EchoFailuresStopTheStepAndCreateNothing) {
  const TestVpc vpc = makeVpc("10.75.0.0/16", {});
  for (const std::string mode : {"garbage", "bad-ip", "500"}) {
    for (const bool dryRun : {false, true}) {
      const std::string name = mode + (dryRun ? " (dry run)" : "");
      setEchoMode(mode);
      bed().resetFaults();
      // The outcome is reset each round, so the single expected failure belongs to this round.
      RunOutcome::reset();
      testbed::LogCapture log;
      ::testing::internal::CaptureStderr();
      bool returned = false;
      orvanta::runWorker("sg", [&] {
        createSG(ec2(), vpc.vpcId, argsWith(std::nullopt, dryRun));
        returned = true;
      });
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(returned) << name;
      EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{"sg stopped in createSG"}) << name;
      // A stop prints a trace to stderr, and "Traceback" is the marker these tests look for.
      EXPECT_NE(err.find("Traceback"), std::string::npos) << name << err;
      EXPECT_EQ(bed().proxyRequests("CreateSecurityGroup"), 0) << name;
      EXPECT_EQ(log.messages(), std::vector<std::string>{"- Create SG " + kSg + " in " + vpc.vpcId})
          << name;
    }
  }
  EXPECT_EQ(getSgId(ec2(), vpc.vpcId, kSg), std::nullopt);
}

TEST_F(SecurityGroupsBed, EchoFailureEndsTheProgramWithStatusOne) {
  const TestVpc vpc = makeVpc("10.76.0.0/16", {});
  setEchoMode("500");
  ::testing::internal::CaptureStderr();
  const auto status =
      testbed::stopStatus([&] { createSG(ec2(), vpc.vpcId, argsWith(std::nullopt)); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_search(err, std::regex("Traceback.*HTTP status 500"))) << err;
}

// The group is created but its rule is refused, so the group is left with no inbound rules. The
// next run repairs it through the reuse branch for groups without any rule.
TEST_F(SecurityGroupsBed, RefusedRuleLeavesTheGroupForReuse) {
  const TestVpc vpc = makeVpc("10.77.0.0/16", {});
  // Only the first AuthorizeSecurityGroupIngress fails, which is why the repair in the second run
  // succeeds.
  bed().failOnce({{"op", "AuthorizeSecurityGroupIngress"},
                  {"kind", "error"},
                  {"code", "InvalidParameterValue"}});
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  orvanta::runWorker("sg", [&] { createSG(ec2(), vpc.vpcId, argsWith(std::nullopt)); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{"sg stopped in createSG"});
  EXPECT_NE(err.find("InvalidParameterValue"), std::string::npos) << err;
  const auto left = getSgId(ec2(), vpc.vpcId, kSg);
  ASSERT_TRUE(left);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Create SG " + kSg + " in " + vpc.vpcId, "  " + *left}));
  EXPECT_TRUE(describeGroup(*left).at("IpPermissions").empty());
  // The next run reuses it and gives it the rule that it lacks.
  log.clear();
  EXPECT_EQ(createSG(ec2(), vpc.vpcId, argsWith(std::nullopt)), left);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "- Reuse existing SG " + kSg + " " + *left + " in " + vpc.vpcId,
                "  Security group " + kSg + " " + *left +
                    " has no inbound rule: authorize SSH from the workflow engine"}));
  const Json rules = describeGroup(*left).at("IpPermissions");
  ASSERT_EQ(rules.size(), 1u) << rules.dump();
  EXPECT_EQ(rules.at(0).at("FromPort"), 22);
  EXPECT_EQ(rules.at(0).at("IpRanges").at(0).at("CidrIp"), "203.0.113.7/32");
  // And the run after that finds the rule and sends nothing more.
  bed().resetFaults();
  EXPECT_EQ(createSG(ec2(), vpc.vpcId, argsWith(std::nullopt)), left);
  // The counts were reset just before, so the third run sent only its lookup to EC2. The rule
  // found in the reply spares it the echo request and the authorization.
  EXPECT_EQ(bed().stats().at("requests"), (Json{{"DescribeSecurityGroups", 1}}));
}

// A reused group gets the SSH rule only when it has no inbound rule at all; the lookup's reply
// tells, so a group with a rule costs no further request. The private-interface group is never
// given a rule. A new group's rule and a reused group's rule alike are done when another run
// added the same rule meanwhile.
TEST_F(SecurityGroupsBed, ReusedGroupWithoutAnyInboundRuleGetsTheSshRule) {
  // The scripted group always has id sg-1 in vpc-1, so the expected lines are fixed strings.
  const std::string reuse = "- Reuse existing SG " + kSg + " sg-1 in vpc-1";
  const std::string noRule = "  Security group " + kSg +
                             " sg-1 has no inbound rule: authorize SSH from the workflow engine";
  const std::string authorized =
      "<AuthorizeSecurityGroupIngressResponse><return>true</return>"
      "</AuthorizeSecurityGroupIngressResponse>";
  // An SSH rule from an address other than 203.0.113.7. It shows that a group with any rule is
  // kept as found and not compared against the current address.
  const std::string sshRule =
      "<item><ipProtocol>tcp</ipProtocol><fromPort>22</fromPort><toPort>22</toPort><ipRanges>"
      "<item><cidrIp>198.51.100.9/32</cidrIp></item></ipRanges></item>";
  const std::string created = "- Create SG " + kSg + " in vpc-1";
  const std::string createdReply =
      "<CreateSecurityGroupResponse><groupId>sg-1</groupId></CreateSecurityGroupResponse>";
  // A rule that refers to another group instead of an address range. It still counts as an inbound
  // rule.
  const std::string groupRule =
      "<item><ipProtocol>-1</ipProtocol><groups><item><groupId>sg-2</groupId></item></groups>"
      "<ipRanges/></item>";
  struct Case {
    std::string name;
    bool privateGroup;
    bool dryRun;
    std::vector<testbed::Reply> replies;
    std::vector<std::string> wantOps;
    std::vector<std::string> wantLog;
    // 1 whenever the SSH rule is authorized (or in a dry run would be), and also for a new group;
    // 0 when a group is reused as found.
    int wantEcho;                   // echo requests
    std::optional<int> wantStatus;  // a stop
  };
  // Each request takes the next reply in order. wantOps lists the requests sent and wantStatus the
  // exit status of a stop.
  const Case cases[] = {
      {"no rule: authorized",
       false,
       false,
       {testbed::xmlReply(groupReply(kSg, "")), testbed::xmlReply(authorized)},
       {"DescribeSecurityGroups", "AuthorizeSecurityGroupIngress"},
       {reuse, noRule},
       1,
       std::nullopt},
      {"no rule list at all: authorized",
       false,
       false,
       {testbed::xmlReply(groupReply(kSg, std::nullopt)), testbed::xmlReply(authorized)},
       {"DescribeSecurityGroups", "AuthorizeSecurityGroupIngress"},
       {reuse, noRule},
       1,
       std::nullopt},
      {"an SSH rule: reused as it is",
       false,
       false,
       {testbed::xmlReply(groupReply(kSg, sshRule))},
       {"DescribeSecurityGroups"},
       {reuse},
       0,
       std::nullopt},
      {"a rule of another kind: reused as it is",
       false,
       false,
       {testbed::xmlReply(groupReply(kSg, groupRule))},
       {"DescribeSecurityGroups"},
       {reuse},
       0,
       std::nullopt},
      {"no rule, dry run: the line, no change",
       false,
       true,
       {testbed::xmlReply(groupReply(kSg, ""))},
       {"DescribeSecurityGroups"},
       {reuse, noRule},
       1,
       std::nullopt},
      {"no rule, the rule refused: status 1",
       false,
       false,
       {testbed::xmlReply(groupReply(kSg, "")),
        testbed::xmlReply(ec2Error("InvalidPermission.Malformed"), 400)},
       {"DescribeSecurityGroups", "AuthorizeSecurityGroupIngress"},
       {reuse, noRule},
       1,
       1},
      {"no rule, the rule added meanwhile by another run: done",
       false,
       false,
       {testbed::xmlReply(groupReply(kSg, "")),
        testbed::xmlReply(ec2Error("InvalidPermission.Duplicate"), 400)},
       {"DescribeSecurityGroups", "AuthorizeSecurityGroupIngress"},
       {reuse, noRule, "  SSH rule already present (InvalidPermission.Duplicate)"},
       1,
       std::nullopt},
      {"new group, the rule added meanwhile by another run: done",
       false,
       false,
       {testbed::xmlReply(kNoGroup), testbed::xmlReply(createdReply),
        testbed::xmlReply(ec2Error("InvalidPermission.Duplicate"), 400)},
       {"DescribeSecurityGroups", "CreateSecurityGroup", "AuthorizeSecurityGroupIngress"},
       {created, "  sg-1", "  SSH rule already present (InvalidPermission.Duplicate)"},
       1,
       std::nullopt},
      {"new group, the rule refused: status 1",
       false,
       false,
       {testbed::xmlReply(kNoGroup), testbed::xmlReply(createdReply),
        testbed::xmlReply(ec2Error("InvalidPermission.Malformed"), 400)},
       {"DescribeSecurityGroups", "CreateSecurityGroup", "AuthorizeSecurityGroupIngress"},
       {created, "  sg-1"},
       1,
       1},
      {"private-interface group without rule: reused as it is",
       true,
       false,
       {testbed::xmlReply(groupReply(kPrivSg, ""))},
       {"DescribeSecurityGroups"},
       {"- Reuse existing SG " + kPrivSg + " sg-1 in vpc-1"},
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto transport = scripted(c.replies);
    // A fresh client per case with a single attempt, so a refused request is not retried and uses
    // exactly one reply.
    auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    const int echoBefore = echoRequests();
    testbed::LogCapture log;
    ::testing::internal::CaptureStderr();
    std::optional<std::string> got;
    const auto status = testbed::stopStatus([&] {
      got = c.privateGroup ? createPrivateInfSG(*client, "vpc-1", argsWith(std::nullopt, c.dryRun))
                           : createSG(*client, "vpc-1", argsWith(std::nullopt, c.dryRun));
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.wantStatus) << c.name;
    // A trace is printed exactly when the step stops.
    EXPECT_EQ(err.find("Traceback") != std::string::npos, c.wantStatus.has_value())
        << c.name << err;
    if (!c.wantStatus) {
      EXPECT_EQ(got, "sg-1") << c.name;
    }
    EXPECT_EQ(testbed::operations(*transport), c.wantOps) << c.name;
    EXPECT_EQ(log.messages(), c.wantLog) << c.name;
    for (const auto& l : log.lines()) EXPECT_EQ(l.level, "info") << c.name;
    EXPECT_EQ(echoRequests() - echoBefore, c.wantEcho) << c.name;
    // Cases with more than one operation sent the rule. Its fields must match those of a creation,
    // including the address from the bed's echo service.
    if (c.wantOps.size() > 1) {
      const auto sent = testbed::firstOf(*transport, "AuthorizeSecurityGroupIngress");
      ASSERT_TRUE(sent) << c.name;
      // The same rule that a creation adds.
      EXPECT_EQ(testbed::requestFieldLines(sent->request),
                (std::vector<std::string>{
                    "GroupId=sg-1", "IpPermissions.1.FromPort=22", "IpPermissions.1.IpProtocol=tcp",
                    "IpPermissions.1.IpRanges.1.CidrIp=203.0.113.7/32",
                    "IpPermissions.1.IpRanges.1.Description=SSH access from the workflow engine",
                    "IpPermissions.1.ToPort=22"}))
          << c.name;
    }
  }
}

// The revert's step for one group: a lookup that the service refuses keeps the lines of a
// missing group but is a failure of the run, since the group may be there.
TEST(DeleteSGNamedScripted, RefusedLookupIsRecorded) {
  struct Case {
    std::string name;
    bool dryRun;
    std::vector<testbed::Reply> replies;
    std::vector<std::string> wantOps;
    std::vector<testbed::LogLine> wantLog;
    std::vector<std::string> wantFailures;
  };
  const std::string deleted =
      "<DeleteSecurityGroupResponse><return>true</return></DeleteSecurityGroupResponse>";
  // Only a refusal with a code other than InvalidGroup.NotFound adds a failure. A dry run changes
  // neither the lookup nor what is recorded.
  const Case cases[] = {
      {"found: deleted",
       false,
       {testbed::xmlReply(groupReply(kSg, "")), testbed::xmlReply(deleted)},
       {"DescribeSecurityGroups", "DeleteSecurityGroup"},
       {testbed::info("- Delete SG " + kSg), testbed::info("  delete SG sg-1")},
       {}},
      {"found, dry run: only the lines",
       true,
       {testbed::xmlReply(groupReply(kSg, ""))},
       {"DescribeSecurityGroups"},
       {testbed::info("- Delete SG " + kSg), testbed::info("  delete SG sg-1")},
       {}},
      {"none of that name",
       false,
       {testbed::xmlReply(kNoGroup)},
       {"DescribeSecurityGroups"},
       {testbed::info("- Delete SG " + kSg), testbed::info("  not found")},
       {}},
      {"InvalidGroup.NotFound",
       false,
       {testbed::xmlReply(ec2Error("InvalidGroup.NotFound"), 400)},
       {"DescribeSecurityGroups"},
       {testbed::info("- Delete SG " + kSg),
        testbed::error("  **Error** SG not found " + kSg + " in vpc-1"),
        testbed::info("  not found")},
       {}},
      {"UnauthorizedOperation",
       false,
       {testbed::xmlReply(ec2Error("UnauthorizedOperation"), 403)},
       {"DescribeSecurityGroups"},
       {testbed::info("- Delete SG " + kSg), testbed::info("  not found")},
       {"revert: lookup of security group " + kSg +
        " in vpc-1 refused (UnauthorizedOperation); the group may remain"}},
      {"UnauthorizedOperation, dry run",
       true,
       {testbed::xmlReply(ec2Error("UnauthorizedOperation"), 403)},
       {"DescribeSecurityGroups"},
       {testbed::info("- Delete SG " + kSg), testbed::info("  not found")},
       {"revert: lookup of security group " + kSg +
        " in vpc-1 refused (UnauthorizedOperation); the group may remain"}},
  };
  for (const auto& c : cases) {
    // Failures accumulate across calls, so each case starts from an empty record.
    RunOutcome::reset();
    auto transport = scripted(c.replies);
    auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    testbed::LogCapture log;
    deleteSGNamed(*client, "vpc-1", kSg, argsWith(std::nullopt, c.dryRun));
    EXPECT_EQ(testbed::operations(*transport), c.wantOps) << c.name;
    EXPECT_EQ(log.lines(), c.wantLog) << c.name;
    EXPECT_EQ(RunOutcome::failures(), c.wantFailures) << c.name;
  }
  // Cleared again so the last case's failure does not reach later tests.
  RunOutcome::reset();
}

TEST_F(SecurityGroupsBed, RefusedCreationStops) {
  const TestVpc vpc = makeVpc("10.78.0.0/16", {});
  for (const bool instanceGroup : {true, false}) {
    bed().resetFaults();
    RunOutcome::reset();
    // The creation's InvalidGroup.Duplicate is not handled like InvalidPermission.Duplicate: it
    // stops the step for either group, and no group is left behind.
    bed().failOnce(
        {{"op", "CreateSecurityGroup"}, {"kind", "error"}, {"code", "InvalidGroup.Duplicate"}});
    testbed::LogCapture log;
    ::testing::internal::CaptureStderr();
    orvanta::runWorker("sg", [&] {
      if (instanceGroup) {
        createSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
      } else {
        createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
      }
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string name = instanceGroup ? kSg : kPrivSg;
    const std::string step = instanceGroup ? "createSG" : "createPrivateInfSG";
    EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{"sg stopped in " + step}) << name;
    EXPECT_NE(err.find("InvalidGroup.Duplicate"), std::string::npos) << err;
    EXPECT_EQ(log.messages(), std::vector<std::string>{"- Create SG " + name + " in " + vpc.vpcId});
    EXPECT_EQ(getSgId(ec2(), vpc.vpcId, name), std::nullopt);
  }
}

TEST_F(SecurityGroupsBed, DeleteSG) {
  const TestVpc vpc = makeVpc("10.79.0.0/16", {});
  const auto sg = createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  ASSERT_TRUE(sg);
  bed().resetFaults();
  testbed::LogCapture log;

  // A dry run sends no DeleteSecurityGroup, and the group stays findable by name.
  deleteSG(ec2(), *sg, argsWith(std::nullopt, true));
  EXPECT_EQ(bed().proxyRequests("DeleteSecurityGroup"), 0);
  EXPECT_EQ(getSgId(ec2(), vpc.vpcId, kPrivSg), sg);

  deleteSG(ec2(), *sg, argsWith(std::nullopt));
  EXPECT_EQ(bed().proxyRequests("DeleteSecurityGroup"), 1);
  EXPECT_EQ(getSgId(ec2(), vpc.vpcId, kPrivSg), std::nullopt);
  EXPECT_TRUE(RunOutcome::failures().empty());

  ::testing::internal::CaptureStderr();
  // The second deletion is refused by the service: the trace goes to stderr and a failure is
  // recorded, but no log line is written.
  deleteSG(ec2(), *sg, argsWith(std::nullopt));  // gone already: the trace and a failure
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
  EXPECT_NE(err.find("InvalidGroup.NotFound"), std::string::npos) << err;
  EXPECT_TRUE(log.messages().empty());
  const auto failures = RunOutcome::failures();
  ASSERT_EQ(failures.size(), 1u);
  // rfind at position 0 checks only that the failure starts with this prefix; the service's
  // message follows it.
  EXPECT_EQ(failures[0].rfind("deletion of security group " + *sg + " failed: ", 0), 0u)
      << failures[0];
}

// A group that is still in use is refused; the failure reaches the exit status.
TEST_F(SecurityGroupsBed, RefusedDeletionIsRecorded) {
  const TestVpc vpc = makeVpc("10.79.0.0/16", {});
  const auto sg = createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  ASSERT_TRUE(sg);
  // The fault has no count field, so it stays active for the rest of this test.
  bed().addFault({{"op", "DeleteSecurityGroup"},
                  {"kind", "error"},
                  {"code", "DependencyViolation"},
                  {"status", 400}});
  ::testing::internal::CaptureStderr();
  deleteSG(ec2(), *sg, argsWith(std::nullopt));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(getSgId(ec2(), vpc.vpcId, kPrivSg), sg);
  const auto failures = RunOutcome::failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("deletion of security group " + *sg +
                                  " failed: An error occurred (DependencyViolation)",
                              0),
            0u)
      << failures[0];
  // One recorded failure makes the run's status 1, even though deleteSG returned normally.
  EXPECT_EQ(RunOutcome().getStatus(), 1);
}
