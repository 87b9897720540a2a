// NAT gateway discovery against moto through the test bed: the "natgw" scenario and the
// library's own "natgw_edges" (tests/bed/scenarios.py), with EC2 listings read whole or in pages.
#include "bin/lib/nat/nat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bin/core/Globals.h"
#include "platform/common.h"
#include "sdk/client.h"
#include "sdk/session.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/stops.h"
#include "tests/support/wire.h"

namespace {

namespace fs = std::filesystem;
using sdk::Json;
using testbed::LogCapture;
using testbed::LogLine;

// Every expected log line carries this logger name, and captures are filtered by it. If the
// library logs under another name, the captures come back empty and every log expectation fails.
constexpr const char* kLogger = "orvanta_benchkit.bin.lib.nat";
// Expected lines are built from a message and the level, always at kLogger. They are compared
// whole against what LogCapture saw.
LogLine info(std::string message) { return testbed::info(std::move(message), kLogger); }
LogLine error(std::string message) { return testbed::error(std::move(message), kLogger); }

// --- the beds --------------------------------------------------------------------------------

testbed::ProcessBed& natgwBed() {
  // Each fixture reaches its bed through these functions, by scenario name. The globals below
  // touch them only to make both beds early.
  return testbed::ProcessBed::of("natgw", testbed::ProcessBed::Env::kept);
}
testbed::ProcessBed& edgesBed() {
  return testbed::ProcessBed::of("natgw_edges", testbed::ProcessBed::Env::kept);
}
// Made while the binary starts, so that the beds are stopped after the last test.
[[maybe_unused]] testbed::ProcessBed& kNatgwBed = natgwBed();
// The edges bed is made at start-up as well, so no test is the first to make it partway through
// the run.
[[maybe_unused]] testbed::ProcessBed& kEdgesBed = edgesBed();

// What a scenario seeded (its ids), from the bed's state.
nlohmann::json seeded(testbed::Bed& bed, const std::string& scenario) {
  // Uses nlohmann's at(), so a scenario the bed did not seed throws std::out_of_range instead of
  // giving null.
  return bed.state().at("seeded").at(scenario);
}

// A client of the bed's `service`, made as the programs make theirs, sending through
// `transport`.
std::shared_ptr<sdk::Client> clientOf(testbed::Bed& bed, const std::string& service,
                                      std::shared_ptr<sdk::HttpTransport> transport) {
  // Each call builds a new session from the bed's environment with no profile. Two clients share
  // nothing but the transport they are handed.
  return sdk::Session::fromProfile(std::nullopt, sdk::mapEnvironment(bed.env()),
                                   std::move(transport))
      .client(service);
}

// The set element of each EC2 listing that NAT discovery reads.
const std::map<std::string, std::string>& listingSets() {
  // The keys are action names as testbed::actionOf reports them. The values are the element under
  // the reply's root that holds the listing's <item> records. An action not listed here is never
  // paged.
  static const std::map<std::string, std::string> sets = {
      {"DescribeNatGateways", "natGatewaySet"},
      {"DescribeRouteTables", "routeTableSet"},
      {"DescribeSubnets", "subnetSet"},
  };
  // The map is built once, on first use, and shared by every paged transport.
  return sets;
}

// `reply` to a listing cut down to the records from `offset` on, at most `pageSize` of them,
// with EC2's continuation token when more follow.
sdk::HttpResponse pageOf(sdk::HttpResponse reply, const std::string& setName, std::size_t offset,
                         std::size_t pageSize) {
  // Works on the XML body that moto sent. The status, headers and everything outside the set
  // element are kept as they are.
  pugi::xml_document doc;
  // A body that does not parse throws inside the transport, so the client call under test fails
  // with this error.
  if (!doc.load_string(reply.body.c_str())) throw std::runtime_error("moto sent no XML");
  // When the root has no such element, the node is empty, no item is found, and the reply goes out
  // whole without a token.
  pugi::xml_node items = doc.first_child().child(setName.c_str());
  // The items are collected before any is removed, so that removing one does not disturb the walk
  // over its siblings.
  std::vector<pugi::xml_node> all;
  for (pugi::xml_node item : items.children("item")) all.push_back(item);
  // Keeps the items with index in [offset, offset + pageSize). With 5 items, offset 2 and page
  // size 2, only items 2 and 3 remain.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i < offset || i >= offset + pageSize) items.remove_child(all[i]);
  }
  // A token is added only when records follow this page. With 5 items and page size 2, the pages
  // at offsets 0 and 2 get "page-2" and "page-4"; the page at 4 has 4 + 2 = 6, which is not below
  // 5, so it gets none.
  if (offset + pageSize < all.size()) {
    doc.first_child()
        .append_child("nextToken")
        .text()
        .set(("page-" + std::to_string(offset + pageSize)).c_str());
  }
  std::ostringstream out;
  // Written raw and without an XML declaration, so the body holds only the cut document.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  reply.body = out.str();
  // The body is now shorter than moto's reply, so Content-Length is set to the new size for the
  // client's parser.
  sdk::setHeader(reply.headers, "Content-Length", std::to_string(reply.body.size()));
  return reply;
}

// A transport that passes every request on to the bed and keeps it. With a page size, the
// replies to the EC2 listings that NAT discovery reads are handed out in pages of that many
// records, with EC2's continuation token, the way EC2 pages a long listing (moto answers every
// listing in one reply): each page is cut from moto's complete reply to the request without
// its token.
std::shared_ptr<testbed::ScriptedTransport> bedTransport(std::size_t pageSize = 0) {
  auto inner = sdk::defaultTransport();
  // Page size 0 gives a plain pass-through that records each request. Every reply goes unchanged.
  if (pageSize == 0) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->passTo(inner);
    return transport;
  }
  return std::make_shared<testbed::ScriptedTransport>(
      [inner, pageSize](const sdk::HttpRequest& request) -> testbed::Reply {
        // Only the three listings in listingSets() are paged. Every other action, and every S3
        // request, is sent as is.
        const auto set = listingSets().find(testbed::actionOf(request));
        if (set == listingSets().end()) return inner->send(request, {});
        // The offset stays 0 for a first request, which carries no token.
        std::size_t offset = 0;
        sdk::HttpRequest whole = request;
        // The body is rebuilt field by field below, leaving out the token, so moto always answers
        // the request as if it were the first page.
        whole.body.clear();
        std::stringstream fields(request.body);
        for (std::string field; std::getline(fields, field, '&');) {
          if (field.starts_with("NextToken=page-")) {
            // The token's number is the offset of the next page. "NextToken=page-4" resumes at
            // record 4. Any other token form is passed to moto unchanged.
            offset = std::stoul(field.substr(std::string("NextToken=page-").size()));
            continue;
          }
          // The other fields are joined again with '&' in their original order.
          whole.body += (whole.body.empty() ? "" : "&") + field;
        }
        sdk::HttpResponse reply = inner->send(whole, {});
        // Error replies are not cut, so a failed listing reaches the client as moto sent it.
        if (reply.status != 200) return reply;
        return pageOf(std::move(reply), set->second, offset, pageSize);
      });
}

// The fields of every request of `action` sent through `transport`, in order, without Action
// and Version.
std::vector<std::vector<std::string>> fieldsOf(const testbed::ScriptedTransport& transport,
                                               const std::string& action) {
  // Requests of other actions are skipped. The order of the kept ones is the order in which they
  // were sent.
  std::vector<std::vector<std::string>> out;
  for (const auto& r : transport.requests()) {
    if (testbed::actionOf(r) == action) out.push_back(testbed::requestFieldLines(r));
  }
  return out;
}

// --- the record and the history filter on their own ------------------------------------------

TEST(NatGwInfo, ANewRecordExportsItsConstructorArgumentsAndEmptyPrivateFields) {
  // The exact dump text pins both the values and the key order. gw_subnet_cidr is null and the
  // three private fields are empty text before discovery fills them.
  const NatGwInfo real("nat-1", "subnet-1", "203.0.113.5", std::string("10.0.1.9"));
  EXPECT_EQ(real.toDict().dump(),
            R"({"nat_gw_id":"nat-1","gw_private_ip":"10.0.1.9","gw_public_ip":"203.0.113.5",)"
            R"("gw_subnet_id":"subnet-1","gw_subnet_cidr":null,"private_subnet_id":"",)"
            R"("private_subnet_cidr":"","private_subnet_gw_ip":""})");
  // A virtual gateway has no private address, so nullopt comes out as null. The third argument
  // still appears as the public address.
  const NatGwInfo virtualGw("nat-virtual-1", "subnet-2", "198.51.100.1", std::nullopt);
  EXPECT_TRUE(virtualGw.toDict().at("gw_private_ip").is_null());
  EXPECT_EQ(virtualGw.toDict().at("gw_public_ip"), "198.51.100.1");
}

// Fills every field, including private_subnets and az, to show that the entry still has exactly
// the eight keys. Fields outside the entry are not exported.
TEST(NatGwInfo, ExportsEightKeysWhateverElseItHolds) {
  NatGwInfo info("nat-1", "subnet-1", "203.0.113.5", std::string("10.0.1.9"));
  NatGwInfo other("nat-2", "subnet-2", "203.0.113.6", std::string("10.0.2.9"));
  info.private_subnets = {"subnet-3", "subnet-3"};
  info.az = "us-east-1a";
  info.subnet_cidr = "10.0.1.0/24";
  info.private_subnet_id = "subnet-3";
  info.private_subnet_cidr = "10.0.3.0/24";
  info.private_subnet_gw_ip = "10.0.3.1";
  std::vector<std::string> keys;
  const Json entry = info.toDict();
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"nat_gw_id", "gw_private_ip", "gw_public_ip",
                                            "gw_subnet_id", "gw_subnet_cidr", "private_subnet_id",
                                            "private_subnet_cidr", "private_subnet_gw_ip"}));
  EXPECT_EQ(info.toDict().at("gw_subnet_cidr"), "10.0.1.0/24");
  EXPECT_EQ(info.toDict().at("private_subnet_gw_ip"), "10.0.3.1");
  // A second record keeps its own empty list: filling info's private_subnets did not touch it.
  EXPECT_TRUE(other.private_subnets.empty());
}

// Calls the filter directly on a scratch folder, without a bed or an EC2 client.
TEST(HistoryFilter, KeepsTheInputAndItsRecordsAndPutsVirtualGatewaysFirst) {
  testbed::ScratchDir folder("orvanta-nat-history");
  // The entry "nat-old" keeps nat-b through its subnet, subnet-b. nat-a is dropped because no
  // entry lists subnet-a.
  folder.write("history.json", R"([{"natgws": [
    {"nat_gw_id": "nat-virtual-1", "subnet_id": "subnet-v", "eip": "198.51.100.1",
     "subnet_cidr": "10.9.1.0/24", "az": "zone-1"},
    {"nat_gw_id": "nat-virtual-shared", "subnet_id": "subnet-s", "eip": "198.51.100.2",
     "subnet_cidr": "10.9.2.0/24", "az": "zone-2"},
    {"nat_gw_id": "nat-old", "subnet_id": "subnet-b"}]}])");
  FinderArgs args;
  args.backup_folder = folder.path();
  auto a = std::make_shared<NatGwInfo>("nat-a", "subnet-a", "203.0.113.1", std::string("10.0.0.1"));
  auto b = std::make_shared<NatGwInfo>("nat-b", "subnet-b", "203.0.113.2", std::string("10.0.0.2"));
  // A listed gateway that bears a virtual gateway's id takes that gateway's place.
  auto shared = std::make_shared<NatGwInfo>("nat-virtual-shared", "subnet-s", "203.0.113.3",
                                            std::string("10.0.0.3"));
  NatGwMap input;
  input["nat-a"] = a;
  input["nat-b"] = b;
  input["nat-virtual-shared"] = shared;
  // The copy holds the same shared pointers, so comparing it later checks that the input map
  // itself is unchanged.
  const NatGwMap before = input;

  LogCapture log;
  const NatGwMap got = Nat::filterBySubnetInHistory(args, input);

  std::vector<std::string> keys;
  for (const auto& [id, info] : got) keys.push_back(id);
  // The virtual ids come first, in history order. nat-virtual-shared is both a virtual entry and
  // an input gateway on a listed subnet, so the input record replaces it at the virtual place.
  // nat-b follows.
  EXPECT_EQ(keys, (std::vector<std::string>{"nat-virtual-1", "nat-virtual-shared", "nat-b"}));
  // Pointer equality shows that kept records are the caller's own objects, not copies.
  EXPECT_EQ(got.at("nat-b"), b);
  EXPECT_EQ(got.at("nat-virtual-shared"), shared);
  // The record built from the history entry holds its values. There is no private address.
  const NatGwInfo& v = *got.at("nat-virtual-1");
  EXPECT_EQ(v.subnet_id, "subnet-v");
  EXPECT_EQ(v.nat_gw_public_ip, "198.51.100.1");
  EXPECT_EQ(v.nat_gw_ip, std::nullopt);
  EXPECT_EQ(v.subnet_cidr, "10.9.1.0/24");
  EXPECT_EQ(v.az, "zone-1");
  EXPECT_EQ(input, before);
  EXPECT_TRUE(b->private_subnets.empty());
  // The filter itself logs nothing. The "- found" line comes from findNatGws.
  EXPECT_TRUE(log.linesOf(kLogger).empty());
}

// --- expected test configurations ------------------------------------------------------------

struct Entry {
  // One expected entry of the test configuration. Fields are listed in the order that configOf
  // writes them.
  std::string nat_gw_id;
  // nullopt stands for a virtual gateway and is written as null.
  std::optional<std::string> gw_private_ip;
  std::string gw_public_ip;
  std::string gw_subnet_id;
  std::string gw_subnet_cidr;
  std::string private_subnet_id;
  std::string private_subnet_cidr;
  std::string private_subnet_gw_ip;
};

// Puts the text in double quotes without escaping anything, so it suits ids, addresses and CIDR
// blocks only. nullopt becomes null.
std::string jsonText(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "null"; }

// The text of a test configuration as the deployer reads it, written out by hand: two blanks a
// level, the NAT entry's keys in their order, no final newline.
std::string configOf(const std::vector<Entry>& entries) {
  // An empty list is written as "[]" on one line, not as brackets on separate lines.
  if (entries.empty()) return "[]";
  std::string t = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    t += "  {\n";
    t += "    \"nat_gw_id\": " + jsonText(e.nat_gw_id) + ",\n";
    t += "    \"gw_private_ip\": " + jsonText(e.gw_private_ip) + ",\n";
    t += "    \"gw_public_ip\": " + jsonText(e.gw_public_ip) + ",\n";
    t += "    \"gw_subnet_id\": " + jsonText(e.gw_subnet_id) + ",\n";
    t += "    \"gw_subnet_cidr\": " + jsonText(e.gw_subnet_cidr) + ",\n";
    t += "    \"private_subnet_id\": " + jsonText(e.private_subnet_id) + ",\n";
    t += "    \"private_subnet_cidr\": " + jsonText(e.private_subnet_cidr) + ",\n";
    t += "    \"private_subnet_gw_ip\": " + jsonText(e.private_subnet_gw_ip) + "\n";
    // Every entry but the last is followed by a comma.
    t += i + 1 < entries.size() ? "  },\n" : "  }\n";
  }
  // No newline is added here. The file on disk ends with one, which is why tests compare against
  // configOf(...) + "\n", while the log line has none.
  return t + "]";
}

// The lines a discovery that wrote `entries` ends with.
std::vector<LogLine> writtenLines(const std::vector<Entry>& entries) {
  // A successful discovery ends its log with these two info lines: the header, then the
  // configuration text.
  return {info("test.config:"), info(configOf(entries))};
}

// Appends b to a copy of a. Used to put the "- found" line in front of the written lines.
std::vector<LogLine> concat(std::vector<LogLine> a, const std::vector<LogLine>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- one discovery run -----------------------------------------------------------------------

// A discovery run in a scratch working folder whose backup folder "bk" holds the run log
// ("bk/log/orvanta_benchkit.log") and receives the test configuration ("bk/subnet.config").
class DiscoveryFixture : public ::testing::Test {
 protected:
  // The bed and the scenario name are fixed by each derived fixture; ids() later reads the
  // scenario's seeded ids.
  DiscoveryFixture(testbed::ProcessBed& processBed, std::string scenario)
      : processBed_(processBed), scenario_(std::move(scenario)) {}

  void SetUp() override {
    // The run log inside the backup folder, where the log copy finds it.
    toolshed::Common::initLogLocation("bk");
    // findNatGws writes the configuration to Globals::TEST_CONFIG but uploads backup_folder + "/"
    // + output_test_config. Both name bk/subnet.config here, so the copy sends the file that was
    // written.
    Globals::TEST_CONFIG = "bk/subnet.config";
    args_.backup_folder = "bk";
    args_.output_test_config = "subnet.config";
    args_.subparser_name = "natgw";
  }
  // Clears the global path so a later test cannot write into the previous test's folder.
  void TearDown() override { Globals::TEST_CONFIG = ""; }

  testbed::Bed& bed() { return processBed_.bed(); }
  // Fetched at most once per test, on first use, and then reused for every lookup.
  const nlohmann::json& ids() {
    if (ids_.is_null()) ids_ = seeded(bed(), scenario_);
    return ids_;
  }
  // Uses the default transport, so setup and check calls do not appear among the requests recorded
  // by discover().
  std::shared_ptr<sdk::Client> plainClient(const std::string& service) {
    return clientOf(bed(), service, sdk::defaultTransport());
  }
  // Reads the gateway's first address from a separate listing. The expected entry needs it, and
  // the fixture's ids do not carry it.
  std::string privateIpOf(const std::string& natGatewayId) {
    return plainClient("ec2")
        ->call("DescribeNatGateways", {{"NatGatewayIds", {natGatewayId}}})
        .at("NatGateways")
        .at(0)
        .at("NatGatewayAddresses")
        .at(0)
        .at("PrivateIp");
  }
  // The process id plus a counter that runs over all fixtures gives each call its own bucket name.
  // Bucket contents from one test therefore never reach another.
  std::string freshBucket() {
    static int counter = 0;
    const std::string name =
        "orvanta-nat-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    plainClient("s3")->call("CreateBucket", {{"Bucket", name}});
    return name;
  }

  // Runs Nat.findNatGws with EC2 listings in pages of `pageSize` records (0: whole, as moto
  // sends them). Returns the status of its stop, or nullopt when it returned.
  std::optional<int> discover(std::size_t pageSize = 0, bool withS3Client = true) {
    // New transports are made on each run, so ec2Sent_ and s3Sent_ hold only this run's requests.
    // EC2 listings are paged and S3 traffic is not.
    ec2Sent_ = bedTransport(pageSize);
    s3Sent_ = bedTransport();
    auto ec2 = clientOf(bed(), "ec2", ec2Sent_);
    auto s3 = clientOf(bed(), "s3", s3Sent_);
    // withS3Client false hands the library a null S3 client while the EC2 client stays the same.
    return testbed::stopStatus(
        [&] { Nat::findNatGws(args_, *ec2, withS3Client ? s3.get() : nullptr); });
  }

  void writeHistory(const std::string& text) const { testbed::writeFile("bk/history.json", text); }
  // The test for whether a run wrote anything. Tests that run several cases remove the file first.
  bool configWritten() const { return fs::exists("bk/subnet.config"); }
  std::string config() const { return testbed::readFile("bk/subnet.config"); }

  testbed::ProcessBed& processBed_;
  std::string scenario_;
  nlohmann::json ids_;
  // Relative paths such as "bk/..." in this fixture resolve inside this scratch folder.
  testbed::ScratchDir scratch_{"orvanta-nat-test", testbed::ScratchDir::workIn};
  LogCapture log_;
  FinderArgs args_;
  // These are null until the first discover() and are replaced by each later call.
  std::shared_ptr<testbed::ScriptedTransport> ec2Sent_;
  std::shared_ptr<testbed::ScriptedTransport> s3Sent_;
};

// The "natgw" scenario: one public NAT gateway per zone, each routing its zone's private
// subnets, a private NAT gateway and an isolated subnet.
class NatgwBed : public DiscoveryFixture {
 protected:
  NatgwBed() : DiscoveryFixture(natgwBed(), "natgw") {}
  void SetUp() override {
    DiscoveryFixture::SetUp();
    // Every test on this bed runs against the scenario's VPC unless it sets another.
    args_.vpc = ids().at("vpc_id");
  }

  const nlohmann::json& zone(char letter) {
    // Zones are keyed by their full name, e.g. 'b' gives "us-east-1b".
    return ids().at("zones").at(std::string("us-east-1") + letter);
  }
  std::string natId(char letter) { return zone(letter).at("nat_gateway_id"); }
  std::string publicSubnet(char letter) { return zone(letter).at("public_subnet_id"); }
  // 'a' gives 0, 'b' gives 1, 'c' gives 2. This index drives the CIDR blocks expected below.
  int index(char letter) { return letter - 'a'; }

  // The entry of the zone's gateway: its first private subnet (10.0.11-13.0/24) is chosen.
  Entry entryOf(char letter) {
    const std::string n = std::to_string(11 + index(letter));
    return {natId(letter),
            privateIpOf(natId(letter)),
            zone(letter).at("public_ip"),
            publicSubnet(letter),
            "10.0." + std::to_string(1 + index(letter)) + ".0/24",
            zone(letter).at("private_subnet_ids").at(0),
            "10.0." + n + ".0/24",
            "10.0." + n + ".1"};
  }
  // A virtual gateway of `zone` placed on that zone's first private subnet.
  Entry virtualEntry(const std::string& id, const std::string& subnet, const std::string& eip,
                     const std::string& cidr, char letter) {
    // The gateway fields are the history values given. The private fields are those of the zone's
    // first private subnet, as for a real gateway of that zone.
    const std::string n = std::to_string(11 + index(letter));
    return {id,
            std::nullopt,
            eip,
            subnet,
            cidr,
            zone(letter).at("private_subnet_ids").at(0),
            "10.0." + n + ".0/24",
            "10.0." + n + ".1"};
  }
};

TEST_F(NatgwBed, OneEntryPerPublicGatewayInTheListedOrder) {
  // Stops and thrown errors both fail here, before any expectation about the file.
  ASSERT_EQ(discover(), std::nullopt);

  // Entries follow the order in which EC2 listed the gateways: zones a, b, c.
  const std::vector<Entry> want = {entryOf('a'), entryOf('b'), entryOf('c')};
  EXPECT_EQ(config(), configOf(want) + "\n");
  EXPECT_EQ(log_.linesOf(kLogger), writtenLines(want));
  // The private NAT gateway and the isolated subnet are left out.
  EXPECT_EQ(config().find(ids().at("private_nat_gateway_id").get<std::string>()),
            std::string::npos);
  // The private NAT gateway is listed by EC2 but is not public, and no table routes the isolated
  // subnet to a gateway. Neither id appears anywhere in the file.
  EXPECT_EQ(config().find(ids().at("isolated_subnet_id").get<std::string>()), std::string::npos);

  // One listing of gateways and one lookup of their subnets, then the route tables. After that
  // comes one DescribeSubnets per real gateway, three in all.
  EXPECT_EQ(
      testbed::operations(*ec2Sent_),
      (std::vector<std::string>{"DescribeNatGateways", "DescribeSubnets", "DescribeRouteTables",
                                "DescribeSubnets", "DescribeSubnets", "DescribeSubnets"}));
  const auto routeTables = fieldsOf(*ec2Sent_, "DescribeRouteTables");
  // The route tables are asked for by VPC only, with no other filter.
  EXPECT_EQ(routeTables.at(0),
            (std::vector<std::string>{"Filter.1.Name=vpc-id", "Filter.1.Value.1=" + args_.vpc}));
  const auto subnets = fieldsOf(*ec2Sent_, "DescribeSubnets");
  // The first subnet lookup sends the gateways' own subnets, each once, in gateway order.
  EXPECT_EQ(subnets.at(0), (std::vector<std::string>{"SubnetId.1=" + publicSubnet('a'),
                                                     "SubnetId.2=" + publicSubnet('b'),
                                                     "SubnetId.3=" + publicSubnet('c')}));
  const auto& privateA = zone('a').at("private_subnet_ids");
  // Gateway a's lookup sends its zone's two routed private subnets, in the order the route tables
  // gave them.
  EXPECT_EQ(subnets.at(1),
            (std::vector<std::string>{"SubnetId.1=" + privateA.at(0).get<std::string>(),
                                      "SubnetId.2=" + privateA.at(1).get<std::string>()}));
  // With no bucket name, the S3 client sends nothing.
  EXPECT_TRUE(s3Sent_->requests().empty());
}

TEST_F(NatgwBed, ListingAsksForTheAvailableGatewaysOfTheVpc) {
  struct Case {
    const char* name;
    std::optional<std::string> tag;
    std::vector<std::string> wantIds;
    std::vector<std::string> wantExtraFilter;
    std::vector<LogLine> wantLog;
  };
  // get_existing_natgws does not look at the connectivity type, so the private NAT gateway is
  // listed too.
  const std::vector<std::string> all = {natId('a'), natId('b'), natId('c'),
                                        ids().at("private_nat_gateway_id")};
  // An empty tag counts as none: it adds no filter and no log line. Only the first two ':' parts
  // are used, so "Name:bed-nat-c:whatever" filters on Name = bed-nat-c.
  const Case cases[] = {
      {"no tag", std::nullopt, all, {}, {}},
      {"empty tag", std::string(), all, {}, {}},
      {"key and value",
       std::string("Name:bed-nat-b"),
       {},
       {"Filter.3.Name=tag:Name", "Filter.3.Value.1=bed-nat-b"},
       {info("NAT gateway tag specified Name:bed-nat-b")}},
      {"a third part is not used",
       std::string("Name:bed-nat-c:whatever"),
       {},
       {"Filter.3.Name=tag:Name", "Filter.3.Value.1=bed-nat-c"},
       {info("NAT gateway tag specified Name:bed-nat-c:whatever")}},
  };
  // Each case gets its own transport and its own capture, so requests and lines from earlier cases
  // do not count.
  for (const Case& c : cases) {
    auto sent = bedTransport();
    LogCapture log;
    const Json got = Nat::get_existing_natgws(*clientOf(bed(), "ec2", sent), c.tag, args_.vpc);
    // moto does not filter NAT gateways by tag: with a tag only the request tells.
    if (c.wantExtraFilter.empty()) {
      std::vector<std::string> gotIds;
      for (const Json& natgw : got) gotIds.push_back(natgw.at("NatGatewayId"));
      EXPECT_EQ(gotIds, c.wantIds) << c.name;
    }
    // The VPC and state filters always come first. A tag adds a third filter after them.
    std::vector<std::string> wantFilters = {"Filter.1.Name=vpc-id", "Filter.1.Value.1=" + args_.vpc,
                                            "Filter.2.Name=state", "Filter.2.Value.1=available"};
    wantFilters.insert(wantFilters.end(), c.wantExtraFilter.begin(), c.wantExtraFilter.end());
    EXPECT_EQ(fieldsOf(*sent, "DescribeNatGateways"),
              std::vector<std::vector<std::string>>{wantFilters})
        << c.name;
    EXPECT_EQ(log.linesOf(kLogger), c.wantLog) << c.name;
  }
}

TEST_F(NatgwBed, ATagWithoutColonFailsBeforeAnyRequest) {
  // No request may be sent: the tag is split before the listing is made.
  auto sent = bedTransport();
  EXPECT_THROW(Nat::get_existing_natgws(*clientOf(bed(), "ec2", sent), "Name", args_.vpc),
               std::invalid_argument);
  EXPECT_EQ(log_.linesOf(kLogger), std::vector{info("NAT gateway tag specified Name")});
  EXPECT_TRUE(sent->requests().empty());
}

TEST_F(NatgwBed, GatewayRecordsCarryTheirSubnetAndNothingRoutedYet) {
  auto sent = bedTransport();
  // Calls the lookup step alone. The private gateway is dropped and no route tables are read.
  const NatGwMap got = Nat::get_natgw_infos(*clientOf(bed(), "ec2", sent), args_.vpc);
  std::vector<std::string> keys;
  for (const auto& [id, info] : got) keys.push_back(id);
  EXPECT_EQ(keys, (std::vector<std::string>{natId('a'), natId('b'), natId('c')}));
  for (char letter : {'a', 'b', 'c'}) {
    const NatGwInfo& info = *got.at(natId(letter));
    const Entry want = entryOf(letter);
    EXPECT_EQ(info.nat_gw_id, want.nat_gw_id);
    EXPECT_EQ(info.nat_gw_ip, want.gw_private_ip);
    EXPECT_EQ(info.nat_gw_public_ip, want.gw_public_ip);
    EXPECT_EQ(info.subnet_id, want.gw_subnet_id);
    EXPECT_EQ(info.subnet_cidr, want.gw_subnet_cidr);
    EXPECT_EQ(info.az, std::string("us-east-1") + letter);
    EXPECT_TRUE(info.private_subnets.empty());
    // All three private fields are still empty text, so their concatenation is "".
    EXPECT_EQ(info.private_subnet_id + info.private_subnet_cidr + info.private_subnet_gw_ip, "");
  }
  EXPECT_EQ(testbed::operations(*sent),
            (std::vector<std::string>{"DescribeNatGateways", "DescribeSubnets"}));
  // The lookup logs nothing on success.
  EXPECT_TRUE(log_.linesOf(kLogger).empty());
}

// --- the history file ------------------------------------------------------------------------

std::string realEntry(const std::string& id, const std::string& subnet) {
  // A real entry needs only its id and subnet.
  return R"({"nat_gw_id": ")" + id + R"(", "subnet_id": ")" + subnet + R"("})";
}
std::string virtualEntryText(const std::string& id, const std::string& subnet,
                             const std::string& eip, const std::string& cidr,
                             const std::string& az) {
  // The extra "note" key shows that keys the library does not read are ignored.
  return R"({"nat_gw_id": ")" + id + R"(", "subnet_id": ")" + subnet + R"(", "eip": ")" + eip +
         R"(", "subnet_cidr": ")" + cidr + R"(", "az": ")" + az + R"(", "note": "kept apart"})";
}
std::string historyOf(const std::vector<std::string>& entries) {
  // The "vpc" key beside "natgws" is ignored. Entries are joined by ", " inside the one list.
  std::string t = R"([{"vpc": "ignored", "natgws": [)";
  for (std::size_t i = 0; i < entries.size(); ++i) t += (i ? ", " : "") + entries[i];
  return t + "]}]";
}

TEST_F(NatgwBed, HistoryKeepsTheGatewaysOfItsSubnetsAndPlacesVirtualOnesFirst) {
  const LogLine found = info("- found bk/history.json");
  const std::string stop = "  **Error** cannot find a private subnet that points to NAT gw ";
  struct Case {
    std::string name;
    std::string history;
    std::vector<Entry> want;  // when the run returns
    std::string wantStop;     // when it stops
  };
  const std::string first = historyOf({realEntry("nat-1", publicSubnet('c'))});
  const std::string second = historyOf({realEntry("nat-2", publicSubnet('a'))});
  // The trailing "]" of the first text and the leading "[" of the second are cut, joining them
  // into one two-element top-level array.
  const std::string twoElements = first.substr(0, first.size() - 1) + ", " + second.substr(1);
  // Cases: a real entry keeps gateways by subnet, not id. In case two, gateway b is kept because
  // virtual-b's subnet_id is b's public subnet. The real gateways follow the virtual ones in
  // listing order a, b, c. Upper-case or non-leading markers count as real entries. With no real
  // gateway kept no zone is recorded, so the first virtual gateway in history order stops the run.
  const Case cases[] = {
      {"a real entry keeps the gateways of its subnet only, whatever its id",
       historyOf({realEntry("nat-0aaaaaaaaaaaaaaaa", publicSubnet('b'))}),
       {entryOf('b')},
       ""},
      {"virtual gateways come first, each on the first routed subnet of its zone",
       historyOf({virtualEntryText("nat-virtual-a", "subnet-0virtual", "198.51.100.11",
                                   "10.0.51.0/24", "us-east-1a"),
                  realEntry(natId('c'), publicSubnet('c')),
                  virtualEntryText("nat-virtual-b", publicSubnet('b'), "198.51.100.12",
                                   "10.0.2.0/24", "us-east-1b"),
                  realEntry(natId('a'), publicSubnet('a'))}),
       {virtualEntry("nat-virtual-a", "subnet-0virtual", "198.51.100.11", "10.0.51.0/24", 'a'),
        virtualEntry("nat-virtual-b", publicSubnet('b'), "198.51.100.12", "10.0.2.0/24", 'b'),
        entryOf('a'), entryOf('b'), entryOf('c')},
       ""},
      {"two virtual entries with one id give one gateway: the later values, the first place",
       historyOf({virtualEntryText("nat-virtual-1", "subnet-0first", "198.51.100.1", "10.0.61.0/24",
                                   "us-east-1a"),
                  virtualEntryText("nat-virtual-2", "subnet-0second", "198.51.100.2",
                                   "10.0.62.0/24", "us-east-1a"),
                  realEntry(natId('a'), publicSubnet('a')),
                  virtualEntryText("nat-virtual-1", "subnet-0third", "198.51.100.3", "10.0.63.0/24",
                                   "us-east-1a")}),
       {virtualEntry("nat-virtual-1", "subnet-0third", "198.51.100.3", "10.0.63.0/24", 'a'),
        virtualEntry("nat-virtual-2", "subnet-0second", "198.51.100.2", "10.0.62.0/24", 'a'),
        entryOf('a')},
       ""},
      {"the marker counts at the start and in lower case only",
       historyOf({realEntry("NAT-VIRTUAL-1", publicSubnet('a')),
                  realEntry("x-nat-virtual", publicSubnet('b')),
                  virtualEntryText("nat-virtual", "subnet-0v", "198.51.100.9", "10.0.59.0/24",
                                   "us-east-1b")}),
       {virtualEntry("nat-virtual", "subnet-0v", "198.51.100.9", "10.0.59.0/24", 'b'), entryOf('a'),
        entryOf('b')},
       ""},
      {"only the first element of the top-level array is read", twoElements, {entryOf('c')}, ""},
      {"an empty list matches nothing", R"([{"natgws": []}])", {}, ""},
      {"an empty object as the list matches nothing", R"([{"natgws": {}}])", {}, ""},
      {"empty text as the list matches nothing", R"([{"natgws": ""}])", {}, ""},
      {"a virtual gateway whose zone no kept gateway routes stops the run",
       historyOf({virtualEntryText("nat-virtual-c", "subnet-0c", "198.51.100.7", "10.0.57.0/24",
                                   "us-east-1c"),
                  realEntry(natId('a'), publicSubnet('a'))}),
       {},
       stop + "nat-virtual-c in the same AZ us-east-1c"},
      {"virtual gateways alone have no routed subnet",
       historyOf({virtualEntryText("nat-virtual-1", "subnet-0x", "198.51.100.1", "10.0.61.0/24",
                                   "us-east-1b"),
                  virtualEntryText("nat-virtual-2", "subnet-0y", "198.51.100.2", "10.0.62.0/24",
                                   "us-east-1a")}),
       {},
       stop + "nat-virtual-1 in the same AZ us-east-1b"},
  };
  // The configuration is removed before each case, so configWritten() reflects that case alone.
  for (const Case& c : cases) {
    fs::remove("bk/subnet.config");
    writeHistory(c.history);
    LogCapture log;
    // The history holds only gateway ids and subnets, so every case still lists live gateways and
    // routes through the bed.
    const auto status = discover();
    if (c.wantStop.empty()) {
      EXPECT_EQ(status, std::nullopt) << c.name;
      EXPECT_EQ(config(), configOf(c.want) + "\n") << c.name;
      EXPECT_EQ(log.linesOf(kLogger), concat({found}, writtenLines(c.want))) << c.name;
    } else {
      EXPECT_EQ(status, 1) << c.name;
      EXPECT_FALSE(configWritten()) << c.name;
      EXPECT_EQ(log.linesOf(kLogger), (std::vector<LogLine>{found, error(c.wantStop)})) << c.name;
    }
  }
}

TEST_F(NatgwBed, AHistoryOutOfShapeStopsTheRunAndWritesNothing) {
  // A bucket is set so the test can show that a stop comes before any copy.
  args_.s3_bucket = freshBucket();
  const std::string line = "  **Error** cannot read natgws from bk/history.json: ";
  const std::string real = realEntry(natId('a'), publicSubnet('a'));
  struct Case {
    std::string history;
    std::string wantFault;
  };
  // Faults are matched as prefixes: for a parse error, the position and detail after "column "
  // come from the JSON library. "\xff" is a byte that cannot start JSON.
  const Case cases[] = {
      {"", "the file is empty"},
      {"[{\"natgws\": [" + real + "]}", "it is not valid JSON (parse error at line 1, column "},
      {"\xff", "it is not valid JSON ("},
      {"{\"natgws\": [" + real + "]}", "its top-level value is not an array"},
      {"[]", "its top-level array is empty"},
      {"[[{\"natgws\": [" + real + "]}]]",
       "the first element of its top-level array is not an object"},
      {"[{\"nat_gws\": [" + real + "]}]",
       "the first element of its top-level array has no \"natgws\""},
      {"[{\"natgws\": {\"a\": 1}}]", "\"natgws\" is not an array"},
      {"[{\"natgws\": 7}]", "\"natgws\" is not an array"},
      {"[{\"natgws\": [" + real + ", \"nat-1\"]}]", "entry 2 of \"natgws\" is not an object"},
      {"[{\"natgws\": [{\"subnet_id\": \"subnet-1\"}]}]",
       "entry 1 of \"natgws\" has no text \"nat_gw_id\""},
      {"[{\"natgws\": [{\"nat_gw_id\": 5, \"subnet_id\": \"subnet-1\"}]}]",
       "entry 1 of \"natgws\" has no text \"nat_gw_id\""},
      {"[{\"natgws\": [{\"nat_gw_id\": \"nat-1\"}]}]",
       "entry 1 of \"natgws\" has no \"subnet_id\""},
      {"[{\"natgws\": [{\"nat_gw_id\": \"nat-virtual-1\", \"subnet_id\": \"s\", \"eip\": \"e\", "
       "\"subnet_cidr\": \"10.0.0.0/24\"}]}]",
       "entry 1 of \"natgws\" has no \"az\""},
      {"[{\"natgws\": [{\"nat_gw_id\": \"nat-virtual-1\", \"subnet_id\": \"s\", "
       "\"subnet_cidr\": \"10.0.0.0/24\", \"az\": \"us-east-1a\"}]}]",
       "entry 1 of \"natgws\" has no \"eip\""},
  };
  for (const Case& c : cases) {
    writeHistory(c.history);
    LogCapture log;
    EXPECT_EQ(discover(), 1) << c.history;
    EXPECT_FALSE(configWritten()) << c.history;
    const auto lines = log.linesOf(kLogger);
    // Exactly the found line and the error line are expected: nothing is logged after the stop.
    ASSERT_EQ(lines.size(), 2u) << c.history;
    EXPECT_EQ(lines[0], info("- found bk/history.json"));
    EXPECT_EQ(lines[1].level, "error") << c.history;
    EXPECT_TRUE(lines[1].message.starts_with(line + c.wantFault)) << lines[1].message;
    EXPECT_TRUE(s3Sent_->requests().empty()) << c.history;
    // The line is in the log file before the stop.
    EXPECT_NE(testbed::readFile("bk/log/orvanta_benchkit.log").find(lines[1].message),
              std::string::npos);
  }
}

TEST_F(NatgwBed, HistoryValuesAreTakenOverAsTheyStand) {
  const LogLine found = info("- found bk/history.json");
  // The private fields a virtual gateway of zone a gets from that zone's first routed subnet.
  const sdk::Json placedInA = {{"private_subnet_id", zone('a').at("private_subnet_ids").at(0)},
                               {"private_subnet_cidr", "10.0.11.0/24"},
                               {"private_subnet_gw_ip", "10.0.11.1"}};
  // Turns an expected entry into JSON, so the comparison ignores spacing.
  auto written = [](const Entry& e) { return sdk::Json::parse(configOf({e})).at(0); };
  struct Case {
    std::string name;
    std::string history;
    sdk::Json wantVirtual;  // the virtual gateway's entry, when the run returns
    std::string wantStop;   // when it stops
  };
  // Case one: a null eip becomes a null public address, and a number and a list pass through as
  // subnet and CIDR. "nat-3" has a numeric subnet and keeps nothing. Case two: an object as the
  // zone matches no recorded zone, and the stop line shows it as compact JSON.
  const Case cases[] = {
      {"null address, number as subnet, list as block",
       historyOf({R"({"nat_gw_id": "nat-virtual-1", "subnet_id": 7, "eip": null,
                      "subnet_cidr": ["10.0.9.0/24"], "az": "us-east-1a"})",
                  realEntry(natId('a'), publicSubnet('a')),
                  R"({"nat_gw_id": "nat-3", "subnet_id": 3})"}),
       {{"nat_gw_id", "nat-virtual-1"},
        {"gw_private_ip", nullptr},
        {"gw_public_ip", nullptr},
        {"gw_subnet_id", 7},
        {"gw_subnet_cidr", sdk::Json::array({"10.0.9.0/24"})}},
       ""},
      {"a zone that is not text names no zone",
       historyOf({R"({"nat_gw_id": "nat-virtual-2", "subnet_id": "s", "eip": "198.51.100.2",
                      "subnet_cidr": "10.0.9.0/24", "az": {"zone": "a"}})",
                  realEntry(natId('a'), publicSubnet('a'))}),
       nullptr,
       R"(  **Error** cannot find a private subnet that points to NAT gw nat-virtual-2 in the same AZ {"zone":"a"})"},
  };
  for (const Case& c : cases) {
    fs::remove("bk/subnet.config");
    writeHistory(c.history);
    LogCapture log;
    const auto status = discover();
    if (c.wantStop.empty()) {
      ASSERT_EQ(status, std::nullopt) << c.name;
      sdk::Json virtualEntry = c.wantVirtual;
      // update() overwrites or adds the three private keys, giving the whole expected entry.
      virtualEntry.update(placedInA);
      const sdk::Json entries = sdk::Json::parse(config());
      // The real entry whose subnet is a number matches no gateway.
      ASSERT_EQ(entries.size(), 2u) << c.name << config();
      EXPECT_EQ(entries.at(0), virtualEntry) << c.name;
      EXPECT_EQ(entries.at(1), written(entryOf('a'))) << c.name;
      EXPECT_EQ(log.linesOf(kLogger).at(0), found) << c.name;
    } else {
      EXPECT_EQ(status, 1) << c.name;
      EXPECT_FALSE(configWritten()) << c.name;
      EXPECT_EQ(log.linesOf(kLogger), (std::vector<LogLine>{found, error(c.wantStop)})) << c.name;
    }
  }
}

TEST_F(NatgwBed, AHistoryThatIsAFolderIsAnError) {
  // A folder at the history path passes the existence check, so the found line is logged before
  // reading fails.
  fs::create_directories("bk/history.json");
  // Reading a folder throws std::system_error, which is not a stop. No error line is logged and no
  // status is returned.
  EXPECT_THROW(discover(), std::system_error);
  EXPECT_EQ(log_.linesOf(kLogger), std::vector{info("- found bk/history.json")});
  EXPECT_FALSE(configWritten());
}

// --- the bucket copies -----------------------------------------------------------------------

TEST_F(NatgwBed, ConfigurationThenLogAreCopiedToTheBucket) {
  // A bucket of its own keeps this test's objects apart from other runs.
  const std::string bucket = freshBucket();
  args_.s3_bucket = bucket;
  ASSERT_EQ(discover(), std::nullopt);

  std::vector<std::string> puts;
  for (const auto& r : s3Sent_->requests()) puts.push_back(r.method + " " + r.url);
  const std::string base = "/" + bucket + "/";
  // Exactly two PUTs, configuration first, then the log, each under its local path as key.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[0].starts_with("PUT ") && puts[0].ends_with(base + "bk/subnet.config"))
      << puts[0];
  EXPECT_TRUE(puts[1].starts_with("PUT ") &&
              puts[1].ends_with(base + "bk/log/orvanta_benchkit.log"))
      << puts[1];

  auto s3 = plainClient("s3");
  auto object = [&](const std::string& key) {
    return s3->call("GetObject", {{"Bucket", bucket}, {"Key", key}}).at("Body").get<std::string>();
  };
  // The copy equals the file on disk.
  EXPECT_EQ(object("bk/subnet.config"), config());
  const std::string logCopy = object("bk/log/orvanta_benchkit.log");
  EXPECT_EQ(logCopy, testbed::readFile("bk/log/orvanta_benchkit.log"));
  // The log copy already holds the configuration lines, because the log is flushed between the two
  // copies.
  EXPECT_NE(logCopy.find("test.config:"), std::string::npos);
}

TEST_F(NatgwBed, NoBucketNameOrNoClientMeansNoCopy) {
  struct Case {
    const char* name;
    std::optional<std::string> bucket;
    bool client;
  };
  // Three ways to get no copy: no bucket option, an empty bucket name, and a bucket name with no
  // S3 client. In each, the configuration is still written and no S3 request is expected.
  const Case cases[] = {
      {"no bucket option", std::nullopt, true},
      {"an empty bucket name", std::string(), true},
      {"no bucket client", std::string("orvanta-nat-unused"), false},
  };
  for (const Case& c : cases) {
    fs::remove("bk/subnet.config");
    args_.s3_bucket = c.bucket;
    EXPECT_EQ(discover(0, c.client), std::nullopt) << c.name;
    EXPECT_TRUE(configWritten()) << c.name;
    EXPECT_TRUE(s3Sent_->requests().empty()) << c.name;
  }
}

TEST_F(NatgwBed, AnEmptyConfigurationIsStillCopied) {
  const std::string bucket = freshBucket();
  args_.s3_bucket = bucket;
  writeHistory(R"([{"natgws": []}])");
  ASSERT_EQ(discover(), std::nullopt);
  // An empty history list keeps no gateway. The file then holds "[]" and a newline, and no subnet
  // lookup per gateway is made.
  EXPECT_EQ(config(), "[]\n");
  // The empty configuration and the log are still both copied.
  ASSERT_EQ(s3Sent_->requests().size(), 2u);
  EXPECT_EQ(plainClient("s3")
                ->call("GetObject", {{"Bucket", bucket}, {"Key", "bk/subnet.config"}})
                .at("Body"),
            "[]\n");
}

// --- shapes of the library's own scenario ----------------------------------------------------

class NatgwEdgesBed : public DiscoveryFixture {
 protected:
  // There is no SetUp override: each test takes its VPC from the scenario's shapes.
  NatgwEdgesBed() : DiscoveryFixture(edgesBed(), "natgw_edges") {}
};

TEST_F(NatgwEdgesBed, SharedTablesRepeatedRoutesAndTwoGatewaysInOneSubnetOverManyPages) {
  const auto& shapes = ids().at("shapes");
  args_.vpc = shapes.at("vpc_id");
  const auto& nats = shapes.at("nat_gateways");
  const auto& privates = shapes.at("private_subnets");
  auto entry = [&](const std::string& nat, char letter, const std::string& privateKey,
                   const std::string& router) {
    const std::string id = nats.at(nat).at("nat_gateway_id");
    return Entry{id,
                 privateIpOf(id),
                 nats.at(nat).at("public_ip"),
                 nats.at(nat).at("subnet_id"),
                 "10.4." + std::to_string(1 + letter - 'a') + ".0/24",
                 privates.at(privateKey).at("subnet_id"),
                 privates.at(privateKey).at("cidr"),
                 router};
  };
  // The later gateway of zone c's subnet, at the place of the earlier; gateways a and b share a
  // table and each takes its own zone's subnet of it.
  const std::vector<Entry> want = {entry("c2", 'c', "c1", "10.4.13.17"),
                                   entry("a", 'a', "a1", "10.4.11.1"),
                                   entry("b", 'b', "b1", "10.4.12.1")};
  // The scenario's filler tables plus three more: the main table, the table shared by a and b, and
  // the table of c.
  const std::size_t tables = shapes.at("filler_route_table_ids").size() + 3;  // + main, ab, c

  // The same run, with listings whole and then in pages of 1, 2 and 3, must give the same file.
  for (std::size_t pageSize : {0, 1, 2, 3}) {
    fs::remove("bk/subnet.config");
    LogCapture log;
    ASSERT_EQ(discover(pageSize), std::nullopt) << pageSize;
    EXPECT_EQ(config(), configOf(want) + "\n") << pageSize;
    EXPECT_EQ(log.linesOf(kLogger), writtenLines(want)) << pageSize;

    const auto routeTableCalls = fieldsOf(*ec2Sent_, "DescribeRouteTables");
    // The number of DescribeRouteTables calls is the number of tables divided by the page size,
    // rounded up. For example, 7 tables in pages of 3 take 3 calls; whole listings take 1.
    EXPECT_EQ(routeTableCalls.size(), pageSize ? (tables + pageSize - 1) / pageSize : 1)
        << pageSize;
    if (routeTableCalls.size() > 1) {
      // The first page ends at offset pageSize, so the second call carries "page-<pageSize>" as
      // its last field.
      EXPECT_EQ(routeTableCalls[1].back(), "NextToken=page-" + std::to_string(pageSize));
    }
    // Gateway a's subnets, routed twice by one table, are each asked for once.
    auto id = [&](const char* key) { return privates.at(key).at("subnet_id").get<std::string>(); };
    // b1, a1, a2 is the order the shared table routes them. Repeats are sent once.
    const std::vector<std::string> askedForA = {"SubnetId.1=" + id("b1"), "SubnetId.2=" + id("a1"),
                                                "SubnetId.3=" + id("a2")};
    const auto subnetCalls = fieldsOf(*ec2Sent_, "DescribeSubnets");
    bool asked = false;
    for (const auto& fields : subnetCalls) {
      // Only the first three fields are compared, so a NextToken field added on later pages does
      // not spoil the match. Shorter calls are cut to their own length.
      std::vector<std::string> ids(fields.begin(),
                                   fields.begin() + std::min<std::ptrdiff_t>(3, fields.size()));
      asked = asked || ids == askedForA;
    }
    EXPECT_TRUE(asked) << pageSize;
  }
}

TEST_F(NatgwEdgesBed, AVirtualGatewayTakesASubnetThatAGatewayOfAnotherZoneRoutes) {
  // Only gateway "a" (zone a) is kept; its table also holds b1 of zone b, which is recorded for
  // zone b although no gateway of zone b is kept.
  const auto& shapes = ids().at("shapes");
  args_.vpc = shapes.at("vpc_id");
  const auto& a = shapes.at("nat_gateways").at("a");
  const auto& privates = shapes.at("private_subnets");
  // The virtual gateway of zone b comes first. Gateway a is kept through its own subnet.
  writeHistory(historyOf({virtualEntryText("nat-virtual-b", "subnet-0vb", "198.51.100.21",
                                           "10.4.52.0/24", "us-east-1b"),
                          realEntry(a.at("nat_gateway_id"), a.at("subnet_id"))}));
  ASSERT_EQ(discover(), std::nullopt);
  const std::string aId = a.at("nat_gateway_id");
  const std::vector<Entry> want = {
      {"nat-virtual-b", std::nullopt, "198.51.100.21", "subnet-0vb", "10.4.52.0/24",
       privates.at("b1").at("subnet_id"), "10.4.12.0/24", "10.4.12.1"},
      {aId, privateIpOf(aId), a.at("public_ip"), a.at("subnet_id"), "10.4.1.0/24",
       privates.at("a1").at("subnet_id"), "10.4.11.0/24", "10.4.11.1"}};
  EXPECT_EQ(config(), configOf(want) + "\n");
}

TEST_F(NatgwEdgesBed, AGatewayWithoutFittingPrivateSubnetStopsTheRun) {
  const std::string stop = "  **Error** cannot find a private subnet that points to NAT gw ";
  struct Case {
    const char* name;
    std::string vpc;
    std::string wantLine;
  };
  const auto& mainOnly = ids().at("main_table_only");
  const auto& otherZone = ids().at("other_zone");
  // An association without a SubnetId adds nothing, so a subnet that relies on the main table is
  // never routed. A gateway whose routed subnets lie in other zones stops with its zone named. A
  // VPC with only a private gateway, or with none, stops during the gateway lookup.
  const Case cases[] = {
      {"a subnet on the main table only is not found", mainOnly.at("vpc_id"),
       stop + mainOnly.at("nat_gateway").at("nat_gateway_id").get<std::string>()},
      {"routed subnets in other zones only", otherZone.at("vpc_id"),
       stop + otherZone.at("nat_gateway").at("nat_gateway_id").get<std::string>() +
           " in the same AZ us-east-1a"},
      {"only a private NAT gateway", ids().at("private_only").at("vpc_id"),
       "  **Error** No available public NAT gateway found in " +
           ids().at("private_only").at("vpc_id").get<std::string>()},
      {"no NAT gateway at all", "vpc-0000000000000000f",
       "  **Error** No available public NAT gateway found in vpc-0000000000000000f"},
  };
  for (const Case& c : cases) {
    args_.vpc = c.vpc;
    // A bucket name is set in every case to show that a stop comes before any copy.
    args_.s3_bucket = "orvanta-nat-never-used";
    LogCapture log;
    EXPECT_EQ(discover(), 1) << c.name;
    // No history file exists here, so the error is the only line.
    EXPECT_EQ(log.linesOf(kLogger), std::vector{error(c.wantLine)}) << c.name;
    EXPECT_FALSE(configWritten()) << c.name;
    EXPECT_TRUE(s3Sent_->requests().empty()) << c.name;
    // The error line is already in the log file when the run stops.
    EXPECT_NE(testbed::readFile("bk/log/orvanta_benchkit.log").find(c.wantLine), std::string::npos)
        << c.name;
  }
}

}  // namespace
