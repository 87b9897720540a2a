/*
 * Looks up the VPC of a subnet and the tagged test instances through EC2 Describe calls, and
 * changes nothing. Every instance search goes through allReservations, which gathers the
 * reservations of every page. getEc2s turns each reservation's first instance into a TestEc2Info
 * through testEc2Info, and getEc2 keeps that result only when exactly one reservation came back.
 * When a lookup fails, getVpcId stops the program and getAllEc2InVpc raises InstancesMayRemain,
 * while the subnet searches let service errors reach the caller.
 */
#include "bin/probeyard/instances.h"

#include "platform/common.h"
#include "platform/stop.h"

namespace {

const char* const kTestInstanceName = "orvanta-test-ec2";

// Every reservation of every page of one DescribeInstances request.
sdk::Json allReservations(sdk::Client& ec2_client, const sdk::Json& request) {
  sdk::Json reservations = sdk::Json::array();
  // Every page is followed: an empty page that carries a next token still leads to the next
  // request, so a later page's reservations are not lost.
  for (const sdk::Json& page : ec2_client.paginate("DescribeInstances", request)) {
    for (const sdk::Json& r : page.at("Reservations")) reservations.push_back(r);
  }
  return reservations;
}

// What getEc2 tells of one found instance of `subnet_id`.
TestEc2Info testEc2Info(const sdk::Json& instance, const std::string& subnet_id) {
  std::vector<std::string> publicIps;
  std::optional<sdk::Json> privateIfc;
  const auto interfaces = instance.find("NetworkInterfaces");
  if (interfaces != instance.end()) {
    for (const sdk::Json& ifc : *interfaces) {
      const auto subnet = ifc.find("SubnetId");
      if (subnet == ifc.end()) continue;
      if (*subnet == subnet_id) {
        const auto assoc = ifc.find("Association");
        if (assoc != ifc.end() && assoc->contains("PublicIp")) {
          publicIps.push_back(assoc->at("PublicIp").get<std::string>());
        }
      } else if (!privateIfc) {
        privateIfc = ifc;
      }
    }
  }
  TestEc2Info result;
  result.insId = instance.at("InstanceId").get<std::string>();
  // Two public addresses in the subnet are treated like none, so publicIp stays nullopt in that
  // case.
  if (publicIps.size() == 1) result.publicIp = publicIps.front();
  result.privateIfc = std::move(privateIfc);
  return result;
}

}  // namespace

std::string getVpcId(sdk::Client& ec2_client, const std::string& subnet_id) {
  auto log = toolshed::logger();
  std::string vpcId;
  try {
    const sdk::Json reply = ec2_client.call("DescribeSubnets", {{"SubnetIds", {subnet_id}}});
    // Only the first subnet of the reply is read; an empty list makes at(0) throw into the catch
    // below.
    vpcId = reply.at("Subnets").at(0).at("VpcId").get<std::string>();
  } catch (const std::exception& e) {
    log->info("{}", "  **Error** cannot find subnet " + subnet_id);
    orvanta::printTrace(e);
    orvanta::stopWithStatus(1);
  }
  return vpcId;
}

TestEc2Info getEc2(sdk::Client& ec2_client, const std::string& subnet_id) {
  std::vector<TestEc2Info> found = getEc2s(ec2_client, subnet_id);
  // Zero reservations and two or more both give an all-nullopt result; getEc2s has already logged
  // which case it was.
  if (found.size() != 1) return {};
  return std::move(found.front());
}

std::vector<TestEc2Info> getEc2s(sdk::Client& ec2_client, const std::string& subnet_id,
                                 bool log_count) {
  auto log = toolshed::logger();
  // A terminated instance stays listed for a while; it must count neither as the subnet's test
  // instance nor as a second one next to a new one.
  const sdk::Json reservations = allReservations(
      ec2_client, {{"Filters",
                    {{{"Name", "tag:Name"}, {"Values", {kTestInstanceName}}},
                     {{"Name", "subnet-id"}, {"Values", {subnet_id}}},
                     {{"Name", "instance-state-name"},
                      {"Values", {"pending", "running", "stopping", "stopped"}}}}}});
  if (log_count && reservations.size() > 1) {
    log->info("{}",
              "  **Alert** More than one ec2 with tag Name:orvanta-test-ec2 found in " + subnet_id);
  }
  if (log_count && reservations.empty()) {
    log->info("{}", "  No ec2 with tag Name:orvanta-test-ec2 found in " + subnet_id);
  }
  std::vector<TestEc2Info> found;
  for (const sdk::Json& reservation : reservations) {
    // A reservation of several instances yields only its first, so one launch of two instances
    // counts once.
    found.push_back(testEc2Info(reservation.at("Instances").at(0), subnet_id));
  }
  return found;
}

std::optional<std::vector<std::string>> getAllEc2InVpc(sdk::Client& ec2_client,
                                                       const std::string& vpc_id) {
  auto log = toolshed::logger();
  sdk::Json reservations;
  try {
    reservations = allReservations(
        ec2_client,
        {{"Filters",
          {{{"Name", "tag:Name"}, {"Values", {kTestInstanceName}}},
           {{"Name", "vpc-id"}, {"Values", {vpc_id}}},
           {{"Name", "instance-state-name"}, {"Values", {"running", "stopped", "stopping"}}}}}});
  } catch (const std::exception& e) {
    orvanta::printTrace(e);
    throw InstancesMayRemain("test instances may remain in " + vpc_id +
                             ": they could not be listed (" + e.what() + ")");
  }
  // Otherwise the alert line is logged whenever at least one reservation is found, a single one
  // included.
  if (reservations.empty()) return std::nullopt;
  log->info("{}",
            "  **Alert** More than one ec2 with tag Name:orvanta-test-ec2 found in " + vpc_id);
  std::vector<std::string> insIds;
  for (const sdk::Json& r : reservations) {
    insIds.push_back(r.at("Instances").at(0).at("InstanceId").get<std::string>());
  }
  return insIds;
}
