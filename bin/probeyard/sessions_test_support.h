// Helpers for the tests of the deployer's session, identity, key and IAM operations: one test
// bed per test process, a transport that records what the SDK sends, a reader for the log file,
// and a scratch working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/common.h"
#include "sdk/client.h"
#include "sdk/http.h"
#include "sdk/session.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/files.h"
#include "tests/support/process_bed.h"
#include "tests/support/wire.h"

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

using testbed::readFile;
using testbed::ScopedEnv;
using testbed::writeFile;

// Forgets everything moto holds, the proxy's faults and counters, and the metadata fake's mode.
inline void resetBed() {
  testbed::Bed& b = bed();
  testbed::Bed::httpRequest("POST", b.motoEndpoint() + "/moto-api/reset", "");
  b.resetFaults();
  testbed::Bed::httpRequest("POST", b.imdsEndpoint() + "/__bed/reset", "{}");
}

struct Exchange {
  sdk::HttpRequest request;
  int status = 0;
  std::string responseBody;
};

// Passes every request to the real transport and keeps a copy of it and of the answer.
class RecordingTransport : public sdk::HttpTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<sdk::HttpTransport> inner = sdk::defaultTransport())
      : inner_(std::move(inner)) {}

  sdk::HttpResponse send(const sdk::HttpRequest& request,
                         const sdk::HttpOptions& options) override {
    sdk::HttpResponse response = inner_->send(request, options);
    std::lock_guard<std::mutex> lock(mu_);
    exchanges_.push_back({request, response.status, response.body});
    return response;
  }

  std::vector<Exchange> exchanges() const {
    std::lock_guard<std::mutex> lock(mu_);
    return exchanges_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    exchanges_.clear();
  }

 private:
  std::shared_ptr<sdk::HttpTransport> inner_;
  mutable std::mutex mu_;
  std::vector<Exchange> exchanges_;
};

using testbed::formFields;

// The same fields as a map without the protocol's own "Action" and "Version".
inline std::map<std::string, std::string> requestFields(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : formFields(body)) {
    if (k != "Action" && k != "Version") out[k] = v;
  }
  return out;
}

// The Action of a form-encoded request, or the X-Amz-Target of a JSON one.
inline std::string operationOf(const sdk::HttpRequest& request) {
  if (auto target = sdk::findHeader(request.headers, "X-Amz-Target")) {
    return target->substr(target->find('.') + 1);
  }
  return testbed::formField(request.body, "Action").value_or(request.method);
}

// The operations the recorder saw, in order.
inline std::vector<std::string> operations(const RecordingTransport& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.exchanges()) out.push_back(operationOf(e.request));
  return out;
}

// The first recorded request of `operation`; fails the test when there is none.
inline std::optional<Exchange> firstOf(const RecordingTransport& recorder,
                                       const std::string& operation) {
  for (const auto& e : recorder.exchanges()) {
    if (operationOf(e.request) == operation) return e;
  }
  ADD_FAILURE() << "no " << operation << " request was sent";
  return std::nullopt;
}

// A client of the bed (through its fault proxy) with the bed's dummy credentials.
inline std::shared_ptr<sdk::Client> client(
    const std::string& service,
    std::shared_ptr<sdk::HttpTransport> transport = sdk::defaultTransport()) {
  return sdk::Session::fromProfile(std::nullopt, env(), std::move(transport)).client(service);
}

struct LogLine {
  std::string logger;
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << " \"" << l.message << "\"";
}

inline LogLine info(std::string m) { return {"orvanta_benchkit", "info", std::move(m)}; }
inline LogLine error(std::string m) { return {"orvanta_benchkit", "error", std::move(m)}; }

// A scratch folder that is the working directory for the life of the object, with the log set
// up in it ("<folder>/logs/log/orvanta_benchkit.log").
class Workspace {
 public:
  Workspace() {
    char tmpl[] = "/tmp/orvanta-ops-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a scratch folder");
    dir_ = tmpl;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    toolshed::Common::initLogLocation(dir_ + "/logs");
  }
  ~Workspace() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& dir() const { return dir_; }
  std::string logPath() const { return dir_ + "/logs/log/orvanta_benchkit.log"; }

  // Every line logged since the workspace was made: logger, level and message.
  std::vector<LogLine> log() const {
    toolshed::Common::flush();
    std::vector<LogLine> out;
    std::ifstream in(logPath());
    std::string line;
    while (std::getline(in, line)) {
      // "YYYY-MM-DD HH:MM:SS,mmm <logger> <level>: <message>"
      const size_t nameAt = 24;
      const size_t nameEnd = line.find(' ', nameAt);
      const size_t levelEnd = line.find(": ", nameEnd);
      if (line.size() < nameAt || nameEnd == std::string::npos || levelEnd == std::string::npos) {
        out.push_back({"?", "?", line});
        continue;
      }
      out.push_back({line.substr(nameAt, nameEnd - nameAt),
                     line.substr(nameEnd + 1, levelEnd - nameEnd - 1), line.substr(levelEnd + 2)});
    }
    return out;
  }

  std::string logText() const {
    toolshed::Common::flush();
    return readFile(logPath());
  }

 private:
  std::string dir_;
  std::filesystem::path previous_;
};

inline unsigned modeOf(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

}  // namespace opstest
