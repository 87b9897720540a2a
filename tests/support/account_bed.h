// The tests of the deployer's session, identity, key and IAM operations against the test bed:
// one "empty" bed per test process whose environment is handed to the clients explicitly, and
// clients of it whose requests are recorded.
#pragma once

#include <memory>
#include <string>

#include "sdk/client.h"
#include "sdk/http.h"
#include "sdk/session.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/process_bed.h"
#include "tests/support/scripted_transport.h"

namespace opstest {

// The bed of these tests, started on first use. Its environment is not exported: the clients
// and sessions of these tests get it explicitly (env()), so that other beds of the same test
// process cannot interfere. It is stopped after the last test (testbed::ProcessBed).
inline testbed::ProcessBed& processBed() {
  return testbed::ProcessBed::of("empty", testbed::ProcessBed::Env::kept);
}
inline testbed::ProcessBed& kProcessBed = processBed();

inline testbed::Bed& bed() { return processBed().bed(); }

// The environment that points the SDK at the bed: its fault proxy, dummy credentials, region,
// metadata service and CA bundle, and no shared files of the developer.
inline sdk::Environment env() { return sdk::mapEnvironment(bed().env()); }

// Forgets everything moto holds, the proxy's faults and counters, and the metadata fake's mode.
inline void resetBed() {
  testbed::Bed& b = bed();
  testbed::Bed::httpRequest("POST", b.motoEndpoint() + "/moto-api/reset", "");
  b.resetFaults();
  testbed::Bed::httpRequest("POST", b.imdsEndpoint() + "/__bed/reset", "{}");
}

// A transport that passes every request on to the real one (to the bed) and keeps a copy of it
// and of the answer.
inline std::shared_ptr<testbed::ScriptedTransport> recorder() {
  auto transport = std::make_shared<testbed::ScriptedTransport>();
  transport->passTo(sdk::defaultTransport());
  return transport;
}

// A client of the bed (through its fault proxy) with the bed's dummy credentials.
inline std::shared_ptr<sdk::Client> client(
    const std::string& service,
    std::shared_ptr<sdk::HttpTransport> transport = sdk::defaultTransport()) {
  return sdk::Session::fromProfile(std::nullopt, env(), std::move(transport)).client(service);
}

}  // namespace opstest
