#include "bin/wayscout/command_line.h"

#include <CLI/CLI.hpp>
#include <set>

#include "bin/core/cli_options.h"

using namespace cli_options;

namespace {

const char* const kUsage =
    "usage: wayscout --vpc VPC --assume_role ASSUME_ROLE --region REGION --backup_folder "
    "BACKUP_FOLDER [--profile PROFILE] [--output_test_config OUTPUT_TEST_CONFIG] [--s3_bucket "
    "S3_BUCKET] {spoke,natgw} ...\n"
    "Run \"wayscout --help\" for every option.\n";

const std::string kPasswordOption = "--controller_password";
const std::string kJoinedPassword = kPasswordOption + "=";

int usageError(std::ostream& err, const std::string& what) {
  err << kUsage << "wayscout: error: " << what << "\n";
  return 2;
}

// `arguments` with every password that the parser can take replaced: the argument after
// "--controller_password" becomes kPasswordMask, and "--controller_password=<value>" (an empty
// value included) becomes "--controller_password=" and kPasswordMask, wherever they stand.
std::vector<std::string> maskedArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown;
  shown.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (i > 0 && arguments[i - 1] == kPasswordOption) {
      shown.push_back(kPasswordMask);
    } else if (a.rfind(kJoinedPassword, 0) == 0) {
      shown.push_back(kJoinedPassword + kPasswordMask);
    } else {
      shown.push_back(a);
    }
  }
  return shown;
}

}  // namespace

std::variant<FinderArgs, int> parseFinderArgs(const std::vector<std::string>& arguments,
                                              std::ostream& out, std::ostream& err) {
  FinderArgs args;
  CLI::App app{kWayscoutDescription, "wayscout"};
  app.get_formatter()->column_width(40);
  text(app, "--vpc", args.vpc, "AWS VPC ID")->required();
  optionalText(app, "--profile", args.profile, "AWS Credentials Profile Name");
  text(app, "--assume_role", args.assume_role, "AWS IAM role ARN to assume")->required();
  text(app, "--region", args.region, "AWS Region")->required();
  text(app, "--output_test_config", args.output_test_config,
       "specify output test config file name");
  text(app, "--backup_folder", args.backup_folder, "specify backup folder")->required();
  optionalText(app, "--s3_bucket", args.s3_bucket, "s3 bucket name");

  CLI::App* spoke = app.add_subcommand("spoke", "search subnet with spoke");
  optionalText(*spoke, "--controller_ip", args.controller_ip, "Orvanta Controller IP");
  optionalText(*spoke, "--controller_user", args.controller_user, "Orvanta Controller user");
  optionalText(*spoke, kPasswordOption, args.controller_password, "Orvanta Controller password");
  optionalText(*spoke, "--spoke_gw_name", args.spoke_gw_name,
               "find subnet(s) with spoke gateway <spoke_gw_name>");
  spoke->add_flag("--horizontal_scaling", args.horizontal_scaling,
                  "find subnet(s) with horizontal-scaling spoke gateway");
  spoke->add_flag("--info", args.info, "show spoke gateway private subnet info");
  CLI::App* natgw = app.add_subcommand("natgw", "search subnet with natgw");
  app.require_subcommand(0, 1);

  try {
    parse(app, arguments);
  } catch (const CLI::CallForHelp&) {
    out << app.help();  // the help of the subcommand when one was named before --help
    return 0;
  } catch (const CLI::ParseError& e) {
    // An unexpected argument may be a password: one that the option before it took, one that
    // was meant for the option or an empty "--controller_password=" before it (also past a "--"
    // between them, which CLI11 takes as the value), or one typed again after it was given
    // joined to the option.
    const auto isPasswordOption = [&arguments](std::size_t at) {
      return arguments[at] == kPasswordOption || arguments[at] == kJoinedPassword;
    };
    std::set<std::string> secrets;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      if ((i > 0 && isPasswordOption(i - 1)) ||
          (i > 1 && arguments[i - 1] == "--" && isPasswordOption(i - 2))) {
        secrets.insert(a);
      }
      if (a.size() > kJoinedPassword.size() && a.rfind(kJoinedPassword, 0) == 0) {
        secrets.insert(a.substr(kJoinedPassword.size()));
      }
    }
    const auto showArgument = [&secrets](const std::string& a) {
      if (a.rfind(kJoinedPassword, 0) == 0) return kJoinedPassword + kPasswordMask;
      return secrets.count(a) > 0 ? std::string(kPasswordMask) : a;
    };
    return usageError(err, parseErrorText(app, e, showArgument));
  }
  if (spoke->parsed()) {
    args.subparser_name = "spoke";
  } else if (natgw->parsed()) {
    args.subparser_name = "natgw";
  } else {
    return usageError(err, "a subcommand is required: spoke or natgw");
  }
  // An empty folder would put the log and the output at the filesystem's root.
  if (args.backup_folder.empty()) {
    return usageError(err, "argument --backup_folder: expected a folder name");
  }
  // An empty name would make the backup folder itself the output file.
  if (args.output_test_config.empty()) {
    return usageError(err, "argument --output_test_config: expected a file name");
  }
  if (args.subparser_name == "spoke" && !args.controller_ip) {
    return usageError(err, "spoke needs --controller_ip");
  }
  return args;
}

std::string commandLineText(const std::vector<std::string>& arguments) {
  std::string text = "wayscout";
  for (const auto& a : maskedArguments(arguments)) text += " " + a;
  return text;
}
