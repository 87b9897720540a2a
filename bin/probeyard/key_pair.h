// The key pair of a VPC: "orvanta-test-ec2-key-pair-<vpc id>", tagged Name
// "orvanta-test-ec2-key-pair", with its private key in the backup folder.
#pragma once

#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"

// Name of the key pair of the VPC `vpcId`.
std::string keyPairName(const std::string& vpcId);

// Finds the VPC's key pair (by name and Name tag) or creates it, and returns its name.
//
// - Found: logs "  Key <name> already exist" and returns; no key file is written. When the key
//   file is missing from the backup folder, an alert line says so.
// - Dry run and not found: returns the name; nothing is created.
// - Created: logs "  done", writes the private key and one newline to
//   "<backup_folder>/<name>.pem" (mode 0600, folders created) and, when `args.s3_bucket` is set
//   and not empty, copies that file to the bucket through `s3_client` (nullptr: no copy).
//
// A failing lookup is logged ("  **Error** <text>") and rethrown. A refused creation, a reply
// without key material and a key file that cannot be written stop the program with status 1
// after "  Failed to create private key" or the write error; a key pair that was created but
// whose private key could not be saved is deleted first, so that no later run reuses a key pair
// whose private key nobody holds. Errors of the bucket copy reach the caller.
std::string createKeyPair(sdk::Client& ec2_client, sdk::Client* s3_client, const std::string& vpcId,
                          const DeployArgs& args);

// Deletes the key pair `keyname` when it bears the Name tag; logs its id first. In a dry run only
// the lines are written. A failing lookup reaches the caller; a refused deletion is logged
// ("  **Error** <text>"), recorded in RunOutcome as a failure naming the key pair, and the call
// returns normally. Key files and bucket copies stay.
void deleteKeyPair(sdk::Client& ec2_client, const std::string& keyname, const DeployArgs& args);
