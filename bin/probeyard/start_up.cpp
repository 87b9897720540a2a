#include "bin/probeyard/start_up.h"

#include <iostream>
#include <memory>
#include <optional>

#include "bin/core/Globals.h"
#include "bin/core/test_config.h"
#include "bin/lib/aws/aws.h"
#include "bin/lib/s3/S3BackupCmd.h"
#include "bin/probeyard/command_line.h"
#include "bin/probeyard/deployment.h"
#include "bin/probeyard/iam_chain.h"
#include "bin/probeyard/identity.h"
#include "bin/probeyard/key_file.h"
#include "bin/probeyard/sessions.h"
#include "platform/common.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"

namespace {

const char* const kSecretsPath = "/orvanta/workflow/secrets/";
const char* const kLogFile = "/log/orvanta_benchkit.log";

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// The session of an assumed role; a session that could not be made from the role's credentials
// (start_aws_session has logged why) ends the run with status 1.
sdk::Session assumedSession(const std::string& roleArn, const std::optional<std::string>& profile) {
  AwsSession session = start_aws_session(roleArn, profile);
  if (auto* s = std::get_if<sdk::Session>(&session)) return *s;
  orvanta::stopWithStatus(1);
}

}  // namespace

int probeyardMain(const std::vector<std::string>& arguments) {
  auto parsed = parseDeployArgs(arguments, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const DeployArgs& args = std::get<DeployArgs>(parsed);
  // An output such as /dev/stdout is the descriptor the run was started with: held before the
  // run opens files of its own, which could take its number when it is closed.
  if (!args.revert && args.output_test_config) holdNamedDescriptor(*args.output_test_config);

  toolshed::Common::initLogLocation(args.backup_folder);
  toolshed::Common::logCommandOptions(commandLineText(arguments));
  auto log = toolshed::logger();
  Globals::dry_run = args.dry_run;

  if (!args.backup_folder.empty() &&
      (args.backup_folder[0] == '/' || args.backup_folder[0] == '.')) {
    log->error("Please remove the beginning \"/\" or a \".\" from backup_folder " +
               args.backup_folder);
    return 1;
  }
  if (args.tag_resource) {
    const std::vector<std::string> items = splitAtCommas(*args.tag_resource);
    if (items.size() % 2 != 0) {
      log->info("**Error** incomplete tag_resource pair");
      return 1;
    }
    // Every later run finds the fixtures by their Name tags; a user's Name would replace them.
    for (std::size_t key = 0; key < items.size(); key += 2) {
      if (items[key] == "Name") {
        log->info("**Error** tag_resource may not set the Name tag");
        return 1;
      }
    }
  }

  std::shared_ptr<sdk::Client> s3Client;
  if (!args.revert) {
    if (nonEmpty(args.workflow_account_role)) {
      const std::vector<std::string> items = splitAtCommas(*args.workflow_account_role);
      std::string account, region;
      if (items.size() > 2) {
        account = items[1];
        region = items[2];
      } else {
        const sdk::Json document = get_aws_metadata();
        account = document.at("accountId").get<std::string>();
        region = document.at("region").get<std::string>();
      }
      const std::string roleArn = "arn:aws:iam::" + account + ":role/" + items[0];
      log->info("- Use role " + roleArn + " for SSM access");
      const sdk::Session workflow = assumedSession(roleArn, args.profile);
      const auto ssmClient = workflow.client("ssm", region);
      s3Client = workflow.client("s3");
      if (nonEmpty(args.key_name)) {
        getPemKeyFromSSM(*ssmClient, kSecretsPath + *args.key_name, args);
      }
    } else {
      s3Client = sdk::Session::fromProfile(args.profile).client("s3");
    }
  }

  const sdk::Session deployment = nonEmpty(args.assume_role)
                                      ? assumedSession(*args.assume_role, args.profile)
                                      : sdk::Session::fromProfile(args.profile);
  const auto ec2Client = deployment.client("ec2", args.region);
  const auto iamClient = deployment.client("iam", args.region);

  if (!args.revert) {
    const std::string ami = get_latest_amazon_linux_ami(*ec2Client, args);
    // Names the account of an existing test policy when --account is not given.
    const auto stsClient =
        args.ec2_role == "default" ? deployment.client("sts", args.region) : nullptr;
    deployEc2s(*ec2Client, s3Client.get(), *iamClient, ami, args, stsClient.get());
  } else {
    terminateEc2s(*ec2Client, *iamClient, args);
    if (args.ec2_role == "default") deleteInstanceProfile(*iamClient);
  }

  if (nonEmpty(args.s3_bucket)) {
    // The copy ends, like the run, with the closing lines of its failures (flushed), which the
    // end of the run then does not repeat.
    orvanta::logClosingLines();
    S3BackupCmd(s3Client.get(), ".", args.s3_bucket, args.backup_folder + kLogFile).uploadAFile();
  }
  return RunOutcome().getStatus();
}
