// wayscout: writes the test configuration of one VPC, from its NAT gateways or from a spoke
// gateway of the controller.
#include <string>
#include <vector>

#include "bin/wayscout/start_up.h"
#include "platform/stop.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return orvanta::runMain([&] { return wayscoutMain(arguments); });
}
