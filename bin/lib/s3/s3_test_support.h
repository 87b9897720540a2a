// Helpers shared by the tests of the bucket and image libraries: a scratch folder to work in,
// the lines a library logged, the one test bed of the test binary, and a scripted transport that
// answers with literal wire text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bin/core/Globals.h"
#include "platform/common.h"
#include "sdk/client.h"
#include "sdk/clock.h"
#include "sdk/credentials.h"
#include "sdk/model.h"
#include "sdk/session.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/files.h"
#include "tests/support/process_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace s3test {

namespace fs = std::filesystem;

using testbed::readFile;
using testbed::writeFile;

// Every regular file below `root`, as paths relative to it (links are not followed).
inline std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// A fresh folder that the test works in (the current directory while the object lives), with
// the run log kept beside it, outside the working folder. While it lives, time is a fake clock:
// the SDK's retry pauses pass at once.
class ScratchDir {
 public:
  ScratchDir() : clock_(std::make_shared<sdk::FakeClock>()) {
    char tmpl[] = "/tmp/orvanta-s3-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(work());
    previous_ = fs::current_path();
    fs::current_path(work());
    toolshed::Common::initLogLocation((root_ / "logs").string());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::remove_all(root_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  fs::path work() const { return root_ / "work"; }
  fs::path logFile() const { return root_ / "logs" / "log" / "orvanta_benchkit.log"; }

 private:
  sdk::ScopedClock clock_;
  fs::path root_;
  fs::path previous_;
};

struct LogLine {
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << ": [" << l.message << "]";
}

// The lines that the logger `name` ("orvanta_benchkit.bin.lib.s3") wrote to `file`, in order.
// A record reads "<date> <time> <logger> <level>: <message>".
inline std::vector<LogLine> loggedBy(const fs::path& file, const std::string& name) {
  toolshed::Common::flush();
  std::vector<LogLine> out;
  std::stringstream ss(readFile(file));
  for (std::string line; std::getline(ss, line);) {
    const auto afterDate = line.find(' ');
    const auto afterTime = line.find(' ', afterDate + 1);
    const auto afterName = line.find(' ', afterTime + 1);
    const auto afterLevel = line.find(": ", afterName + 1);
    if (afterLevel == std::string::npos) continue;
    if (line.substr(afterTime + 1, afterName - afterTime - 1) != name) continue;
    out.push_back(
        {line.substr(afterName + 1, afterLevel - afterName - 1), line.substr(afterLevel + 2)});
  }
  return out;
}

inline LogLine info(const std::string& message) { return {"info", message}; }
inline LogLine warning(const std::string& message) { return {"warning", message}; }
inline LogLine error(const std::string& message) { return {"error", message}; }

// --- the test bed ----------------------------------------------------------------------------

// The bed of these tests ("empty", its environment exported): started on first use, stopped
// after the last test (testbed::ProcessBed). Made while the binary starts, so that it is.
inline testbed::ProcessBed& processBed() {
  return testbed::ProcessBed::of("empty", testbed::ProcessBed::Env::exported);
}
inline testbed::ProcessBed& kProcessBed = processBed();

inline testbed::Bed& bed() { return processBed().bed(); }

// A client of the bed's services, made the way the programs make theirs.
inline std::shared_ptr<sdk::Client> bedClient(const std::string& service) {
  bed();
  return sdk::Session::fromProfile(std::nullopt).client(service);
}

// A client that talks to moto directly, past the proxy: for seeding that the counts of the
// proxy should not see.
inline std::shared_ptr<sdk::Client> directClient(const std::string& service) {
  auto env = bed().env();
  env["AWS_ENDPOINT_URL"] = bed().motoEndpoint();
  return sdk::Session::fromProfile(std::nullopt, sdk::mapEnvironment(env)).client(service);
}

// Requests that reached the bed's proxy since the last reset, by operation key ("GET", "PUT",
// "DELETE" for S3; the action for EC2).
inline int requestsSince(const std::string& key) {
  const auto stats = bed().stats();
  const auto& requests = stats.at("requests");
  return requests.contains(key) ? requests.at(key).get<int>() : 0;
}

inline void resetRequestCounts() { bed().resetFaults(); }

// Runs a python snippet with boto3 against the bed (the bed's environment is exported).
inline void runBedPython(const std::string& script) {
  bed();
  char tmpl[] = "/tmp/orvanta-s3-seed-XXXXXX.py";
  const int fd = ::mkstemps(tmpl, 3);
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  ::close(fd);
  writeFile(tmpl, script);
  const std::string command = "'" + testbed::bedPython() + "' " + tmpl;
  const int status = std::system(command.c_str());
  fs::remove(tmpl);
  if (status != 0) throw std::runtime_error("python snippet failed: " + script);
}

// A bucket name of its own for every test, so that tests share nothing but the bed.
inline std::string freshBucket(sdk::Client& s3) {
  static int counter = 0;
  const std::string name =
      "orvanta-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  s3.call("CreateBucket", sdk::Json{{"Bucket", name}});
  return name;
}

// --- a transport that answers from a script --------------------------------------------------

// Answers each request with the next scripted reply (S3 XML) and keeps every request it was
// sent; a request past the end of the script throws.
class ScriptedTransport : public testbed::ScriptedTransport {
 public:
  void reply(int status, std::string body) {
    add({status, {{"Content-Type", "text/xml"}}, std::move(body), std::nullopt});
  }
};

inline std::shared_ptr<sdk::Client> scriptedClient(const std::string& service,
                                                   std::shared_ptr<ScriptedTransport> transport) {
  return std::make_shared<sdk::Client>(
      sdk::loadModel(service),
      sdk::staticCredentials({"AKIDSCRIPTED", "not-a-secret", "", std::nullopt}),
      sdk::ResolvedEndpoint{"http://aws.scripted.test", "us-east-1", true}, "us-east-1",
      std::move(transport));
}

using testbed::percentDecode;
using testbed::queryOf;

// A fresh bucket of the bed for each test, a scratch working folder with its log, and ways to
// look at both.
class BucketFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Globals::dry_run = false;
    s3_ = bedClient("s3");
    bucket_ = freshBucket(*s3_);
    resetRequestCounts();
  }
  void TearDown() override { Globals::dry_run = false; }

  std::vector<LogLine> logged() const {
    return loggedBy(scratch_.logFile(), "orvanta_benchkit.bin.lib.s3");
  }
  // The lines logged since `mark` lines had been logged.
  std::vector<LogLine> loggedSince(std::size_t mark) const {
    auto all = logged();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  // Every key of the test's bucket (sends listing requests: read the counts first).
  std::set<std::string> bucketKeys() const {
    std::set<std::string> keys;
    for (const auto& page : s3_->paginate("ListObjectsV2", sdk::Json{{"Bucket", bucket_}})) {
      for (const auto& record : page.value("Contents", sdk::Json::array())) {
        keys.insert(record.at("Key").get<std::string>());
      }
    }
    return keys;
  }
  std::string objectText(const std::string& key) const {
    return s3_->call("GetObject", sdk::Json{{"Bucket", bucket_}, {"Key", key}})
        .at("Body")
        .get<std::string>();
  }
  void putObject(const std::string& key, const std::string& text) const {
    s3_->call("PutObject", sdk::Json{{"Bucket", bucket_}, {"Key", key}, {"Body", text}});
  }
  // Seeds keys with boto3, independently of our own client (dot segments, for instance).
  void putObjectsWithBoto3(const std::vector<std::string>& keys) const {
    std::string script = "import boto3\ns3 = boto3.client('s3')\nfor k in [";
    for (const auto& k : keys) script += "'" + k + "', ";
    script += "]:\n    s3.put_object(Bucket='" + bucket_ + "', Key=k, Body=k.encode())\n";
    runBedPython(script);
  }

  ScratchDir scratch_;
  std::shared_ptr<sdk::Client> s3_;
  std::string bucket_;
};

}  // namespace s3test
