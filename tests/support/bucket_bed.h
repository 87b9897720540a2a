// The bucket library's tests against the test bed: the one bed of the test binary ("empty", its
// environment exported), a fresh bucket and a scratch working folder for each test, and what
// the library logged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bin/core/Globals.h"
#include "sdk/client.h"
#include "clock/clock.h"
#include "sdk/session.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_bed.h"
#include "tests/support/wire.h"

namespace s3test {

namespace fs = std::filesystem;

// The logger of the bucket library, and its lines.
inline constexpr const char* kLogger = "orvanta_benchkit.bin.lib.s3";
using testbed::LogLine;
inline LogLine info(const std::string& message) { return testbed::info(message, kLogger); }
inline LogLine warning(const std::string& message) { return testbed::warning(message, kLogger); }
inline LogLine error(const std::string& message) { return testbed::error(message, kLogger); }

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

// Runs a python snippet with boto3 against the bed (the bed's environment is exported).
inline void runBedPython(const std::string& script) {
  bed();
  const testbed::ScratchDir dir("orvanta-s3-seed");
  const std::string command = "'" + testbed::bedPython() + "' " + dir.write("seed.py", script);
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("python snippet failed: " + script);
  }
}

// A bucket name of its own for every test, so that tests share nothing but the bed.
inline std::string freshBucket(sdk::Client& s3) {
  static int counter = 0;
  const std::string name =
      "orvanta-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  s3.call("CreateBucket", sdk::Json{{"Bucket", name}});
  return name;
}

// A fresh bucket of the bed for each test, a scratch working folder with its log, and ways to
// look at both.
class BucketFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Globals::dry_run = false;
    s3_ = bedClient("s3");
    bucket_ = freshBucket(*s3_);
    bed().resetFaults();
  }
  void TearDown() override { Globals::dry_run = false; }

  // The lines of the bucket library since the test began.
  std::vector<LogLine> logged() const { return log_.linesOf(kLogger); }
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

  // The working folder; while it lives the SDK's retry pauses pass at once.
  testbed::ScratchDir scratch_{"orvanta-s3-test", testbed::ScratchDir::workInWithLog};
  sdk::ScopedClock clock_{std::make_shared<sdk::FakeClock>()};
  testbed::LogCapture log_;
  std::shared_ptr<sdk::Client> s3_;
  std::string bucket_;
};

}  // namespace s3test
