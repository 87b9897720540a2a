/*
 * Handles the elastic addresses of the test instances through the EC2 client. associateEIP
 * allocates a tagged VPC address and puts it on a network interface. getEipAllocationId finds an
 * address again by its instance and public IP, and releaseEIP gives an allocation back. The
 * functions share no state; each makes its own requests and logs through the shared logger.
 */
#include "bin/probeyard/eip.h"

#include <exception>

#include "bin/probeyard/tags.h"
#include "platform/common.h"
#include "platform/stop.h"

void associateEIP(sdk::Client& ec2_client, const std::string& networkInfId,
                  const DeployArgs& args) {
  auto log = toolshed::logger();
  log->info("- Allocate EIP");
  // The tag list is the Name tag followed by the pairs from args.tag_resource. dry_run is not read
  // here, so a dry run allocates a real address.
  const sdk::Json reply = ec2_client.call(
      "AllocateAddress", {{"Domain", "vpc"},
                          {"TagSpecifications",
                           {{{"ResourceType", "elastic-ip"},
                             {"Tags", nameTagList("orvanta-test-ec2-eip", args.tag_resource)}}}}});
  // A reply without an id is logged at info level and returns normally, with no exception.
  if (!reply.contains("AllocationId")) {
    log->info("  **Error** fail to allocate EIP");
    return;
  }
  const std::string allocationId = reply.at("AllocationId").get<std::string>();
  // PublicIp defaults to empty, so the log line can still be built when the reply lacks it.
  const std::string publicIp = reply.value("PublicIp", "");
  log->info("{}", "  allocated EIP " + publicIp + " " + allocationId);
  try {
    ec2_client.call("AssociateAddress",
                    {{"AllocationId", allocationId}, {"NetworkInterfaceId", networkInfId}});
  } catch (...) {
    // Nothing would find an unassociated address again: give it back before failing.
    const std::exception_ptr failure = std::current_exception();
    log->error("{}", "  **Error** fail to associate EIP " + publicIp + " " + allocationId +
                         ", releasing it");
    // A failed release is only logged and traced; the caller still sees the association's error.
    try {
      ec2_client.call("ReleaseAddress", {{"AllocationId", allocationId}});
    } catch (const std::exception& e) {
      log->error("{}", "  **Error** fail to release EIP " + publicIp + " " + allocationId);
      orvanta::printTrace(e);
    }
    // This rethrows the saved association error, whatever happened during the release.
    std::rethrow_exception(failure);
  }
}

std::optional<std::string> getEipAllocationId(sdk::Client& ec2_client, const std::string& insId,
                                              const std::string& public_ip) {
  // DescribeAddresses has no pages: one answer lists every match.
  const sdk::Json reply = ec2_client.call(
      "DescribeAddresses",
      {{"Filters", {{{"Name", "instance-id"}, {"Values", {insId}}}}}, {"PublicIps", {public_ip}}});
  const auto addresses = reply.find("Addresses");
  // A missing or empty list gives nullopt. With several matches, the first one's id is taken.
  if (addresses == reply.end() || addresses->empty()) return std::nullopt;
  return addresses->at(0).at("AllocationId").get<std::string>();
}

void releaseEIP(sdk::Client& ec2_client, const std::string& eip, const std::string& eipAllocIp,
                const std::string& insId, const DeployArgs& args) {
  auto log = toolshed::logger();
  log->info("{}", "- Delete EIP " + eip + " " + eipAllocIp + " for " + insId);
  // A dry run stops after the log line, so no request is sent.
  if (args.dry_run) return;
  ec2_client.call("ReleaseAddress", {{"AllocationId", eipAllocIp}});
}
