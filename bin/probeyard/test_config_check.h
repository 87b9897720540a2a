// The test configuration as the deployment and the revert take it: read and checked whole before
// the run changes anything, so that a file they cannot carry out to its end is refused at once,
// and not after the fixtures of the VPC exist.
#pragma once

#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/json.h"

enum class ConfigUse { deployment, revert };

// Throws std::invalid_argument naming `path`, the entry (counted from 1) and the key when
// `entries` is not what `use` reads: a non-empty list of objects; text "gw_subnet_id" in the
// first entry; text "private_subnet_id" in every entry; and in every entry whose
// "private_subnet_id" is not empty, text "gw_subnet_id" that names another subnet and, for a
// deployment, the key "gw_private_ip" (any value) and "private_subnet_cidr" as an IPv4 network
// text. Two such entries with the same "gw_subnet_id" are refused too: a gateway subnet holds
// one test instance. Entries with an empty "private_subnet_id" are not checked further.
void checkTestConfig(const sdk::Json& entries, const std::string& path, ConfigUse use);

// Reads the test configuration of `args.test_config`, checks it (checkTestConfig) and, for a
// deployment, that `args.output_test_config` can be written (checkTestConfigWritable), and
// returns the entries. Any failure is logged as "  **Error** " and its cause (which names the
// file, and the entry and key where there is one) and stops the run with status 1; nothing has
// been asked of the cloud then.
sdk::Json readUsableTestConfig(const DeployArgs& args, ConfigUse use);
