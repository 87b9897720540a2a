/*
 * Manages the test instance's second network interface: it creates one in another subnet and
 * attaches it, waits for its private address, detaches and deletes it, and lists leftover
 * interfaces of a VPC. Each write is logged first and then skipped when args.dry_run is set.
 * Detaching polls the instance lookups until the attachment is gone. Deletion records a run
 * failure keyed by the interface id, or withdraws one, so a later successful delete clears an
 * earlier failed one.
 */
#include "bin/probeyard/interfaces.h"

#include <cstdint>
#include <stdexcept>

#include "bin/core/LacunaError.h"
#include "bin/core/ipv4.h"
#include "bin/probeyard/instances.h"
#include "bin/probeyard/tags.h"
#include "platform/common.h"
#include "platform/retry.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "clock/clock.h"

namespace {

const char* const kInterfaceName = "orvanta-test-ec2-network-interface";

// One try of the address lookup; reached only through lookupInf2PrivateIp.
void lookupInf2PrivateIpOnce(sdk::Client& ec2_client, const std::string& insId,
                             TestSubnetEntry& test_config) {
  auto log = toolshed::logger();
  // Reads the first instance of the first reservation; an unknown id makes at(0) throw an error
  // that is not the LacunaError type given to withRetry.
  const sdk::Json reply = ec2_client.call("DescribeInstances", {{"InstanceIds", {insId}}});
  const Ipv4Network network =
      parseIpv4Network(test_config.at("private_subnet_cidr").get<std::string>());
  const sdk::Json& instance = reply.at("Reservations").at(0).at("Instances").at(0);
  for (const sdk::Json& ifc : instance.at("NetworkInterfaces")) {
    const std::string text = ifc.at("PrivateIpAddress").get<std::string>();
    const auto address = parseIpv4(text);
    if (!address) throw std::invalid_argument("not an IPv4 address: " + text);
    if (network.contains(*address)) {
      log->info("{}", "  private subnet IP: " + text);
      test_config["ec2_2nd_private_ip"] = text;
      return;
    }
  }
  log->info("{}", "  waiting for secondary interface private IP after attaching ...");
  // No matching address yet, as right after an attach, is signalled by LacunaError, the type
  // handed to withRetry below.
  throw LacunaError("secondary interface private IP not fonud");
}

}  // namespace

void lookupInf2PrivateIp(sdk::Client& ec2_client, const std::string& insId,
                         TestSubnetEntry& test_config) {
  // kInf2LookupCalls and kInf2LookupDelay, converted to milliseconds, bound the retries;
  // test_config changes only when a try finds the address.
  orvanta::withRetry<LacunaError>(
      lookupInf2PrivateIpOnce, kInf2LookupCalls,
      std::chrono::duration_cast<std::chrono::milliseconds>(kInf2LookupDelay))(ec2_client, insId,
                                                                                test_config);
}

void createNetworkfInterface(sdk::Client& ec2_client, const std::string& instance_id,
                             const std::string& subnet_id, const std::optional<std::string>& sg_id,
                             const DeployArgs& args) {
  auto log = toolshed::logger();
  log->info("{}", "- Create network interface in " + subnet_id + " with " + sg_id.value_or("none"));
  if (args.dry_run) return;
  sdk::Json reply;
  try {
    // A missing security group throws inside the try, so it ends like a failed create: an error
    // line, the trace, and status 1.
    if (!sg_id) throw std::invalid_argument("no security group for the network interface");
    reply = ec2_client.call("CreateNetworkInterface",
                            {{"Description", "Orvanta test ec2"},
                             {"Groups", {*sg_id}},
                             {"SubnetId", subnet_id},
                             {"TagSpecifications",
                              {{{"ResourceType", "network-interface"},
                                {"Tags", nameTagList(kInterfaceName, args.tag_resource)}}}}});
  } catch (const std::exception& e) {
    log->info("{}", "  **Error** Failed to create natwork interface");
    orvanta::printTrace(e);
    orvanta::stopWithStatus(1);
  }
  const auto ifc = reply.find("NetworkInterface");
  // A reply without an interface id means there is nothing to attach.
  if (ifc == reply.end() || !ifc->contains("NetworkInterfaceId")) return;
  log->info("{}", "- Attach network interface to " + instance_id);
  // Device index 1 makes this the instance's second interface; errors from the attach are not
  // caught here.
  ec2_client.call("AttachNetworkInterface",
                  {{"DeviceIndex", 1},
                   {"InstanceId", instance_id},
                   {"NetworkInterfaceId", ifc->at("NetworkInterfaceId")}});
}

void deleteAttachment(sdk::Client& ec2_client, const std::optional<std::string>& attachment_id,
                      const std::string& subnet_id, const DeployArgs& args) {
  auto log = toolshed::logger();
  if (!attachment_id) {
    log->info("- No attachment found");
    return;
  }
  log->info("{}", "- Delete network interface attachment " + *attachment_id + " in " + subnet_id);
  if (args.dry_run) return;
  try {
    // A failed detach is only logged; the polling below still runs and alerts if the attachment
    // stays.
    ec2_client.call("DetachNetworkInterface", {{"AttachmentId", *attachment_id}});
  } catch (const std::exception& e) {
    log->error("  **Error** Failed to detach natwork interface");
    orvanta::printTrace(e);
  }
  // ask counts lookups. With kDetachWaitAsks at 3, lookups 1 and 2 that still find it attached
  // each sleep kDetachWaitPause, and lookup 3 logs the alert and returns, so there are at most
  // kDetachWaitAsks - 1 pauses.
  for (int ask = 1;; ++ask) {
    // Asked of every test instance of the subnet: a revert may have found more than one.
    bool attached = false;
    for (const TestEc2Info& found : getEc2s(ec2_client, subnet_id, /*log_count=*/false)) {
      // Only each instance's first interface outside the subnet is compared, because testEc2Info
      // keeps just that one.
      attached = attached ||
                 (found.privateIfc && found.privateIfc->contains("Attachment") &&
                  found.privateIfc->at("Attachment").value("AttachmentId", "") == *attachment_id);
    }
    if (!attached) return;
    if (ask >= kDetachWaitAsks) {
      log->info("{}", "  **Alert** network interface still attached after " +
                          std::to_string(kDetachWaitAsks) + " checks: " + *attachment_id + " in " +
                          subnet_id);
      return;
    }
    sdk::clock()->sleep(kDetachWaitPause);
  }
}

void deleteNetworkInterface(sdk::Client& ec2_client,
                            const std::optional<std::string>& network_interface_id,
                            const DeployArgs& args) {
  if (!network_interface_id) return;
  auto log = toolshed::logger();
  log->info("{}", "- Delete natwork interface " + *network_interface_id);
  if (args.dry_run) return;
  try {
    ec2_client.call("DeleteNetworkInterface", {{"NetworkInterfaceId", *network_interface_id}});
  } catch (const std::exception& e) {
    log->error("{}", "  **Error** Failed to delete natwork interface " + *network_interface_id);
    orvanta::printTrace(e);
    // The failure is keyed by the interface id, so a later successful delete can withdraw it.
    RunOutcome::recordFailure(
        "deletion of network interface " + *network_interface_id + " failed: " + e.what(),
        *network_interface_id);
    return;
  }
  // An earlier refusal for this interface (the revert worker's, before the sweep) is void now.
  RunOutcome::withdrawFailures(*network_interface_id);
}

std::vector<sdk::Json> getNetworkInterfaces(sdk::Client& ec2_client, const std::string& vpc_id) {
  std::vector<sdk::Json> found;
  try {
    // Only interfaces in the VPC that carry the interface Name tag and have status available, that
    // is unattached, are listed, over every page.
    const auto pages = ec2_client.paginate("DescribeNetworkInterfaces",
                                           {{"Filters",
                                             {{{"Name", "vpc-id"}, {"Values", {vpc_id}}},
                                              {{"Name", "tag:Name"}, {"Values", {kInterfaceName}}},
                                              {{"Name", "status"}, {"Values", {"available"}}}}}});
    for (const sdk::Json& page : pages) {
      for (const sdk::Json& ifc : page.at("NetworkInterfaces")) found.push_back(ifc);
    }
  } catch (const std::exception& e) {
    orvanta::printTrace(e);
    // A failed listing returns an empty list, the same result as when no interface matches.
    return {};
  }
  return found;
}
