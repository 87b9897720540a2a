// wayscout from its command line to its exit status, on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Asks for the controller password with `prompt` and returns the line typed, without its line
// end.
using PasswordPrompt = std::function<std::string(const std::string& prompt)>;

inline constexpr const char* kPasswordPrompt = "Enter Orvanta Controller Password: ";

// Asks on the controlling terminal (standard input and standard error when there is none) with
// echo switched off, and restores the terminal's settings however the prompt ends. Throws
// std::runtime_error when nothing can be read (end of input) or when SIGINT, SIGQUIT, SIGTERM or
// SIGHUP arrives while it waits (the signal is caught for the prompt's time only). Whenever no
// line end was read, it writes one after the prompt, so that what follows starts on a line of its
// own.
std::string promptWithoutEcho(const std::string& prompt);

// Runs the finder with `arguments` (the process's arguments after the program name) and returns
// the status with which the process ends:
// - 0 after --help, 2 after a usage error (nothing logged or created);
// - 1 when the role's session cannot be made from its credentials (after its error line);
// - 1 when the output path begins with "/" or "."; 0 when something exists at it already
//   ("- Found <path>"); both checks are skipped by "spoke --info";
// - "natgw": 0 once NAT discovery has written the test configuration (its own stops end the
//   run with their status);
// - "spoke": 1 when the controller login fails (its reason logged, never the password);
//   otherwise the status that RunOutcome reports after the discovery.
// Errors that no step handles reach the caller.
int wayscoutMain(const std::vector<std::string>& arguments,
                 const PasswordPrompt& askPassword = promptWithoutEcho);
