/*
 * Creates and removes the single test instance of each gateway subnet in a test configuration
 * entry. Failures are recorded in RunOutcome instead of letting a std::exception escape. createEc2
 * wraps createEc2Steps, which checks an optional role, looks up existing test instances, and
 * launches one with retries when none exists. It then waits for the instance, gets it a public
 * address, tags its interfaces, adds the second interface in the private subnet, and writes both
 * addresses into the entry. CreationProgress tells the wrapper which step to name on failure.
 * deleteEc2 looks up a subnet's instances and passes each to deleteOneEc2.
 */
#include "bin/probeyard/test_instances.h"

#include <exception>
#include <vector>

#include "bin/probeyard/eip.h"
#include "bin/probeyard/instances.h"
#include "bin/probeyard/interfaces.h"
#include "bin/probeyard/tags.h"
#include "clock/clock.h"
#include "platform/common.h"
#include "platform/retry.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"

namespace {

const char* const kInstanceName = "orvanta-test-ec2";
const char* const kInterfaceName = "orvanta-test-ec2-network-interface";

// One launch; reached only through createEc2WithRetry.
std::optional<std::string> createEc2Once(sdk::Client& ec2_client, const LaunchRequest& data) {
  // Returns the new id. An InvalidParameterValue error becomes InvalidParameterValueException so
  // that withRetry tries again, because the instance profile may not yet be usable. Any other
  // error is logged and gives nullopt.
  auto log = toolshed::logger();
  try {
    const sdk::Json reply = ec2_client.call("RunInstances", data);
    // Only the first instance in the reply is read; the request asks for exactly one (MinCount and
    // MaxCount 1).
    const std::string id = reply.at("Instances").at(0).at("InstanceId").get<std::string>();
    log->info("{}", "  Instance orvanta-test-ec2 " + id + " created in " +
                        data.at("NetworkInterfaces").at(0).at("SubnetId").get<std::string>());
    return id;
  } catch (const sdk::ClientError& e) {
    if (e.code() == "InvalidParameterValue") {
      log->info(
          "  Instance profile orvanta-test-ec2-instance-profile is not ready, retry in 10 sec");
      throw InvalidParameterValueException();
    }
    log->error("{}", "  **Error** " + std::string(e.what()));
  } catch (const std::exception& e) {
    log->error("{}", "  **Error** " + std::string(e.what()));
    orvanta::printTrace(e);
  }
  return std::nullopt;
}

// The instance record of the latest DescribeInstances reply for `insId`.
sdk::Json describeOne(sdk::Client& ec2_client, const std::string& insId) {
  return ec2_client.call("DescribeInstances", {{"InstanceIds", {insId}}})
      .at("Reservations")
      .at(0)
      .at("Instances")
      .at(0);
}

// True when DescribeInstanceStatus lists the instance (it lists running instances only).
bool statusListed(sdk::Client& ec2_client, const std::string& insId) {
  return !ec2_client.call("DescribeInstanceStatus", {{"InstanceIds", {insId}}})
              .at("InstanceStatuses")
              .empty();
}

bool hasPublicIp(const sdk::Json& instance) {
  const auto ip = instance.find("PublicIpAddress");
  // A missing PublicIpAddress, a non-text one, or an empty one all count as no address, so polling
  // goes on in each case.
  return ip != instance.end() && ip->is_string() && !ip->get_ref<const std::string&>().empty();
}

// The interfaces of `instance` in `subnet_id`, in the service's order.
std::vector<std::string> interfacesIn(const sdk::Json& instance, const std::string& subnet_id) {
  std::vector<std::string> ids;
  for (const sdk::Json& ifc : instance.at("NetworkInterfaces")) {
    // An interface without a SubnetId is compared as "", so it never matches and is left out.
    if (ifc.value("SubnetId", "") == subnet_id) {
      ids.push_back(ifc.at("NetworkInterfaceId").get<std::string>());
    }
  }
  return ids;
}

// How far one creation worker got, for the failure that it records.
struct CreationProgress {
  std::string step = "start";             // the step running now
  std::optional<std::string> passedOver;  // a step skipped, which leaves "ec2_ip" unwritten
  // Only when both writes happened does a real run count as complete.
  bool wroteIp = false;
  bool wrote2ndIp = false;
};

void createEc2Steps(sdk::Client& ec2_client, sdk::Client& iam_client, const std::string& ami,
                    const std::string& gw_subnet_id, const std::string& private_subnet_id,
                    const DeployArgs& args, TestSubnetEntry* test_config,
                    const std::optional<std::string>& sg_id,
                    const std::optional<std::string>& sg_id_private_inf,
                    const std::optional<std::string>& instance_profile,
                    const std::optional<std::string>& key_name, CreationProgress& progress) {
  auto log = toolshed::logger();

  // profile starts as the instance profile made for the run. A named role other than "default"
  // replaces it with the role's name, which launchRequest then sends as the profile name.
  std::optional<std::string> profile = instance_profile;
  if (args.ec2_role && *args.ec2_role != "default") {
    progress.step = "role check";
    const std::string& role = *args.ec2_role;
    profile = role;
    sdk::Json reply;
    try {
      reply = iam_client.call("ListInstanceProfilesForRole", {{"RoleName", role}});
    } catch (const sdk::ClientError& e) {
      if (e.code() == "NoSuchEntity") {
        log->error("{}", "  **Error** role not found " + role);
      } else {
        log->error("{}", "  **Error** " + std::string(e.what()));
        orvanta::printTrace(e);
      }
      // Each early return here leaves wroteIp false and passedOver empty, so createEc2 records
      // "role check" in a real run.
      return;
    } catch (const std::exception& e) {
      log->error("{}", "  **Error** " + std::string(e.what()));
      orvanta::printTrace(e);
      return;
    }
    if (reply.at("InstanceProfiles").empty()) {
      log->error("{}", "  **Error** no instance profile found for role " + role);
      return;
    }
    log->info("{}", "- Assign role " + role + " to orvanta-test-ec2");
  }

  log->info("{}", "- Create orvanta-test-ec2 in private " + private_subnet_id);
  progress.step = "instance lookup";
  // Looking up by gateway subnet lets a rerun pick up an earlier run's instance instead of
  // launching another.
  const std::vector<TestEc2Info> all = getEc2s(ec2_client, gw_subnet_id);
  if (all.size() > 1) {
    // Which of them is the entry's cannot be told, and yet another would only add to them.
    progress.passedOver = "instance lookup (more than one test instance)";
    return;
  }
  // An empty lookup gives a default TestEc2Info with no insId and no private interface. That leads
  // to a launch and a new second interface.
  const TestEc2Info found = all.empty() ? TestEc2Info{} : all.front();
  std::optional<std::string> insId = found.insId;
  bool firstTimeCreateEc2 = false;
  if (!insId) {
    progress.step = "launch";
    const LaunchRequest data = launchRequest(args, ami, gw_subnet_id, sg_id, profile, key_name);
    // A dry run stops after building the request, and createEc2 records nothing for a dry run that
    // throws no exception.
    if (args.dry_run) return;
    insId = createEc2WithRetry(ec2_client, data);
    // nullopt means createEc2Once logged an error other than InvalidParameterValue. progress.step
    // is still "launch", and that step is recorded.
    if (!insId) return;
    progress.step = "status wait";
    ec2_client.wait("instance_status_ok", {{"InstanceIds", {*insId}}});
    firstTimeCreateEc2 = true;
  }

  progress.step = "instance status";
  bool running = statusListed(ec2_client, *insId);
  if (!running) {
    // A found instance that still boots is awaited as a new one is; any other state is left as
    // it is.
    const std::string state =
        describeOne(ec2_client, *insId).at("State").at("Name").get<std::string>();
    if (state == "pending") {
      progress.step = "status wait";
      ec2_client.wait("instance_status_ok", {{"InstanceIds", {*insId}}});
      progress.step = "instance status";
      running = statusListed(ec2_client, *insId);
    }
    // The skipped step names the state, e.g. "instance status (<id> is stopped)". The run still
    // goes on to the second interface below.
    if (!running) progress.passedOver = "instance status (" + *insId + " is " + state + ")";
  }
  if (running) {
    progress.step = "public address";
    sdk::Json current = describeOne(ec2_client, *insId);
    const std::vector<std::string> networkInfIds = interfacesIn(current, gw_subnet_id);
    // The Elastic IP goes to the first interface in the gateway subnet. Without --eip the launch
    // asked for a public address, so only the polling below waits for it.
    if (!hasPublicIp(current)) {
      if (args.eip) associateEIP(ec2_client, networkInfIds.at(0), args);
      current = describeOne(ec2_client, *insId);
    }
    // Interfaces are tagged only in the run that launched the instance; a found instance keeps the
    // tags it has.
    if (firstTimeCreateEc2) {
      progress.step = "interface tags";
      ec2_client.call("CreateTags", {{"Resources", networkInfIds},
                                     {"Tags", nameTagList(kInterfaceName, args.tag_resource)}});
    }
    log->info("{}", "- Created orvanta-test-ec2 in " + private_subnet_id);
    // Set again after the interface tagging, so a poll that runs out is reported as the public
    // address step.
    progress.step = "public address";
    // At most kPublicIpPolls further describes, each after a pause of kPublicIpPollPause, stopping
    // as soon as an address shows.
    for (int poll = 0; !hasPublicIp(current) && poll < kPublicIpPolls; ++poll) {
      sdk::clock()->sleep(kPublicIpPollPause);
      current = describeOne(ec2_client, *insId);
    }
    if (!hasPublicIp(current)) {
      log->error("{}", (args.eip ? "  Failed to allocate and associate EIP to "
                                 : "  Failed to allocate public IP to ") +
                           *insId);
      // Returns with wroteIp false and step "public address", which createEc2 records in a real
      // run.
      return;
    }
    const std::string ip = current.at("PublicIpAddress").get<std::string>();
    log->info("{}", "  public ip: " + ip);
    // A null entry throws only after the address is known, and createEc2 records it as a failure
    // at the public address step.
    if (!test_config) throw std::invalid_argument("no test configuration entry to write ec2_ip");
    (*test_config)["ec2_ip"] = ip;
    progress.wroteIp = true;
  }

  // A found instance that already has its private interface gets no second one; a newly launched
  // instance always does.
  if (!found.privateIfc) {
    progress.step = "second interface";
    createNetworkfInterface(ec2_client, *insId, private_subnet_id, sg_id_private_inf, args);
  }

  progress.step = "second interface address";
  // A failure here is logged but not rethrown, so wrote2ndIp stays false and createEc2 names
  // "second interface address".
  try {
    if (!test_config) {
      throw std::invalid_argument("no test configuration entry to write ec2_2nd_private_ip");
    }
    lookupInf2PrivateIp(ec2_client, *insId, *test_config);
    progress.wrote2ndIp = true;
  } catch (const std::exception& e) {
    log->error("{}", "  **Error** " + std::string(e.what()));
    orvanta::printTrace(e);
  }
}

// The allocation of `public_ip` as an Elastic IP of `insId`; nullopt when the service does not
// know the address as one (no address listed, or "InvalidAddress.NotFound").
std::optional<std::string> allocationOf(sdk::Client& ec2_client, const std::string& insId,
                                        const std::string& public_ip) {
  try {
    return getEipAllocationId(ec2_client, insId, public_ip);
  } catch (const sdk::ClientError& e) {
    // Any other client error passes up to deleteOneEc2, which records it at the Elastic IP lookup
    // step.
    if (e.code() == "InvalidAddress.NotFound") return std::nullopt;
    throw;
  }
}

// Removes the test instance `found` of `subnet_id`: its second interface, then the instance
// (awaited), then its Elastic IP with --eip. A worker that leaves the instance not terminated (in
// a real run) records one failure naming the subnet, the step and `which`.
void deleteOneEc2(sdk::Client& ec2_client, const std::string& subnet_id, const TestEc2Info& found,
                  const DeployArgs& args, const std::string& which) {
  // step follows the call in progress, so a failure names it. terminated is set only after the
  // wait, so a failed wait still counts as not terminated.
  std::string step = "second interface detach";
  bool terminated = false;
  bool failed = false;
  const std::string& insId = *found.insId;
  try {
    auto log = toolshed::logger();
    std::optional<std::string> interfaceId;
    std::optional<std::string> attachmentId;
    if (found.privateIfc) {
      interfaceId = found.privateIfc->at("NetworkInterfaceId").get<std::string>();
      attachmentId = found.privateIfc->at("Attachment").at("AttachmentId").get<std::string>();
    }
    // Both calls are made even when the instance has no private interface; their ids are nullopt
    // then.
    deleteAttachment(ec2_client, attachmentId, subnet_id, args);
    step = "second interface deletion";
    deleteNetworkInterface(ec2_client, interfaceId, args);

    std::optional<std::string> allocationId;
    // The allocation is looked up before termination and released only after the termination wait
    // has returned.
    if (found.publicIp && args.eip) {
      step = "Elastic IP lookup";
      allocationId = allocationOf(ec2_client, insId, *found.publicIp);
    }
    log->info("{}", "- Delete orvanta-test-ec2 in " + subnet_id);
    log->info("{}", "  terminate " + insId + " in " + subnet_id);
    if (!args.dry_run) {
      step = "termination";
      ec2_client.call("TerminateInstances", {{"InstanceIds", {insId}}});
      step = "termination wait";
      ec2_client.wait("instance_terminated", {{"InstanceIds", {insId}}});
      terminated = true;
    }
    if (allocationId) {
      step = "Elastic IP release";
      releaseEIP(ec2_client, *found.publicIp, *allocationId, insId, args);
    }
  } catch (const std::exception& e) {  // a Stop is no std::exception: it passes to runWorker
    orvanta::printTrace(e);
    failed = true;
  }
  // In a dry run nothing is terminated, so only a caught exception records a failure there.
  if (failed || (!args.dry_run && !terminated)) {
    RunOutcome::recordFailure("deleteEc2 " + subnet_id + " failed at " + step + which);
  }
}

}  // namespace

LaunchRequest launchRequest(const DeployArgs& args, const std::string& ami,
                            const std::string& gw_subnet_id,
                            const std::optional<std::string>& sg_id,
                            const std::optional<std::string>& instance_profile,
                            const std::optional<std::string>& key_name) {
  // Without --eip the primary interface asks for a public address at launch; with it, the address
  // comes later from associateEIP.
  sdk::Json primary = {{"DeviceIndex", 0}, {"SubnetId", gw_subnet_id}};
  if (!args.eip) primary["AssociatePublicIpAddress"] = true;
  if (sg_id) primary["Groups"] = {*sg_id};
  LaunchRequest data = sdk::Json::object();
  data["InstanceType"] = args.instance_type;
  data["MinCount"] = 1;
  data["MaxCount"] = 1;
  data["ImageId"] = ami;
  data["TagSpecifications"] = {
      {{"ResourceType", "instance"}, {"Tags", nameTagList(kInstanceName, args.tag_resource)}}};
  data["NetworkInterfaces"] = sdk::Json::array({primary});
  if (instance_profile) data["IamInstanceProfile"] = {{"Name", *instance_profile}};
  // KeyName is always present in the request and is null when there is no key.
  data["KeyName"] = key_name ? sdk::Json(*key_name) : sdk::Json();
  return data;
}

std::optional<std::string> createEc2WithRetry(sdk::Client& ec2_client, const LaunchRequest& data) {
  // Only InvalidParameterValueException is named for retrying, and kLaunchDelay is converted to
  // milliseconds for withRetry.
  return orvanta::withRetry<InvalidParameterValueException>(
      createEc2Once, kLaunchCalls,
      std::chrono::duration_cast<std::chrono::milliseconds>(kLaunchDelay))(ec2_client, data);
}

void createEc2(sdk::Client& ec2_client, sdk::Client& iam_client, const std::string& ami,
               const std::string& gw_subnet_id, const std::string& private_subnet_id,
               const std::optional<std::string>& /*spoke_gw_ip*/, const DeployArgs& args,
               TestSubnetEntry* test_config, const std::optional<std::string>& sg_id,
               const std::optional<std::string>& sg_id_private_inf,
               const std::optional<std::string>& instance_profile,
               const std::optional<std::string>& key_name) {
  CreationProgress progress;
  bool failed = false;
  try {
    createEc2Steps(ec2_client, iam_client, ami, gw_subnet_id, private_subnet_id, args, test_config,
                   sg_id, sg_id_private_inf, instance_profile, key_name, progress);
  } catch (const std::exception& e) {  // a Stop is no std::exception: it passes to runWorker
    orvanta::printTrace(e);
    failed = true;
  }
  // Once ec2_ip is written, or after an exception, the step that was running is named. Before
  // that, a skipped step takes its place if there is one. For a stopped instance, whose second
  // address was still written, the record reads "createEc2 <subnet> failed at instance status
  // (<id> is stopped)".
  const bool complete = progress.wroteIp && progress.wrote2ndIp;
  if (failed || (!args.dry_run && !complete)) {
    const std::string step =
        progress.wroteIp || failed ? progress.step : progress.passedOver.value_or(progress.step);
    RunOutcome::recordFailure("createEc2 " + gw_subnet_id + " failed at " + step);
  }
}

void deleteEc2(sdk::Client& ec2_client, sdk::Client& /*iam_client*/, const std::string& subnet_id,
               const DeployArgs& args) {
  std::vector<TestEc2Info> found;
  try {
    found = getEc2s(ec2_client, subnet_id);
  } catch (const std::exception& e) {  // a Stop is no std::exception: it passes to runWorker
    orvanta::printTrace(e);
    RunOutcome::recordFailure("deleteEc2 " + subnet_id + " failed at instance lookup");
    return;
  }
  // With no instance, deleteAttachment still runs without an attachment id, and no failure is
  // recorded.
  if (found.empty()) {
    deleteAttachment(ec2_client, std::nullopt, subnet_id, args);
    return;
  }
  // More than one can only be the work of overlapping runs or an edited configuration; each of
  // them is removed as the only one would be.
  for (const TestEc2Info& one : found) {
    // The instance id is appended to a failure only when several instances were found, to tell
    // their records apart.
    deleteOneEc2(ec2_client, subnet_id, one, args,
                 found.size() > 1 ? " (" + *one.insId + ")" : std::string());
  }
}
