// Two image lookups that the deployer offers beside the one its start-up uses: by image name in
// EC2, and by name suffix under the Parameter Store path "/aws/service/ami-amazon-linux-latest".
#pragma once

#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"

// The "ImageId" of the first public Amazon image (deprecated ones left out) whose name matches
// `args.image` (a name or a pattern). Without one: an error line and a stop with status 1.
// Service errors reach the caller.
std::string getAMIByName(sdk::Client& ec2_client, const DeployArgs& args);

// The "Value" of the first parameter under "/aws/service/ami-amazon-linux-latest", over all pages
// of the listing, whose name ends with `args.image` (compared literally). Pages after the match
// are not read. Without one: an error line and a stop with status 1. Service errors reach the
// caller.
std::string getAMI(sdk::Client& ssm_client, const DeployArgs& args);
