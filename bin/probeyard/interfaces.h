// The second network interface of a test instance ("orvanta-test-ec2-network-interface", in the
// entry's private subnet behind the private-interface security group): create and attach, detach
// and wait, delete, the sweep of leftovers, and the lookup of its address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/deploy_args.h"
#include "bin/probeyard/test_subnet_entry.h"
#include "sdk/client.h"
#include "sdk/json.h"

// The detach wait asks at most this many times, this far apart, then gives up with a line.
inline constexpr int kDetachWaitAsks = 60;
inline constexpr std::chrono::seconds kDetachWaitPause{2};

// The address lookup is called at most this many times, this far apart, while the address is
// missing.
inline constexpr int kInf2LookupCalls = 6;
inline constexpr std::chrono::seconds kInf2LookupDelay{2};

// Creates the interface in `subnet_id` with the group `sg_id` and attaches it to `instance_id` at
// device index 1 (only the log line in a dry run). A failed create logs an error line, prints the
// trace and stops with status 1; a failed attach reaches the caller.
void createNetworkfInterface(sdk::Client& ec2_client, const std::string& instance_id,
                             const std::string& subnet_id, const std::optional<std::string>& sg_id,
                             const DeployArgs& args);

// Detaches `attachment_id`, then waits until no test instance of the gateway subnet `subnet_id`
// shows that attachment on its interface in another subnet any more: at most kDetachWaitAsks asks,
// kDetachWaitPause apart, after which a line says that it is still attached and the call returns. A
// failed detach is logged with the trace and the wait follows all the same; errors of the asks
// reach the caller. Without an attachment id only a line is logged; in a dry run nothing is
// detached.
void deleteAttachment(sdk::Client& ec2_client, const std::optional<std::string>& attachment_id,
                      const std::string& subnet_id, const DeployArgs& args);

// Deletes the interface (nothing at all without an id; only the line in a dry run). A refusal is
// logged with the trace, recorded in RunOutcome as a failure naming the interface (filed under its
// id), and the call returns normally. A deletion that succeeds withdraws the failures that earlier
// refusals of the same id recorded, so that an interface that the revert's sweep removes after
// its worker could not leaves no failure behind.
void deleteNetworkInterface(sdk::Client& ec2_client,
                            const std::optional<std::string>& network_interface_id,
                            const DeployArgs& args);

// The test interfaces of the VPC that have no attachment, as the service describes them, over all
// pages. Empty when there are none and when the lookup fails (the trace is printed then).
std::vector<sdk::Json> getNetworkInterfaces(sdk::Client& ec2_client, const std::string& vpc_id);

// Sets the entry's "ec2_2nd_private_ip" to the primary private address of the first interface of
// instance `insId` that lies in the entry's "private_subnet_cidr". While there is none, each call
// logs a waiting line and raises LacunaError; the lookup goes through the retry wrapper
// (kInf2LookupCalls calls, kInf2LookupDelay apart), so the last LacunaError reaches the caller.
// Other errors (the service call, a missing or malformed network text) reach the caller at once.
// The entry changes only on success.
void lookupInf2PrivateIp(sdk::Client& ec2_client, const std::string& insId,
                         TestSubnetEntry& test_config);
