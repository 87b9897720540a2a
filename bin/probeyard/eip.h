// Elastic IPs of the test instances ("orvanta-test-ec2-eip"): allocated and associated with an
// interface on deployment, found again through their instance and released on revert.
#pragma once

#include <optional>
#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"

// Allocates a tagged address and associates it with `networkInfId`, also in a dry run. An
// allocation without an id logs an error line and returns. When the association fails, the new
// address is released again (logged) before the association's error reaches the caller; other
// service errors reach the caller as they are.
void associateEIP(sdk::Client& ec2_client, const std::string& networkInfId, const DeployArgs& args);

// The allocation id of the address `public_ip` associated with instance `insId`, or nullopt when
// the service lists none. Logs nothing; service errors reach the caller.
std::optional<std::string> getEipAllocationId(sdk::Client& ec2_client, const std::string& insId,
                                              const std::string& public_ip);

// Releases the allocation `eipAllocIp` (only the log line in a dry run); `eip` and `insId` name it
// in the line. Service errors reach the caller.
void releaseEIP(sdk::Client& ec2_client, const std::string& eip, const std::string& eipAllocIp,
                const std::string& insId, const DeployArgs& args);
