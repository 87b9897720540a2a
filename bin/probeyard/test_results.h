// Reading back what a test run left in the bucket: per private subnet, a log object
// "log-<tag>.txt" and a result object "result-<tag>.txt" (the test passed when the result,
// trimmed, is exactly "PASS"), both at the bucket's root.
#pragma once

#include <optional>
#include <string>

#include "bin/core/test_config.h"
#include "sdk/client.h"

// What the two operations read of their options record. The deployer's command line has no
// `tag`; callers of these operations build this record themselves.
struct TestResultArgs {
  // A non-empty path selects the per-entry mode; empty or absent the one-subnet mode.
  std::optional<std::string> test_config;
  std::optional<std::string> s3_bucket;
  // Named in the step message of the one-subnet mode only.
  std::optional<std::string> private_subnet_id;
  // The caller's part of the result tag.
  std::optional<std::string> tag;
};

// The result tag: "<gateway>-<tag>" with an entry, "-<tag>" without one (`tag` empty when absent).
// The gateway is the entry's "gw_name", or, for an entry of NAT discovery, its "nat_gw_id".
// Throws std::invalid_argument when the entry has neither as text.
std::string deduceTag(const TestResultArgs& args, const TestSubnetEntry* test_config = nullptr);

// Fetches, logs and judges the objects of every entry of the test configuration (per-entry
// mode, every entry in list order, also one with an empty "private_subnet_id") or of the one
// subnet, and returns 1 when any result is not "PASS" or any object could not be fetched, else
// 0. Each entry logs "- Test ping and traceroute in <private subnet>", then the log object's whole
// text, then the result object's whole text (untrimmed). A download refused by the service (an
// sdk::ClientError) logs the error's own text, counts as a failure and moves on to the next entry
// (after a failed log download the result object is not fetched). An entry that names no
// gateway (neither "gw_name" nor "nat_gw_id") is reported in one error line and counts as a
// failure. Logs at info level only (the error line apart); reads no dry-run switch.
//
// The objects are downloaded into a private folder made for the call below the system's
// temporary folder (mode 0700) and removed with it before the call returns.
//
// Throws std::invalid_argument without a client, or without a bucket name when a download is
// due; errors of reading the test configuration, an entry without text "private_subnet_id",
// local file errors and other download failures reach the caller.
int getS3TestResults(sdk::Client* s3_client, const TestResultArgs& args);
