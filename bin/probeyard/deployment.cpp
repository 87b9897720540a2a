/*
 * Drives the deployment and the revert of a test configuration list. deployEc2s reads the entries
 * and takes the VPC from the first entry's gateway subnet. On the calling thread it sets up the
 * VPC-wide groups, the key pair and, optionally, the IAM chain. It then queues one createEc2 job
 * per usable entry in a WorkerPool, runs and joins them, and writes the list back. terminateEc2s
 * queues deleteEc2 jobs the same way, then checks the VPC for remaining instances before it
 * removes the groups, interfaces and key pair. Jobs hold pointers into the local `entries` array
 * and references to locals, so every job must be joined before those go out of scope.
 */
#include "bin/probeyard/deployment.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bin/core/test_config.h"
#include "bin/probeyard/iam_chain.h"
#include "bin/probeyard/instances.h"
#include "bin/probeyard/interfaces.h"
#include "bin/probeyard/key_pair.h"
#include "bin/probeyard/security_groups.h"
#include "bin/probeyard/test_config_check.h"
#include "bin/probeyard/test_instances.h"
#include "bin/probeyard/worker_pool.h"
#include "platform/common.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"

namespace {

// These names are looked up by deleteSGNamed during the revert. The instance group is deleted
// before the interfaces, and the private-interface group after them.
const char* const kInstanceSg = "orvanta-test-ec2-sg";
const char* const kPrivateInfSg = "orvanta-test-ec2-private-interface-sg";
// This is the same name that createInstanceProfile in iam_chain.cpp creates, so the workers launch
// with the profile that was just made.
const char* const kInstanceProfile = "orvanta-test-ec2-instance-profile";

// Entries are counted from zero: the first list element shows as "test configuration entry 0".
std::string entryName(std::size_t index) {
  return "test configuration entry " + std::to_string(index);
}

// The text value of `key` in entry `index`; throws naming both when the entry is no object or the
// value is missing or not text.
const std::string& textOf(const sdk::Json& entry, const char* key, std::size_t index) {
  if (!entry.is_object()) throw std::runtime_error(entryName(index) + " is not an object");
  const auto it = entry.find(key);
  if (it == entry.end()) {
    throw std::runtime_error(entryName(index) + " has no \"" + key + "\"");
  }
  if (!it->is_string()) {
    throw std::runtime_error(entryName(index) + " has a \"" + key + "\" that is not text: " +
                             it->dump());
  }
  // The result is a reference into `entry`, valid only while that JSON lives; the job lambda in
  // deployEc2s copies it by value.
  return it->get_ref<const std::string&>();
}

// Every caller runs this before indexing the entries, so an object or a scalar is refused instead
// of being indexed as a list.
void requireList(const sdk::Json& entries, const std::string& path) {
  if (!entries.is_array()) {
    throw std::runtime_error("test configuration " + path + " is not a list of entries");
  }
}

// The VPC of the whole configuration: that of the first entry's gateway subnet.
std::string vpcOfFirstEntry(sdk::Client& ec2_client, const sdk::Json& entries,
                            const std::string& path) {
  requireList(entries, path);
  // An empty list has no first entry to take a VPC from. In deployEc2s this check runs before any
  // group or key is created.
  if (entries.empty()) throw std::runtime_error("test configuration " + path + " has no entry");
  return getVpcId(ec2_client, textOf(entries[0], "gw_subnet_id", 0));
}

// What the skip message calls an entry: its NAT gateway, else its gateway's name, else "none".
std::string skippedEntryName(const sdk::Json& entry) {
  // For example, {"nat_gw_id": "nat-1", "gw_name": "gw"} gives "nat-1". A non-text value such as 7
  // is shown through dump() as "7".
  for (const char* key : {"nat_gw_id", "gw_name"}) {
    const auto it = entry.find(key);
    if (it != entry.end()) return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return "none";
}

}  // namespace

void deployEc2s(sdk::Client& ec2_client, sdk::Client* s3_client, sdk::Client& iam_client,
                const std::string& ami, const DeployArgs& args, sdk::Client* sts_client) {
  // This is checked first, so a missing output path fails before the file is read or any service
  // is called.
  if (!args.output_test_config) {
    throw std::invalid_argument("a deployment needs --output_test_config");
  }
  auto log = toolshed::logger();
  sdk::Json entries = readUsableTestConfig(args, ConfigUse::deployment);
  // add() only queues jobs; nothing runs until startAll below.
  WorkerPool threadPool;

  // The VPC is found before the fixtures because the groups and the key pair are created in this
  // VPC.
  const std::string vpcId = vpcOfFirstEntry(ec2_client, entries, args.test_config);
  const std::optional<std::string> sgId = createSG(ec2_client, vpcId, args);
  const std::optional<std::string> sgIdPrivateInf = createPrivateInfSG(ec2_client, vpcId, args);
  // With --key_name, the named pair is used as it is and no pair is created.
  const std::string keyName =
      args.key_name ? *args.key_name : createKeyPair(ec2_client, s3_client, vpcId, args);
  std::optional<std::string> instanceProfile;
  // For any other --ec2_role value, instanceProfile stays empty and no IAM request is made. The
  // order is fixed: the role attach needs the policy ARN, and the profile needs the role.
  if (args.ec2_role == "default") {
    const std::string policyArn = createS3Policy(iam_client, args, sts_client);
    createEc2Role(iam_client, policyArn);
    createInstanceProfile(iam_client);
    instanceProfile = kInstanceProfile;
  }

  // `entries` is never resized in this loop, so the `&entry` pointers handed to the jobs stay
  // valid while the workers run.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    sdk::Json& entry = entries[i];
    const std::string& privateSubnetId = textOf(entry, "private_subnet_id", i);
    // A skipped entry gets no worker and is written back exactly as it was read.
    if (privateSubnetId.empty()) {
      log->error("  **Error** Skip " + skippedEntryName(entry) +
                 " -- private_subnet_id not defined");
      continue;
    }
    const std::string gwSubnetId = textOf(entry, "gw_subnet_id", i);
    const auto gwIp = entry.find("gw_private_ip");
    // The key must be present, but its value need not be text. For example, "gw_private_ip": null
    // gives spokeGwIp = nullopt.
    if (gwIp == entry.end()) throw std::runtime_error(entryName(i) + " has no \"gw_private_ip\"");
    const std::optional<std::string> spokeGwIp =
        gwIp->is_string() ? std::optional<std::string>(gwIp->get<std::string>()) : std::nullopt;
    // The strings are copied into the job. The clients, args and fixture values are captured by
    // reference and the entry by pointer, so each worker writes into this list in place and
    // everything must outlive joinAll.
    threadPool.add("createEc2 " + gwSubnetId, [&, gwSubnetId, privateSubnetId, spokeGwIp,
                                               entryPtr = &entry] {
      createEc2(ec2_client, iam_client, ami, gwSubnetId, privateSubnetId, spokeGwIp, args,
                entryPtr, sgId, sgIdPrivateInf, instanceProfile, keyName);
    });
  }
  threadPool.startAll();
  threadPool.joinAll();

  // This runs only after every worker has joined, so the file holds whatever each worker stored in
  // its entry.
  writeTestConfig(*args.output_test_config, entries);
}

void terminateEc2s(sdk::Client& ec2_client, sdk::Client& iam_client, const DeployArgs& args) {
  auto log = toolshed::logger();
  // The revert only reads this list and writes no output file.
  const sdk::Json entries = readUsableTestConfig(args, ConfigUse::revert);
  requireList(entries, args.test_config);

  WorkerPool threadPool;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // This is the same skip rule as in deployEc2s, but without a log line.
    if (textOf(entries[i], "private_subnet_id", i).empty()) continue;
    const std::string subnetId = textOf(entries[i], "gw_subnet_id", i);
    threadPool.add("deleteEc2 " + subnetId,
                   [&, subnetId] { deleteEc2(ec2_client, iam_client, subnetId, args); });
  }
  threadPool.startAll();
  threadPool.joinAll();

  // The VPC is looked up after the join, so the remaining-instance check sees the state after
  // every deleteEc2 has run.
  const std::string vpcId = vpcOfFirstEntry(ec2_client, entries, args.test_config);
  const char* const kept = "; security groups, interfaces and key pair are kept";
  try {
    const auto remaining = getAllEc2InVpc(ec2_client, vpcId);
    // A dry run goes on past listed instances to the logged-only deletions.
    if (remaining && !args.dry_run) {
      std::string ids;
      // This joins the ids with ", ": {"i-1", "i-2"} gives "i-1, i-2".
      for (const auto& id : *remaining) ids += (ids.empty() ? "" : ", ") + id;
      log->error("  **Error** Test instances remain in " + vpcId + ": " + ids + kept);
      RunOutcome::recordFailure("revert: test instances remain in " + vpcId);
      // This returns without stopping the run; the failure stays in RunOutcome and the VPC
      // fixtures stay in place.
      return;
    }
  } catch (const InstancesMayRemain& e) {
    // Unlike instances found, instances that may still run end the run here: the IAM chain
    // that they may use stays as well.
    log->error(std::string("  **Error** ") + e.what() + kept);
    RunOutcome::recordFailure("revert: test instances may remain in " + vpcId);
    orvanta::stopWithStatus(1);
  }

  // The order is: the instance group, then every interface that getNetworkInterfaces lists, then
  // the private-interface group, then the key pair named after the VPC id.
  deleteSGNamed(ec2_client, vpcId, kInstanceSg, args);
  for (const sdk::Json& ifc : getNetworkInterfaces(ec2_client, vpcId)) {
    deleteNetworkInterface(ec2_client, ifc.at("NetworkInterfaceId").get<std::string>(), args);
  }
  deleteSGNamed(ec2_client, vpcId, kPrivateInfSg, args);
  deleteKeyPair(ec2_client, keyPairName(vpcId), args);
}
