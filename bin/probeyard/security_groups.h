// The two security groups of the test instances: "orvanta-test-ec2-sg" (SSH from the deployer's
// public address) for their primary interfaces and "orvanta-test-ec2-private-interface-sg" (no
// inbound rule) for their second interfaces. Both are found again by name; nothing else records
// them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"
#include "sdk/config.h"

// Where the deployer learns its own public IPv4 address: an HTTPS service that answers a GET with
// {"ip": "<address>"}.
struct EchoSettings {
  std::string url = "https://api.ipify.org/?format=json";
  std::chrono::milliseconds timeout{10000};
  // Extra CA bundle trusted besides the system's; the server certificate is always verified.
  std::optional<std::string> caBundle;
};

// The defaults, with the URL taken from ORVANTA_ECHO_URL and the CA bundle from
// ORVANTA_CA_BUNDLE or AWS_CA_BUNDLE when they are set and not empty.
EchoSettings echoSettings(const sdk::Environment& env = sdk::processEnvironment());

// One GET to the echo service over HTTPS. Returns the address only when the answer is status 200
// with a JSON object whose "ip" is a dotted IPv4 address; throws otherwise (an address that is not
// an HTTPS URL, transport or certificate failure, time-out, other status, body that is not such an
// object). The address is never logged.
std::string askPublicIp(const EchoSettings& settings);

// What one lookup of a group by name found: the service's record of the first group of that name
// in the VPC (with its "GroupId" and "IpPermissions"), or nothing; and, when the service refused
// the lookup, the error's code.
struct SgLookup {
  std::optional<sdk::Json> group;
  std::optional<std::string> refusal;
};

// One DescribeSecurityGroups for the group named `sg_name` in `vpc_id`. A service error gives no
// group and its code ("InvalidGroup.NotFound" also logs an error line); other failures
// (transport, credentials) reach the caller.
SgLookup findSg(sdk::Client& ec2_client, const std::string& vpc_id, const std::string& sg_name);

// The id of the group named `sg_name` in `vpc_id`, or nullopt when there is none. Every service
// error gives nullopt ("InvalidGroup.NotFound" with an error line); other failures (transport,
// credentials) reach the caller.
std::optional<std::string> getSgId(sdk::Client& ec2_client, const std::string& vpc_id,
                                   const std::string& sg_name);

// Reuses "orvanta-test-ec2-sg" of the VPC, or creates it with one inbound rule: TCP 22 from the
// deployer's public address ("/32"), which the echo service tells (also in a dry run, which then
// returns nullopt). A group found is reused as it is, except one without any inbound rule
// (left so by a run that ended between its creation and its rule): that one gets the rule that a
// creation adds, after a line that says so (in a dry run only the line and the echo request). A
// refusal "InvalidPermission.Duplicate" of the rule, of a new group or of a reused one (another
// run added it meanwhile), is taken as done, with a line "  SSH rule already present
// (InvalidPermission.Duplicate)". Any other failure of the echo request, the creation or the rule
// prints the trace and stops with status 1.
std::optional<std::string> createSG(sdk::Client& ec2_client, const std::string& vpc_id,
                                    const DeployArgs& args);

// Reuses or creates "orvanta-test-ec2-private-interface-sg" of the VPC, without inbound rules.
// nullopt in a dry run when it does not exist yet; a failed creation prints the trace and stops
// with status 1.
std::optional<std::string> createPrivateInfSG(sdk::Client& ec2_client, const std::string& vpc_id,
                                              const DeployArgs& args);

// The revert's step for the group named `sg_name` in `vpc_id`: logs "- Delete SG <name>", then
// "  not found" when the lookup finds no group, else "  delete SG <id>" and deletes it (deleteSG).
// A lookup that the service refuses with any code but "InvalidGroup.NotFound" still logs
// "  not found" and deletes nothing, and is recorded in RunOutcome as a failure naming the group
// and the code, since the group may well be there. Other failures of the lookup reach the caller.
void deleteSGNamed(sdk::Client& ec2_client, const std::string& vpc_id, const std::string& sg_name,
                   const DeployArgs& args);

// Deletes the group `sgId` (nothing in a dry run). A refusal prints the trace and is recorded in
// RunOutcome as a failure naming the group; nothing is logged and the call returns normally.
void deleteSG(sdk::Client& ec2_client, const std::string& sgId, const DeployArgs& args);
