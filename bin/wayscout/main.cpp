// wayscout: writes the test configuration of one VPC, from its NAT gateways or from a spoke
// gateway of the controller.
#include <csignal>
#include <string>
#include <vector>

#include "bin/wayscout/start_up.h"
#include "platform/stop.h"

int main(int argc, char** argv) {
  // A reader that closes our output early (`| head`) must not end the run midway: a console
  // line that cannot reach it is dropped (the log file keeps it), and a failed write of a file
  // is an error like any other.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return orvanta::runMain([&] { return wayscoutMain(arguments); });
}
