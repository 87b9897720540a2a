// Lookups of the test VPC and of the test instances (Name tag "orvanta-test-ec2"). They change
// nothing; no record of the fixtures exists besides the tags.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/client.h"
#include "sdk/json.h"

// The test instance of one subnet. All three are nullopt unless exactly one reservation of live
// test instances was found; then insId is that reservation's first instance, publicIp the public
// address of its single publicly associated interface in the subnet (nullopt for none or several),
// and privateIfc the service's record of its first interface in another subnet.
struct TestEc2Info {
  std::optional<std::string> insId;
  std::optional<std::string> publicIp;
  std::optional<sdk::Json> privateIfc;
};

// Raised by getAllEc2InVpc when the VPC could not be searched: test instances may still be there,
// so whatever would delete what they use must not go on.
class InstancesMayRemain : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The VPC of subnet `subnet_id`. When the subnet cannot be looked up: an error line naming it, the
// trace, and a stop with status 1.
std::string getVpcId(sdk::Client& ec2_client, const std::string& subnet_id);

// The test instance of subnet `subnet_id`. Instances that are terminated or shutting down are
// left out. Logs a line when none or more than one reservation is found. Service errors reach
// the caller.
TestEc2Info getEc2(sdk::Client& ec2_client, const std::string& subnet_id);

// Every test instance of subnet `subnet_id`: one per reservation found as getEc2 finds them (its
// first instance), in the service's order, each as getEc2 gives a single one. With `log_count`
// the same line as getEc2's is logged when none or more than one is found. Service errors reach
// the caller.
std::vector<TestEc2Info> getEc2s(sdk::Client& ec2_client, const std::string& subnet_id,
                                 bool log_count = true);

// The ids of the running, stopped or stopping test instances of VPC `vpc_id` (the first instance
// of each reservation, in the service's order), with an alert line; nullopt when there are none.
// When the search fails: the trace, then InstancesMayRemain.
std::optional<std::vector<std::string>> getAllEc2InVpc(sdk::Client& ec2_client,
                                                       const std::string& vpc_id);
