// Peak memory of 32 threads sharing one client: each makes `calls` (the first argument, 20 by
// default) DescribeSubnets calls answered by an in-process transport with a canned reply of
// 100 subnets. Run under `/usr/bin/time -v` and read "Maximum resident set size".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

std::string describeSubnetsReply(int count) {
  std::string body = bench::describeSubnetsHead();
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    body += "<item><subnetId>subnet-" + n +
            "</subnetId><state>available</state>"
            "<vpcId>vpc-0a1b2c3d4e5f60718</vpcId><cidrBlock>10.0." +
            std::to_string(i % 250) +
            ".0/24</cidrBlock><availableIpAddressCount>249</availableIpAddressCount>"
            "<availabilityZone>us-east-1a</availabilityZone><tagSet><item><key>Name</key>"
            "<value>bench-" +
            n + "</value></item></tagSet></item>";
  }
  body += "</subnetSet></DescribeSubnetsResponse>\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  constexpr int kThreads = 32;
  auto client = bench::ec2Client(std::make_shared<bench::CannedTransport>(
      describeSubnetsReply(100), sdk::Headers{{"Content-Type", "text/xml;charset=UTF-8"}}));
  const sdk::Json params = {
      {"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-0a1b2c3d4e5f60718"}}}}}};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        if (client->call("DescribeSubnets", params).at("Subnets").size() == 100) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%d threads, %d calls, %d read back whole\n", kThreads, kThreads * calls, ok.load());
  return ok.load() == kThreads * calls ? 0 : 1;
}
