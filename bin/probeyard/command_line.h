// probeyard's command line: eighteen long options, no short forms, no positional argument.
#pragma once

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "bin/core/deploy_args.h"

// The one-line description that the help shows above the options.
inline constexpr const char* kProbeyardDescription =
    "Deploy test EC2 instances into the test subnets of a test configuration, or revert them";

// Parses `arguments` (the process's arguments after the program name). Every option is
// accepted under its full name with its value as the next argument (also "--name=value"); a
// value is kept exactly as given, the empty text included; a repeated option keeps its last
// value.
//
// Returns the options record, or the status with which the program must end at once:
// - 0 after "--help" (or "-h"): the usage, the description and every option with its help text
//   in declaration order have been written to `out`;
// - 2 after a usage error: the usage line and "probeyard: error: <what>" have been written to
//   `err`. Usage errors are an unknown option, a positional argument, a missing --test_config or
//   --backup_folder, an empty --backup_folder, a text option without its value (also when the
//   argument after it is an option of the program, "--help" and "-h" included, alone or as
//   "--name=value"), a value after a flag or joined to it, and a deployment (no --revert) without
//   --output_test_config.
std::variant<DeployArgs, int> parseDeployArgs(const std::vector<std::string>& arguments,
                                              std::ostream& out, std::ostream& err);

// The command line as the log records it: "probeyard", then each argument exactly as received,
// each after one blank.
std::string commandLineText(const std::vector<std::string>& arguments);
