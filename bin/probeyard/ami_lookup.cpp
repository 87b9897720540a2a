/*
 * Finds a machine image ID in one of two ways and logs the lookup. getAMIByName takes the first
 * image that EC2's DescribeImages lists for the name filter, limited to public, Amazon-owned
 * images that are not deprecated. getAMI reads the Parameter Store listing under one fixed path,
 * page by page, and takes the first parameter whose name ends with the image text. When nothing
 * matches, each logs an error line and stops with status 1.
 */
#include "bin/probeyard/ami_lookup.h"

#include "platform/common.h"
#include "platform/stop.h"

namespace {
const char* const kAmiParameterPath = "/aws/service/ami-amazon-linux-latest";
}  // namespace

std::string getAMIByName(sdk::Client& ec2_client, const DeployArgs& args) {
  auto log = toolshed::logger();
  log->info("{}", "- Lookup AMI for " + args.image);
  const sdk::Json reply = ec2_client.call(
      "DescribeImages", {{"ExecutableUsers", {"all"}},
                         {"Filters", {{{"Name", "name"}, {"Values", {args.image}}}}},
                         {"Owners", {"amazon"}},
                         {"IncludeDeprecated", false}});
  const sdk::Json& images = reply.at("Images");
  if (images.empty()) {
    log->error("{}", "  **Error** Failed to find image " + args.image);
    orvanta::stopWithStatus(1);
  }
  const std::string id = images.at(0).at("ImageId").get<std::string>();
  log->info("{}", "  " + id);
  return id;
}

std::string getAMI(sdk::Client& ssm_client, const DeployArgs& args) {
  auto log = toolshed::logger();
  log->info("{}", "- Lookup AMI for " + args.image);
  sdk::Pages pages = ssm_client.pages("GetParametersByPath", {{"Path", kAmiParameterPath}});
  while (const std::optional<sdk::Json> page = pages.next()) {
    for (const sdk::Json& parameter : page->at("Parameters")) {
      const std::string name = parameter.at("Name").get<std::string>();
      // This is a literal suffix test with no wildcards, so an empty image matches the first name
      // listed.
      if (name.size() >= args.image.size() &&
          name.compare(name.size() - args.image.size(), args.image.size(), args.image) == 0) {
        const std::string value = parameter.at("Value").get<std::string>();
        log->info("{}", "  " + value);
        return value;
      }
    }
  }
  log->error("{}", "  **Error** Failed to find image " + args.image);
  orvanta::stopWithStatus(1);
}
