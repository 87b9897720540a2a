// The deployment and the revert of a whole test configuration: the VPC-wide fixtures on the main
// thread, one worker thread per entry that names a private subnet.
#pragma once

#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"

// Deploys the test configuration of `args.test_config` and writes it, with the addresses that the
// workers recorded, to `args.output_test_config`.
//
// On the main thread, in order: reads the file; finds the VPC from the first entry's
// "gw_subnet_id"; reuses or creates the two security groups and, without --key_name, the VPC's
// key pair (its key file copied through `s3_client` when a bucket is named; nullptr: no bucket);
// with --ec2_role "default" creates or reuses the IAM policy, role and instance profile (the ARN
// of an existing policy names --account, else the account that `sts_client` reports). Then one
// createEc2 worker per entry whose "private_subnet_id" is not empty: all created, then started in
// list order, then joined in list order. An entry whose "private_subnet_id" is empty is logged as
// "  **Error** Skip <nat_gw_id, else gw_name, else none> -- private_subnet_id not defined" and
// written back unchanged. Last, the whole list, in input order, is written in the test
// configuration's text form (writeTestConfig).
//
// Failures: a test configuration that the deployment could not carry out whole
// (readUsableTestConfig: unreadable, wrong shape, keys or types, two entries in one gateway
// subnet) and an output path that cannot be written stop the run with status 1 after an error
// line, before anything is asked of the cloud. The services stop the run as they say. A failed
// worker ends only itself; its entry is written as it left it. A missing output path throws
// std::invalid_argument before anything is read.
void deployEc2s(sdk::Client& ec2_client, sdk::Client* s3_client, sdk::Client& iam_client,
                const std::string& ami, const DeployArgs& args, sdk::Client* sts_client = nullptr);

// Reverts the deployment of the test configuration of `args.test_config`, which it only reads.
//
// One deleteEc2 worker per entry whose "private_subnet_id" is not empty (all created, started in
// order, joined in order; no line for a skipped entry). Then, for the VPC of the first entry's
// "gw_subnet_id": when test instances of the VPC are still running, stopped or stopping (and the
// run is not a dry run), logs "  **Error** Test instances remain in <vpc>: <ids>; ...", records
// a failure in RunOutcome and returns. When they could not be listed, logs the listing's failure
// the same way, records a failure and stops the run with status 1, so that the caller does not
// remove the IAM chain of instances that may still run. Otherwise deletes, with their log lines,
// the group "orvanta-test-ec2-sg", every detached test interface of the VPC, the group
// "orvanta-test-ec2-private-interface-sg" and the key pair "orvanta-test-ec2-key-pair-<vpc>"
// (a group whose lookup the service refuses is kept and recorded as a failure, deleteSGNamed).
// In a dry run the lookups are made and every deletion is only logged.
//
// Failures: a test configuration that the revert could not carry out whole (as for the
// deployment, without the keys that only a deployment reads) stops the run with status 1 after
// an error line, before any worker starts. A failed key-pair lookup throws; the services' own
// stops apply.
void terminateEc2s(sdk::Client& ec2_client, sdk::Client& iam_client, const DeployArgs& args);
