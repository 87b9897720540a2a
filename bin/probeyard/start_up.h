// probeyard from its command line to its exit status, on the main thread.
#pragma once

#include <string>
#include <vector>

// Runs the deployer with `arguments` (the process's arguments after the program name) and returns
// the status with which the process ends:
// - 2 after a usage error, 0 after --help (nothing logged);
// - 1 when --backup_folder begins with "/" or ".", when --tag_resource has an odd number of
//   items or a key "Name" (by which every run finds its fixtures), and when a session cannot be
//   made from an assumed role's credentials (after the logged error line, before any client is
//   made);
// - otherwise, after the deployment (image lookup, deployEc2s, log copy to --s3_bucket) or the
//   revert (terminateEc2s, then the IAM chain's removal with --ec2_role "default"), the status
//   that RunOutcome reports.
// The log goes to "<backup_folder>/log/orvanta_benchkit.log" from the start; before it is copied
// to the bucket, the closing lines of the failures recorded so far are logged
// (orvanta::logClosingLines) and it is flushed. Errors that no step handles reach the caller, and
// the stops of the services called end the run as they say.
int probeyardMain(const std::vector<std::string>& arguments);
