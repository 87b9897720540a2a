/*
 * Reads back the log and result objects that a test run left in an S3 bucket and turns them into a
 * 0 or 1 status. getS3TestResults takes the per-entry mode when it has a non-empty configuration
 * path, and the one-subnet mode otherwise. Each mode hands every download to fetchAndJudge, which
 * writes into a PrivateFolder that is removed when it goes out of scope. deduceTag builds the key
 * part "<gateway>-<tag>" shared by both objects, and gatewayOf checks gw_name before nat_gw_id.
 */
#include "bin/probeyard/test_results.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "bin/core/whole_file.h"
#include "platform/common.h"
#include "sdk/errors.h"

namespace {

// Trimmed only from the two ends of the result text, so a blank inside, as in "PA SS", stays and
// the compare fails.
const char* const kSpace = " \t\r\n\v\f";

// A folder that only this process can use, removed with what it holds when the object goes.
class PrivateFolder {
 public:
  PrivateFolder() {
    // mkdtemp rewrites the trailing "XXXXXX" in place and makes the folder with mode 0700, so the
    // template must end in exactly six X and sit in a writable buffer, which std::string::data()
    // gives since C++17.
    std::string tmpl = (std::filesystem::temp_directory_path() / "probeyard-results.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot make a private temporary folder for the test results");
    }
    path_ = tmpl;
  }
  ~PrivateFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor; the
    // failure is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The gateway that names an entry's objects, if it has one.
std::optional<std::string> gatewayOf(const TestSubnetEntry& entry) {
  // The order decides the winner: an entry with both keys is named by gw_name. A key whose value
  // is not text, such as null, is skipped as if it were absent.
  for (const char* key : {"gw_name", "nat_gw_id"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Downloads and logs the log object, then the result object, and judges the result. Returns true
// when the test passed; a refused download is logged and counts as a failure.
bool fetchAndJudge(sdk::Client& s3, const std::string& bucket, const std::string& tag,
                   const PrivateFolder& folder) {
  auto log = toolshed::logger();
  const std::string logFile = folder.file("log.txt");
  const std::string resultFile = folder.file("result.txt");
  try {
    // The log is fetched first, so a missing log object throws here and the result object is never
    // requested for that entry.
    s3.downloadFile(bucket, "log-" + tag + ".txt", logFile);
    log->info("{}", readWholeFile(logFile));
    s3.downloadFile(bucket, "result-" + tag + ".txt", resultFile);
    const std::string result = readWholeFile(resultFile);
    // Trimmed of white space of any kind: the producer may end the text with a line end.
    const auto first = result.find_first_not_of(kSpace);
    // Example: "\tPASS\r\n" gives first 1 and last 4, so substr(1, 4) is "PASS" and the test
    // passes. An empty or all-blank text gives npos and fails before substr is reached.
    const bool passed = first != std::string::npos &&
                        result.substr(first, result.find_last_not_of(kSpace) - first + 1) == "PASS";
    // The untrimmed text is logged, so the log shows exactly what the producer wrote.
    log->info("{}", result);
    return passed;
  } catch (const sdk::ClientError& e) {
    log->info("{}", e.what());
    return false;
  }
}

}  // namespace

std::string deduceTag(const TestResultArgs& args, const TestSubnetEntry* test_config) {
  const std::string callerTag = args.tag.value_or("");
  // Without an entry the gateway part is empty: tag "run7" gives "-run7", and so the objects
  // "log--run7.txt" and "result--run7.txt".
  if (test_config == nullptr) return "-" + callerTag;
  const std::optional<std::string> gateway = gatewayOf(*test_config);
  if (!gateway) {
    throw std::invalid_argument("a test configuration entry names no gateway "
                                "(neither \"gw_name\" nor \"nat_gw_id\")");
  }
  return *gateway + "-" + callerTag;
}

int getS3TestResults(sdk::Client* s3_client, const TestResultArgs& args) {
  if (s3_client == nullptr) throw std::invalid_argument("getS3TestResults needs an S3 client");
  auto log = toolshed::logger();
  int flag_failure = 0;
  const auto bucketName = [&]() -> const std::string& {
    if (!args.s3_bucket) throw std::invalid_argument("getS3TestResults needs a bucket name");
    return *args.s3_bucket;
  };

  // An empty path counts as absent and falls through to the one-subnet mode below.
  if (args.test_config && !args.test_config->empty()) {
    const sdk::Json entries = readTestConfig(*args.test_config);
    if (!entries.is_array()) {
      throw std::runtime_error("test configuration " + *args.test_config +
                               " is not a list of entries");
    }
    // Made at most once, and only when an entry reaches a download. An empty list, or entries that
    // all lack a gateway, never create a temporary folder. Later entries reuse the folder and
    // overwrite log.txt and result.txt.
    std::optional<PrivateFolder> folder;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TestSubnetEntry& entry = entries[i];
      // find is called only on a JSON object. For any other value the end iterator is used, so the
      // check below throws for it.
      const auto subnet = entry.is_object() ? entry.find("private_subnet_id") : entry.end();
      if (!entry.is_object() || subnet == entry.end() || !subnet->is_string()) {
        throw std::runtime_error("test configuration entry " + std::to_string(i) +
                                 " has no text \"private_subnet_id\"");
      }
      log->info("- Test ping and traceroute in " + subnet->get<std::string>());
      // Checked here so that a missing gateway is logged and counted, and the loop goes on,
      // instead of reaching the invalid_argument in deduceTag.
      if (!gatewayOf(entry)) {
        log->error("  **Error** entry " + std::to_string(i) +
                   " names no gateway (neither gw_name nor nat_gw_id); its results cannot be "
                   "found");
        flag_failure = 1;
        continue;
      }
      if (!folder) folder.emplace();
      // bucketName() runs only when a download is due, so a configuration with nothing to fetch
      // needs no bucket.
      if (!fetchAndJudge(*s3_client, bucketName(), deduceTag(args, &entry), *folder)) {
        flag_failure = 1;
      }
    }
    return flag_failure;
  }

  // Logged before the tag and bucket checks, so the step line appears even when a missing bucket
  // then throws.
  log->info("- Test ping and traceroute in " + args.private_subnet_id.value_or(""));
  const std::string tag = deduceTag(args);
  const std::string& bucket = bucketName();
  PrivateFolder folder;
  if (!fetchAndJudge(*s3_client, bucket, tag, folder)) flag_failure = 1;
  return flag_failure;
}
