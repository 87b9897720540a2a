// Start-up cost: a process that makes an EC2 client (the production transport, static
// credentials) and makes no call. With "--bare" it only loads libsdk and exits, the floor under
// the first figure; with "--one-call" it also makes one DescribeVpcs call, answered by an
// in-process transport (what the first call costs on top, the model's reading included). Timed
// from outside by bench/run-startup, which also reads its peak memory.
#include <cstring>
#include <memory>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return 0;
  if (argc > 1 && std::strcmp(argv[1], "--one-call") == 0) {
    auto client = bench::ec2Client(std::make_shared<bench::CannedTransport>(
        "<DescribeVpcsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
        "<requestId>r-1</requestId><vpcSet><item><vpcId>vpc-1</vpcId><state>available</state>"
        "<cidrBlock>10.0.0.0/16</cidrBlock><isDefault>false</isDefault></item></vpcSet>"
        "</DescribeVpcsResponse>",
        sdk::Headers{}));
    return client->call("DescribeVpcs").at("Vpcs").size() == 1 ? 0 : 1;
  }
  auto client = bench::ec2Client(sdk::defaultTransport());
  return client->service() == "ec2" ? 0 : 1;
}
