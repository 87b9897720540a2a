// Start-up cost: a process that makes an EC2 client (the production transport, static
// credentials) and makes no call. With "--bare" it only loads libsdk and exits, the floor under
// the first figure. Timed from outside by bench/run-startup, which also reads its peak memory.
#include <cstring>
#include <memory>

#include "sdk/client.h"
#include "sdk/credentials.h"
#include "sdk/model.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return 0;
  sdk::ResolvedEndpoint endpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false};
  auto client = std::make_unique<sdk::Client>(
      sdk::loadModel("ec2"), sdk::staticCredentials({"AKIDEXAMPLE", "bench-secret", "", {}}),
      endpoint, "us-east-1", sdk::defaultTransport());
  return client->service() == "ec2" ? 0 : 1;
}
