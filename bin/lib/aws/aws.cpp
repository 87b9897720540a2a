/*
 * Finds the newest available x86_64 image owned by Amazon whose name matches the requested
 * pattern, using one DescribeImages call, and logs the one chosen. The images in the reply are
 * ranked by their CreationDate text, newest first, and among equal dates the reply's order is
 * kept.
 */
#include "bin/lib/aws/aws.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/common.h"
#include "platform/stop.h"

std::string get_latest_amazon_linux_ami(sdk::Client& ec2_client, const DeployArgs& args) {
  auto log = toolshed::logger("bin.lib.aws");
  const sdk::Json request = {
      {"Owners", {"amazon"}},
      {"Filters",
       {
           {{"Name", "name"}, {"Values", {args.image}}},
           {{"Name", "state"}, {"Values", {"available"}}},
           {{"Name", "architecture"}, {"Values", {"x86_64"}}},
       }},
  };
  const sdk::Json reply = ec2_client.call("DescribeImages", request);
  const auto found = reply.find("Images");
  // A reply without an Images array counts as empty, which leads to the not-found error below.
  const sdk::Json images = found != reply.end() && found->is_array() ? *found : sdk::Json::array();

  // Every record's CreationDate is read before the sort, so a record without one fails here.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    order.emplace_back(images[i].at("CreationDate").get<std::string>(), i);
  }
  // Descending text order ranks timestamps that share the one fixed form by time. stable_sort
  // keeps the reply's order among equal dates, so of two images dated 2024-02-02 the first in the
  // reply comes first.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  // The region is used only in the log lines, and an absent region prints as "None".
  const std::string region = args.region.value_or("None");
  if (order.empty()) {
    log->error("{}", "**Error** Failed to find image " + args.image + " in " + region);
    orvanta::stopWithStatus(1);
  }
  const sdk::Json& newest = images[order.front().second];
  const std::string imageId = newest.at("ImageId").get<std::string>();
  log->info("{}", "- Found image " + newest.at("Name").get<std::string>() + " in " + region +
                      " with " + imageId);
  return imageId;
}
