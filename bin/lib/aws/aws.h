// Image lookup for the test instances of a deployment.
#pragma once

#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"

// The id of the newest available x86_64 image owned by Amazon whose name matches `args.image`
// (a name or a pattern with wildcards), searched in the region of `ec2_client` with one
// describe_images call. Newest is the latest CreationDate compared as text; among images of the
// same CreationDate the reply's order holds. `args.region` only appears in the log lines.
// When no image matches, logs an error line and stops the program with status 1. Service errors
// and image records without CreationDate are not caught and reach the caller.
std::string get_latest_amazon_linux_ami(sdk::Client& ec2_client, const DeployArgs& args);
