// Starts the test bed (moto, the fault proxy and the fakes, see tests/bed/) as a child process
// for the duration of a test, and stops it afterwards, also when the test fails.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testbed {

class Bed {
 public:
  // Starts `bed.py serve --scenario <scenario>` and waits until its state file is written.
  // Throws std::runtime_error when the bed does not come up.
  explicit Bed(const std::string& scenario = "empty");
  ~Bed();
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;

  // The state file the bed wrote: endpoints, seeded ids, env.
  const nlohmann::json& state() const { return state_; }
  // Environment variables a client needs to talk to the bed (AWS_ENDPOINT_URL, credentials,
  // region, metadata and echo endpoints, CA bundle).
  std::map<std::string, std::string> env() const;
  // Sets env() in this process (setenv) until the Bed is destroyed.
  void exportEnv();

  std::string motoEndpoint() const;
  std::string proxyEndpoint() const;
  std::string imdsEndpoint() const;  // plain HTTP
  std::string echoEndpoint() const;  // HTTPS, certificate signed by caBundle()
  std::string caBundle() const;

  // Switches the metadata fake's mode (tests/bed/README.md), e.g. {"mode": "v2-required"}.
  void setImdsMode(const nlohmann::json& mode) const;

  // Fault proxy control (tests/bed/README.md): POST /__bed/faults with `fault`, POST
  // /__bed/reset, GET /__bed/stats.
  void addFault(const nlohmann::json& fault) const;
  void resetFaults() const;
  nlohmann::json stats() const;
  // A fault for the next matching call only: `fault` with {"count": 1}, e.g.
  // failOnce({{"op", "CreateKeyPair"}, {"kind", "drop"}}).
  void failOnce(nlohmann::json fault) const;
  // Requests of operation key `op` (the action, the JSON target's operation, or for S3 the HTTP
  // method) that reached the proxy since its last reset, faulted ones included.
  int proxyRequests(const std::string& op) const;
  // The bodies of those requests, oldest first, as the proxy keeps them (GET /__bed/calls).
  std::vector<std::string> proxyBodies(const std::string& op) const;

  // Plain HTTP helper for the control paths of the bed's servers (no TLS).
  static std::string httpRequest(const std::string& method, const std::string& url,
                                 const std::string& body = "");

 private:
  int pid_ = -1;
  std::string dir_;
  nlohmann::json state_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The python3 that runs the bed (BED_PYTHON, else the one found at configure time).
std::string bedPython();
// Folder of tests/bed (BED_DIR, else tests/bed of the source tree).
std::string bedDir();
// The source tree (SOURCE_DIR, else where the tests were built from).
std::string sourceDir();

// What an oracle script printed (its errors included) and its exit status (-1 when it did not
// exit).
struct ScriptResult {
  int status = -1;
  std::string output;
};
// Why the bed's python3 cannot import `module` ("" when it can): a test that needs it skips.
std::string cannotImport(const std::string& module);
// Runs `script` (a path below the source tree) with the bed's python3, its standard input read
// from `inputFile` when one is named.
ScriptResult runBedScript(const std::string& script, const std::string& inputFile = "");

}  // namespace testbed
