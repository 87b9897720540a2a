// wayscout's command line: seven options, then an optional subcommand ("spoke" with six options
// of its own, or "natgw").
#pragma once

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "bin/core/finder_args.h"

inline constexpr const char* kWayscoutDescription = "find subnet with spoke gw inside";

// What stands in the command-line record for the value of --controller_password.
inline constexpr const char* kPasswordMask = "********";

// Parses `arguments` (the process's arguments after the program name). Values are kept as typed;
// flags are true when present. A value joined to its option by "=" may be empty ("--name=" is the
// empty text; the argument after it is then unexpected). The main options stand before the
// subcommand, the options of "spoke" after it.
//
// Returns the options record, or the status with which the program must end at once:
// - 0 after "--help" (the help of the program or of a subcommand has been written to `out`);
// - 2 after a usage error ("wayscout: error: <what>" written to `err` after the usage): an
//   unknown option or subcommand, a missing required option, an option without its value (also
//   when the argument after it is an option of the program, "--help" and "-h" included, alone or
//   as "--name=value"), a value joined to a flag, a main option after the subcommand, an empty
//   --backup_folder or --output_test_config; also a run without a subcommand and a "spoke" run
//   without --controller_ip, neither of which has a road to take. The error line names an
//   unexpected argument as commandLineText shows it, and masks one that follows an empty
//   "--controller_password=" (a password meant for it; also past a "--" between them, after the
//   empty or the separate option) and one that repeats a password given.
std::variant<FinderArgs, int> parseFinderArgs(const std::vector<std::string>& arguments,
                                              std::ostream& out, std::ostream& err);

// The command line as the log records it: "wayscout", then each argument after one blank, with
// every password that the parser can take replaced: the argument after "--controller_password"
// by kPasswordMask, the part after "--controller_password=" (also when empty) by kPasswordMask,
// wherever they stand.
std::string commandLineText(const std::vector<std::string>& arguments);
