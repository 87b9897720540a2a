// Process-wide settings handed from the programs to the libraries. Each field is written at most
// once, by the main thread, before any reader runs and before any worker thread starts; no lock.
#pragma once

#include <string>

class Globals {
 public:
  Globals() = delete;

  // Path of the test configuration file that NAT or spoke discovery writes.
  static std::string TEST_CONFIG;
  // When set, the bucket operations log what they would do but transfer, delete and create
  // nothing.
  static bool dry_run;
  // Id prefix of a virtual NAT gateway (one known only from the NAT history file).
  static const std::string VIRTUAL_NATGW;
};
