// Start-up cost: a process that makes an EC2 client (the production transport, static
// credentials) and makes no call. With "--bare" it only loads libsdk and exits, the floor under
// the first figure; with "--one-call" it also makes one DescribeVpcs call, answered by an
// in-process transport (what the first call costs on top, the model's reading included). Timed
// from outside by bench/run-startup, which also reads its peak memory.
#include <cstring>
#include <memory>

#include "sdk/client.h"
#include "sdk/credentials.h"
#include "sdk/model.h"

namespace {

class CannedTransport : public sdk::HttpTransport {
 public:
  sdk::HttpResponse send(const sdk::HttpRequest&, const sdk::HttpOptions&) override {
    sdk::HttpResponse reply;
    reply.status = 200;
    reply.body =
        "<DescribeVpcsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
        "<requestId>r-1</requestId><vpcSet><item><vpcId>vpc-1</vpcId><state>available</state>"
        "<cidrBlock>10.0.0.0/16</cidrBlock><isDefault>false</isDefault></item></vpcSet>"
        "</DescribeVpcsResponse>";
    return reply;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return 0;
  if (argc > 1 && std::strcmp(argv[1], "--one-call") == 0) {
    sdk::ResolvedEndpoint endpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false};
    sdk::Client client(sdk::loadModel("ec2"),
                       sdk::staticCredentials({"AKIDEXAMPLE", "bench-secret", "", {}}), endpoint,
                       "us-east-1", std::make_shared<CannedTransport>());
    return client.call("DescribeVpcs").at("Vpcs").size() == 1 ? 0 : 1;
  }
  sdk::ResolvedEndpoint endpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false};
  auto client = std::make_unique<sdk::Client>(
      sdk::loadModel("ec2"), sdk::staticCredentials({"AKIDEXAMPLE", "bench-secret", "", {}}),
      endpoint, "us-east-1", sdk::defaultTransport());
  return client->service() == "ec2" ? 0 : 1;
}
