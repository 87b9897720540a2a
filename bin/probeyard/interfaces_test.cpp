/*
 * Tests of the interface functions, in two ways. Scripted tests replay canned EC2 XML replies
 * through a one-attempt client and check the requests sent, the sleeps recorded on a fake clock,
 * the log lines and the entry. InterfacesBed tests run against the shared network bed reached
 * through ec2() and bed(); they inject faults with failOnce and count requests with proxyRequests.
 * The helpers above the tests create and read interfaces directly, so each check does not depend
 * on the code under test. The last test runs sixteen workers on one client to show that their
 * create, lookup and teardown sequences do not cross.
 */
#include "bin/probeyard/interfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "bin/core/LacunaError.h"
#include "bin/probeyard/eip.h"
#include "bin/probeyard/instances.h"
#include "bin/probeyard/security_groups.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "clock/clock.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

using namespace nettest;
using namespace std::chrono_literals;
using sdk::Json;

namespace {

// The Name tag that marks a test interface; the leftover lookup filters on it, so interfaces
// created with another name or none must not be returned.
const std::string kIfcName = "orvanta-test-ec2-network-interface";
// The exact line that each unsuccessful lookup call logs; counting it gives the number of calls
// that found no address.
const std::string kWaiting = "  waiting for secondary interface private IP after attaching ...";

// Reads one interface straight from the bed by id, so the tests can check what the code under test
// created without going through it.
Json describeInterface(const std::string& id) {
  return ec2()
      .call("DescribeNetworkInterfaces", {{"NetworkInterfaceIds", {id}}})
      .at("NetworkInterfaces")
      .at(0);
}

// Asks by a filter on the id and reports whether the list is non-empty, which is how the tests
// confirm that a deleted interface is gone.
bool interfaceExists(const std::string& id) {
  const Json all =
      ec2().call("DescribeNetworkInterfaces",
                 {{"Filters", {{{"Name", "network-interface-id"}, {"Values", {id}}}}}});
  return !all.at("NetworkInterfaces").empty();
}

// Creates an interface with no security group or description; with nullopt it gets no tags at all,
// which is the untagged case the leftover filter must skip.
std::string createInterface(const std::string& subnet, const std::optional<std::string>& name) {
  Json request = {{"SubnetId", subnet}};
  if (name) {
    request["TagSpecifications"] = {
        {{"ResourceType", "network-interface"}, {"Tags", {{{"Key", "Name"}, {"Value", *name}}}}}};
  }
  return ec2()
      .call("CreateNetworkInterface", request)
      .at("NetworkInterface")
      .at("NetworkInterfaceId");
}

// Attaches at device index 1, as the code under test does, and returns the attachment id that
// deleteAttachment takes.
std::string attach(const std::string& eni, const std::string& instance) {
  return ec2()
      .call("AttachNetworkInterface",
            {{"DeviceIndex", 1}, {"InstanceId", instance}, {"NetworkInterfaceId", eni}})
      .at("AttachmentId");
}

// A DescribeInstances reply of one instance whose interfaces have these primary private
// addresses (subnet "subnet-x" each), and optionally a further private address on the first.
std::string oneInstance(const std::vector<std::string>& primaries,
                        const std::string& secondaryOfFirst = "",
                        const std::string& attachmentOfSecond = "") {
  std::string x =
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<reservationSet><item><instancesSet><item><instanceId>i-1</instanceId>"
      "<networkInterfaceSet>";
  for (size_t i = 0; i < primaries.size(); ++i) {
    x += "<item><networkInterfaceId>eni-" + std::to_string(i) + "</networkInterfaceId>";
    // The first interface sits in "subnet-gw" and every later one in "subnet-private". The lookup
    // and the detach wait both look past the gateway subnet's interface to the other one.
    x += std::string("<subnetId>") + (i == 0 ? "subnet-gw" : "subnet-private") + "</subnetId>";
    x += "<privateIpAddress>" + primaries[i] + "</privateIpAddress>";
    // The further address appears only in the address set of the first interface, while its
    // primary address stays outside the private network. This lets a test show that only primary
    // addresses are matched.
    if (i == 0 && !secondaryOfFirst.empty()) {
      x += "<privateIpAddressesSet><item><privateIpAddress>" + primaries[i] +
           "</privateIpAddress><primary>true</primary></item><item><privateIpAddress>" +
           secondaryOfFirst +
           "</privateIpAddress><primary>false</primary></item>"
           "</privateIpAddressesSet>";
    }
    // The attachment goes on the second interface, the one outside the gateway subnet, which is
    // where the detach wait looks for it.
    if (i == 1 && !attachmentOfSecond.empty()) {
      x += "<attachment><attachmentId>" + attachmentOfSecond + "</attachmentId></attachment>";
    }
    x += "</item>";
  }
  return x +
         "</networkInterfaceSet></item></instancesSet></item></reservationSet>"
         "</DescribeInstancesResponse>";
}

// A 400 reply that the SDK surfaces as ClientError; it shows that service errors are not retried
// like a missing address.
const std::string kServiceError =
    "<Response><Errors><Error><Code>InvalidInstanceID.NotFound</Code><Message>gone</Message>"
    "</Error></Errors><RequestID>r</RequestID></Response>";

// Each InterfacesBed test gets its own fake clock, so waits are recorded instead of slept. SetUp
// clears injected faults and recorded run failures, so that nothing carries over from an earlier
// test.
class InterfacesBed : public ::testing::Test {
 protected:
  void SetUp() override {
    bed().resetFaults();
    RunOutcome::reset();
  }
  // fake_ is declared before scoped_ because members are initialized in declaration order, and
  // scoped_ is built from fake_.
  std::shared_ptr<sdk::FakeClock> fake_ = std::make_shared<sdk::FakeClock>();
  sdk::ScopedClock scoped_{fake_};
};

}  // namespace

// One table covers success, retries that run out, and inputs that must fail at once. Each case
// fixes the expected error type, the number of requests, the number of waiting lines and the final
// address.
TEST(LookupInf2PrivateIpScripted, RetriesOnlyWhileTheAddressIsMissing) {
  struct Case {
    std::string name;
    std::vector<testbed::Reply> replies;
    Json entry;
    std::string wantError;  // "" for success; else the error's type
    int wantCalls;
    int wantWaitingLines;
    std::string wantAddress;  // "ec2_2nd_private_ip" afterwards ("" when absent)
  };
  // The base entry; each variant below changes only "private_subnet_cidr" or adds an old address,
  // so every case differs from it in a single key.
  const Json entry = {{"gw_subnet_id", "subnet-gw"},
                      {"private_subnet_cidr", "10.0.2.0/24"},
                      {"ec2_ip", "198.51.100.1"}};
  // withOld carries an earlier address. The "never" case uses it to show that a failed lookup
  // leaves the old value in place.
  Json withOld = entry;
  withOld["ec2_2nd_private_ip"] = "10.0.2.99";
  Json hostBits = entry;
  hostBits["private_subnet_cidr"] = "10.0.2.1/24";
  Json noPrefix = entry;
  noPrefix["private_subnet_cidr"] = "10.0.2.0";
  Json longPrefix = entry;
  longPrefix["private_subnet_cidr"] = "10.0.2.0/33";
  Json everything = entry;
  everything["private_subnet_cidr"] = "0.0.0.0/0";
  Json noCidr = entry;
  noCidr.erase("private_subnet_cidr");
  const auto outside = testbed::xmlReply(oneInstance({"10.0.1.5"}));
  // Example: "found at the third call" gets outside, outside, then a match. That means three
  // requests, two waiting lines and two pauses of 2 s. "never" gets six outside replies, which
  // means six requests, six waiting lines and five pauses.
  const Case cases[] = {
      {"found at the first call",
       {testbed::xmlReply(oneInstance({"10.0.1.5", "10.0.2.7"}))},
       entry,
       "",
       1,
       0,
       "10.0.2.7"},
      {"found at the third call",
       {outside, outside, testbed::xmlReply(oneInstance({"10.0.1.5", "10.0.2.7"}))},
       entry,
       "",
       3,
       2,
       "10.0.2.7"},
      {"the first of two inside wins",
       {testbed::xmlReply(oneInstance({"10.0.2.9", "10.0.2.7"}))},
       entry,
       "",
       1,
       0,
       "10.0.2.9"},
      {"never: six calls, then the error; the old value stays",
       {outside, outside, outside, outside, outside, outside},
       withOld,
       "LacunaError",
       6,
       6,
       "10.0.2.99"},
      {"a further address inside does not count",
       std::vector<testbed::Reply>(6, testbed::xmlReply(oneInstance({"10.0.1.5"}, "10.0.2.8"))),
       entry, "LacunaError", 6, 6, ""},
      {"network with host bits set: no retry",
       {outside, outside},
       hostBits,
       "invalid_argument",
       1,
       0,
       ""},
      {"network without a prefix length: no retry",
       {outside, outside},
       noPrefix,
       "invalid_argument",
       1,
       0,
       ""},
      {"prefix length over 32: no retry",
       {outside, outside},
       longPrefix,
       "invalid_argument",
       1,
       0,
       ""},
      {"the whole address space holds the first interface",
       {outside},
       everything,
       "",
       1,
       0,
       "10.0.1.5"},
      {"no network in the entry: no retry", {outside, outside}, noCidr, "other", 1, 0, ""},
      {"service error: no retry",
       {testbed::xmlReply(kServiceError, 400), outside},
       entry,
       "ClientError",
       1,
       0,
       ""},
  };
  // Each case builds a fresh clock, transport and client, so its counts of sleeps and requests
  // start at zero.
  for (const auto& c : cases) {
    auto fake = std::make_shared<sdk::FakeClock>();
    sdk::ScopedClock scoped(fake);
    auto transport = scripted(c.replies);
    // oneAttempt keeps the SDK from retrying on its own, so the request count equals the number of
    // calls the lookup's retry wrapper makes.
    auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    Json e = c.entry;
    testbed::LogCapture log;
    std::string error;
    // The specific error types are caught before std::exception, which takes whatever is left. The
    // missing "private_subnet_cidr" case lands there as "other".
    try {
      lookupInf2PrivateIp(*client, "i-1", e);
    } catch (const LacunaError& ex) {
      error = "LacunaError";
      EXPECT_STREQ(ex.what(), "secondary interface private IP not fonud") << c.name;
    } catch (const std::invalid_argument&) {
      error = "invalid_argument";
    } catch (const sdk::ClientError&) {
      error = "ClientError";
    } catch (const std::exception&) {
      error = "other";
    }
    EXPECT_EQ(error, c.wantError) << c.name;
    EXPECT_EQ(static_cast<int>(transport->requests().size()), c.wantCalls) << c.name;
    // The wrapper pauses only between calls, never after the last one, so sleeps are one fewer
    // than calls. With 2000 ms each, three calls give two sleeps and 4000 ms, and one call gives
    // none.
    EXPECT_EQ(fake->sleeps(), c.wantCalls - 1) << c.name;
    EXPECT_EQ(fake->slept(), std::chrono::milliseconds(2000 * (c.wantCalls - 1))) << c.name;
    EXPECT_EQ(log.count(kWaiting), c.wantWaitingLines) << c.name;
    // value() yields "" when the key is absent, which is what the failing cases with no earlier
    // address expect.
    EXPECT_EQ(e.value("ec2_2nd_private_ip", std::string()), c.wantAddress) << c.name;
    if (c.wantError.empty()) {
      // On success the last log line names the address that was found.
      EXPECT_EQ(log.messages().back(), "  private subnet IP: " + c.wantAddress) << c.name;
    }
    // Keys keep their places; a new one goes last.
    std::vector<std::string> keys;
    // Key order must be kept: the existing keys stay in their places, and a newly added address
    // goes last.
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    std::vector<std::string> wantKeys;
    for (const auto& [k, v] : c.entry.items()) wantKeys.push_back(k);
    // The address key is expected as a new last key only when the lookup succeeded and the entry
    // did not already hold one.
    if (!c.wantAddress.empty() && !c.entry.contains("ec2_2nd_private_ip")) {
      wantKeys.push_back("ec2_2nd_private_ip");
    }
    EXPECT_EQ(keys, wantKeys) << c.name;
    // Every request names only instance i-1, so the lookup describes just the instance it was
    // given.
    for (const auto& r : transport->requests()) {
      EXPECT_EQ(testbed::requestFieldLines(r), std::vector<std::string>{"InstanceId.1=i-1"})
          << c.name;
    }
  }
}

// Replacing an existing address keeps that key in its original position; dump() shows the order.
TEST(LookupInf2PrivateIpScripted, NewValueTakesTheOldPlace) {
  auto fake = std::make_shared<sdk::FakeClock>();
  sdk::ScopedClock scoped(fake);
  auto transport = scripted(
      std::vector<testbed::Reply>{testbed::xmlReply(oneInstance({"10.0.1.5", "10.0.2.7"}))});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  Json e = {{"private_subnet_cidr", "10.0.2.0/24"},
            {"ec2_2nd_private_ip", "10.0.2.99"},
            {"ec2_ip", "198.51.100.1"}};
  lookupInf2PrivateIp(*client, "i-1", e);
  EXPECT_EQ(e.dump(), R"({"private_subnet_cidr":"10.0.2.0/24","ec2_2nd_private_ip":"10.0.2.7",)"
                      R"("ec2_ip":"198.51.100.1"})");
}

// The replies are the detach, then two asks that still show the attachment, then one that no
// longer does. So there are four requests and two pauses of 2 s: no pause follows the detach or
// the last ask. No alert line appears.
TEST(DeleteAttachmentScripted, WaitsUntilTheInstanceNoLongerShowsTheInterface) {
  auto fake = std::make_shared<sdk::FakeClock>();
  sdk::ScopedClock scoped(fake);
  const auto attached =
      testbed::xmlReply(oneInstance({"10.0.1.5", "10.0.2.7"}, "", "eni-attach-1"));
  auto transport = scripted(std::vector<testbed::Reply>{
      testbed::xmlReply("<DetachNetworkInterfaceResponse><return>true</return>"
                        "</DetachNetworkInterfaceResponse>"),
      attached, attached, testbed::xmlReply(oneInstance({"10.0.1.5"}))});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  testbed::LogCapture log;
  deleteAttachment(*client, std::string("eni-attach-1"), "subnet-gw", argsWith(std::nullopt));
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(testbed::actionOf(requests[0]), "DetachNetworkInterface");
  EXPECT_EQ(testbed::requestFieldLines(requests[0]),
            std::vector<std::string>{"AttachmentId=eni-attach-1"});
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(testbed::actionOf(requests[i]), "DescribeInstances");
  EXPECT_EQ(fake->sleeps(), 2);
  EXPECT_EQ(fake->slept(), 4000ms);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "- Delete network interface attachment eni-attach-1 in subnet-gw"});
}

TEST(CreateNetworkfInterfaceScripted, SendsTheCreateThenTheAttach) {
  auto transport = scripted(std::vector<testbed::Reply>{
      testbed::xmlReply(
          "<CreateNetworkInterfaceResponse><networkInterface><networkInterfaceId>eni-new"
          "</networkInterfaceId></networkInterface></CreateNetworkInterfaceResponse>"),
      testbed::xmlReply("<AttachNetworkInterfaceResponse><attachmentId>eni-attach-9</attachmentId>"
                        "</AttachNetworkInterfaceResponse>")});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  testbed::LogCapture log;
  createNetworkfInterface(*client, "i-7", "subnet-p", std::string("sg-1"),
                          argsWith("team,net,env,ci"));
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testbed::actionOf(requests[0]), "CreateNetworkInterface");
  const auto create = testbed::requestFieldLines(requests[0]);
  // Every field listed here must be present in the create request: the description, the single
  // security group, the subnet and all tags.
  for (const std::string want :
       {"Description=Orvanta test ec2", "SecurityGroupId.1=sg-1", "SubnetId=subnet-p",
        "TagSpecification.1.ResourceType=network-interface", "TagSpecification.1.Tag.1.Key=Name",
        "TagSpecification.1.Tag.1.Value=orvanta-test-ec2-network-interface",
        "TagSpecification.1.Tag.2.Key=team", "TagSpecification.1.Tag.2.Value=net",
        "TagSpecification.1.Tag.3.Key=env", "TagSpecification.1.Tag.3.Value=ci"}) {
    EXPECT_NE(std::find(create.begin(), create.end(), want), create.end()) << want;
  }
  // Besides these, only the SDK's own idempotency token.
  EXPECT_EQ(create.size(), 11u);
  EXPECT_EQ(std::count_if(create.begin(), create.end(),
                          [](const std::string& f) { return f.rfind("ClientToken=", 0) == 0; }),
            1);
  EXPECT_EQ(testbed::actionOf(requests[1]), "AttachNetworkInterface");
  const auto attachFields = testbed::requestFieldLines(requests[1]);
  // The attach fields are compared as a set, so their order does not matter.
  EXPECT_EQ(
      std::set<std::string>(attachFields.begin(), attachFields.end()),
      (std::set<std::string>{"DeviceIndex=1", "InstanceId=i-7", "NetworkInterfaceId=eni-new"}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Create network interface in subnet-p with sg-1",
                                      "- Attach network interface to i-7"}));
}

// When the create reply has no interface id, only one request is sent and no attach follows. The
// log holds just the create line.
TEST(CreateNetworkfInterfaceScripted, ReplyWithoutAnIdAttachesNothing) {
  auto transport = scripted(std::vector<testbed::Reply>{testbed::xmlReply(
      "<CreateNetworkInterfaceResponse><networkInterface><subnetId>subnet-p</subnetId>"
      "</networkInterface></CreateNetworkInterfaceResponse>")});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  testbed::LogCapture log;
  createNetworkfInterface(*client, "i-7", "subnet-p", std::string("sg-1"), argsWith(std::nullopt));
  EXPECT_EQ(transport->requests().size(), 1u);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"- Create network interface in subnet-p with sg-1"});
}

// The first reply carries nextToken p2 and the second carries none, so exactly two requests are
// made and both pages' interfaces are returned in order.
TEST(GetNetworkInterfacesScripted, FollowsEveryPage) {
  auto transport = scripted(std::vector<testbed::Reply>{
      testbed::xmlReply(
          "<DescribeNetworkInterfacesResponse><networkInterfaceSet><item>"
          "<networkInterfaceId>eni-1</networkInterfaceId></item></networkInterfaceSet>"
          "<nextToken>p2</nextToken></DescribeNetworkInterfacesResponse>"),
      testbed::xmlReply(
          "<DescribeNetworkInterfacesResponse><networkInterfaceSet><item>"
          "<networkInterfaceId>eni-2</networkInterfaceId></item></networkInterfaceSet>"
          "</DescribeNetworkInterfacesResponse>")});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  const auto got = getNetworkInterfaces(*client, "vpc-7");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("NetworkInterfaceId"), "eni-1");
  EXPECT_EQ(got[1].at("NetworkInterfaceId"), "eni-2");
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The three filters restrict the result to the VPC, to the test Name tag and to interfaces that
  // are available, that is, unattached.
  EXPECT_EQ(testbed::requestFieldLines(requests[0]),
            (std::vector<std::string>{"Filter.1.Name=vpc-id", "Filter.1.Value.1=vpc-7",
                                      "Filter.2.Name=tag:Name", "Filter.2.Value.1=" + kIfcName,
                                      "Filter.3.Name=status", "Filter.3.Value.1=available"}));
  const auto second = testbed::requestFieldLines(requests[1]);
  EXPECT_NE(std::find(second.begin(), second.end(), "NextToken=p2"), second.end());
}

// A refusal is a failure of the run until a later deletion of the same interface succeeds (the
// revert's sweep after its worker's refusal).
TEST(DeleteNetworkInterfaceScripted, LaterDeletionOfTheSameIdWithdrawsItsFailure) {
  // A successful deletion reply and an in-use refusal with status 400. The refusal makes
  // deleteNetworkInterface record a failure.
  const testbed::Reply deleted = testbed::xmlReply(
      "<DeleteNetworkInterfaceResponse><return>true</return></DeleteNetworkInterfaceResponse>");
  const testbed::Reply refused = testbed::xmlReply(
      "<Response><Errors><Error><Code>InvalidNetworkInterface.InUse</Code><Message>in use"
      "</Message></Error></Errors><RequestID>r-1</RequestID></Response>",
      400);
  struct Step {
    std::string id;
    bool dryRun;
  };
  // Each case seeds failures of other steps, runs the deletion steps against the scripted replies,
  // then compares the failures that remain.
  struct Case {
    std::string name;
    std::vector<std::string> before;  // failures of other steps
    std::vector<Step> steps;
    std::vector<testbed::Reply> replies;
    std::vector<std::string> wantFailed;  // the ids whose failures remain, in order
    std::vector<std::string> wantOthers;  // the other failures that remain
  };
  // "deleted, then refused" keeps the failure, because a success withdraws only earlier refusals.
  // A dry run sends no request and withdraws nothing. With two ids, only the one deleted later is
  // withdrawn.
  const Case cases[] = {
      {"refused, then deleted",
       {},
       {{"eni-1", false}, {"eni-1", false}},
       {refused, deleted},
       {},
       {}},
      {"refused twice",
       {},
       {{"eni-1", false}, {"eni-1", false}},
       {refused, refused},
       {"eni-1", "eni-1"},
       {}},
      {"refused, then another deleted",
       {},
       {{"eni-1", false}, {"eni-2", false}},
       {refused, deleted},
       {"eni-1"},
       {}},
      {"deleted, then refused",
       {},
       {{"eni-1", false}, {"eni-1", false}},
       {deleted, refused},
       {"eni-1"},
       {}},
      {"refused, then a dry run",
       {},
       {{"eni-1", false}, {"eni-1", true}},
       {refused},
       {"eni-1"},
       {}},
      {"two refused, one deleted",
       {},
       {{"eni-1", false}, {"eni-2", false}, {"eni-2", false}},
       {refused, refused, deleted},
       {"eni-1"},
       {}},
      {"another step's failure stays",
       {"createEc2 subnet-1 failed"},
       {{"eni-1", false}, {"eni-1", false}},
       {refused, deleted},
       {},
       {"createEc2 subnet-1 failed"}},
  };
  // RunOutcome is global, so it is reset for each case before that case's own failures are seeded.
  for (const auto& c : cases) {
    RunOutcome::reset();
    for (const auto& f : c.before) RunOutcome::recordFailure(f);
    auto transport = scripted(c.replies);
    auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    ::testing::internal::CaptureStderr();
    for (const Step& step : c.steps) {
      deleteNetworkInterface(*client, step.id, argsWith(std::nullopt, step.dryRun));
    }
    ::testing::internal::GetCapturedStderr();
    std::vector<std::string> failed, others;
    // An interface failure is recognized by its prefix, and the id is the text between the prefix
    // and the next space. Anything else counts as another step's failure.
    for (const std::string& f : RunOutcome::failures()) {
      const std::string prefix = "deletion of network interface ";
      if (f.rfind(prefix, 0) == 0) {
        failed.push_back(f.substr(prefix.size(), f.find(' ', prefix.size()) - prefix.size()));
      } else {
        others.push_back(f);
      }
    }
    EXPECT_EQ(failed, c.wantFailed) << c.name;
    EXPECT_EQ(others, c.wantOthers) << c.name;
    // The status is 1 as long as any failure remains, whether it is an interface failure or
    // another step's.
    EXPECT_EQ(RunOutcome().getStatus(), c.wantFailed.empty() && c.wantOthers.empty() ? 0 : 1)
        << c.name;
  }
  // Resetting again keeps this table's failures from reaching later tests.
  RunOutcome::reset();
}

// Walks one interface through the whole cycle against the bed, and checks the service's view after
// each step.
TEST_F(InterfacesBed, CreateAttachLookUpDetachDelete) {
  // The first subnet acts as the gateway subnet of the instance and the second as the private
  // subnet that receives the interface.
  const TestVpc vpc = makeVpc("10.80.0.0/16", {"10.80.1.0/24", "10.80.2.0/24"});
  const std::string gw = vpc.subnetIds[0], priv = vpc.subnetIds[1];
  const auto sg = createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  ASSERT_TRUE(sg);
  const std::string ins = launch(gw).at(0);
  const DeployArgs args = argsWith("team,net");
  testbed::LogCapture log;

  createNetworkfInterface(ec2(), ins, priv, sg, args);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Create network interface in " + priv + " with " + *sg,
                                      "- Attach network interface to " + ins}));
  // getEc2 finds the instance in the gateway subnet and exposes the interface in the other subnet
  // as privateIfc; the tests take the interface and attachment ids from it.
  const TestEc2Info found = getEc2(ec2(), gw);
  ASSERT_TRUE(found.privateIfc);
  const std::string eni = found.privateIfc->at("NetworkInterfaceId");
  const Json ifc = describeInterface(eni);
  EXPECT_EQ(ifc.at("Description"), "Orvanta test ec2");
  EXPECT_EQ(ifc.at("SubnetId"), priv);
  EXPECT_EQ(ifc.at("Groups").at(0).at("GroupId"), *sg);
  EXPECT_EQ(ifc.at("Groups").size(), 1u);
  // The Name tag comes first and the tags from the arguments follow it, in their given order.
  EXPECT_EQ(ifc.at("TagSet"), Json::array({{{"Key", "Name"}, {"Value", kIfcName}},
                                           {{"Key", "team"}, {"Value", "net"}}}));
  EXPECT_EQ(ifc.at("Attachment").at("InstanceId"), ins);
  EXPECT_EQ(ifc.at("Attachment").at("DeviceIndex"), 1);

  // The address of the new interface goes into the entry after "ec2_ip".
  TestSubnetEntry entry = {{"gw_subnet_id", gw},
                           {"private_subnet_id", priv},
                           {"private_subnet_cidr", "10.80.2.0/24"},
                           {"ec2_ip", "198.51.100.1"}};
  log.clear();
  // Clearing the bed here makes the DescribeInstances count below cover only the lookup, not the
  // getEc2 call made earlier.
  bed().resetFaults();
  lookupInf2PrivateIp(ec2(), ins, entry);
  EXPECT_EQ(entry.at("ec2_2nd_private_ip"), ifc.at("PrivateIpAddress"));
  EXPECT_EQ(std::prev(entry.end()).key(), "ec2_2nd_private_ip");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"  private subnet IP: " +
                                     ifc.at("PrivateIpAddress").get<std::string>()});
  EXPECT_EQ(bed().proxyRequests("DescribeInstances"), 1);
  // The address was there at the first call, so the retry wrapper never paused.
  EXPECT_EQ(fake_->sleeps(), 0);

  // Detach: moto lets go at once, so the first ask ends the wait.
  log.clear();
  const std::string attachment = found.privateIfc->at("Attachment").at("AttachmentId");
  deleteAttachment(ec2(), attachment, gw, args);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"- Delete network interface attachment " +
                                                     attachment + " in " + gw});
  EXPECT_EQ(fake_->sleeps(), 0);
  EXPECT_FALSE(getEc2(ec2(), gw).privateIfc);
  // After the detach, getEc2 no longer sees the interface, and the interface itself is back to
  // "available".
  EXPECT_EQ(describeInterface(eni).at("Status"), "available");

  // Now it is a leftover of the VPC, until deleted.
  const auto leftovers = getNetworkInterfaces(ec2(), vpc.vpcId);
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].at("NetworkInterfaceId"), eni);
  log.clear();
  RunOutcome::reset();
  deleteNetworkInterface(ec2(), eni, args);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"- Delete natwork interface " + eni});
  // A successful deletion records no failure.
  EXPECT_TRUE(RunOutcome::failures().empty());
  EXPECT_FALSE(interfaceExists(eni));
  EXPECT_TRUE(getNetworkInterfaces(ec2(), vpc.vpcId).empty());
}

// In a dry run every call only logs: no request reaches the bed, no pause is taken and the
// attached interface stays in use.
TEST_F(InterfacesBed, DryRunOnlyLogs) {
  const TestVpc vpc = makeVpc("10.81.0.0/16", {"10.81.1.0/24", "10.81.2.0/24"});
  const std::string gw = vpc.subnetIds[0], priv = vpc.subnetIds[1];
  const std::string ins = launch(gw).at(0);
  // The interface is created and attached directly, so there is something real that the dry run
  // must leave alone.
  const std::string eni = createInterface(priv, kIfcName);
  const std::string attachment = attach(eni, ins);
  const DeployArgs dry = argsWith("team,net", true);
  bed().resetFaults();
  testbed::LogCapture log;
  createNetworkfInterface(ec2(), ins, priv, std::nullopt, dry);
  deleteAttachment(ec2(), attachment, gw, dry);
  // A missing attachment id logs "No attachment found" even in a dry run, while a missing
  // interface id logs nothing at all.
  deleteAttachment(ec2(), std::nullopt, gw, dry);
  deleteNetworkInterface(ec2(), eni, dry);
  deleteNetworkInterface(ec2(), std::nullopt, dry);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Create network interface in " + priv + " with none",
                                "- Delete network interface attachment " + attachment + " in " + gw,
                                "- No attachment found", "- Delete natwork interface " + eni}));
  // An empty request map means that not one request was sent.
  EXPECT_EQ(bed().stats().at("requests"), Json::object());
  EXPECT_EQ(fake_->sleeps(), 0);
  EXPECT_EQ(describeInterface(eni).at("Status"), "in-use");

  // Outside a dry run the two "nothing to do" cases stay the same.
  log.clear();
  bed().resetFaults();
  deleteAttachment(ec2(), std::nullopt, gw, argsWith(std::nullopt));
  deleteNetworkInterface(ec2(), std::nullopt, argsWith(std::nullopt));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"- No attachment found"});
  EXPECT_EQ(bed().stats().at("requests"), Json::object());
}

// The create fails once, the worker stops, and runWorker records the stop under the worker's name
// and the function's name.
TEST_F(InterfacesBed, FailedCreateStopsTheWorker) {
  const TestVpc vpc = makeVpc("10.82.0.0/16", {"10.82.1.0/24", "10.82.2.0/24"});
  const std::string ins = launch(vpc.subnetIds[0]).at(0);
  const auto sg = createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  bed().failOnce(
      {{"op", "CreateNetworkInterface"}, {"kind", "error"}, {"code", "InvalidSubnetID.NotFound"}});
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  bool returned = false;
  orvanta::runWorker("ifc", [&] {
    createNetworkfInterface(ec2(), ins, vpc.subnetIds[1], sg, argsWith(std::nullopt));
    returned = true;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // returned staying false shows that the call did not come back to the worker's code.
  EXPECT_FALSE(returned);
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{"ifc stopped in createNetworkfInterface"});
  EXPECT_NE(err.find("InvalidSubnetID.NotFound"), std::string::npos) << err;
  // The second log line is the error line at level "info". The attach was never sent, as the zero
  // count below confirms.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1].message, "  **Error** Failed to create natwork interface");
  EXPECT_EQ(log.lines()[1].level, "info");
  EXPECT_EQ(bed().proxyRequests("AttachNetworkInterface"), 0);
}

// A failed attach reaches the caller as ClientError and leaves the new interface unattached. The
// leftover lookup then finds it, and deleting it empties the list.
TEST_F(InterfacesBed, FailedAttachLeavesALeftoverForTheSweep) {
  const TestVpc vpc = makeVpc("10.83.0.0/16", {"10.83.1.0/24", "10.83.2.0/24"});
  const std::string ins = launch(vpc.subnetIds[0]).at(0);
  const auto sg = createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  bed().failOnce({{"op", "AttachNetworkInterface"},
                  {"kind", "error"},
                  {"code", "InvalidInstanceID.NotFound"}});
  EXPECT_THROW(createNetworkfInterface(ec2(), ins, vpc.subnetIds[1], sg, argsWith(std::nullopt)),
               sdk::ClientError);
  const auto leftovers = getNetworkInterfaces(ec2(), vpc.vpcId);
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].at("SubnetId"), vpc.subnetIds[1]);
  EXPECT_EQ(leftovers[0].at("Status"), "available");
  for (const auto& ifc : leftovers) {
    deleteNetworkInterface(ec2(), ifc.at("NetworkInterfaceId").get<std::string>(),
                           argsWith(std::nullopt));
  }
  EXPECT_TRUE(getNetworkInterfaces(ec2(), vpc.vpcId).empty());
}

// Only the detach fails, so the attachment stays. The wait makes all kDetachWaitAsks asks with
// kDetachWaitAsks - 1 pauses, which is 59 times 2 s, then logs the alert with the count 60.
TEST_F(InterfacesBed, RefusedDetachIsLoggedAndTheWaitEndsAtItsBound) {
  const TestVpc vpc = makeVpc("10.84.0.0/16", {"10.84.1.0/24", "10.84.2.0/24"});
  const std::string gw = vpc.subnetIds[0];
  const std::string ins = launch(gw).at(0);
  const std::string attachment = attach(createInterface(vpc.subnetIds[1], kIfcName), ins);
  bed().failOnce({{"op", "DetachNetworkInterface"}, {"kind", "error"}, {"code", "IncorrectState"}});
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  deleteAttachment(ec2(), attachment, gw, argsWith(std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("IncorrectState"), std::string::npos) << err;
  EXPECT_EQ(bed().proxyRequests("DescribeInstances"), kDetachWaitAsks);
  EXPECT_EQ(fake_->sleeps(), kDetachWaitAsks - 1);
  EXPECT_EQ(fake_->slept(), std::chrono::milliseconds(2000 * (kDetachWaitAsks - 1)));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "- Delete network interface attachment " + attachment + " in " + gw);
  EXPECT_EQ(lines[1].message, "  **Error** Failed to detach natwork interface");
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[2].message, "  **Alert** network interface still attached after 60 checks: " +
                                  attachment + " in " + gw);
}

// Of the six interfaces, only the two unattached test interfaces of this VPC come back. wanted2
// lies in the gateway subnet, so the subnet does not matter. Excluded are the attached one, the
// untagged one, the one named otherwise and the one in the other VPC.
TEST_F(InterfacesBed, LeftoverLookupKeepsToAvailableTestInterfacesOfTheVpc) {
  const TestVpc vpc = makeVpc("10.85.0.0/16", {"10.85.1.0/24", "10.85.2.0/24"});
  const TestVpc other = makeVpc("10.86.0.0/16", {"10.86.2.0/24"});
  const std::string ins = launch(vpc.subnetIds[0]).at(0);
  const std::string wanted = createInterface(vpc.subnetIds[1], kIfcName);
  const std::string wanted2 = createInterface(vpc.subnetIds[0], kIfcName);
  attach(createInterface(vpc.subnetIds[1], kIfcName), ins);
  createInterface(vpc.subnetIds[1], std::nullopt);
  createInterface(vpc.subnetIds[1], "someone-else");
  createInterface(other.subnetIds[0], kIfcName);
  testbed::LogCapture log;
  std::set<std::string> got;
  for (const auto& ifc : getNetworkInterfaces(ec2(), vpc.vpcId))
    got.insert(ifc.at("NetworkInterfaceId"));
  EXPECT_EQ(got, (std::set<std::string>{wanted, wanted2}));
  EXPECT_TRUE(log.messages().empty());
}

// The injected 403 makes the lookup print the trace and return an empty list without logging.
// failOnce affects only that call, so the next lookup finds the interface.
TEST_F(InterfacesBed, FailedLeftoverLookupGivesNothing) {
  const TestVpc vpc = makeVpc("10.87.0.0/16", {"10.87.1.0/24"});
  createInterface(vpc.subnetIds[0], kIfcName);
  bed().failOnce({{"op", "DescribeNetworkInterfaces"},
                  {"kind", "error"},
                  {"code", "UnauthorizedOperation"},
                  {"status", 403}});
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(getNetworkInterfaces(ec2(), vpc.vpcId).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(getNetworkInterfaces(ec2(), vpc.vpcId).size(), 1u);
}

// The bed refuses to delete an id it does not know. The refusal produces the start and error
// lines, one recorded failure that begins with the interface prefix, and a normal return.
TEST_F(InterfacesBed, RefusedDeleteIsLoggedRecordedAndTheCallReturns) {
  RunOutcome::reset();
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  deleteNetworkInterface(ec2(), std::string("eni-0000000000000dead"), argsWith(std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "- Delete natwork interface eni-0000000000000dead");
  EXPECT_EQ(lines[1].message,
            "  **Error** Failed to delete natwork interface eni-0000000000000dead");
  EXPECT_EQ(lines[1].level, "error");
  const auto failures = RunOutcome::failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("deletion of network interface eni-0000000000000dead failed: ", 0), 0u)
      << failures[0];
  RunOutcome::reset();
}

// No second interface is ever attached, so all six calls log the waiting line and five 2 s pauses
// add up to 10 s. The entry, including its old address, comes out unchanged.
TEST_F(InterfacesBed, AddressThatNeverShowsCostsSixCallsAndTenSeconds) {
  const TestVpc vpc = makeVpc("10.88.0.0/16", {"10.88.1.0/24", "10.88.2.0/24"});
  const std::string ins = launch(vpc.subnetIds[0]).at(0);
  TestSubnetEntry entry = {{"private_subnet_cidr", "10.88.2.0/24"},
                           {"ec2_2nd_private_ip", "10.88.2.99"},
                           {"ec2_ip", "198.51.100.1"}};
  const TestSubnetEntry before = entry;
  bed().resetFaults();
  testbed::LogCapture log;
  try {
    lookupInf2PrivateIp(ec2(), ins, entry);
    FAIL() << "no error";
  } catch (const LacunaError& e) {
    EXPECT_STREQ(e.what(), "secondary interface private IP not fonud");
  }
  EXPECT_EQ(bed().proxyRequests("DescribeInstances"), 6);
  EXPECT_EQ(log.messages(), std::vector<std::string>(6, kWaiting));
  EXPECT_EQ(fake_->sleeps(), 5);
  EXPECT_EQ(fake_->slept(), 10s);
  EXPECT_EQ(entry, before);
}

// Sixteen workers, one shared client: each gives its own test instance a second interface and
// an Elastic IP, learns the addresses and takes everything down again.
TEST_F(InterfacesBed, SixteenWorkersShareOneClient) {
  constexpr int kWorkers = 16;
  std::vector<std::string> cidrs;
  // Worker i gets the gateway subnet 10.90.i.0/24 and the private subnet 10.90.(100+i).0/24;
  // makeVpc returns the ids in the same order, at positions 2i and 2i+1.
  for (int i = 0; i < kWorkers; ++i) {
    cidrs.push_back("10.90." + std::to_string(i) + ".0/24");
    cidrs.push_back("10.90." + std::to_string(100 + i) + ".0/24");
  }
  const TestVpc vpc = makeVpc("10.90.0.0/16", cidrs);
  const auto sg = createPrivateInfSG(ec2(), vpc.vpcId, argsWith(std::nullopt));
  ASSERT_TRUE(sg);
  std::vector<TestSubnetEntry> entries;
  std::vector<std::string> instances;
  for (int i = 0; i < kWorkers; ++i) {
    entries.push_back({{"gw_subnet_id", vpc.subnetIds[2 * i]},
                       {"private_subnet_id", vpc.subnetIds[2 * i + 1]},
                       {"private_subnet_cidr", cidrs[2 * i + 1]}});
    instances.push_back(launch(vpc.subnetIds[2 * i]).at(0));
  }
  const DeployArgs args = argsWith("team,net");
  testbed::LogCapture log;
  std::vector<std::string> eips(kWorkers);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    // i is captured by value so that each thread keeps its own index; everything else is shared by
    // reference.
    threads.emplace_back([&, i] {
      // runWorker records a failure for any exception, so each check below reports by throwing.
      orvanta::runWorker("worker-" + std::to_string(i), [&] {
        sdk::Client& client = ec2();
        TestSubnetEntry& entry = entries[i];
        const std::string gw = entry.at("gw_subnet_id");
        const std::string priv = entry.at("private_subnet_id");
        const TestEc2Info before = getEc2(client, gw);
        // The gateway subnet must hold this worker's instance with no second interface yet, or the
        // later checks would read another worker's state.
        if (before.insId != instances[i] || before.privateIfc) {
          throw std::runtime_error("wrong instance before");
        }
        createNetworkfInterface(client, instances[i], priv, sg, args);
        lookupInf2PrivateIp(client, instances[i], entry);
        const Json primary = describeInstance(instances[i]).at("NetworkInterfaces").at(0);
        associateEIP(client, primary.at("NetworkInterfaceId"), args);
        const TestEc2Info after = getEc2(client, gw);
        if (!after.publicIp || !after.privateIfc) throw std::runtime_error("nothing after");
        eips[i] = *after.publicIp;
        // moto records the instance of an address only when it is associated by instance id.
        const std::string allocated = client.call("DescribeAddresses", {{"PublicIps", {eips[i]}}})
                                          .at("Addresses")
                                          .at(0)
                                          .at("AllocationId");
        client.call("AssociateAddress", {{"AllocationId", allocated},
                                         {"InstanceId", instances[i]},
                                         {"AllowReassociation", true}});
        // The allocation found through the instance must match the one just associated by instance
        // id; each mismatch and each missing allocation ends the worker.
        const auto alloc = getEipAllocationId(client, instances[i], *after.publicIp);
        if (alloc != allocated) throw std::runtime_error("wrong allocation for " + eips[i]);
        if (!alloc) throw std::runtime_error("no allocation for " + *after.publicIp);
        // Teardown detaches before deleting the interface, then releases the Elastic IP.
        deleteAttachment(client,
                         after.privateIfc->at("Attachment").at("AttachmentId").get<std::string>(),
                         gw, args);
        deleteNetworkInterface(client,
                               after.privateIfc->at("NetworkInterfaceId").get<std::string>(), args);
        releaseEIP(client, *after.publicIp, *alloc, instances[i], args);
        ++finished;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{});
  EXPECT_EQ(finished.load(), kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(entries[i].contains("ec2_2nd_private_ip")) << i;
    const std::string ip = entries[i].at("ec2_2nd_private_ip");
    // Each private address must lie in the worker's own private subnet; for example, worker 3 must
    // get an address starting 10.90.103.
    EXPECT_EQ(ip.rfind("10.90." + std::to_string(100 + i) + ".", 0), 0u) << ip;
    EXPECT_EQ(log.count("  private subnet IP: " + ip), 1) << ip;
    int releaseLines = 0;
    for (const auto& t : log.messages()) {
      // A release line counts when it starts with "- Delete EIP <ip> eipalloc-" and ends with "
      // for <instance>". The five subtracted characters are the length of " for ".
      releaseLines += t.rfind("- Delete EIP " + eips[i] + " eipalloc-", 0) == 0 &&
                      t.size() > instances[i].size() &&
                      t.compare(t.size() - instances[i].size() - 5, std::string::npos,
                                " for " + instances[i]) == 0;
    }
    EXPECT_EQ(releaseLines, 1) << eips[i];
  }
  // Sixteen distinct Elastic IPs show that no two workers ended up with the same address.
  EXPECT_EQ(std::set<std::string>(eips.begin(), eips.end()).size(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(log.count("- Allocate EIP"), kWorkers);
  EXPECT_TRUE(getNetworkInterfaces(ec2(), vpc.vpcId).empty());
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_FALSE(getEc2(ec2(), vpc.subnetIds[2 * i]).privateIfc) << i;
  }
  // None of the workers' addresses remains allocated after the releases.
  const Json all = ec2().call("DescribeAddresses");
  for (const auto& a : all.at("Addresses")) {
    EXPECT_EQ(std::count(eips.begin(), eips.end(), a.at("PublicIp").get<std::string>()), 0)
        << a.dump();
  }
  // No pause was needed: every lookup found its address at once, and every detach wait ended at
  // its first ask.
  EXPECT_EQ(fake_->sleeps(), 0);
}
