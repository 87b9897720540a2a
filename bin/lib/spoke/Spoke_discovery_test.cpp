// Spoke discovery: against moto and the controller fake, and with literal EC2 replies where the
// pages and the shapes of route tables matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/Globals.h"
#include "bin/lib/spoke/Spoke.h"
#include "bin/lib/spoke/spoke_test_lines.h"
#include "platform/passkeep.h"
#include "platform/run_outcome.h"
#include "sdk/session.h"
#include "tests/support/controller.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace {

using testbed::LogCapture;
using testbed::LogLine;

using spoketest::error;
using spoketest::info;
using spoketest::kLogger;

// The lines of the library, with the text after `prefix` of an error line that ends with the
// failure's own words cut off.
std::vector<LogLine> spokeLines(const LogCapture& log, const std::string& cutAfter = "") {
  // Only lines of the spoke logger are compared. When cutAfter is given, a message starting with
  // it is cut to exactly that prefix, so exception texts that vary do not break the equality.
  auto lines = log.linesOf(kLogger);
  for (auto& l : lines) {
    if (!cutAfter.empty() && l.message.rfind(cutAfter, 0) == 0) l.message = cutAfter;
  }
  return lines;
}

// Builds an expected entry under the same keys toDict writes.
sdk::Json entry(const std::string& name, const std::string& privateIp, const std::string& subnet,
                const std::string& subnetCidr, const std::string& privateSubnet,
                const std::string& privateCidr, const std::string& routerIp) {
  sdk::Json e = sdk::Json::object();
  e["gw_name"] = name;
  e["gw_private_ip"] = privateIp;
  e["gw_subnet_id"] = subnet;
  e["gw_subnet_cidr"] = subnetCidr;
  e["private_subnet_id"] = privateSubnet;
  e["private_subnet_cidr"] = privateCidr;
  e["private_subnet_gw_ip"] = routerIp;
  return e;
}

// --- against moto and the controller fake ---

testbed::ProcessBed& kBed = testbed::ProcessBed::of("spoke", testbed::ProcessBed::Env::exported);

class SpokeDiscoveryBed : public ::testing::Test {
 protected:
  static testbed::Bed& bed() { return kBed.bed(); }
  // The state the bed seeded for this suite: the VPC id and, for each gateway name, its addresses,
  // subnets, interface and zone.
  static const sdk::Json seeded() { return bed().state().at("seeded").at("spoke"); }
  static const sdk::Json gateway(const std::string& name) {
    return seeded().at("gateways").at(name);
  }
  // Made once, on first use, and shared by every test of this fixture.
  static const sdk::Client& ec2() {
    static const auto client = sdk::Session::fromProfile(std::nullopt).client("ec2", "us-east-1");
    return *client;
  }

  // Each test starts with a reset outcome and controller and a fresh session id. TEST_CONFIG
  // points into a backup folder that exists, so a write can succeed, and args.vpc is the seeded
  // VPC.
  void SetUp() override {
    RunOutcome::reset();
    testbed::resetController(bed());
    cid = passkeep::get_orvanta_cid(address, testbed::controllerUser(bed()),
                                    testbed::controllerPassword(bed()));
    std::filesystem::create_directories(dir.path() + "/backup");
    Globals::TEST_CONFIG = dir.path() + "/backup/subnet.config";
    args.vpc = seeded().at("vpc_id");
  }
  void TearDown() override {
    // Clearing the global path keeps later tests from writing into this scratch folder.
    Globals::TEST_CONFIG = "";
    RunOutcome::reset();
  }

  // Runs one discovery; keeps what went to standard error.
  void find(bool hs, const std::optional<std::string>& name, const std::string& useCid = "") {
    // Traces go to standard error, so it is captured; tests look for "Traceback" in it.
    testing::internal::CaptureStderr();
    if (hs) {
      // The horizontally scaled search uses the v2 path and the classic one uses v1. An empty
      // useCid means the session's own id.
      Spoke::findHsSpokes(args, ec2(), "https://" + address + "/v2/api",
                          useCid.empty() ? cid : useCid, name);
    } else {
      Spoke::findClassicSpokes(args, ec2(), "https://" + address + "/v1/api",
                               useCid.empty() ? cid : useCid, name);
    }
    stderrText = testing::internal::GetCapturedStderr();
  }
  bool written() const { return std::filesystem::exists(Globals::TEST_CONFIG); }
  // The file's entries; also checks that the log shows the same text before it.
  sdk::Json writtenEntries(const LogCapture& log) const {
    // The file must end with a newline. The last two spoke log lines must be the heading and the
    // file's text without that newline, which shows that the log and the file agree.
    const std::string text = testbed::readFile(Globals::TEST_CONFIG);
    EXPECT_EQ(text.back(), '\n');
    const auto lines = log.linesOf(kLogger);
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() >= 2) {
      EXPECT_EQ(lines[lines.size() - 2], info("test.config:"));
      EXPECT_EQ(lines.back(), info(text.substr(0, text.size() - 1)));
    }
    return sdk::Json::parse(text);
  }
  sdk::Json entryOf(const std::string& name, const std::string& routerIp) const {
    // A seeded gateway's expected entry: its first private subnet and that subnet's CIDR, with the
    // router address supplied by the caller.
    const auto g = gateway(name);
    return entry(name, g.at("private_ip"), g.at("subnet_id"), g.at("subnet_cidr"),
                 g.at("private_subnet_ids").at(0), g.at("private_subnet_cidrs").at(0), routerIp);
  }
  // 0 when no failure was recorded and 1 after a recorded failure, as these tests use it.
  int status() const { return RunOutcome().getStatus(); }

  // Lets TLS verification accept the bed's CA bundle for the controller's HTTPS address.
  testbed::ScopedEnv trustBed{"SSL_CERT_FILE", bed().caBundle()};
  testbed::ScratchDir dir{"spoke-discovery"};
  const std::string address = testbed::controllerAddress(bed());
  FinderArgs args;
  std::string cid;
  std::string stderrText;
};

TEST_F(SpokeDiscoveryBed, ClassicSpokeWithItsPeer) {
  LogCapture log;
  // There are three "found" lines: the primary, its peer from hagw_details, and the peer again
  // from its own "-hagw" lookup. Both peer records share one interface, so only two entries are
  // written. The fifth line is the file's text.
  find(false, "bed-spoke");
  EXPECT_EQ(status(), 0) << stderrText;
  EXPECT_EQ(writtenEntries(log), sdk::Json::array({entryOf("bed-spoke", "10.2.11.1"),
                                                   entryOf("bed-spoke-hagw", "10.2.13.1")}));
  const auto lines = spokeLines(log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<LogLine>(lines.begin(), lines.begin() + 4),
            std::vector<LogLine>({info("  found bed-transit"), info("  found bed-transit"),
                                  info("  found bed-transit"), info("test.config:")}));
  EXPECT_EQ(stderrText.find("Traceback"), std::string::npos) << stderrText;
}

TEST_F(SpokeDiscoveryBed, PeerKnownOnlyFromItsPrimaryTakesTheSubnetOfItsInterface) {
  LogCapture log;
  // The peer is known only from the primary's summary, so its gateway subnet comes through
  // completeGatewaySubnet.
  find(false, "bed-spoke-lone");
  EXPECT_EQ(status(), 0) << stderrText;
  // Its own lookup finds nothing; its subnet comes from the interface holding 10.2.4.10.
  EXPECT_EQ(writtenEntries(log), sdk::Json::array({entryOf("bed-spoke-lone", "10.2.14.1"),
                                                   entryOf("bed-spoke-lone-hagw", "10.2.15.1")}));
}

TEST_F(SpokeDiscoveryBed, HorizontallyScaledSpokeListsAndWritesEveryMember) {
  LogCapture log;
  // The members of hagw_details_list follow the primary in lookup order, and each member is
  // written.
  find(true, "bed-hs-spoke");
  EXPECT_EQ(status(), 0) << stderrText;
  EXPECT_EQ(writtenEntries(log), sdk::Json::array({entryOf("bed-hs-spoke", "10.2.21.1"),
                                                   entryOf("bed-hs-spoke-1", "10.2.22.1"),
                                                   entryOf("bed-hs-spoke-2", "10.2.23.1")}));
  // The expected log is the heading and one status line per record, then for each interface its
  // heading and one subnet line ending in the Name tag.
  std::vector<LogLine> want = {info("- find spoke gateway bed-hs-spoke info"),
                               info("  found bed-transit"),
                               info("  spoke bed-hs-spoke-1 is not attached to a transit"),
                               info("  spoke bed-hs-spoke-2 is not attached to a transit")};
  for (const std::string name : {"bed-hs-spoke", "bed-hs-spoke-1", "bed-hs-spoke-2"}) {
    const auto g = gateway(name);
    want.push_back(info("- " + name + " " + g.at("interface_id").get<std::string>() +
                        " assigned to subnet(s):"));
    want.push_back(info("  " + g.at("zone").get<std::string>() + " " +
                        g.at("private_subnet_ids").at(0).get<std::string>() + " " +
                        g.at("private_subnet_cidrs").at(0).get<std::string>() + " " + name +
                        "-private-1"));
  }
  auto lines = spokeLines(log);
  // The two lines after the expected ones are the "test.config:" heading and the file's text;
  // resize drops them.
  ASSERT_EQ(lines.size(), want.size() + 2);
  lines.resize(want.size());
  EXPECT_EQ(lines, want);
}

TEST_F(SpokeDiscoveryBed, InfoModeWritesNothing) {
  args.info = true;
  {
    LogCapture log;
    find(false, "bed-spoke");
    // The classic run logs only three status lines, because info mode returns before any config
    // line.
    EXPECT_EQ(spokeLines(log), std::vector<LogLine>(3, info("  found bed-transit")));
  }
  {
    LogCapture log;
    find(true, "bed-hs-spoke");
    const auto lines = spokeLines(log);
    // The ten lines are the heading, three status lines, and three pairs of an interface heading
    // and a subnet line; so the last line is a subnet line.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.back().message.rfind("  us-east-1a ", 0), 0u) << lines.back();
  }
  EXPECT_FALSE(written());
  EXPECT_EQ(status(), 0);
}

TEST_F(SpokeDiscoveryBed, UnknownGatewayWritesAnEmptyList) {
  // An unknown name and an absent one both count as success, and an empty list is written and
  // logged.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>("no-such-gw"), std::optional<std::string>()}) {
    std::filesystem::remove(Globals::TEST_CONFIG);
    LogCapture log;
    find(false, name);
    EXPECT_EQ(testbed::readFile(Globals::TEST_CONFIG), "[]\n");
    EXPECT_EQ(spokeLines(log), std::vector<LogLine>({info("test.config:"), info("[]")}));
  }
  args.info = true;
  std::filesystem::remove(Globals::TEST_CONFIG);
  LogCapture log;
  // With nullopt nothing matches, so this info-mode run logs only its heading, with "None".
  find(true, std::nullopt);
  EXPECT_EQ(spokeLines(log), std::vector<LogLine>({info("- find spoke gateway None info")}));
  EXPECT_FALSE(written());
  EXPECT_EQ(status(), 0);
}

TEST_F(SpokeDiscoveryBed, FailedControllerRequestsLeaveNoFileAndFailTheRun) {
  // refused is the prefix of a controller refusal, and unread is the prefix lookupFailed writes
  // when the reply cannot be read. The malformed cases compare lines cut to that prefix.
  const std::string refused = "  **Error** Failed to get gateway info from controller. ";
  const std::string unread =
      "  **Error** Failed to receive transit gateway info for spoke bed-spoke-malformed. ";
  const struct {
    bool hs;
    std::string name;
    std::string cid;
    std::vector<LogLine> lines;
  } cases[] = {
      {false,
       "bed-spoke-refused",
       "",
       {error(refused + "Gateway bed-spoke-refused does not belong to this account.")}},
      {true,
       "bed-spoke-refused",
       "",
       {info("- find spoke gateway bed-spoke-refused info"),
        error(refused + "Gateway bed-spoke-refused does not belong to this account.")}},
      {false, "bed-spoke-malformed", "", {error(unread)}},
      {true,
       "bed-spoke-malformed",
       "",
       {info("- find spoke gateway bed-spoke-malformed info"), error(unread)}},
      {false,
       "bed-spoke",
       "forged-cid",
       {error(refused + "CID is invalid or expired."),
        error(refused + "CID is invalid or expired.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.hs ? " hs" : " classic"));
    RunOutcome::reset();
    testbed::writeFile(Globals::TEST_CONFIG, "what was there\n");
    LogCapture log;
    find(c.hs, c.name, c.cid);
    // Because spokeLines cuts every line that begins with unread, only the prefix is compared for
    // malformed replies.
    EXPECT_EQ(spokeLines(log, unread), c.lines);
    // A failed lookup returns before any write, so the content placed there beforehand must stay.
    EXPECT_EQ(testbed::readFile(Globals::TEST_CONFIG), "what was there\n");
    EXPECT_EQ(status(), 1);
  }
}

TEST_F(SpokeDiscoveryBed, FailureInsideDiscoveryLeavesNoFileAndFailsTheRun) {
  // A gateway whose public address no interface carries, and one whose interface no route uses.
  const auto lone = gateway("bed-spoke-lone");
  // This interface gets an elastic address but no route, for the t-no-route case.
  const std::string eni = ec2()
                              .call("CreateNetworkInterface", {{"SubnetId", lone.at("subnet_id")}})
                              .at("NetworkInterface")
                              .at("NetworkInterfaceId");
  const auto eip = ec2().call("AllocateAddress", {{"Domain", "vpc"}});
  ec2().call("AssociateAddress",
             {{"AllocationId", eip.at("AllocationId")}, {"NetworkInterfaceId", eni}});
  auto summary = [&](const std::string& name, const std::string& publicIp) {
    return sdk::Json{{"gw_name", name},
                     {"private_ip", "10.2.3.99"},
                     {"public_ip", publicIp},
                     {"gw_subnet_id", "subnet-x"},
                     {"public_subnet", "10.2.3.0/24"},
                     {"transit_gw_name", nullptr}};
  };
  // The controller's gateways are replaced by these two summaries: one whose public address no
  // interface carries, and one on the new interface. A new session id is fetched after that.
  testbed::controllerControl(bed(), "POST", "/__bed/config",
                             {{"gateways",
                               {summary("t-no-interface", "198.51.100.77"),
                                summary("t-no-route", eip.at("PublicIp").get<std::string>())}}});
  cid = passkeep::get_orvanta_cid(address, testbed::controllerUser(bed()),
                                  testbed::controllerPassword(bed()));

  const struct {
    std::string name;
    std::string says;
  } cases[] = {
      {"t-no-interface",
       "no network interface carries the public address 198.51.100.77 of spoke t-no-interface"},
      {"t-no-route",
       "no route table of " + args.vpc + " sends traffic to " + eni + " of spoke t-no-route"}};
  // Both cases fail in both modes. The discovery's error line comes last, with a trace, no file
  // and a failed run.
  for (const auto& c : cases) {
    for (bool hs : {false, true}) {
      SCOPED_TRACE(c.name + (hs ? " hs" : " classic"));
      RunOutcome::reset();
      LogCapture log;
      find(hs, c.name);
      const auto lines = spokeLines(log);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(),
                error("  **Error** Failed to find the subnets of spoke " + c.name + ". " + c.says));
      EXPECT_NE(stderrText.find("Traceback"), std::string::npos);
      EXPECT_FALSE(written());
      EXPECT_EQ(status(), 1);
    }
  }
  // With --info an interface without routes is only listed.
  args.info = true;
  RunOutcome::reset();
  LogCapture log;
  find(true, "t-no-route");
  // The listing shows the interface heading with no subnet lines and stops before the empty-subnet
  // check.
  EXPECT_EQ(spokeLines(log),
            std::vector<LogLine>({info("- find spoke gateway t-no-route info"),
                                  info("  spoke t-no-route is not attached to a transit"),
                                  info("- t-no-route " + eni + " assigned to subnet(s):")}));
  EXPECT_EQ(status(), 0);
}

TEST_F(SpokeDiscoveryBed, UnwritableOutputIsAFailure) {
  // The folder does not exist, so the write fails. That failure is caught like any other discovery
  // error, after the config lines were logged.
  Globals::TEST_CONFIG = dir.path() + "/no-such-folder/subnet.config";
  LogCapture log;
  find(false, "bed-spoke");
  const auto lines = spokeLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, "error");
  EXPECT_EQ(
      lines.back().message.rfind("  **Error** Failed to find the subnets of spoke bed-spoke. ", 0),
      0u);
  EXPECT_FALSE(written());
  EXPECT_EQ(status(), 1);
}

// --- literal EC2 replies ---

testbed::Reply xml(const std::string& body) {
  return testbed::xmlReply("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body);
}

// The namespace attribute and request id placed after each response's root name; the leading quote
// and '>' close the root's start tag.
const std::string kNs =
    " xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r-1</requestId>";

// A non-empty next adds a nextToken, so the client asks for one more page.
testbed::Reply interfaces(const std::string& items, const std::string& next = "") {
  return xml("<DescribeNetworkInterfacesResponse" + kNs + "<networkInterfaceSet>" + items +
             "</networkInterfaceSet>" +
             (next.empty() ? "" : "<nextToken>" + next + "</nextToken>") +
             "</DescribeNetworkInterfacesResponse>");
}
testbed::Reply routeTables(const std::string& items, const std::string& next = "") {
  return xml("<DescribeRouteTablesResponse" + kNs + "<routeTableSet>" + items + "</routeTableSet>" +
             (next.empty() ? "" : "<nextToken>" + next + "</nextToken>") +
             "</DescribeRouteTablesResponse>");
}
testbed::Reply subnets(const std::string& items, const std::string& next = "") {
  return xml("<DescribeSubnetsResponse" + kNs + "<subnetSet>" + items + "</subnetSet>" +
             (next.empty() ? "" : "<nextToken>" + next + "</nextToken>") +
             "</DescribeSubnetsResponse>");
}
// An empty id makes a local route without networkInterfaceId, which discover skips.
std::string table(const std::vector<std::string>& interfaceIds, const std::string& associations) {
  std::string routes;
  for (const auto& id : interfaceIds) {
    routes += "<item><destinationCidrBlock>10.99.0.0/16</destinationCidrBlock>" +
              (id.empty() ? std::string("<gatewayId>local</gatewayId>")
                          : "<networkInterfaceId>" + id + "</networkInterfaceId>") +
              "</item>";
  }
  return "<item><routeTableId>rtb-1</routeTableId><routeSet>" + routes +
         "</routeSet><associationSet>" + associations + "</associationSet></item>";
}
// An empty subnet gives the main-table association, which has no subnetId and adds nothing.
std::string association(const std::string& subnet) {
  return subnet.empty() ? "<item><main>true</main><routeTableAssociationId>rtbassoc-m</"
                          "routeTableAssociationId></item>"
                        : "<item><main>false</main><subnetId>" + subnet + "</subnetId></item>";
}
std::string subnet(const std::string& id, const std::string& cidr, const std::string& tags = "") {
  return "<item><subnetId>" + id + "</subnetId><cidrBlock>" + cidr +
         "</cidrBlock><availabilityZone>us-east-1b</availabilityZone>" + tags + "</item>";
}

// The controller, answering every request with `body`.
std::shared_ptr<testbed::ScriptedTransport> controllerAnswering(const std::string& body) {
  // Every controller request gets this same 200 reply. The classic run's "-hagw" lookup therefore
  // sees the same results and matches no entry.
  return std::make_shared<testbed::ScriptedTransport>(testbed::ScriptedTransport::Responder(
      [=](const sdk::HttpRequest&) { return testbed::http(200, body); }));
}

class DiscoveryWire : public ::testing::Test {
 protected:
  // The default reply holds one gateway, gw1, with a null transit and no peer.
  void SetUp() override {
    RunOutcome::reset();
    Globals::TEST_CONFIG = dir.path() + "/subnet.config";
    args.vpc = "vpc-1";
    apiwire::setTransport(controllerAnswering(
        R"({"return": true, "results": [{"gw_name": "gw1", "private_ip": "10.0.1.10",
        "public_ip": "1.1.1.1", "gw_subnet_id": "subnet-gw", "public_subnet": "10.0.1.0/24", "transit_gw_name": null}]})"));
  }
  void TearDown() override {
    // Clears the scripted controller transport so that later tests do not receive its reply.
    apiwire::setTransport(nullptr);
    Globals::TEST_CONFIG = "";
    RunOutcome::reset();
  }
  std::shared_ptr<sdk::Client> ec2(std::vector<testbed::Reply> replies) {
    // The replies are scripted in the order discover is expected to send its EC2 requests.
    transport = std::make_shared<testbed::ScriptedTransport>(std::move(replies));
    return testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  }
  // "Action NextToken SubnetIds..." of every EC2 request, for the calls' order and pages.
  std::vector<std::string> calls() const {
    // Keeps the action and only the NextToken, SubnetId and Filter form fields, so a test can
    // check each request's order, page and parameters.
    std::vector<std::string> out;
    for (const auto& r : transport->requests()) {
      std::string line = testbed::actionOf(r);
      for (const auto& [k, v] : testbed::formFields(r.body)) {
        if (k == "NextToken" || k.rfind("SubnetId", 0) == 0 || k.rfind("Filter", 0) == 0)
          line += " " + k + "=" + v;
      }
      out.push_back(line);
    }
    return out;
  }

  testbed::ScratchDir dir{"spoke-wire"};
  FinderArgs args;
  std::shared_ptr<testbed::ScriptedTransport> transport;
};

TEST_F(DiscoveryWire, EveryDescribeIsReadToItsLastPage) {
  // The first interface page and the first subnet page are empty but carry a token. The first
  // route-table page routes twice to eni-1 and has one local route. The second page routes eni-9,
  // which is unknown, and eni-1 to subnet-c. Only subnet-a, collected first, is asked for its
  // CIDR.
  const auto client = ec2({
      interfaces("", "tok-eni"),
      interfaces("<item><networkInterfaceId>eni-1</networkInterfaceId></item>"),
      routeTables(table({"eni-1", "", "eni-1"},
                        association("") + association("subnet-a") + association("subnet-b")),
                  "tok-rt"),
      routeTables(table({"eni-9", "eni-1"}, association("subnet-c"))),
      subnets("", "tok-sn"),
      subnets(subnet("subnet-a", "10.1.2.0/24")),
  });
  testing::internal::CaptureStderr();
  Spoke::findClassicSpokes(args, *client, "https://ctl/v1/api", "cid", "gw1");
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(RunOutcome().getStatus(), 0) << trace;
  EXPECT_EQ(calls(),
            std::vector<std::string>({
                "DescribeNetworkInterfaces Filter.1.Name=addresses.association.public-ip "
                "Filter.1.Value.1=1.1.1.1",
                "DescribeNetworkInterfaces Filter.1.Name=addresses.association.public-ip "
                "Filter.1.Value.1=1.1.1.1 NextToken=tok-eni",
                "DescribeRouteTables Filter.1.Name=vpc-id Filter.1.Value.1=vpc-1",
                "DescribeRouteTables Filter.1.Name=vpc-id Filter.1.Value.1=vpc-1 NextToken=tok-rt",
                "DescribeSubnets SubnetId.1=subnet-a",
                "DescribeSubnets SubnetId.1=subnet-a NextToken=tok-sn",
            }));
  EXPECT_EQ(sdk::Json::parse(testbed::readFile(Globals::TEST_CONFIG)),
            sdk::Json::array({entry("gw1", "10.0.1.10", "subnet-gw", "10.0.1.0/24", "subnet-a",
                                    "10.1.2.0/24", "10.1.2.1")}));
}

TEST_F(DiscoveryWire, ListingAsksForEverySubnetRoutedThroughTheInterfaceRepeatsIncluded) {
  // The two routes to eni-1 collect subnets a and b twice, then subnet-c comes from the second
  // table, and the listing sends all five ids. Of the tags, only "Name" is printed.
  args.info = true;
  const auto client = ec2({
      interfaces("<item><networkInterfaceId>eni-1</networkInterfaceId></item>"),
      routeTables(table({"eni-1", "eni-1"},
                        association("subnet-a") + association("") + association("subnet-b")) +
                  table({"eni-1"}, association("subnet-c"))),
      subnets(subnet("subnet-a", "10.1.2.0/24",
                     "<tagSet><item><key>env</key><value>x</value></item><item><key>Name</key>"
                     "<value>private a</value></item></tagSet>") +
              subnet("subnet-b", "10.1.3.0/24",
                     "<tagSet><item><key>env</key><value>x</value></item></tagSet>") +
              subnet("subnet-c", "10.1.4.0/24")),
  });
  LogCapture log;
  Spoke::findHsSpokes(args, *client, "https://ctl/v2/api", "cid", "gw1");
  EXPECT_EQ(calls().back(),
            "DescribeSubnets SubnetId.1=subnet-a SubnetId.2=subnet-b SubnetId.3=subnet-a "
            "SubnetId.4=subnet-b "
            "SubnetId.5=subnet-c");
  EXPECT_EQ(
      spokeLines(log),
      std::vector<LogLine>(
          {info("- find spoke gateway gw1 info"), info("  spoke gw1 is not attached to a transit"),
           info("- gw1 eni-1 assigned to subnet(s):"),
           info("  us-east-1b subnet-a 10.1.2.0/24 private a"),
           info("  us-east-1b subnet-b 10.1.3.0/24"), info("  us-east-1b subnet-c 10.1.4.0/24")}));
  EXPECT_FALSE(std::filesystem::exists(Globals::TEST_CONFIG));
  EXPECT_EQ(RunOutcome().getStatus(), 0);
}

TEST_F(DiscoveryWire, TwoGatewaysOfOneTableBothGetItsSubnets) {
  // The primary and its peer from hagw_details map to eni-1 and eni-2. The single table routes to
  // both, so each gets subnet-a and asks for its CIDR separately. The sixth call completes the
  // peer's own subnet.
  apiwire::setTransport(controllerAnswering(
      R"({"return": true, "results": [{"gw_name": "gw1", "private_ip": "10.0.1.10",
      "public_ip": "1.1.1.1", "gw_subnet_id": "subnet-gw", "public_subnet": "10.0.1.0/24", "transit_gw_name": "t",
      "hagw_details": {"gw_name": "gw1-hagw", "private_ip": "10.0.2.10", "public_ip": "2.2.2.2"}}]})"));
  const auto client = ec2({
      interfaces("<item><networkInterfaceId>eni-1</networkInterfaceId></item>"),
      interfaces("<item><networkInterfaceId>eni-2</networkInterfaceId></item>"),
      routeTables(table({"eni-2", "eni-1"}, association("subnet-a"))),
      subnets(subnet("subnet-a", "10.1.2.0/24")),
      subnets(subnet("subnet-a", "10.1.2.0/24")),
      // The peer has no subnet of its own: the interface holding 10.0.2.10 gives it.
      interfaces("<item><networkInterfaceId>eni-2</networkInterfaceId><subnetId>subnet-peer</"
                 "subnetId></item>"),
      subnets(subnet("subnet-peer", "10.0.2.0/24")),
  });
  Spoke::findClassicSpokes(args, *client, "https://ctl/v1/api", "cid", "gw1");
  EXPECT_EQ(RunOutcome().getStatus(), 0);
  EXPECT_EQ(calls().at(5),
            "DescribeNetworkInterfaces Filter.1.Name=vpc-id Filter.1.Value.1=vpc-1 "
            "Filter.2.Name=addresses.private-ip-address Filter.2.Value.1=10.0.2.10");
  EXPECT_EQ(sdk::Json::parse(testbed::readFile(Globals::TEST_CONFIG)),
            sdk::Json::array({entry("gw1", "10.0.1.10", "subnet-gw", "10.0.1.0/24", "subnet-a",
                                    "10.1.2.0/24", "10.1.2.1"),
                              entry("gw1-hagw", "10.0.2.10", "subnet-peer", "10.0.2.0/24",
                                    "subnet-a", "10.1.2.0/24", "10.1.2.1")}));
}

TEST_F(DiscoveryWire, ServiceErrorIsAFailureWithoutFile) {
  // The first EC2 call fails with a 400 error. The two logged lines are gw1's status line and the
  // discovery error, which names the error code. A trace goes to standard error.
  const auto client = ec2(
      {testbed::xmlReply("<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no"
                         "</Message></Error></Errors><RequestID>r</RequestID></Response>",
                         400)});
  LogCapture log;
  testing::internal::CaptureStderr();
  Spoke::findClassicSpokes(args, *client, "https://ctl/v1/api", "cid", "gw1");
  const std::string trace = testing::internal::GetCapturedStderr();
  const auto lines = spokeLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_NE(lines[1].message.find("UnauthorizedOperation"), std::string::npos) << lines[1];
  EXPECT_NE(trace.find("Traceback"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Globals::TEST_CONFIG));
  EXPECT_EQ(RunOutcome().getStatus(), 1);
}

}  // namespace
