#include "bin/probeyard/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "sdk/errors.h"
#include "tests/support/account_bed.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace {

namespace fs = std::filesystem;

const char* const kPrefix = "/orvanta/workflow/secrets/";
const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAtestkeymaterialonly0123456789+/=\n"
    "-----END RSA PRIVATE KEY-----";

class KeyFileBed : public ::testing::Test {
 protected:
  void SetUp() override {
    opstest::resetBed();
    recorder_ = opstest::recorder();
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

  testbed::ScratchDir ws_{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log_;
  std::shared_ptr<testbed::ScriptedTransport> recorder_;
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

  EXPECT_EQ(testbed::readFile(ws_.path() + "/bench-key"), GetParam().value);
  EXPECT_EQ(testbed::modeOf(ws_.path() + "/bench-key"), 0600u);

  // One request: GetParameter with exactly the name and the decryption switch.
  ASSERT_EQ(testbed::operations(*recorder_), std::vector<std::string>{"GetParameter"});
  EXPECT_EQ(sdk::Json::parse(recorder_->sent()[0].request.body),
            (sdk::Json{{"Name", pemkey}, {"WithDecryption", true}}));

  EXPECT_EQ(log_.lines(), std::vector<testbed::LogLine>{testbed::info(
                              "- Download pem key /orvanta/workflow/secrets/bench-key from SSM")});
  EXPECT_EQ(log_.text().find("MIIEowIBAAKCAQEA"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(KeyFile, KeyFileValuesBed,
                         ::testing::Values(ValueCase{"NoFinalNewline", kPem, false},
                                           ValueCase{"OneFinalNewline", kPem + "\n", false},
                                           ValueCase{"DryRunWritesAllTheSame", kPem, true}),
                         testbed::nameFrom(&ValueCase::name));

TEST_F(KeyFileBed, ReplacesAnExistingFileAndNarrowsItsMode) {
  storeParameter("/orvanta/workflow/secrets/old-key", kPem);
  const std::string path = ws_.path() + "/old-key";
  testbed::writeFile(path, std::string(4096, 'x'));
  fs::permissions(path, fs::perms(0644));

  getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/old-key", argsFor("old-key"));

  EXPECT_EQ(testbed::readFile(path), kPem);
  EXPECT_EQ(testbed::modeOf(path), 0600u);
}

TEST_F(KeyFileBed, SymbolicLinkAtThePathIsNotFollowed) {
  storeParameter("/orvanta/workflow/secrets/linked-key", kPem);
  const std::string target = ws_.path() + "/elsewhere";
  testbed::writeFile(target, "precious");
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, ws_.path() + "/linked-key");

  EXPECT_THROW(
      getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/linked-key", argsFor("linked-key")),
      std::system_error);

  EXPECT_TRUE(fs::is_symlink(ws_.path() + "/linked-key"));
  EXPECT_EQ(testbed::readFile(target), "precious");
  EXPECT_EQ(testbed::modeOf(target), 0644u);
}

TEST_F(KeyFileBed, MissingParameterWritesNoFile) {
  try {
    getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/absent", argsFor("absent"));
    FAIL() << "a missing parameter did not reach the caller";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "ParameterNotFound");
  }
  EXPECT_FALSE(fs::exists(ws_.path() + "/absent"));
  EXPECT_EQ(log_.lines(), std::vector<testbed::LogLine>{testbed::info(
                              "- Download pem key /orvanta/workflow/secrets/absent from SSM")});
}

TEST_F(KeyFileBed, FolderOfTheKeyNameMustExist) {
  storeParameter("/orvanta/workflow/secrets/keys/deep-key", kPem);

  EXPECT_THROW(
      getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/keys/deep-key", argsFor("keys/deep-key")),
      std::system_error);

  EXPECT_EQ(testbed::operations(*recorder_), std::vector<std::string>{"GetParameter"});
  EXPECT_FALSE(fs::exists(ws_.path() + "/keys"));

  // With the folder there, the same key name works.
  fs::create_directory(ws_.path() + "/keys");
  getPemKeyFromSSM(*ssm_, "/orvanta/workflow/secrets/keys/deep-key", argsFor("keys/deep-key"));
  EXPECT_EQ(testbed::readFile(ws_.path() + "/keys/deep-key"), kPem);
}

TEST(PrivateKeyFile, ErrorTextNamesThePathButNeverTheKey) {
  testbed::ScratchDir ws{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  try {
    writePrivateKeyFile(ws.path() + "/no-such-folder/key.pem", "SECRET-KEY-TEXT");
    FAIL() << "a file in a missing folder was written";
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("no-such-folder/key.pem"), std::string::npos) << what;
    EXPECT_EQ(what.find("SECRET-KEY-TEXT"), std::string::npos) << what;
  }
}

TEST(PrivateKeyFile, FifoAtThePathFailsWithoutBlocking) {
  testbed::ScratchDir ws{"orvanta-ops-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  const std::string path = ws.path() + "/key.pem";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);

  // Opening a FIFO for writing with no reader would wait for one without end.
  EXPECT_THROW(writePrivateKeyFile(path, "SECRET-KEY-TEXT"), std::system_error);
  EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
}

}  // namespace
