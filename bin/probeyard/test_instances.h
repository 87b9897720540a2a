// The test instance of one test-configuration entry ("orvanta-test-ec2" in the entry's gateway
// subnet): its launch, the creation worker that makes it reachable and gives it its second
// interface, and the deletion worker that removes it again.
//
// Both workers are meant to run under orvanta::runWorker, many at once on one EC2 and one IAM
// client. A failure ends the worker only: errors are logged with their trace and the worker
// returns; a stop from a service it calls passes through to runWorker untouched. Every pause
// (retries, polls, waiters) goes through sdk::clock().
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "bin/core/deploy_args.h"
#include "bin/probeyard/test_subnet_entry.h"
#include "sdk/client.h"
#include "sdk/json.h"

// Marks a launch that the service refused with "InvalidParameterValue" (an instance profile that
// was only just made is not usable yet); only the launch retry catches it. Its text is empty.
class InvalidParameterValueException : public std::runtime_error {
 public:
  InvalidParameterValueException() : std::runtime_error("") {}
};

// The RunInstances request of one test instance, in the service's own shape and key order:
// "InstanceType", "MinCount", "MaxCount", "ImageId", "TagSpecifications", "NetworkInterfaces"
// (one primary interface: "DeviceIndex", "SubnetId", then "AssociatePublicIpAddress" true
// without --eip, "Groups" when a group is given), "IamInstanceProfile" when there is a profile,
// "KeyName".
using LaunchRequest = sdk::Json;

// The launch request that createEc2 sends for `args` (instance type, --eip, --tag_resource).
LaunchRequest launchRequest(const DeployArgs& args, const std::string& ami,
                            const std::string& gw_subnet_id,
                            const std::optional<std::string>& sg_id,
                            const std::optional<std::string>& instance_profile,
                            const std::optional<std::string>& key_name);

// The launch is made at most this many times, this far apart, while the service answers
// "InvalidParameterValue".
inline constexpr int kLaunchCalls = 6;
inline constexpr std::chrono::seconds kLaunchDelay{10};

// Sends `data` unchanged to RunInstances and returns the new instance's id, with a line naming it
// and the request's subnet. Another error code, or any other failure, is logged and gives nullopt
// at once. The launch goes through the retry wrapper: on "InvalidParameterValue" a line is logged
// and the launch is made again (kLaunchCalls in all, kLaunchDelay apart); after the last refusal
// InvalidParameterValueException reaches the caller.
std::optional<std::string> createEc2WithRetry(sdk::Client& ec2_client, const LaunchRequest& data);

// The public-address polls of the creation worker: at most this many, this far apart.
inline constexpr int kPublicIpPolls = 2;
inline constexpr std::chrono::seconds kPublicIpPollPause{5};

// The creation worker of one entry. Finds the test instance of `gw_subnet_id` or launches one
// (not in a dry run), waits until a new (or still pending) instance passes its status checks,
// gives a running instance its public address (an Elastic IP with --eip) and tags the first
// interfaces of a new one, attaches a second interface in `private_subnet_id` when it has none in
// another subnet, and writes "ec2_ip" and "ec2_2nd_private_ip" into `test_config`.
// With --ec2_role other than "default" the role must have an instance profile and the instance is
// launched with the profile of the role's name; otherwise with `instance_profile`.
// `spoke_gw_ip` is not used. When the lookup finds more than one test instance in `gw_subnet_id`
// nothing is launched and nothing written. Returns normally on every failure after logging it; in
// a real run a worker that did not write both addresses records one failure in RunOutcome naming
// `gw_subnet_id` and the step that failed. A stop (the second interface could not be created)
// passes through to the caller.
void createEc2(sdk::Client& ec2_client, sdk::Client& iam_client, const std::string& ami,
               const std::string& gw_subnet_id, const std::string& private_subnet_id,
               const std::optional<std::string>& spoke_gw_ip, const DeployArgs& args,
               TestSubnetEntry* test_config = nullptr,
               const std::optional<std::string>& sg_id = std::nullopt,
               const std::optional<std::string>& sg_id_private_inf = std::nullopt,
               const std::optional<std::string>& instance_profile = std::nullopt,
               const std::optional<std::string>& key_name = std::nullopt);

// The deletion worker of one gateway subnet. Detaches and deletes the second interface of the
// subnet's test instance, looks up its Elastic IP's allocation (with --eip, when it has a public
// address), terminates the instance and waits until it is terminated, then releases the address.
// When the lookup finds more than one test instance in the subnet, each of them is removed so, in
// the service's order.
// A public address that the service does not know as an Elastic IP of the instance means that
// there is nothing to release. In a dry run every line is logged and nothing is changed.
// `iam_client` is not used. Returns normally on every failure after logging it; in a real run
// each instance left not terminated records one failure in RunOutcome naming `subnet_id` and the
// step that failed (and the instance, when there were several).
void deleteEc2(sdk::Client& ec2_client, sdk::Client& iam_client, const std::string& subnet_id,
               const DeployArgs& args);
