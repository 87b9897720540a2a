// The IAM chain of the test instances: the policy "orvanta-test-ec2-policy" (list, read and
// write objects of any bucket), the role "orvanta-test-ec2-role" that EC2 may assume, holding
// the policy, and the instance profile "orvanta-test-ec2-instance-profile" that holds the role.
// None of these operations reads the dry-run switch.
#pragma once

#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"
#include "sdk/json.h"

// The service principal that the role's trust policy lets assume it.
inline constexpr const char* kEc2ServicePrincipal = "ec2.amazonaws.com";

// The policy documents, and the compact text they are sent as: members in order, ", " between
// members and elements, ": " between a key and its value, no line break.
sdk::Json s3AccessPolicy();
sdk::Json ec2TrustPolicy(const std::string& service_principal = kEc2ServicePrincipal);
std::string policyText(const sdk::Json& document);

// Creates the policy and returns its ARN. When it exists already, returns
// "arn:aws:iam::<account>:policy/orvanta-test-ec2-policy" without looking at it; the account is
// `args.account`, or, when that was not given, the one STS GetCallerIdentity names through
// `sts_client` (a client of the same credentials as `iam_client`). Any other service error is
// passed on unlogged; any other failure is logged ("  **Error** <text>", trace on standard
// error) and passed on. Throws std::runtime_error when the account is needed but neither
// `args.account` nor `sts_client` is there.
std::string createS3Policy(sdk::Client& iam_client, const DeployArgs& args,
                           sdk::Client* sts_client = nullptr);

// Creates the role (no tags) and attaches `policy_arn` to it. A role that exists already gives an
// alert line and is reused: the policy is attached all the same, which changes nothing when it
// is attached already. Any other service error of the creation is ignored; other failures, and
// every failure of the attach request, reach the caller.
void createEc2Role(sdk::Client& iam_client, const std::string& policy_arn,
                   const std::string& service_principal = kEc2ServicePrincipal);

// Creates the instance profile and adds the role to it. A profile that exists already gives an
// alert line and is reused; the role is added when the profile does not hold it yet. Any other
// service error of the creation is ignored; other failures, and failures of the requests that
// follow, reach the caller.
void createInstanceProfile(sdk::Client& iam_client);

// Removes the chain: the role from the profile and the profile (failures logged with a trace,
// the removal goes on; a failure other than NoSuchEntity is recorded in RunOutcome), then, when
// exactly one attached customer-managed permissions policy of the account (over all pages of the
// listing) is named "orvanta-test-ec2-policy", its attachment to the role, the policy and the
// role. Otherwise the policy and the role are looked up by name, attached or not: a single
// policy of that name that nothing uses is deleted, and so is the role when it has no attached
// policy and no instance profile; anything else of the chain that is found stays, with an
// "  **Error** " line naming it and why, and a recorded failure. A failed request of these later
// steps reaches the caller, after a failure naming what it leaves is recorded. Reads no dry-run
// switch. On return without a recorded failure, nothing of the chain is left.
void deleteInstanceProfile(sdk::Client& iam_client);
