/*
 * Tests the tag rule by itself, and the retrieval against a network test bed whose bucket already
 * exists. TestResultsBed uploads objects under chosen keys and writes configuration files into a
 * scratch folder. It then runs getS3TestResults under a log capture and compares the returned flag
 * and the exact sequence of logged messages. Objects stay in the bucket after each test, so the
 * tests keep apart by using different tags: "r1", "one", none, and "never-stored".
 */
#include "bin/probeyard/test_results.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_bed.h"

namespace fs = std::filesystem;

namespace {

// Every upload goes to this one bucket; the tests create no bucket of their own.
const char* const kBucket = "bed-natgw-bucket";  // made by the bed's natgw scenario

TestSubnetEntry entry(const std::string& json) { return sdk::Json::parse(json); }

// The names in the system's temporary folder that the retrieval's private folders use.
std::set<std::string> privateFolders() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    if (name.rfind("probeyard-results.", 0) == 0) names.insert(name);
  }
  return names;
}

}  // namespace

TEST(DeduceTagTest, Table) {
  struct Case {
    std::optional<std::string> tag;
    std::optional<std::string> entry;
    std::string expected;
  };
  // The rows without an entry use the default argument. An absent tag and an empty tag give the
  // same key, for example "spoke-a-".
  const Case cases[] = {
      {"run7", R"({"gw_name": "spoke-a"})", "spoke-a-run7"},
      {std::nullopt, R"({"gw_name": "spoke-a"})", "spoke-a-"},
      {"", R"({"gw_name": "spoke-a"})", "spoke-a-"},
      {"run7", std::nullopt, "-run7"},
      {std::nullopt, std::nullopt, "-"},
      {"", std::nullopt, "-"},
      // An entry of NAT discovery is named by its gateway id; "gw_name" wins when both are there.
      {"t", R"({"nat_gw_id": "nat-1"})", "nat-1-t"},
      {"t", R"({"nat_gw_id": "nat-1", "gw_name": "spoke-b"})", "spoke-b-t"},
  };
  for (const Case& c : cases) {
    TestResultArgs args;
    args.tag = c.tag;
    if (c.entry) {
      const TestSubnetEntry e = entry(*c.entry);
      EXPECT_EQ(deduceTag(args, &e), c.expected) << *c.entry;
    } else {
      EXPECT_EQ(deduceTag(args), c.expected);
    }
  }
}

TEST(DeduceTagTest, EntryThatNamesNoGatewayIsRefused) {
  TestResultArgs args;
  // A null gw_name counts as absent because only text values are accepted, and the third entry has
  // neither gateway key.
  for (const char* json : {R"({})", R"({"gw_name": null})", R"({"private_subnet_id": "s"})"}) {
    const TestSubnetEntry e = entry(json);
    EXPECT_THROW(deduceTag(args, &e), std::invalid_argument) << json;
  }
}

TEST(TestResultsTest, WithoutAClientTheCallIsRefused) {
  EXPECT_THROW(getS3TestResults(nullptr, TestResultArgs{}), std::invalid_argument);
}

class TestResultsBed : public ::testing::Test {
 protected:
  void SetUp() override {
    nettest::bed();
    s3_ = sdk::Session::fromProfile(std::nullopt).client("s3", "us-east-1");
  }

  // Every put rewrites the same scratch file "object" before uploading it under `key`.
  void put(const std::string& key, const std::string& text) {
    const std::string path = dir_.write("object", text);
    s3_->uploadFile(path, kBucket, key);
  }

  std::string configOf(const std::string& json) { return dir_.write("test.config", json); }

  std::shared_ptr<sdk::Client> s3_;
  testbed::ScratchDir dir_{"test-results"};
};

// Five entries cover a pass, a fail, a missing result, a missing gateway and a missing log. The 13
// messages are 3 for subnet-a, 3 for subnet-b, 3 for subnet-c (step, log, error), 2 for subnet-d
// (step, error line) and 2 for the last entry (step, error).
TEST_F(TestResultsBed, PerEntryModeFetchesLogsAndJudgesEveryEntry) {
  put("log-spoke-a-r1.txt", "ping ok\ntraceroute ok\n");
  put("result-spoke-a-r1.txt", "PASS\n");
  put("log-spoke-b-r1.txt", "ping lost");
  put("result-spoke-b-r1.txt", "FAIL");
  put("log-nat-c-r1.txt", "nat log");
  // nat-c has no result object; spoke-e has no log object; the fourth entry names no gateway.
  put("result-spoke-e-r1.txt", "PASS");
  const std::string config = configOf(R"([
    {"gw_name": "spoke-a", "private_subnet_id": "subnet-a"},
    {"gw_name": "spoke-b", "private_subnet_id": "subnet-b"},
    {"nat_gw_id": "nat-c", "private_subnet_id": "subnet-c"},
    {"private_subnet_id": "subnet-d"},
    {"gw_name": "spoke-e", "private_subnet_id": ""}
  ])");
  // The fields are, in order: configuration path, bucket, subnet and tag. No subnet is given
  // because the per-entry mode takes it from each entry.
  TestResultArgs args{config, kBucket, std::nullopt, "r1"};
  const auto before = privateFolders();
  testbed::LogCapture log;
  // The flag is 1 because spoke-b failed and three entries could not be fetched; the pass of
  // spoke-a does not clear it.
  EXPECT_EQ(getS3TestResults(s3_.get(), args), 1);
  const auto texts = log.messages();
  ASSERT_EQ(texts.size(), 13u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "- Test ping and traceroute in subnet-a");
  EXPECT_EQ(texts[1], "ping ok\ntraceroute ok\n");
  EXPECT_EQ(texts[2], "PASS\n");
  EXPECT_EQ(texts[3], "- Test ping and traceroute in subnet-b");
  EXPECT_EQ(texts[4], "ping lost");
  EXPECT_EQ(texts[5], "FAIL");
  EXPECT_EQ(texts[6], "- Test ping and traceroute in subnet-c");
  EXPECT_EQ(texts[7], "nat log");
  // The error line is the client error's own text, so only the service's NoSuchKey code is
  // matched, not the whole text.
  EXPECT_NE(texts[8].find("NoSuchKey"), std::string::npos) << texts[8];
  EXPECT_EQ(texts[9], "- Test ping and traceroute in subnet-d");
  EXPECT_EQ(texts[10].rfind("  **Error** entry 3 names no gateway", 0), 0u) << texts[10];
  // The last entry has an empty subnet id and is still processed, so its step line ends after "in
  // ".
  EXPECT_EQ(texts[11], "- Test ping and traceroute in ");
  // A failed log download: no result object is fetched for the entry.
  EXPECT_NE(texts[12].find("NoSuchKey"), std::string::npos) << texts[12];
  // The downloads went to a private folder that is gone again.
  EXPECT_EQ(privateFolders(), before);
}

TEST_F(TestResultsBed, ResultTexts) {
  struct Case {
    std::string text;
    int flag;
  };
  // Blanks of any kind at either end still pass. A change of case, extra letters, an inner blank
  // or a repeat fails, and the empty text fails because find_first_not_of gives npos.
  const Case cases[] = {
      {"PASS", 0},   {"PASS\n", 0},   {"  PASS  ", 0}, {"\tPASS\r\n", 0}, {"\n\nPASS\v\f", 0},
      {"pass", 1},   {"PASSED", 1},   {"", 1},         {"PA SS", 1},      {"PASS PASS", 1},
  };
  for (const Case& c : cases) {
    // With no entry the gateway part is empty, so tag "one" gives "-one" and the key
    // "log--one.txt". Each case overwrites both keys.
    put("log--one.txt", "log");
    put("result--one.txt", c.text);
    TestResultArgs args{std::nullopt, kBucket, "subnet-x", "one"};
    testbed::LogCapture log;
    EXPECT_EQ(getS3TestResults(s3_.get(), args), c.flag) << "[" << c.text << "]";
    // The third message is the untrimmed text, so "\tPASS\r\n" is logged exactly as uploaded.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Test ping and traceroute in subnet-x", "log",
                                                     c.text}));
  }
}

TEST_F(TestResultsBed, OneSubnetModeKeysAndMissingObjects) {
  // No entry and no tag give the tag "-", hence the keys with a double dash and nothing else.
  put("log--.txt", "untagged log");
  put("result--.txt", "PASS");
  // An absent path and an empty path both select the one-subnet mode, and both find the same
  // objects.
  for (const std::optional<std::string>& config : {std::optional<std::string>(), std::optional<std::string>("")}) {
    TestResultArgs args{config, kBucket, "subnet-y", std::nullopt};
    EXPECT_EQ(getS3TestResults(s3_.get(), args), 0);
  }
  TestResultArgs missing{std::nullopt, kBucket, "subnet-y", "never-stored"};
  testbed::LogCapture log;
  EXPECT_EQ(getS3TestResults(s3_.get(), missing), 1);
  // Only the step line and the client error appear: the missing log ends the run before the result
  // is asked for.
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_NE(log.messages()[1].find("NoSuchKey"), std::string::npos);
}

TEST_F(TestResultsBed, EmptyConfigurationFetchesNothing) {
  // No bucket is given and the call still returns 0, because with no entries bucketName() is never
  // called and no step line is logged.
  TestResultArgs args{configOf("[]"), std::nullopt, std::nullopt, std::nullopt};
  testbed::LogCapture log;
  EXPECT_EQ(getS3TestResults(s3_.get(), args), 0);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(TestResultsBed, FailuresThatReachTheCaller) {
  // Only the one-subnet mode is used here, so the missing bucket is found when the download is
  // due, after the step line.
  TestResultArgs noBucket{std::nullopt, std::nullopt, "subnet-z", "t"};
  EXPECT_THROW(getS3TestResults(s3_.get(), noBucket), std::invalid_argument);
  // EXPECT_THROW also accepts types derived from std::runtime_error, so any such error from
  // reading the missing file passes.
  TestResultArgs unreadable{dir_.path() + "/missing.config", kBucket, std::nullopt, "t"};
  EXPECT_THROW(getS3TestResults(s3_.get(), unreadable), std::runtime_error);
  // The entry has a gateway but no private_subnet_id, so the loop throws before any download.
  TestResultArgs noSubnet{configOf(R"([{"gw_name": "g"}])"), kBucket, std::nullopt, "t"};
  EXPECT_THROW(getS3TestResults(s3_.get(), noSubnet), std::runtime_error);
}
