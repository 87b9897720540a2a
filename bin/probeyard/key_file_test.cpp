#include "bin/probeyard/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "bin/probeyard/sessions_test_support.h"
#include "sdk/errors.h"

namespace {

namespace fs = std::filesystem;
using opstest::RecordingTransport;

const char* const kPrefix = "/orvanta/workflow/secrets/";
const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAtestkeymaterialonly0123456789+/=\n"
    "-----END RSA PRIVATE KEY-----";

class KeyFileBed : public ::testing::Test {
 protected:
  void SetUp() override {
    opstest::resetBed();
    recorder_ = std::make_shared<RecordingTransport>();
    ssm_ = opstest::client("ssm", recorder_);
  }

  void storeParameter(const std::string& name, const std::string& value) {
    ssm_->call("PutParameter", {{"Name", name}, {"Value", value}, {"Type", "SecureString"}});
    recorder_->clear();
  }

  static DeployArgs argsFor(const std::string& keyName, bool dryRun = false) {
    DeployArgs args;
    args.backup_folder = "backup";
    args.key_name = keyName;
    args.dry_run = dryRun;
    return args;
  }

  opstest::Workspace ws_;
  std::shared_ptr<RecordingTransport> recorder_;
  std::shared_ptr<sdk::Client> ssm_;
};

struct ValueCase {
  const char* name;
  std::string value;
  bool dryRun;
};

class KeyFileValuesBed : public KeyFileBed, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(KeyFileValuesBed, WritesTheValueExactlyWithOwnerOnlyMode) {
  const std::string pemkey = std::string(kPrefix) + "bench-key";
  storeParameter(pemkey, GetParam().value);
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the caller's umask

  getPemKeyFromSSM(*ssm_, pemkey, argsFor("bench-key", GetParam().dryRun));
  ::umask(oldMask);

  EXPECT_EQ(opstest::readFile(ws_.dir() + "/bench-key"), GetParam().value);
  EXPECT_EQ(opstest::modeOf(ws_.dir() + "/bench-key"), 0600u);

  // One request: GetParameter with exactly the name and the decryption switch.
  ASSERT_EQ(opstest::operations(*recorder_), std::vector<std::string>{"GetParameter"});
  EXPECT_EQ(sdk::Json::parse(recorder_->exchanges()[0].request.body),
            (sdk::Json{{"Name", pemkey}, {"WithDecryption", true}}));

  EXPECT_EQ(ws_.log(), std::vector<opstest::LogLine>{opstest::info(
                           "- Download pem key /orvanta/workflow/secrets/bench-key from SSM")});
  EXPECT_EQ(ws_.logText().find("MIIEowIBAAKCAQEA"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(KeyFile, KeyFileValuesBed,
                         ::testing::Values(ValueCase{"NoFinalNewline", kPem, false},
                                           ValueCase{"OneFinalNewline", kPem + "\n", false},
                                           ValueCase{"DryRunWritesAllTheSame", kPem, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyFileBed, ReplacesAnExistingFileAndNarrowsItsMode) {
  storeParameter("/orvanta/workflow/secrets/old-key", kPem);
  const std::string path = ws_.dir() + "/old-key";
  opstest::writeFile(path, std::string(4096, 'x'));
  fs::permissions(path, fs::perms(0644));

  getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/old-key", argsFor("old-key"));

  EXPECT_EQ(opstest::readFile(path), kPem);
  EXPECT_EQ(opstest::modeOf(path), 0600u);
}

TEST_F(KeyFileBed, SymbolicLinkAtThePathIsNotFollowed) {
  storeParameter("/orvanta/workflow/secrets/linked-key", kPem);
  const std::string target = ws_.dir() + "/elsewhere";
  opstest::writeFile(target, "precious");
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, ws_.dir() + "/linked-key");

  EXPECT_THROW(
      getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/linked-key", argsFor("linked-key")),
      std::system_error);

  EXPECT_TRUE(fs::is_symlink(ws_.dir() + "/linked-key"));
  EXPECT_EQ(opstest::readFile(target), "precious");
  EXPECT_EQ(opstest::modeOf(target), 0644u);
}

TEST_F(KeyFileBed, MissingParameterWritesNoFile) {
  try {
    getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/absent", argsFor("absent"));
    FAIL() << "a missing parameter did not reach the caller";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "ParameterNotFound");
  }
  EXPECT_FALSE(fs::exists(ws_.dir() + "/absent"));
  EXPECT_EQ(ws_.log(), std::vector<opstest::LogLine>{opstest::info(
                           "- Download pem key /orvanta/workflow/secrets/absent from SSM")});
}

TEST_F(KeyFileBed, FolderOfTheKeyNameMustExist) {
  storeParameter("/orvanta/workflow/secrets/keys/deep-key", kPem);

  EXPECT_THROW(
      getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/keys/deep-key", argsFor("keys/deep-key")),
      std::system_error);

  EXPECT_EQ(opstest::operations(*recorder_), std::vector<std::string>{"GetParameter"});
  EXPECT_FALSE(fs::exists(ws_.dir() + "/keys"));

  // With the folder there, the same key name works.
  fs::create_directory(ws_.dir() + "/keys");
  getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/keys/deep-key", argsFor("keys/deep-key"));
  EXPECT_EQ(opstest::readFile(ws_.dir() + "/keys/deep-key"), kPem);
}

TEST(PrivateKeyFile, ErrorTextNamesThePathButNeverTheKey) {
  opstest::Workspace ws;
  try {
    writePrivateKeyFile(ws.dir() + "/no-such-folder/key.pem", "SECRET-KEY-TEXT");
    FAIL() << "a file in a missing folder was written";
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("no-such-folder/key.pem"), std::string::npos) << what;
    EXPECT_EQ(what.find("SECRET-KEY-TEXT"), std::string::npos) << what;
  }
}

TEST(PrivateKeyFile, FifoAtThePathFailsWithoutBlocking) {
  opstest::Workspace ws;
  const std::string path = ws.dir() + "/key.pem";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);

  // Opening a FIFO for writing with no reader would wait for one without end.
  EXPECT_THROW(writePrivateKeyFile(path, "SECRET-KEY-TEXT"), std::system_error);
  EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
}

}  // namespace
