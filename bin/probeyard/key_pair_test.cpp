#include "bin/probeyard/key_pair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bin/core/Globals.h"
#include "clock/clock.h"
#include "platform/run_outcome.h"
#include "sdk/errors.h"
#include "tests/support/account_bed.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/stops.h"
#include "tests/support/wire.h"

namespace {

namespace fs = std::filesystem;
using opstest::bed;
using testbed::error;
using testbed::info;
using testbed::LogLine;

const char* const kVpc = "vpc-0a1b2c3d4e5f60718";
const char* const kName = "orvanta-test-ec2-key-pair-vpc-0a1b2c3d4e5f60718";
const char* const kBucket = "bench-backups";

class KeyPairBed : public ::testing::Test {
 protected:
  void SetUp() override {
    opstest::resetBed();
    Globals::dry_run = false;
    recorder_ = opstest::recorder();
    ec2_ = opstest::client("ec2", recorder_);
    s3_ = opstest::client("s3");
    s3_->call("CreateBucket", {{"Bucket", kBucket}});
  }

  static DeployArgs args(const std::string& backup = "backups/vpc-a") {
    DeployArgs a;
    a.backup_folder = backup;
    return a;
  }

  // The lines of the deployer's own logger (the bucket library logs through a child).
  std::vector<LogLine> rootLog() const {
    std::vector<LogLine> out;
    for (auto& l : log_.lines()) {
      if (l.logger == "orvanta_benchkit") out.push_back(l);
    }
    return out;
  }

  // Every key pair of that name, tagged or not.
  sdk::Json keyPairsNamed(const std::string& name) const {
    return ec2_
        ->call("DescribeKeyPairs",
               {{"Filters",
                 sdk::Json::array({{{"Name", "key-name"}, {"Values", sdk::Json::array({name})}}})}})
        .value("KeyPairs", sdk::Json::array());
  }

  void makeKeyPair(const std::string& name, bool tagged) {
    sdk::Json request = {{"KeyName", name}};
    if (tagged) {
      request["TagSpecifications"] = sdk::Json::array(
          {{{"ResourceType", "key-pair"},
            {"Tags",
             sdk::Json::array({{{"Key", "Name"}, {"Value", "orvanta-test-ec2-key-pair"}}})}}});
    }
    ec2_->call("CreateKeyPair", request);
    recorder_->clear();
  }

  std::vector<std::string> bucketKeys() const {
    std::vector<std::string> keys;
    for (auto& o :
         s3_->call("ListObjectsV2", {{"Bucket", kBucket}}).value("Contents", sdk::Json::array())) {
      keys.push_back(o.at("Key").get<std::string>());
    }
    return keys;
  }

  // The private key that the service sent in reply to CreateKeyPair.
  std::string keyMaterialSent() const {
    for (const auto& e : recorder_->sent()) {
      if (testbed::operationOf(e.request) != "CreateKeyPair") continue;
      const auto start = e.responseBody.find("<keyMaterial>");
      const auto end = e.responseBody.find("</keyMaterial>");
      if (start == std::string::npos || end == std::string::npos) return "";
      return e.responseBody.substr(start + 13, end - start - 13);
    }
    return "";
  }

  size_t count(const std::string& operation) const {
    size_t n = 0;
    for (const auto& op : testbed::operations(*recorder_)) n += op == operation;
    return n;
  }

  testbed::ScratchDir ws_{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log_;
  std::shared_ptr<testbed::ScriptedTransport> recorder_;
  std::shared_ptr<sdk::Client> ec2_;
  std::shared_ptr<sdk::Client> s3_;
};

struct CreateCase {
  const char* name;
  std::optional<std::string> tagResource;
  std::optional<std::string> bucket;
  std::vector<std::pair<std::string, std::string>> tags;
  bool copied;
};

class KeyPairCreationBed : public KeyPairBed, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(KeyPairCreationBed, CreatesTheKeyPairAndSavesItsPrivateKey) {
  const CreateCase& c = GetParam();
  DeployArgs a = args();
  a.tag_resource = c.tagResource;
  a.s3_bucket = c.bucket;

  EXPECT_EQ(createKeyPair(*ec2_, s3_.get(), kVpc, a), kName);

  EXPECT_EQ(rootLog(), (std::vector<LogLine>{info(std::string("- Create key pair ") + kName),
                                             info("  done")}));

  // The lookup, then the creation, with exactly the fields of the request.
  EXPECT_EQ(testbed::operations(*recorder_),
            (std::vector<std::string>{"DescribeKeyPairs", "CreateKeyPair"}));
  const auto lookup = testbed::firstOf(*recorder_, "DescribeKeyPairs");
  ASSERT_TRUE(lookup);
  EXPECT_EQ(testbed::requestFields(lookup->request.body),
            (std::map<std::string, std::string>{{"Filter.1.Name", "tag:Name"},
                                                {"Filter.1.Value.1", "orvanta-test-ec2-key-pair"},
                                                {"Filter.2.Name", "key-name"},
                                                {"Filter.2.Value.1", kName},
                                                {"IncludePublicKey", "true"}}));
  std::map<std::string, std::string> createFields = {
      {"KeyName", kName},
      {"KeyType", "rsa"},
      {"KeyFormat", "pem"},
      {"TagSpecification.1.ResourceType", "key-pair"}};
  for (size_t i = 0; i < c.tags.size(); ++i) {
    const std::string prefix = "TagSpecification.1.Tag." + std::to_string(i + 1);
    createFields[prefix + ".Key"] = c.tags[i].first;
    createFields[prefix + ".Value"] = c.tags[i].second;
  }
  const auto create = testbed::firstOf(*recorder_, "CreateKeyPair");
  ASSERT_TRUE(create);
  EXPECT_EQ(testbed::requestFields(create->request.body), createFields);

  // The key file: the key as received and one newline, owner only.
  const std::string path = ws_.path() + "/backups/vpc-a/" + kName + ".pem";
  const std::string material = keyMaterialSent();
  ASSERT_NE(material.find("PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(testbed::readFile(path), material + "\n");
  EXPECT_EQ(testbed::modeOf(path), 0600u);
  EXPECT_EQ(log_.text().find(material.substr(40, 40)), std::string::npos);

  // The key pair in EC2 carries the Name tag first, then the user's pairs in order.
  const sdk::Json pairs = keyPairsNamed(kName);
  ASSERT_EQ(pairs.size(), 1u);
  std::vector<std::pair<std::string, std::string>> tags;
  for (auto& t : pairs[0].value("Tags", sdk::Json::array())) {
    tags.emplace_back(t.at("Key").get<std::string>(), t.at("Value").get<std::string>());
  }
  EXPECT_EQ(tags, c.tags);

  // The bucket copy, under the key file's relative path.
  if (c.copied) {
    const std::string key = std::string("backups/vpc-a/") + kName + ".pem";
    ASSERT_EQ(bucketKeys(), std::vector<std::string>{key});
    s3_->downloadFile(kBucket, key, ws_.path() + "/copy.pem");
    EXPECT_EQ(testbed::readFile(ws_.path() + "/copy.pem"), material + "\n");
  } else {
    EXPECT_TRUE(bucketKeys().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    KeyPair, KeyPairCreationBed,
    ::testing::Values(
        CreateCase{"NameTagOnlyNoBucket",
                   std::nullopt,
                   std::nullopt,
                   {{"Name", "orvanta-test-ec2-key-pair"}},
                   false},
        CreateCase{"UserPairsAndBucket",
                   "team,probe, owner,",
                   kBucket,
                   {{"Name", "orvanta-test-ec2-key-pair"}, {"team", "probe"}, {" owner", ""}},
                   true},
        CreateCase{"EmptyBucketNameCopiesNothing",
                   "owner,qa",
                   "",
                   {{"Name", "orvanta-test-ec2-key-pair"}, {"owner", "qa"}},
                   false}),
    testbed::nameFrom(&CreateCase::name));

TEST_F(KeyPairBed, NewKeyPairReplacesAnOlderKeyFile) {
  fs::create_directories(ws_.path() + "/backups/vpc-a");
  const std::string path = ws_.path() + "/backups/vpc-a/" + kName + ".pem";
  testbed::writeFile(path, std::string(8000, 'o'));
  fs::permissions(path, fs::perms(0644));

  createKeyPair(*ec2_, nullptr, kVpc, args());

  EXPECT_EQ(testbed::readFile(path), keyMaterialSent() + "\n");
  EXPECT_EQ(testbed::modeOf(path), 0600u);
}

struct ReuseCase {
  const char* name;
  bool dryRun;
};

class KeyPairReuseBed : public KeyPairBed, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(KeyPairReuseBed, ExistingKeyPairIsReusedUntouched) {
  DeployArgs first = args();
  first.s3_bucket = kBucket;
  createKeyPair(*ec2_, s3_.get(), kVpc, first);
  const std::string path = ws_.path() + "/backups/vpc-a/" + kName + ".pem";
  const std::string content = testbed::readFile(path);
  const auto written = fs::last_write_time(path);
  recorder_->clear();
  const size_t linesBefore = log_.lines().size();

  DeployArgs second = first;
  second.dry_run = GetParam().dryRun;
  EXPECT_EQ(createKeyPair(*ec2_, s3_.get(), kVpc, second), kName);

  const auto lines = log_.lines();
  EXPECT_EQ(std::vector<LogLine>(lines.begin() + static_cast<long>(linesBefore), lines.end()),
            (std::vector<LogLine>{info(std::string("- Create key pair ") + kName),
                                  info(std::string("  Key ") + kName + " already exist")}));
  EXPECT_EQ(testbed::operations(*recorder_), std::vector<std::string>{"DescribeKeyPairs"});
  EXPECT_EQ(testbed::readFile(path), content);
  EXPECT_EQ(fs::last_write_time(path), written);
  EXPECT_EQ(bucketKeys().size(), 1u);
  EXPECT_EQ(keyPairsNamed(kName).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(KeyPair, KeyPairReuseBed,
                         ::testing::Values(ReuseCase{"Run", false}, ReuseCase{"DryRun", true}),
                         testbed::nameFrom(&ReuseCase::name));

TEST_F(KeyPairBed, ReusedKeyPairWithoutKeyFileGivesAnAlert) {
  makeKeyPair(kName, /*tagged=*/true);

  EXPECT_EQ(createKeyPair(*ec2_, s3_.get(), kVpc, args()), kName);

  EXPECT_EQ(rootLog(), (std::vector<LogLine>{
                           info(std::string("- Create key pair ") + kName),
                           info(std::string("  Key ") + kName + " already exist"),
                           info(std::string("  **Alert** key file backups/vpc-a/") + kName +
                                ".pem of the existing key pair is not in the backup folder")}));
  EXPECT_FALSE(fs::exists(ws_.path() + "/backups"));
  EXPECT_EQ(count("CreateKeyPair"), 0u);
}

TEST_F(KeyPairBed, DryRunCreatesNothing) {
  DeployArgs a = args();
  a.dry_run = true;
  a.s3_bucket = kBucket;
  Globals::dry_run = true;

  EXPECT_EQ(createKeyPair(*ec2_, s3_.get(), kVpc, a), kName);
  Globals::dry_run = false;

  EXPECT_EQ(log_.lines(), std::vector<LogLine>{info(std::string("- Create key pair ") + kName)});
  EXPECT_EQ(testbed::operations(*recorder_), std::vector<std::string>{"DescribeKeyPairs"});
  EXPECT_TRUE(keyPairsNamed(kName).empty());
  EXPECT_FALSE(fs::exists(ws_.path() + "/backups"));
  EXPECT_TRUE(bucketKeys().empty());
}

TEST_F(KeyPairBed, UntaggedKeyPairOfThatNameStopsTheRun) {
  makeKeyPair(kName, /*tagged=*/false);

  EXPECT_EQ(testbed::stopStatus([&] { createKeyPair(*ec2_, s3_.get(), kVpc, args()); }), 1);

  EXPECT_EQ(log_.lines(),
            (std::vector<LogLine>{info(std::string("- Create key pair ") + kName),
                                  info(std::string("  Key pair ") + kName + " already existed"),
                                  error("  Failed to create private key")}));
  EXPECT_EQ(keyPairsNamed(kName).size(), 1u);  // somebody else's key pair: left alone
  EXPECT_FALSE(fs::exists(ws_.path() + "/backups"));
}

TEST_F(KeyPairBed, CreationRefusedWithAnotherCodeStopsTheRun) {
  bed().addFault({{"op", "CreateKeyPair"},
                  {"kind", "error"},
                  {"code", "UnauthorizedOperation"},
                  {"status", 403}});

  EXPECT_EQ(testbed::stopStatus([&] { createKeyPair(*ec2_, s3_.get(), kVpc, args()); }), 1);

  EXPECT_EQ(log_.lines(), (std::vector<LogLine>{info(std::string("- Create key pair ") + kName),
                                                error("  Failed to create private key")}));
  EXPECT_TRUE(keyPairsNamed(kName).empty());
}

TEST_F(KeyPairBed, CreationFailingBelowTheServiceIsLoggedAndStopsTheRun) {
  sdk::ScopedClock clock(std::make_shared<sdk::FakeClock>());  // the SDK's retries do not wait
  bed().addFault({{"op", "CreateKeyPair"}, {"kind", "drop"}});

  EXPECT_EQ(testbed::stopStatus([&] { createKeyPair(*ec2_, s3_.get(), kVpc, args()); }), 1);

  // The request went out and its connection was dropped: no reply, no service error code.
  EXPECT_GE(count("CreateKeyPair"), 1u);
  EXPECT_GE(bed().proxyRequests("CreateKeyPair"), 1);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u) << log_.text();
  EXPECT_EQ(lines[0], info(std::string("- Create key pair ") + kName));
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[1].message.rfind("  **Error** ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].message.find("An error occurred ("), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], error("  Failed to create private key"));
  EXPECT_TRUE(keyPairsNamed(kName).empty());
  EXPECT_FALSE(fs::exists(ws_.path() + "/backups"));
}

TEST_F(KeyPairBed, FailedBucketCopyReachesTheCallerAndKeepsKeyFileAndKeyPair) {
  bed().addFault({{"op", "PUT"}, {"kind", "error"}, {"code", "AccessDenied"}, {"status", 403}});
  DeployArgs a = args();
  a.s3_bucket = kBucket;
  const int putsBefore = bed().proxyRequests("PUT");

  try {
    createKeyPair(*ec2_, s3_.get(), kVpc, a);
    FAIL() << "the failed copy did not reach the caller";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
  }

  const std::string file = std::string("backups/vpc-a/") + kName + ".pem";
  EXPECT_EQ(rootLog(), (std::vector<LogLine>{info(std::string("- Create key pair ") + kName),
                                             info("  done")}));
  const char* const kBucketLogger = "orvanta_benchkit.bin.lib.s3";
  EXPECT_EQ(
      log_.linesOf(kBucketLogger),
      (std::vector<LogLine>{info("- Upload ./" + file + " to S3", kBucketLogger),
                            info("  ./" + file + " to " + kBucket + "/" + file, kBucketLogger)}));
  // The key file was written before the copy, and stays; so does the key pair, which a later
  // run reuses.
  EXPECT_EQ(testbed::readFile(ws_.path() + "/" + file), keyMaterialSent() + "\n");
  EXPECT_EQ(testbed::modeOf(ws_.path() + "/" + file), 0600u);
  EXPECT_EQ(testbed::operations(*recorder_),
            (std::vector<std::string>{"DescribeKeyPairs", "CreateKeyPair"}));
  EXPECT_EQ(keyPairsNamed(kName).size(), 1u);
  EXPECT_EQ(bed().proxyRequests("PUT"), putsBefore + 1);
  EXPECT_TRUE(bucketKeys().empty());
}

TEST_F(KeyPairBed, FailingLookupIsLoggedAndReachesTheCaller) {
  bed().failOnce({{"op", "DescribeKeyPairs"},
                  {"kind", "error"},
                  {"code", "UnauthorizedOperation"},
                  {"status", 403}});

  try {
    createKeyPair(*ec2_, s3_.get(), kVpc, args());
    FAIL() << "the failed lookup did not reach the caller";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "UnauthorizedOperation");
    EXPECT_EQ(log_.lines(), (std::vector<LogLine>{info(std::string("- Create key pair ") + kName),
                                                  error(std::string("  **Error** ") + e.what())}));
  }
  EXPECT_EQ(count("CreateKeyPair"), 0u);
  EXPECT_TRUE(keyPairsNamed(kName).empty());
}

TEST_F(KeyPairBed, KeyPairWhoseKeyFileCannotBeWrittenIsDeletedBeforeTheStop) {
  testbed::writeFile(ws_.path() + "/blocked", "a file where the backup folder should be");

  EXPECT_EQ(testbed::stopStatus([&] { createKeyPair(*ec2_, s3_.get(), kVpc, args("blocked")); }), 1);

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u) << log_.text();
  EXPECT_EQ(lines[0], info(std::string("- Create key pair ") + kName));
  EXPECT_EQ(lines[1], info("  done"));
  EXPECT_EQ(lines[2].level, "error");
  EXPECT_EQ(lines[2].message.rfind("  **Error** ", 0), 0u) << lines[2].message;
  EXPECT_NE(lines[2].message.find("blocked"), std::string::npos) << lines[2].message;
  EXPECT_EQ(lines[3], info(std::string("  Delete key pair ") + kName +
                           " whose private key could not be saved"));
  EXPECT_TRUE(keyPairsNamed(kName).empty());
  EXPECT_TRUE(bucketKeys().empty());
}

TEST_F(KeyPairBed, ReplyWithoutKeyMaterialStopsTheRunAndDropsTheKeyPair) {
  bed().addFault({{"op", "CreateKeyPair"},
                  {"kind", "error"},
                  {"code", "Unused"},
                  {"status", 200},
                  {"body",
                   "<CreateKeyPairResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
                   "<requestId>r-1</requestId><keyName>" +
                       std::string(kName) +
                       "</keyName><keyPairId>key-0123456789abcdef0</keyPairId>"
                       "</CreateKeyPairResponse>"}});

  EXPECT_EQ(testbed::stopStatus([&] { createKeyPair(*ec2_, s3_.get(), kVpc, args()); }), 1);

  EXPECT_EQ(log_.lines(), (std::vector<LogLine>{info(std::string("- Create key pair ") + kName),
                                                error("  Failed to create private key"),
                                                info(std::string("  Delete key pair ") + kName +
                                                     " whose private key could not be saved")}));
  EXPECT_FALSE(fs::exists(ws_.path() + "/backups"));
}

struct DeleteCase {
  const char* name;
  bool dryRun;
};

class KeyPairDeletionBed : public KeyPairBed, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(KeyPairDeletionBed, DeletesTheTaggedKeyPairAndKeepsItsFiles) {
  DeployArgs a = args();
  a.s3_bucket = kBucket;
  createKeyPair(*ec2_, s3_.get(), kVpc, a);
  const std::string id = keyPairsNamed(kName).at(0).at("KeyPairId").get<std::string>();
  const size_t linesBefore = log_.lines().size();
  recorder_->clear();

  a.dry_run = GetParam().dryRun;
  RunOutcome::reset();
  deleteKeyPair(*ec2_, kName, a);
  EXPECT_TRUE(RunOutcome::failures().empty());

  const auto lines = log_.lines();
  EXPECT_EQ(
      std::vector<LogLine>(lines.begin() + static_cast<long>(linesBefore), lines.end()),
      (std::vector<LogLine>{info(std::string("- Delete key pair ") + kName), info("  " + id)}));
  if (GetParam().dryRun) {
    EXPECT_EQ(testbed::operations(*recorder_), std::vector<std::string>{"DescribeKeyPairs"});
    EXPECT_EQ(keyPairsNamed(kName).size(), 1u);
  } else {
    EXPECT_EQ(testbed::operations(*recorder_),
              (std::vector<std::string>{"DescribeKeyPairs", "DeleteKeyPair"}));
    const auto request = testbed::firstOf(*recorder_, "DeleteKeyPair");
    ASSERT_TRUE(request);
    EXPECT_EQ(testbed::requestFields(request->request.body),
              (std::map<std::string, std::string>{{"KeyName", kName}}));
    EXPECT_TRUE(keyPairsNamed(kName).empty());
  }
  EXPECT_TRUE(fs::exists(ws_.path() + "/backups/vpc-a/" + kName + ".pem"));
  EXPECT_EQ(bucketKeys().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(KeyPair, KeyPairDeletionBed,
                         ::testing::Values(DeleteCase{"Run", false}, DeleteCase{"DryRun", true}),
                         testbed::nameFrom(&DeleteCase::name));

TEST_F(KeyPairBed, DeleteLeavesAnUntaggedKeyPairAlone) {
  makeKeyPair(kName, /*tagged=*/false);

  deleteKeyPair(*ec2_, kName, args());

  EXPECT_EQ(log_.lines(), (std::vector<LogLine>{info(std::string("- Delete key pair ") + kName),
                                                info(std::string("  Key not found: ") + kName)}));
  EXPECT_EQ(count("DeleteKeyPair"), 0u);
  EXPECT_EQ(keyPairsNamed(kName).size(), 1u);
}

TEST_F(KeyPairBed, RefusedDeletionIsLoggedRecordedAndTheRevertGoesOn) {
  RunOutcome::reset();
  makeKeyPair(kName, /*tagged=*/true);
  bed().addFault({{"op", "DeleteKeyPair"},
                  {"kind", "error"},
                  {"code", "UnauthorizedOperation"},
                  {"status", 403}});

  EXPECT_NO_THROW(deleteKeyPair(*ec2_, kName, args()));

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u) << log_.text();
  EXPECT_EQ(lines[0], info(std::string("- Delete key pair ") + kName));
  EXPECT_EQ(lines[1].message.rfind("  key-", 0), 0u) << lines[1].message;
  EXPECT_EQ(lines[2].level, "error");
  EXPECT_EQ(lines[2].message.rfind("  **Error** An error occurred (UnauthorizedOperation)", 0), 0u)
      << lines[2].message;
  EXPECT_EQ(keyPairsNamed(kName).size(), 1u);
  const auto failures = RunOutcome::failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind(std::string("deletion of key pair ") + kName +
                                  " failed: An error occurred (UnauthorizedOperation)",
                              0),
            0u)
      << failures[0];
  RunOutcome::reset();
}

TEST_F(KeyPairBed, FailingLookupOfTheDeletionReachesTheCaller) {
  bed().addFault({{"op", "DescribeKeyPairs"},
                  {"kind", "error"},
                  {"code", "UnauthorizedOperation"},
                  {"status", 403}});
  EXPECT_THROW(deleteKeyPair(*ec2_, kName, args()), sdk::ClientError);
  EXPECT_EQ(log_.lines(), std::vector<LogLine>{info(std::string("- Delete key pair ") + kName)});
}

}  // namespace
