#include "bin/probeyard/iam_chain.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "bin/probeyard/tags.h"
#include "platform/common.h"
#include "platform/stop.h"
#include "sdk/errors.h"

namespace {

const char* const kPolicyName = "orvanta-test-ec2-policy";
const char* const kPolicyDescription = "orvanta test ec2 policy";
const char* const kRoleName = "orvanta-test-ec2-role";
const char* const kRoleDescription = "orvanta test ec2 role";
const char* const kInstanceProfileName = "orvanta-test-ec2-instance-profile";
const char* const kChainTag = "orvanta-test-ec2";

sdk::Json s3Statement(const char* action) {
  return {{"Effect", "Allow"},
          {"Action", sdk::Json::array({action})},
          {"Resource", sdk::Json::array({"arn:aws:s3:::*"})}};
}

std::string accountOf(const DeployArgs& args, sdk::Client* sts_client) {
  if (args.account) return *args.account;
  if (!sts_client) {
    throw std::runtime_error(std::string("the account of the existing policy ") + kPolicyName +
                             " is unknown: neither --account nor an STS client was given");
  }
  return sts_client->call("GetCallerIdentity").at("Account").get<std::string>();
}

bool holdsRole(const sdk::Json& profile, const std::string& role) {
  const auto roles = profile.at("InstanceProfile").value("Roles", sdk::Json::array());
  for (const auto& r : roles) {
    if (r.value("RoleName", "") == role) return true;
  }
  return false;
}

}  // namespace

sdk::Json s3AccessPolicy() {
  return {{"Version", "2012-10-17"},
          {"Statement", sdk::Json::array({s3Statement("s3:ListBucket"), s3Statement("s3:GetObject"),
                                          s3Statement("s3:PutObject")})}};
}

sdk::Json ec2TrustPolicy(const std::string& service_principal) {
  return {{"Version", "2012-10-17"},
          {"Statement", sdk::Json::array({{{"Effect", "Allow"},
                                           {"Principal", {{"Service", service_principal}}},
                                           {"Action", "sts:AssumeRole"}}})}};
}

std::string policyText(const sdk::Json& document) {
  if (document.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : document.items()) {
      if (!first) out += ", ";
      first = false;
      out += sdk::Json(key).dump(-1, ' ', true) + ": " + policyText(value);
    }
    return out + "}";
  }
  if (document.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& value : document) {
      if (!first) out += ", ";
      first = false;
      out += policyText(value);
    }
    return out + "]";
  }
  return document.dump(-1, ' ', true);
}

std::string createS3Policy(sdk::Client& iam_client, const DeployArgs& args,
                           sdk::Client* sts_client) {
  auto log = toolshed::logger();
  log->info("- Create policy {}", kPolicyName);

  const sdk::Json request = {{"PolicyName", kPolicyName},
                             {"PolicyDocument", policyText(s3AccessPolicy())},
                             {"Description", kPolicyDescription},
                             {"Tags", nameTagList(kChainTag, std::nullopt)}};
  try {
    const sdk::Json reply = iam_client.call("CreatePolicy", request);
    return reply.at("Policy").at("Arn").get<std::string>();
  } catch (const sdk::ClientError& e) {
    if (e.code() != "EntityAlreadyExists") throw;
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
    orvanta::printTrace(e);
    throw;
  }
  return "arn:aws:iam::" + accountOf(args, sts_client) + ":policy/" + kPolicyName;
}

void createEc2Role(sdk::Client& iam_client, const std::string& policy_arn,
                   const std::string& service_principal) {
  auto log = toolshed::logger();
  log->info("- Create role {}", kRoleName);

  try {
    iam_client.call("CreateRole",
                    {{"RoleName", kRoleName},
                     {"AssumeRolePolicyDocument", policyText(ec2TrustPolicy(service_principal))},
                     {"Description", kRoleDescription}});
  } catch (const sdk::ClientError& e) {
    // An existing role may come from a run that stopped before the attach; attaching again is
    // harmless, so the chain is completed rather than trusted.
    if (e.code() == "EntityAlreadyExists") log->info("  **Alert** {}", e.what());
  }

  log->info("- Attach policy to role");
  iam_client.call("AttachRolePolicy", {{"RoleName", kRoleName}, {"PolicyArn", policy_arn}});
}

void createInstanceProfile(sdk::Client& iam_client) {
  auto log = toolshed::logger();
  log->info("- Create instance profile {}", kInstanceProfileName);

  try {
    iam_client.call("CreateInstanceProfile", {{"InstanceProfileName", kInstanceProfileName},
                                              {"Tags", nameTagList(kChainTag, std::nullopt)}});
  } catch (const sdk::ClientError& e) {
    if (e.code() == "EntityAlreadyExists") {
      log->info("  **Alert** {}", e.what());
      // A profile left without its role by an interrupted run gets it now.
      const sdk::Json profile =
          iam_client.call("GetInstanceProfile", {{"InstanceProfileName", kInstanceProfileName}});
      if (holdsRole(profile, kRoleName)) return;
    }
  }

  log->info("- Add role to instance profile");
  iam_client.call("AddRoleToInstanceProfile",
                  {{"InstanceProfileName", kInstanceProfileName}, {"RoleName", kRoleName}});
}

void deleteInstanceProfile(sdk::Client& iam_client) {
  auto log = toolshed::logger();

  log->info("  Remove role from instance profile {}", kInstanceProfileName);
  try {
    iam_client.call("RemoveRoleFromInstanceProfile",
                    {{"InstanceProfileName", kInstanceProfileName}, {"RoleName", kRoleName}});
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
    orvanta::printTrace(e);
  }

  log->info("  Delete instance profile {}", kInstanceProfileName);
  try {
    iam_client.call("DeleteInstanceProfile", {{"InstanceProfileName", kInstanceProfileName}});
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
    orvanta::printTrace(e);
  }

  std::vector<std::string> matches;
  auto pages = iam_client.pages(
      "ListPolicies",
      {{"Scope", "Local"}, {"OnlyAttached", true}, {"PolicyUsageFilter", "PermissionsPolicy"}});
  while (auto page = pages.next()) {
    for (const auto& policy : page->value("Policies", sdk::Json::array())) {
      if (policy.value("PolicyName", "") == kPolicyName)
        matches.push_back(policy.at("Arn").get<std::string>());
    }
  }
  if (matches.size() != 1) return;
  const std::string& arn = matches.front();

  log->info("  Detach {} from {} {} ", kRoleName, kPolicyName, arn);
  iam_client.call("DetachRolePolicy", {{"RoleName", kRoleName}, {"PolicyArn", arn}});
  log->info("  Delete policy {}", arn);
  iam_client.call("DeletePolicy", {{"PolicyArn", arn}});
  log->info("  Delete {}", kRoleName);
  iam_client.call("DeleteRole", {{"RoleName", kRoleName}});
}
