// The deployer's operations, all of them, for a caller that wants the whole module: sessions and
// identity, IAM chain, key pairs and files, tags, security groups, interfaces, instance lookups,
// Elastic IPs, the launch with retry and the two workers, image lookups, the deployment and the
// revert, test result retrieval, and the program's own main (probeyardMain).
//
// Two names stand for operations wrapped in the retry wrapper, so that every call goes through
// it: createEc2WithRetry (retried on InvalidParameterValueException, kLaunchCalls calls
// kLaunchDelay apart) and lookupInf2PrivateIp (retried on LacunaError, kInf2LookupCalls calls
// kInf2LookupDelay apart).
#pragma once

#include "bin/probeyard/ami_lookup.h"
#include "bin/probeyard/deployment.h"
#include "bin/probeyard/eip.h"
#include "bin/probeyard/iam_chain.h"
#include "bin/probeyard/identity.h"
#include "bin/probeyard/instances.h"
#include "bin/probeyard/interfaces.h"
#include "bin/probeyard/key_file.h"
#include "bin/probeyard/key_pair.h"
#include "bin/probeyard/security_groups.h"
#include "bin/probeyard/sessions.h"
#include "bin/probeyard/start_up.h"
#include "bin/probeyard/tags.h"
#include "bin/probeyard/test_instances.h"
#include "bin/probeyard/test_results.h"
