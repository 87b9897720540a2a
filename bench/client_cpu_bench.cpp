// The client's own CPU cost per call: DescribeSubnets through sdk::Client, answered by an
// in-process transport with a canned EC2 reply. No socket, no server: what is measured is
// serialising the request, signing it (SigV4) and parsing the reply into Json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_support.h"

namespace {

const char* const kVpcId = "vpc-0a1b2c3d4e5f60718";

// One subnet of a DescribeSubnets reply, as EC2 writes it. Placeholders: {id} the id's hex
// digits, {az} zone letter, {octet} third octet of the CIDR block, {azid} zone id.
const char* const kSubnetItem = R"(
        <item>
            <subnetId>subnet-{id}</subnetId>
            <subnetArn>arn:aws:ec2:us-east-1:123456789012:subnet/subnet-{id}</subnetArn>
            <state>available</state>
            <ownerId>123456789012</ownerId>
            <vpcId>vpc-0a1b2c3d4e5f60718</vpcId>
            <cidrBlock>10.0.{octet}.0/24</cidrBlock>
            <ipv6CidrBlockAssociationSet/>
            <availableIpAddressCount>249</availableIpAddressCount>
            <availabilityZone>us-east-1{az}</availabilityZone>
            <availabilityZoneId>{azid}</availabilityZoneId>
            <defaultForAz>false</defaultForAz>
            <mapPublicIpOnLaunch>false</mapPublicIpOnLaunch>
            <assignIpv6AddressOnCreation>false</assignIpv6AddressOnCreation>
            <tagSet>
                <item>
                    <key>Name</key>
                    <value>bench-private-{az}-{octet}</value>
                </item>
                <item>
                    <key>bed:scenario</key>
                    <value>natgw</value>
                </item>
                <item>
                    <key>team</key>
                    <value>network-tests</value>
                </item>
            </tagSet>
            <privateDnsNameOptionsOnLaunch>
                <hostnameType>ip-name</hostnameType>
                <enableResourceNameDnsARecord>false</enableResourceNameDnsARecord>
                <enableResourceNameDnsAAAARecord>false</enableResourceNameDnsAAAARecord>
            </privateDnsNameOptionsOnLaunch>
            <mapCustomerOwnedIpOnLaunch>false</mapCustomerOwnedIpOnLaunch>
            <enableDns64>false</enableDns64>
            <ipv6Native>false</ipv6Native>
            <blockPublicAccessStates>
                <internetGatewayBlockMode>off</internetGatewayBlockMode>
            </blockPublicAccessStates>
        </item>)";

// A complete DescribeSubnets reply body with `count` subnets (built once, before timing).
std::string describeSubnetsReply(int count) {
  static const char* const kZones[][2] = {{"a", "use1-az6"}, {"b", "use1-az1"}, {"c", "use1-az2"}};
  std::string body = bench::describeSubnetsHead();
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "0%016x", 0x5a1000u + static_cast<unsigned>(i));
    std::string item = kSubnetItem;
    bench::replaceAll(item, "{id}", id);
    bench::replaceAll(item, "{azid}", kZones[i % 3][1]);
    bench::replaceAll(item, "{az}", kZones[i % 3][0]);
    bench::replaceAll(item, "{octet}", std::to_string(i % 250 + 1));
    body += item;
  }
  body += "\n    </subnetSet>\n</DescribeSubnetsResponse>\n";
  return body;
}

// Answers every request with the same canned reply, as an EC2 endpoint would, and keeps the
// first requests for the check before timing.
class CannedTransport : public bench::CannedTransport {
 public:
  explicit CannedTransport(std::string body)
      : bench::CannedTransport(body, {{"Content-Type", "text/xml;charset=UTF-8"},
                                      {"Content-Length", std::to_string(body.size())},
                                      {"x-amzn-RequestId", bench::kRequestId},
                                      {"Server", "AmazonEC2"}}) {}
  sdk::HttpResponse send(const sdk::HttpRequest& request,
                         const sdk::HttpOptions& options) override {
    if (keepRequest_) last_ = request;  // only for the check before timing
    return bench::CannedTransport::send(request, options);
  }
  // The last request, when kept; stops keeping them (the copy is not the client's cost).
  sdk::HttpRequest takeLast() {
    keepRequest_ = false;
    return last_;
  }

 private:
  bool keepRequest_ = true;
  sdk::HttpRequest last_;
};

// One DescribeSubnets call per iteration, filtered by VPC as the programs ask it; the reply
// holds state.range(0) subnets.
void BM_DescribeSubnets(benchmark::State& state) {
  const int subnets = static_cast<int>(state.range(0));
  const std::string body = describeSubnetsReply(subnets);
  auto transport = std::make_shared<CannedTransport>(body);
  auto client = bench::ec2Client(transport);
  const sdk::Json params = {{"Filters", {{{"Name", "vpc-id"}, {"Values", {kVpcId}}}}}};

  // Check once that a real call happened: signed request out, every subnet parsed back.
  const sdk::Json check = client->call("DescribeSubnets", params);
  if (!check.contains("Subnets") || check.at("Subnets").size() != static_cast<size_t>(subnets) ||
      check.at("Subnets").at(0).value("CidrBlock", "") != "10.0.1.0/24" ||
      check.at("Subnets").at(0).value("AvailableIpAddressCount", 0) != 249 ||
      check.at("Subnets").at(0).at("Tags").size() != 3) {
    state.SkipWithError("the canned reply did not parse into the expected subnets");
    return;
  }
  const sdk::HttpRequest sent = transport->takeLast();
  if (sent.method != "POST" || sent.body.find("Action=DescribeSubnets") == std::string::npos ||
      !sdk::findHeader(sent.headers, "Authorization")) {
    state.SkipWithError("the request was not a signed DescribeSubnets POST");
    return;
  }

  for (auto _ : state) {
    sdk::Json out = client->call("DescribeSubnets", params);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());  // reported as calls per second
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["reply_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DescribeSubnets)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
