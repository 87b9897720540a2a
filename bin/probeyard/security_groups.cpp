/*
 * Finds, creates and deletes the two test security groups of a VPC: the instance group, whose
 * single inbound rule allows SSH from the deployer's public address, and the private-interface
 * group, which gets no rule here. The deployer's address comes from an HTTPS echo service whose
 * URL and CA bundle are read from the environment by echoSettings and used by askPublicIp.
 * Creation always starts with findSg, so a group left by an earlier run is reused and not created
 * twice. Lookup refusals reach callers as data in SgLookup. Creation failures are printed and
 * handed to stopWithStatus(1), while deletion failures are only recorded in RunOutcome so a revert
 * can go on.
 */
#include "bin/probeyard/security_groups.h"

#include <stdexcept>

#include "bin/core/ipv4.h"
#include "bin/probeyard/tags.h"
#include "platform/common.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "sdk/errors.h"
#include "sdk/http.h"
#include "sdk/text.h"

namespace {

// Groups are found again by these names, so renaming one would leave the groups of earlier runs
// unfound and undeleted.
const char* const kInstanceSgName = "orvanta-test-ec2-sg";
const char* const kPrivateInfSgName = "orvanta-test-ec2-private-interface-sg";
const char* const kDescription = "Orvanta test ec2";

void info(const std::string& text) { toolshed::logger()->info("{}", text); }

sdk::Json createRequest(const std::string& name, const std::string& vpc_id,
                        const DeployArgs& args) {
  return {{"Description", kDescription},
          {"GroupName", name},
          {"VpcId", vpc_id},
          {"TagSpecifications",
           {{{"ResourceType", "security-group"}, {"Tags", nameTagList(name, args.tag_resource)}}}}};
}

// The address must come over verified TLS: a plain-HTTP setting is refused before any request.
bool isHttpsUrl(const std::string& url) {
  const std::string_view scheme = "https://";
  return url.size() >= scheme.size() &&
         sdk::text::equalsIgnoreCase(std::string_view(url).substr(0, scheme.size()), scheme);
}

// The one inbound rule of the instance group: SSH from the deployer's address alone.
void authorizeSsh(sdk::Client& ec2_client, const std::string& groupId, const std::string& address) {
  ec2_client.call(
      "AuthorizeSecurityGroupIngress",
      {{"GroupId", groupId},
       {"IpPermissions",
        {{{"FromPort", 22},
          {"IpProtocol", "tcp"},
          {"IpRanges",
           {{{"CidrIp", address + "/32"}, {"Description", "SSH access from the workflow engine"}}}},
          {"ToPort", 22}}}}});
}

// authorizeSsh, where a refusal "InvalidPermission.Duplicate" means that another run of the same
// VPC gave the group this rule meanwhile: the group is as wanted, so that is logged and taken as
// done. Every other refusal is thrown on.
void authorizeSshUnlessPresent(sdk::Client& ec2_client, const std::string& groupId,
                               const std::string& address) {
  try {
    authorizeSsh(ec2_client, groupId, address);
  } catch (const sdk::ClientError& e) {
    // A bare throw rethrows the original ClientError, so the caller still sees its code.
    if (e.code() != "InvalidPermission.Duplicate") throw;
    info("  SSH rule already present (InvalidPermission.Duplicate)");
  }
}

// Whether the group's record lists any inbound rule; a record without "IpPermissions" lists none.
bool hasInboundRule(const sdk::Json& group) {
  // find returns end() for a missing key, and an empty "IpPermissions" array also counts as no
  // rule.
  const auto rules = group.find("IpPermissions");
  return rules != group.end() && !rules->empty();
}

}  // namespace

EchoSettings echoSettings(const sdk::Environment& env) {
  EchoSettings s;
  // An empty variable counts as unset and leaves the default url of EchoSettings.
  if (auto url = env("ORVANTA_ECHO_URL"); url && !url->empty()) s.url = *url;
  // ORVANTA_CA_BUNDLE is checked first. The loop stops at the first non-empty value, so
  // AWS_CA_BUNDLE is used only when the first one is unset or empty.
  for (const char* name : {"ORVANTA_CA_BUNDLE", "AWS_CA_BUNDLE"}) {
    if (auto ca = env(name); ca && !ca->empty()) {
      s.caBundle = *ca;
      break;
    }
  }
  return s;
}

std::string askPublicIp(const EchoSettings& settings) {
  if (!isHttpsUrl(settings.url)) {
    throw std::runtime_error("public-IP echo service address is not an HTTPS URL");
  }
  sdk::HttpRequest request;
  request.method = "GET";
  request.url = settings.url;
  sdk::HttpOptions options;
  // The same timeout bounds both the connection and the whole exchange.
  options.connectTimeout = settings.timeout;
  options.totalTimeout = settings.timeout;
  options.caBundle = settings.caBundle;
  const sdk::HttpResponse response = sdk::defaultTransport()->send(request, options);
  if (response.status != 200) {
    throw std::runtime_error("public-IP echo service answered HTTP status " +
                             std::to_string(response.status));
  }
  sdk::Json reply;
  try {
    reply = sdk::Json::parse(response.body);
  } catch (const sdk::Json::parse_error&) {
    throw std::runtime_error("public-IP echo service answered with a body that is not JSON");
  }
  // The checks short-circuit, so get<std::string> runs only on a string. parseIpv4 rejects values
  // such as an IPv6 text or a host name.
  if (!reply.is_object() || !reply.contains("ip") || !reply["ip"].is_string() ||
      !parseIpv4(reply["ip"].get<std::string>())) {
    throw std::runtime_error("public-IP echo service gave no IPv4 address in \"ip\"");
  }
  return reply["ip"].get<std::string>();
}

SgLookup findSg(sdk::Client& ec2_client, const std::string& vpc_id, const std::string& sg_name) {
  auto log = toolshed::logger();
  SgLookup found;
  // Only sdk::ClientError is caught here; any other exception propagates to the caller.
  try {
    const sdk::Json reply = ec2_client.call("DescribeSecurityGroups",
                                            {{"Filters",
                                              {{{"Name", "vpc-id"}, {"Values", {vpc_id}}},
                                               {{"Name", "group-name"}, {"Values", {sg_name}}}}}});
    const auto groups = reply.find("SecurityGroups");
    // Only the first matching group is used. An absent or empty list leaves group empty with no
    // refusal, which means "not there".
    if (groups != reply.end() && groups->is_array() && !groups->empty()) {
      found.group = groups->at(0);
    }
  } catch (const sdk::ClientError& e) {
    if (e.code() == "InvalidGroup.NotFound") {
      log->error("{}", "  **Error** SG not found " + sg_name + " in " + vpc_id);
    }
    // Every refusal code is kept, not only NotFound, so callers can tell absence from a refused
    // lookup.
    found.refusal = e.code();
  }
  return found;
}

std::optional<std::string> getSgId(sdk::Client& ec2_client, const std::string& vpc_id,
                                   const std::string& sg_name) {
  const SgLookup found = findSg(ec2_client, vpc_id, sg_name);
  // A refused lookup also yields nullopt here, so the caller sees the same result as for a missing
  // group.
  if (!found.group) return std::nullopt;
  return found.group->at("GroupId").get<std::string>();
}

std::optional<std::string> createSG(sdk::Client& ec2_client, const std::string& vpc_id,
                                    const DeployArgs& args) {
  if (const SgLookup found = findSg(ec2_client, vpc_id, kInstanceSgName); found.group) {
    const std::string existing = found.group->at("GroupId").get<std::string>();
    info(std::string("- Reuse existing SG ") + kInstanceSgName + " " + existing + " in " + vpc_id);
    if (hasInboundRule(*found.group)) return existing;
    // Only a run that ended between the creation and the rule leaves the group so; nothing could
    // reach its instances.
    info(std::string("  Security group ") + kInstanceSgName + " " + existing +
         " has no inbound rule: authorize SSH from the workflow engine");
    try {
      // The address is asked for even in a dry run, so a bad echo configuration shows up without
      // changing anything.
      const std::string address = askPublicIp(echoSettings());
      if (!args.dry_run) authorizeSshUnlessPresent(ec2_client, existing, address);
    } catch (const std::exception& e) {
      orvanta::printTrace(e);
      orvanta::stopWithStatus(1);
    }
    return existing;
  }
  const sdk::Json request = createRequest(kInstanceSgName, vpc_id, args);
  info(std::string("- Create SG ") + kInstanceSgName + " in " + vpc_id);
  std::string groupId;
  try {
    // The address is fetched before CreateSecurityGroup, so an unreachable echo service stops the
    // run before a group without a rule could be made.
    const std::string address = askPublicIp(echoSettings());
    // A dry run returns nullopt, because no group id exists yet.
    if (args.dry_run) return std::nullopt;
    groupId = ec2_client.call("CreateSecurityGroup", request).at("GroupId").get<std::string>();
    info("  " + groupId);
    // The rule comes after creation. If this step fails, the group remains without a rule, which
    // is the case the reuse branch repairs on the next run.
    authorizeSshUnlessPresent(ec2_client, groupId, address);
  } catch (const std::exception& e) {
    orvanta::printTrace(e);
    orvanta::stopWithStatus(1);
  }
  return groupId;
}

std::optional<std::string> createPrivateInfSG(sdk::Client& ec2_client, const std::string& vpc_id,
                                              const DeployArgs& args) {
  // The private-interface group needs no address and no rule, so an existing one is reused as it
  // is.
  if (auto existing = getSgId(ec2_client, vpc_id, kPrivateInfSgName)) {
    info(std::string("- Reuse existing SG ") + kPrivateInfSgName + " " + *existing + " in " +
         vpc_id);
    return existing;
  }
  const sdk::Json request = createRequest(kPrivateInfSgName, vpc_id, args);
  info(std::string("- Create SG ") + kPrivateInfSgName + " in " + vpc_id);
  std::string groupId;
  try {
    if (args.dry_run) return std::nullopt;
    groupId = ec2_client.call("CreateSecurityGroup", request).at("GroupId").get<std::string>();
    info("  " + groupId);
  } catch (const std::exception& e) {
    orvanta::printTrace(e);
    orvanta::stopWithStatus(1);
  }
  return groupId;
}

void deleteSGNamed(sdk::Client& ec2_client, const std::string& vpc_id, const std::string& sg_name,
                   const DeployArgs& args) {
  info("- Delete SG " + sg_name);
  const SgLookup found = findSg(ec2_client, vpc_id, sg_name);
  if (!found.group) {
    info("  not found");
    // InvalidGroup.NotFound means the group is already gone. Any other refusal code is recorded as
    // a failure while the revert continues.
    if (found.refusal && *found.refusal != "InvalidGroup.NotFound") {
      RunOutcome::recordFailure("revert: lookup of security group " + sg_name + " in " + vpc_id +
                                " refused (" + *found.refusal + "); the group may remain");
    }
    return;
  }
  const std::string sgId = found.group->at("GroupId").get<std::string>();
  info("  delete SG " + sgId);
  deleteSG(ec2_client, sgId, args);
}

void deleteSG(sdk::Client& ec2_client, const std::string& sgId, const DeployArgs& args) {
  // A dry run skips only the call; the caller's log lines are still printed.
  if (args.dry_run) return;
  try {
    ec2_client.call("DeleteSecurityGroup", {{"GroupId", sgId}});
  } catch (const std::exception& e) {
    orvanta::printTrace(e);
    // The failure is recorded instead of rethrown, so the remaining revert steps still run.
    RunOutcome::recordFailure("deletion of security group " + sgId + " failed: " + e.what());
  }
}
