/*
 * Tests the elastic-address functions against two back ends. One is the network test bed, where
 * addresses are really allocated, associated and listed. The other is a scripted transport that
 * returns canned replies and records each request's fields. The bed tests compare the account's
 * address list before and after a call to find the address the call made, and the fixture clears
 * injected faults and the run outcome before each test. failOnce faults make a single
 * AssociateAddress or ReleaseAddress fail, which checks that a failed association gives its
 * address back and keeps the first error.
 */
#include "bin/probeyard/eip.h"

#include <gtest/gtest.h>

#include <set>

#include "bin/probeyard/instances.h"
#include "platform/run_outcome.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

using namespace nettest;
using sdk::Json;

namespace {

std::string primaryInterface(const std::string& instance) {
  // This takes the first interface listed for the instance, which the tests treat as the
  // instance's own interface.
  return describeInstance(instance).at("NetworkInterfaces").at(0).at("NetworkInterfaceId");
}

// Every address of the account, by allocation id.
std::map<std::string, Json> addresses() {
  // Keying by allocation id lets newAddress compare two snapshots by membership.
  std::map<std::string, Json> out;
  const Json all = ec2().call("DescribeAddresses");
  for (const auto& a : all.at("Addresses")) {
    out[a.at("AllocationId")] = a;
  }
  return out;
}

// The one address that `before` did not have.
Json newAddress(const std::map<std::string, Json>& before) {
  std::vector<Json> fresh;
  for (const auto& [id, a] : addresses()) {
    if (!before.count(id)) fresh.push_back(a);
  }
  // This throws unless exactly one id is new, so a leaked or a missing address fails the test. For
  // example, before {a} and after {a, b} gives b, while after {a} throws "0 new addresses".
  if (fresh.size() != 1) throw std::runtime_error(std::to_string(fresh.size()) + " new addresses");
  return fresh.front();
}

class EipBed : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults and recorded failures live in shared state, so each test starts from a clean bed and
    // outcome.
    bed().resetFaults();
    RunOutcome::reset();
  }
};

}  // namespace

TEST_F(EipBed, AllocateAssociateLookUpRelease) {
  struct Case {
    std::string name;
    std::optional<std::string> tags;
    bool dryRun;
    Json wantTags;
  };
  // The first case's tag text "team,net,env,ci" must come back as Name, then team=net, then
  // env=ci. The dry-run case expects the same allocation and association as a real run.
  const Case cases[] = {
      {"with two pairs", "team,net,env,ci", false,
       Json::array({{{"Key", "Name"}, {"Value", "orvanta-test-ec2-eip"}},
                    {{"Key", "team"}, {"Value", "net"}},
                    {{"Key", "env"}, {"Value", "ci"}}})},
      {"no pairs", std::nullopt, false,
       Json::array({{{"Key", "Name"}, {"Value", "orvanta-test-ec2-eip"}}})},
      {"dry run allocates and associates all the same", std::nullopt, true,
       Json::array({{{"Key", "Name"}, {"Value", "orvanta-test-ec2-eip"}}})},
  };
  // Each case launches in its own subnet, subnet i of the three, so the cases do not share one.
  const TestVpc vpc = makeVpc("10.95.0.0/16", {"10.95.1.0/24", "10.95.2.0/24", "10.95.3.0/24"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const DeployArgs args = argsWith(c.tags, c.dryRun);
    const std::string subnet = vpc.subnetIds[i];
    const std::string ins = launch(subnet).at(0);
    const std::string eni = primaryInterface(ins);
    const auto before = addresses();
    testbed::LogCapture log;

    // The dry-run case still allocates and associates, and the same checks below confirm that.
    associateEIP(ec2(), eni, args);
    const Json address = newAddress(before);
    const std::string ip = address.at("PublicIp");
    const std::string alloc = address.at("AllocationId");
    EXPECT_EQ(address.at("Domain"), "vpc") << c.name;
    EXPECT_EQ(address.at("Tags"), c.wantTags) << c.name;
    EXPECT_EQ(address.at("NetworkInterfaceId"), eni) << c.name;
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"- Allocate EIP", "  allocated EIP " + ip + " " + alloc}))
        << c.name;
    // Once the address sits on that interface, getEc2 must report it as the instance's public IP.
    EXPECT_EQ(getEc2(ec2(), subnet).publicIp, ip) << c.name;

    // Associated with the instance's primary interface, the address is the instance's.
    log.clear();
    EXPECT_EQ(getEipAllocationId(ec2(), ins, ip), alloc) << c.name;
    EXPECT_TRUE(log.messages().empty()) << c.name;

    // After this reset, the release count below is expected to count only releaseEIP's own
    // request.
    bed().resetFaults();
    releaseEIP(ec2(), ip, alloc, ins, args);
    const std::string line = "- Delete EIP " + ip + " " + alloc + " for " + ins;
    EXPECT_EQ(log.messages(), std::vector<std::string>{line}) << c.name;
    EXPECT_EQ(bed().proxyRequests("ReleaseAddress"), c.dryRun ? 0 : 1) << c.name;
    EXPECT_EQ(addresses().count(alloc), c.dryRun ? 1u : 0u) << c.name;
    // A dry run leaves the address allocated, so it is released here directly to keep later cases
    // and tests free of an extra address.
    if (c.dryRun) ec2().call("ReleaseAddress", {{"AllocationId", alloc}});
  }
}

// Both instances share one subnet. An address on `a` must not be found through `b`, which shows
// that the instance-id filter applies along with the IP.
TEST_F(EipBed, LookupOfAnotherInstanceFindsNothing) {
  const TestVpc vpc = makeVpc("10.96.0.0/16", {"10.96.1.0/24"});
  const std::string a = launch(vpc.subnetIds[0]).at(0);
  const std::string b = launch(vpc.subnetIds[0]).at(0);
  const Json allocated = ec2().call("AllocateAddress", {{"Domain", "vpc"}});
  ec2().call("AssociateAddress",
             {{"AllocationId", allocated.at("AllocationId")}, {"InstanceId", a}});
  testbed::LogCapture log;
  EXPECT_EQ(getEipAllocationId(ec2(), b, allocated.at("PublicIp")), std::nullopt);
  EXPECT_EQ(getEipAllocationId(ec2(), a, allocated.at("PublicIp")),
            allocated.at("AllocationId").get<std::string>());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(EipBed, FailedAssociationReleasesTheNewAddress) {
  const TestVpc vpc = makeVpc("10.97.0.0/16", {"10.97.1.0/24"});
  const std::string eni = primaryInterface(launch(vpc.subnetIds[0]).at(0));
  const auto before = addresses();
  // Only the next AssociateAddress fails; the release that follows runs normally.
  bed().failOnce({{"op", "AssociateAddress"},
                  {"kind", "error"},
                  {"code", "InvalidNetworkInterfaceID.NotFound"}});
  testbed::LogCapture log;
  try {
    associateEIP(ec2(), eni, argsWith("team,net"));
    FAIL() << "no error";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "InvalidNetworkInterfaceID.NotFound");
  }
  EXPECT_EQ(bed().proxyRequests("AllocateAddress"), 1);
  EXPECT_EQ(bed().proxyRequests("ReleaseAddress"), 1);
  // Equal sizes show that the address allocated during the call was released again.
  EXPECT_EQ(addresses().size(), before.size());  // nothing left allocated
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "- Allocate EIP");
  // The tail of the second line, the IP and the allocation id, is reused to check that the error
  // line names the same address.
  ASSERT_EQ(lines[1].message.rfind("  allocated EIP ", 0), 0u);
  const std::string what = lines[1].message.substr(std::string("  allocated EIP ").size());
  EXPECT_EQ(lines[2].message, "  **Error** fail to associate EIP " + what + ", releasing it");
  EXPECT_EQ(lines[2].level, "error");
}

TEST_F(EipBed, FailedReleaseAfterFailedAssociationKeepsTheFirstError) {
  const TestVpc vpc = makeVpc("10.98.0.0/16", {"10.98.1.0/24"});
  const std::string eni = primaryInterface(launch(vpc.subnetIds[0]).at(0));
  const auto before = addresses();
  // Both the association and the compensating release fail. The release's AuthFailure must reach
  // only stderr through the trace, while the caught code stays the association's.
  bed().failOnce({{"op", "AssociateAddress"}, {"kind", "error"}, {"code", "Gateway.NotAttached"}});
  bed().failOnce(
      {{"op", "ReleaseAddress"}, {"kind", "error"}, {"code", "AuthFailure"}, {"status", 403}});
  testbed::LogCapture log;
  ::testing::internal::CaptureStderr();
  std::string code;
  try {
    associateEIP(ec2(), eni, argsWith(std::nullopt));
  } catch (const sdk::ClientError& e) {
    code = e.code();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, "Gateway.NotAttached");
  EXPECT_NE(err.find("AuthFailure"), std::string::npos) << err;
  // Exactly one address must remain, the one whose release failed; it is released directly at the
  // end.
  const Json left = newAddress(before);
  EXPECT_EQ(log.messages().back(), "  **Error** fail to release EIP " +
                                       left.at("PublicIp").get<std::string>() + " " +
                                       left.at("AllocationId").get<std::string>());
  ec2().call("ReleaseAddress", {{"AllocationId", left.at("AllocationId")}});
}

TEST(EipScripted, AllocationWithoutAnIdAssociatesNothing) {
  // The canned reply has a public IP but no allocation id, so associateEIP must stop after one
  // request.
  auto transport = scripted(std::vector<testbed::Reply>{testbed::xmlReply(
      "<AllocateAddressResponse><publicIp>198.51.100.5</publicIp><domain>vpc</domain>"
      "</AllocateAddressResponse>")});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  testbed::LogCapture log;
  associateEIP(*client, "eni-1", argsWith("team,net"));
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testbed::actionOf(requests[0]), "AllocateAddress");
  const auto fields = testbed::requestFieldLines(requests[0]);
  // The fields are compared as a set, so the order in which they are encoded does not matter; the
  // Name tag is Tag.1.
  EXPECT_EQ(std::set<std::string>(fields.begin(), fields.end()),
            (std::set<std::string>{"Domain=vpc", "TagSpecification.1.ResourceType=elastic-ip",
                                   "TagSpecification.1.Tag.1.Key=Name",
                                   "TagSpecification.1.Tag.1.Value=orvanta-test-ec2-eip",
                                   "TagSpecification.1.Tag.2.Key=team",
                                   "TagSpecification.1.Tag.2.Value=net"}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Allocate EIP", "  **Error** fail to allocate EIP"}));
  // A failed allocation is logged at info level, not at error level.
  EXPECT_EQ(log.lines()[1].level, "info");
}

TEST(EipScripted, LookupAndReleaseRequests) {
  // An empty address set must map to nullopt, and the release must send only the allocation id.
  auto transport = scripted(std::vector<testbed::Reply>{
      testbed::xmlReply("<DescribeAddressesResponse><addressesSet/></DescribeAddressesResponse>"),
      testbed::xmlReply("<ReleaseAddressResponse><return>true</return></ReleaseAddressResponse>")});
  auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  EXPECT_EQ(getEipAllocationId(*client, "i-1", "198.51.100.5"), std::nullopt);
  releaseEIP(*client, "198.51.100.5", "eipalloc-1", "i-1", argsWith(std::nullopt));
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  // This is a vector comparison, so the filter fields and the public IP must be encoded in exactly
  // this order.
  EXPECT_EQ(testbed::requestFieldLines(requests[0]),
            (std::vector<std::string>{"Filter.1.Name=instance-id", "Filter.1.Value.1=i-1",
                                      "PublicIp.1=198.51.100.5"}));
  EXPECT_EQ(testbed::actionOf(requests[1]), "ReleaseAddress");
  EXPECT_EQ(testbed::requestFieldLines(requests[1]),
            std::vector<std::string>{"AllocationId=eipalloc-1"});
}
