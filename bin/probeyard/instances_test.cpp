/*
 * Tests the instance lookups in two ways. Scripted transports replay literal DescribeInstances XML
 * built by instancesPage, and those tests check parsing, paging, the filters sent and the exact
 * log lines. Through InstancesBed, the bed tests really launch, stop and terminate instances in
 * fresh VPCs and then look them up. Each scripted test builds its own transport and a one-attempt
 * client, so every reply is used once and the request count shows how many pages were asked for.
 * Bed tests first clear injected faults and recorded run failures, so each test sees only its own.
 */
#include "bin/probeyard/instances.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "clock/clock.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/stops.h"
#include "tests/support/wire.h"

using namespace nettest;
using sdk::Json;

namespace {

// --- literal DescribeInstances replies ---

struct Ifc {
  std::string id;
  std::optional<std::string> subnet;
  std::optional<std::string> publicIp;
  // An empty attachment leaves the attachment element out, and a missing subnet or publicIp leaves
  // those elements out, so replies can hold interfaces the code must skip.
  std::string attachment = "";
};
struct Instance {
  std::string id;
  std::vector<Ifc> ifcs;
};
using Reservation = std::vector<Instance>;

// Renders one reply page. Reservations get the ids r-1, r-2, … in order, every interface gets the
// same private address, and a non-empty nextToken makes the client ask for another page.
std::string instancesPage(const std::vector<Reservation>& reservations,
                          const std::string& nextToken = "") {
  std::string x =
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<requestId>req-1</requestId><reservationSet>";
  int r = 0;
  for (const auto& reservation : reservations) {
    x += "<item><reservationId>r-" + std::to_string(++r) + "</reservationId><instancesSet>";
    for (const auto& instance : reservation) {
      x += "<item><instanceId>" + instance.id + "</instanceId><networkInterfaceSet>";
      for (const auto& ifc : instance.ifcs) {
        x += "<item><networkInterfaceId>" + ifc.id + "</networkInterfaceId>";
        if (ifc.subnet) x += "<subnetId>" + *ifc.subnet + "</subnetId>";
        x += "<privateIpAddress>10.9.9.9</privateIpAddress>";
        if (ifc.publicIp)
          x += "<association><publicIp>" + *ifc.publicIp + "</publicIp></association>";
        if (!ifc.attachment.empty()) {
          x += "<attachment><attachmentId>" + ifc.attachment + "</attachmentId></attachment>";
        }
        x += "</item>";
      }
      x += "</networkInterfaceSet></item>";
    }
    x += "</instancesSet></item>";
  }
  x += "</reservationSet>";
  if (!nextToken.empty()) x += "<nextToken>" + nextToken + "</nextToken>";
  return x + "</DescribeInstancesResponse>";
}

std::string str(const std::optional<std::string>& v) { return v.value_or("<none>"); }
std::string ifcId(const std::optional<Json>& v) {
  return v ? v->at("NetworkInterfaceId").get<std::string>() : "<none>";
}

const char* const kNone = "<none>";
const std::string kGw = "subnet-gw";
// The alert line getEc2s logs when more than one reservation is found in kGw.
const std::string kAlertGw =
    "  **Alert** More than one ec2 with tag Name:orvanta-test-ec2 found in " + kGw;

}  // namespace

TEST(GetEc2Scripted, ReadsTheOneReservation) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::string wantIns, wantIp, wantIfc;
    std::vector<std::string> wantLog;
  };
  const std::string second = "subnet-private";
  // Each case gives its reply pages and the expected instance id, public address and other-subnet
  // interface id, with kNone standing for nullopt.
  const Case cases[] = {
      {"one associated interface in the subnet gives the address",
       {instancesPage({{{"i-1", {{"eni-1", kGw, "198.51.100.1"}}}}})},
       "i-1",
       "198.51.100.1",
       kNone,
       {}},
      {"no association: id without address",
       {instancesPage({{{"i-1", {{"eni-1", kGw, std::nullopt}}}}})},
       "i-1",
       kNone,
       kNone,
       {}},
      {"two public interfaces in the subnet: no address",
       {instancesPage(
           {{{"i-1", {{"eni-1", kGw, "198.51.100.1"}, {"eni-2", kGw, "198.51.100.2"}}}}})},
       "i-1",
       kNone,
       kNone,
       {}},
      {"first interface outside the subnet, in reply order",
       {instancesPage({{{"i-1",
                         {{"eni-1", kGw, "198.51.100.1"},
                          {"eni-2", second, std::nullopt, "eni-attach-2"},
                          {"eni-3", "subnet-third", std::nullopt, "eni-attach-3"}}}}})},
       "i-1",
       "198.51.100.1",
       "eni-2",
       {}},
      {"interface without subnet is skipped by both walks",
       {instancesPage(
           {{{"i-1", {{"eni-0", std::nullopt, "198.51.100.9"}, {"eni-1", kGw, "198.51.100.1"}}}}})},
       "i-1",
       "198.51.100.1",
       kNone,
       {}},
      {"one reservation of two instances counts once, its first instance",
       {instancesPage(
           {{{"i-1", {{"eni-1", kGw, std::nullopt}}}, {"i-2", {{"eni-2", kGw, "198.51.100.2"}}}}})},
       "i-1",
       kNone,
       kNone,
       {}},
      {"one reservation on each of two pages is two",
       {instancesPage({{{"i-1", {{"eni-1", kGw, std::nullopt}}}}}, "page-2"),
        instancesPage({{{"i-2", {{"eni-2", kGw, std::nullopt}}}}})},
       kNone,
       kNone,
       kNone,
       {kAlertGw}},
      {"an empty first page does not end the search",
       {instancesPage({}, "page-2"), instancesPage({{{"i-2", {{"eni-2", kGw, std::nullopt}}}}})},
       "i-2",
       kNone,
       kNone,
       {}},
  };
  // Each case gets a fresh transport, client and log capture, so leftover replies or lines of one
  // case cannot leak into the next.
  for (const auto& c : cases) {
    std::vector<testbed::Reply> replies;
    for (const auto& p : c.pages) replies.push_back(testbed::xmlReply(p));
    auto transport = scripted(replies);
    auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    testbed::LogCapture log;
    const TestEc2Info got = getEc2(*client, kGw);
    EXPECT_EQ(str(got.insId), c.wantIns) << c.name;
    EXPECT_EQ(str(got.publicIp), c.wantIp) << c.name;
    EXPECT_EQ(ifcId(got.privateIfc), c.wantIfc) << c.name;
    EXPECT_EQ(log.messages(), c.wantLog) << c.name;
    // There must be exactly one request per page: fewer would mean a page was skipped, and more
    // that paging ran past the last token.
    ASSERT_EQ(transport->requests().size(), c.pages.size()) << c.name;
    if (c.pages.size() > 1) {
      // The second request must carry the first page's token, page-2 in the paging cases.
      const auto fields = testbed::requestFieldLines(transport->requests()[1]);
      EXPECT_NE(std::find(fields.begin(), fields.end(), "NextToken=page-2"), fields.end())
          << c.name;
    }
  }
}

TEST(GetEc2Scripted, AsksForLiveTestInstancesOfTheSubnet) {
  auto transport = scripted(std::vector<testbed::Reply>{testbed::xmlReply(instancesPage({}))});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  testbed::LogCapture log;
  const TestEc2Info got = getEc2(*client, "subnet-0a1b");
  // An empty reply gives all three fields as nullopt, plus the not-found line.
  EXPECT_FALSE(got.insId || got.publicIp || got.privateIfc);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "  No ec2 with tag Name:orvanta-test-ec2 found in subnet-0a1b"});
  ASSERT_EQ(transport->requests().size(), 1u);
  EXPECT_EQ(testbed::actionOf(transport->requests()[0]), "DescribeInstances");
  // The filter order and values pin the request. The live states are pending, running, stopping
  // and stopped, so terminated and shutting-down instances are never asked for.
  EXPECT_EQ(testbed::requestFieldLines(transport->requests()[0]),
            (std::vector<std::string>{"Filter.1.Name=tag:Name", "Filter.1.Value.1=orvanta-test-ec2",
                                      "Filter.2.Name=subnet-id", "Filter.2.Value.1=subnet-0a1b",
                                      "Filter.3.Name=instance-state-name",
                                      "Filter.3.Value.1=pending", "Filter.3.Value.2=running",
                                      "Filter.3.Value.3=stopping", "Filter.3.Value.4=stopped"}));
}

// A 403 service error is not caught by the subnet lookup: it reaches the caller as
// sdk::ClientError and nothing is logged.
TEST(GetEc2Scripted, ServiceErrorReachesTheCaller) {
  auto transport = scripted(std::vector<testbed::Reply>{testbed::xmlReply(
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
      "</Errors><RequestID>r</RequestID></Response>",
      403)});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  testbed::LogCapture log;
  try {
    getEc2(*client, kGw);
    FAIL() << "no error";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "UnauthorizedOperation");
  }
  EXPECT_TRUE(log.messages().empty());
}

// --- against moto ---

class InstancesBed : public ::testing::Test {
 protected:
  void SetUp() override {
    bed().resetFaults();
    RunOutcome::reset();
  }
};

TEST_F(InstancesBed, GetEc2CountsLiveReservationsOfTheSubnet) {
  struct Case {
    std::string name;
    // prepare launches instances into the case's subnet and returns the ids the lookup should
    // report, or an empty vector where no single instance is expected.
    std::function<std::vector<std::string>(const std::string& subnet)> prepare;  // -> want id
    bool wantFound;
    std::string wantLine;  // "" none, "none" the not-found line, "alert" the alert line
  };
  const Case cases[] = {
      {"zero", [](const std::string&) { return std::vector<std::string>{}; }, false, "none"},
      {"one", [](const std::string& s) { return launch(s); }, true, ""},
      {"two launches",
       [](const std::string& s) {
         launch(s);
         launch(s);
         return std::vector<std::string>{};
       },
       false, "alert"},
      {"two instances of one launch", [](const std::string& s) { return launch(s, 2); }, true, ""},
      {"terminated only",
       [](const std::string& s) {
         terminate(launch(s));
         return std::vector<std::string>{};
       },
       false, "none"},
      {"terminated next to a new one",
       [](const std::string& s) {
         terminate(launch(s));
         return launch(s);
       },
       true, ""},
      {"stopped counts",
       [](const std::string& s) {
         auto ids = launch(s);
         stopInstance(ids.at(0));
         return ids;
       },
       true, ""},
      {"another name does not count",
       [](const std::string& s) {
         launch(s, 1, "someone-else");
         return std::vector<std::string>{};
       },
       false, "none"},
  };
  // Case i gets its own /24 inside the /16, 10.60.i.0/24, so each case searches its own subnet and
  // cannot see another case's instances.
  std::vector<std::string> cidrs;
  for (size_t i = 0; i < std::size(cases); ++i)
    cidrs.push_back("10.60." + std::to_string(i) + ".0/24");
  const TestVpc vpc = makeVpc("10.60.0.0/16", cidrs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string subnet = vpc.subnetIds[i];
    // Preparation runs before the capture starts, so only the lookup's own lines are checked.
    const std::vector<std::string> launched = c.prepare(subnet);
    testbed::LogCapture log;
    const TestEc2Info got = getEc2(ec2(), subnet);
    if (c.wantFound) {
      ASSERT_TRUE(got.insId) << c.name;
      // For two instances of one launch, the reservation's first instance is the one expected.
      EXPECT_EQ(*got.insId, launched.at(0)) << c.name;
      // The one interface of a fresh instance lies in the subnet: its public address if it has
      // one, and nothing in another subnet.
      const Json described = describeInstance(launched.at(0));
      // A fresh instance has its only interface in the subnet, so getEc2 must give that
      // interface's public address if it has one, and no other-subnet interface.
      EXPECT_EQ(str(got.publicIp), described.value("PublicIpAddress", std::string(kNone)))
          << c.name;
      EXPECT_FALSE(got.privateIfc) << c.name;
    } else {
      EXPECT_FALSE(got.insId || got.publicIp || got.privateIfc) << c.name;
    }
    std::vector<std::string> want;
    if (c.wantLine == "none") want = {"  No ec2 with tag Name:orvanta-test-ec2 found in " + subnet};
    if (c.wantLine == "alert") {
      want = {"  **Alert** More than one ec2 with tag Name:orvanta-test-ec2 found in " + subnet};
    }
    EXPECT_EQ(log.messages(), want) << c.name;
    // Both the not-found line and the alert line are logged at info level.
    for (const auto& l : log.lines()) EXPECT_EQ(l.level, "info") << c.name;

    // Every instance found, one per reservation, without a line when asked so.
    log.clear();
    const std::vector<TestEc2Info> all = getEc2s(ec2(), subnet, /*log_count=*/false);
    // Two launches are two reservations, which is also the alert case; one launch of any size is
    // one reservation, and nothing found is zero.
    EXPECT_EQ(all.size(), c.wantLine == "alert" ? 2u : c.wantFound ? 1u : 0u) << c.name;
    if (c.wantFound && all.size() == 1) {
      EXPECT_EQ(all[0].insId, got.insId) << c.name;
    }
    for (const TestEc2Info& one : all) EXPECT_TRUE(one.insId) << c.name;
    // With log_count false, neither the alert line nor the not-found line may appear.
    EXPECT_TRUE(log.messages().empty()) << c.name;
  }
}

TEST_F(InstancesBed, GetEc2GivesTheInterfaceInAnotherSubnet) {
  const TestVpc vpc = makeVpc("10.61.0.0/16", {"10.61.1.0/24", "10.61.2.0/24"});
  // The instance's own interface stays in subnet 0; a second interface is created in subnet 1 and
  // attached at device index 1.
  const std::string ins = launch(vpc.subnetIds[0]).at(0);
  const std::string eni = ec2()
                              .call("CreateNetworkInterface", {{"SubnetId", vpc.subnetIds[1]}})
                              .at("NetworkInterface")
                              .at("NetworkInterfaceId");
  const std::string attachment =
      ec2()
          .call("AttachNetworkInterface",
                {{"DeviceIndex", 1}, {"InstanceId", ins}, {"NetworkInterfaceId", eni}})
          .at("AttachmentId");
  const TestEc2Info got = getEc2(ec2(), vpc.subnetIds[0]);
  EXPECT_EQ(str(got.insId), ins);
  ASSERT_TRUE(got.privateIfc);
  // privateIfc is the whole interface record, so its id, subnet and attachment id all come from
  // the service.
  EXPECT_EQ(got.privateIfc->at("NetworkInterfaceId"), eni);
  EXPECT_EQ(got.privateIfc->at("SubnetId"), vpc.subnetIds[1]);
  EXPECT_EQ(got.privateIfc->at("Attachment").at("AttachmentId"), attachment);
}

TEST_F(InstancesBed, GetVpcIdFindsTheVpcOfASubnet) {
  testbed::LogCapture log;
  const std::string subnet = seeded().at("zones").at("us-east-1b").at("public_subnet_id");
  // Both the seeded VPC and a freshly made one resolve, and a successful lookup logs nothing.
  EXPECT_EQ(getVpcId(ec2(), subnet), seeded().at("vpc_id").get<std::string>());
  const TestVpc other = makeVpc("10.62.0.0/16", {"10.62.1.0/24"});
  EXPECT_EQ(getVpcId(ec2(), other.subnetIds[0]), other.vpcId);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(InstancesBed, GetVpcIdOfAnUnknownSubnetStopsTheWorker) {
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  bool returned = false;
  // The test expects the stop to end the worker before returned is set, leaving one recorded
  // failure that names the worker and getVpcId.
  orvanta::runWorker("vpc-lookup", [&] {
    getVpcId(ec2(), "subnet-0000000000000dead");
    returned = true;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(returned);
  EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{"vpc-lookup stopped in getVpcId"});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "  **Error** cannot find subnet subnet-0000000000000dead");
  EXPECT_EQ(log.lines()[0].level, "info");
  // The error line goes to the log at info level, while the trace goes to stderr.
  EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
}

TEST_F(InstancesBed, GetVpcIdOfAnUnknownSubnetEndsTheProgram) {
  ::testing::internal::CaptureStderr();
  // Outside a worker the stop gives status 1. Without a log capture the error line reaches stderr
  // and must come before the trace.
  const auto status = testbed::stopStatus([&] { getVpcId(ec2(), "subnet-0000000000000beef"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(
      std::regex_search(err, std::regex("cannot find subnet subnet-0000000000000beef(.|\n)*Traceback")))
      << err;
}

TEST_F(InstancesBed, GetAllEc2InVpcListsRunningStoppedAndStopping) {
  const TestVpc vpc = makeVpc("10.63.0.0/16", {"10.63.1.0/24", "10.63.2.0/24"});
  testbed::LogCapture log;
  // An empty VPC gives nullopt and no log line.
  EXPECT_FALSE(getAllEc2InVpc(ec2(), vpc.vpcId));
  EXPECT_TRUE(log.messages().empty());

  const std::string running = launch(vpc.subnetIds[0]).at(0);
  // An instance with another Name tag and a terminated test instance are both filtered out, which
  // leaves only running.
  launch(vpc.subnetIds[1], 1, "someone-else");
  terminate(launch(vpc.subnetIds[1]));
  const auto one = getAllEc2InVpc(ec2(), vpc.vpcId);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{running});
  const std::string alert =
      "  **Alert** More than one ec2 with tag Name:orvanta-test-ec2 found in " + vpc.vpcId;
  // A single instance found still brings the alert line.
  EXPECT_EQ(log.messages(), std::vector<std::string>{alert});

  log.clear();
  const auto pair = launch(vpc.subnetIds[1], 2);  // one reservation, reported by its first
  // Stopping the pair's first instance keeps it listed, since stopped and stopping are among the
  // states asked for.
  stopInstance(pair.at(0));
  const auto two = getAllEc2InVpc(ec2(), vpc.vpcId);
  ASSERT_TRUE(two);
  // The ids are compared as a set because the service's order is not pinned here; the size check
  // then rules out a duplicate.
  EXPECT_EQ(std::set<std::string>(two->begin(), two->end()),
            (std::set<std::string>{running, pair.at(0)}));
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{alert});
}

TEST_F(InstancesBed, GetAllEc2InVpcThatCannotSearchSaysInstancesMayRemain) {
  const TestVpc vpc = makeVpc("10.64.0.0/16", {"10.64.1.0/24"});
  launch(vpc.subnetIds[0]);
  // The next DescribeInstances fails with 403, so the listing itself fails rather than coming back
  // empty.
  bed().failOnce({{"op", "DescribeInstances"},
                  {"kind", "error"},
                  {"code", "UnauthorizedOperation"},
                  {"status", 403}});
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  std::string what;
  try {
    getAllEc2InVpc(ec2(), vpc.vpcId);
  } catch (const InstancesMayRemain& e) {
    what = e.what();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The exception names the VPC, the trace with the service code goes to stderr, and no log line
  // is written.
  EXPECT_NE(what.find(vpc.vpcId), std::string::npos) << what;
  EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
  EXPECT_NE(err.find("UnauthorizedOperation"), std::string::npos) << err;
  EXPECT_TRUE(log.messages().empty());
}

TEST(GetAllEc2InVpcScripted, FollowsEveryPage) {
  // A page holding one reservation of i-1 and i-9, followed by a page with i-2, gives i-1 and i-2:
  // one id per reservation, across pages.
  auto transport = scripted(std::vector<testbed::Reply>{
      testbed::xmlReply(instancesPage({{{"i-1", {}}, {"i-9", {}}}}, "p2")),
      testbed::xmlReply(instancesPage({{{"i-2", {}}}}))});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  const auto got = getAllEc2InVpc(*client, "vpc-7");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"i-1", "i-2"}));
  ASSERT_EQ(transport->requests().size(), 2u);
  // The VPC search asks for running, stopped and stopping only, without pending.
  EXPECT_EQ(
      testbed::requestFieldLines(transport->requests()[0]),
      (std::vector<std::string>{"Filter.1.Name=tag:Name", "Filter.1.Value.1=orvanta-test-ec2",
                                "Filter.2.Name=vpc-id", "Filter.2.Value.1=vpc-7",
                                "Filter.3.Name=instance-state-name", "Filter.3.Value.1=running",
                                "Filter.3.Value.2=stopped", "Filter.3.Value.3=stopping"}));
}
