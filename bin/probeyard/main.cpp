// probeyard: deploys test instances into the test subnets of a test configuration, or reverts
// them.
#include <string>
#include <vector>

#include "bin/probeyard/start_up.h"
#include "platform/stop.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return orvanta::runMain([&] { return probeyardMain(arguments); });
}
