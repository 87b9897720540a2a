/*
 * Builds probeyard's CLI11 parser over a DeployArgs record, runs it, then applies two checks of
 * its own after parsing. Every outcome becomes either the filled record or an exit status. Help
 * goes to `out` with status 0. Each usage error goes to `err` as the usage text plus one error
 * line, with status 2. commandLineText rebuilds the command line for the log.
 */
#include "bin/probeyard/command_line.h"

#include <CLI/CLI.hpp>

#include "bin/core/cli_options.h"

using namespace cli_options;

namespace {

const char* const kUsage =
    "usage: probeyard --test_config TEXT --backup_folder TEXT [--output_test_config TEXT] "
    "[--revert] [--dry_run] [--eip] [OPTIONS]\n"
    "Run \"probeyard --help\" for every option.\n";

// Every usage error passes through here, so each begins with the same usage text; 2 is the status
// the caller ends with.
int usageError(std::ostream& err, const std::string& what) {
  err << kUsage << "probeyard: error: " << what << "\n";
  return 2;
}

}  // namespace

std::variant<DeployArgs, int> parseDeployArgs(const std::vector<std::string>& arguments,
                                              std::ostream& out, std::ostream& err) {
  DeployArgs args;
  CLI::App app{kProbeyardDescription, "probeyard"};
  app.get_formatter()->column_width(36);  // every option's help text on the option's own line
  app.add_flag("--revert", args.revert, "revert the operation");
  app.add_flag("--dry_run", args.dry_run,
               "dry run: only log what the run would do");
  optionalText(app, "--account", args.account, "account");
  optionalText(app, "--region", args.region, "region");
  optionalText(app, "--private_subnet_id", args.private_subnet_id, "private subnet ID");
  optionalText(app, "--key_name", args.key_name, "key name");
  optionalText(app, "--s3_bucket", args.s3_bucket, "s3 bucket name");
  optionalText(app, "--assume_role", args.assume_role,
               "Specify the role used to deploy EC2 in the account");
  optionalText(app, "--profile", args.profile,
               "Specify the AWS Credentials profile used to deploy EC2 in the account");
  optionalText(app, "--ec2_role", args.ec2_role, "Specify the role to assign to the EC2");
  text(app, "--test_config", args.test_config, "specify input test config file");
  // CLI11 checks required options during parse, so a missing one arrives below as a ParseError.
  app.get_option("--test_config")->required();
  optionalText(app, "--output_test_config", args.output_test_config,
               "specify output test config file");
  optionalText(app, "--tag_resource", args.tag_resource, "tag created resources, e.g., sg, vm");
  text(app, "--instance_type", args.instance_type, "instance type, default to t3.micro");
  text(app, "--image", args.image, "VM image name, default to al2023-ami-2023*");
  optionalText(app, "--workflow_account_role", args.workflow_account_role,
               "specify workflow account <role>,<number>,<region> where account number and "
               "region are optional");
  text(app, "--backup_folder", args.backup_folder,
       "specify a local folder for storing the VPC specific key-pair");
  app.get_option("--backup_folder")->required();
  app.add_flag("--eip", args.eip, "Use EIP");

  // parse and parseErrorText come from cli_options. A help request is caught before any
  // required-option error, so "--help" alone yields status 0.
  try {
    parse(app, arguments);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return usageError(err, parseErrorText(app, e));
  }
  // An empty folder would put the log and the key file at the filesystem's root.
  if (args.backup_folder.empty()) {
    return usageError(err, "argument --backup_folder: expected a folder name");
  }
  // Only a revert may leave out the output path; for example, a line with neither --revert nor
  // --output_test_config returns 2.
  if (!args.revert && !args.output_test_config) {
    return usageError(err, "--output_test_config is required for a deployment");
  }
  return args;
}

std::string commandLineText(const std::vector<std::string>& arguments) {
  std::string text = "probeyard";
  // Arguments are joined as received, without quoting: "a b.json" reads as two words, and an empty
  // argument leaves a trailing blank.
  for (const auto& a : arguments) text += " " + a;
  return text;
}
