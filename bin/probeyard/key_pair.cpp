#include "bin/probeyard/key_pair.h"

#include <exception>
#include <filesystem>
#include <optional>

#include "bin/lib/s3/S3BackupCmd.h"
#include "bin/probeyard/key_file.h"
#include "bin/probeyard/tags.h"
#include "platform/common.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "sdk/errors.h"
#include "sdk/json.h"

namespace {

const char* const kKeyPairPrefix = "orvanta-test-ec2-key-pair-";
const char* const kKeyPairTag = "orvanta-test-ec2-key-pair";

sdk::Json lookupRequest(const std::string& name) {
  return {{"Filters",
           sdk::Json::array({{{"Name", "tag:Name"}, {"Values", sdk::Json::array({kKeyPairTag})}},
                             {{"Name", "key-name"}, {"Values", sdk::Json::array({name})}}})},
          {"IncludePublicKey", true}};
}

std::string keyFilePath(const DeployArgs& args, const std::string& name) {
  return args.backup_folder + "/" + name + ".pem";
}

// Removes a key pair whose private key was lost, so that later runs create a new one instead of
// reusing it. Failures are logged; the caller stops the run either way.
void dropUnsavedKeyPair(sdk::Client& ec2_client, const std::string& name) {
  auto log = toolshed::logger();
  log->info("  Delete key pair {} whose private key could not be saved", name);
  try {
    ec2_client.call("DeleteKeyPair", {{"KeyName", name}});
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
  }
}

}  // namespace

std::string keyPairName(const std::string& vpcId) { return kKeyPairPrefix + vpcId; }

std::string createKeyPair(sdk::Client& ec2_client, sdk::Client* s3_client, const std::string& vpcId,
                          const DeployArgs& args) {
  auto log = toolshed::logger();
  const std::string name = keyPairName(vpcId);
  const std::string path = keyFilePath(args, name);
  log->info("- Create key pair {}", name);

  sdk::Json found;
  try {
    found = ec2_client.call("DescribeKeyPairs", lookupRequest(name));
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
    throw;
  }
  if (found.contains("KeyPairs") && !found["KeyPairs"].empty()) {
    log->info("  Key {} already exist", name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      log->info("  **Alert** key file {} of the existing key pair is not in the backup folder",
                path);
    }
    return name;
  }

  if (args.dry_run) return name;

  const sdk::Json request = {
      {"KeyName", name},
      {"KeyType", "rsa"},
      {"TagSpecifications",
       sdk::Json::array({{{"ResourceType", "key-pair"},
                          {"Tags", nameTagList(kKeyPairTag, args.tag_resource)}}})},
      {"KeyFormat", "pem"}};

  std::optional<sdk::Json> created;
  try {
    created = ec2_client.call("CreateKeyPair", request);
  } catch (const sdk::ClientError& e) {
    if (e.code() == "InvalidKeyPair.Duplicate") log->info("  Key pair {} already existed", name);
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
  }

  if (!created || !created->contains("KeyMaterial") || !(*created)["KeyMaterial"].is_string()) {
    log->error("  Failed to create private key");
    if (created) dropUnsavedKeyPair(ec2_client, name);
    orvanta::stopWithStatus(1);
  }
  log->info("  done");

  try {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    writePrivateKeyFile(path, (*created)["KeyMaterial"].get<std::string>() + "\n");
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
    dropUnsavedKeyPair(ec2_client, name);
    orvanta::stopWithStatus(1);
  }

  if (args.s3_bucket && !args.s3_bucket->empty()) {
    S3BackupCmd(s3_client, ".", args.s3_bucket, path).uploadAFile();
  }
  return name;
}

void deleteKeyPair(sdk::Client& ec2_client, const std::string& keyname, const DeployArgs& args) {
  auto log = toolshed::logger();
  log->info("- Delete key pair {}", keyname);

  const sdk::Json found = ec2_client.call("DescribeKeyPairs", lookupRequest(keyname));
  if (!found.contains("KeyPairs") || found["KeyPairs"].empty()) {
    log->info("  Key not found: {}", keyname);
    return;
  }
  log->info("  {}", found["KeyPairs"][0].value("KeyPairId", ""));
  if (args.dry_run) return;

  try {
    ec2_client.call("DeleteKeyPair", {{"KeyName", keyname}});
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
    RunOutcome::recordFailure("deletion of key pair " + keyname + " failed: " + e.what());
  }
}
