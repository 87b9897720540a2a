/*
 * Builds and removes the IAM chain that gives test instances S3 access. The chain is a local
 * policy, a role whose trust policy names a service principal with that policy attached, and an
 * instance profile holding the role. The create functions must run in the order policy, role,
 * profile, because the attach needs the policy ARN and the profile needs the role. Each treats
 * EntityAlreadyExists as reuse and completes the link that is missing. deleteInstanceProfile
 * undoes the chain in reverse; when the attached-policy listing does not give exactly one match,
 * it falls back to removeUnattachedChain. Objects left behind are logged and recorded in
 * RunOutcome.
 */
#include "bin/probeyard/iam_chain.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "bin/probeyard/tags.h"
#include "platform/common.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "sdk/errors.h"

namespace {

const char* const kPolicyName = "orvanta-test-ec2-policy";
const char* const kPolicyDescription = "orvanta test ec2 policy";
const char* const kRoleName = "orvanta-test-ec2-role";
const char* const kRoleDescription = "orvanta test ec2 role";
const char* const kInstanceProfileName = "orvanta-test-ec2-instance-profile";
const char* const kChainTag = "orvanta-test-ec2";

// This makes one Allow statement for one action on every S3 resource; s3AccessPolicy combines
// three of them.
sdk::Json s3Statement(const char* action) {
  return {{"Effect", "Allow"},
          {"Action", sdk::Json::array({action})},
          {"Resource", sdk::Json::array({"arn:aws:s3:::*"})}};
}

// This is needed only when the policy already exists. --account wins, else the STS caller identity
// is used; without either, no ARN can be formed and this throws.
std::string accountOf(const DeployArgs& args, sdk::Client* sts_client) {
  if (args.account) return *args.account;
  if (!sts_client) {
    throw std::runtime_error(std::string("the account of the existing policy ") + kPolicyName +
                             " is unknown: neither --account nor an STS client was given");
  }
  return sts_client->call("GetCallerIdentity").at("Account").get<std::string>();
}

bool holdsRole(const sdk::Json& profile, const std::string& role) {
  // A profile without a Roles list counts as holding no role.
  const auto roles = profile.at("InstanceProfile").value("Roles", sdk::Json::array());
  for (const auto& r : roles) {
    if (r.value("RoleName", "") == role) return true;
  }
  return false;
}

// Only a client error with code NoSuchEntity counts; any other exception type gives false.
bool isNoSuchEntity(const std::exception& e) {
  const auto* clientError = dynamic_cast<const sdk::ClientError*>(&e);
  return clientError != nullptr && clientError->code() == "NoSuchEntity";
}

// For example, {"a", "b"} gives "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// An object of the chain that the removal leaves on purpose: logged and recorded.
void stays(const std::string& what) {
  toolshed::logger()->error("  **Error** {}", what);
  RunOutcome::recordFailure("revert: " + what);
}

// The policy and the role of the chain when the listing of attached policies did not name the
// policy exactly once: a run stopped before the attach, or a removal that failed after deleting
// the policy, leaves them so. Only what nothing else uses is removed: a single policy of the name
// that is attached nowhere, and a role without attached policies and instance profiles. Whatever
// else is found stays, with an error line that says why. A failed request reaches the caller;
// `left` is set to what it leaves.
void removeUnattachedChain(sdk::Client& iam_client, std::string& left) {
  auto log = toolshed::logger();

  std::vector<sdk::Json> named;
  // Scope Local walks only customer-managed policies, across all pages, and the names are compared
  // exactly.
  for (const auto& page : iam_client.paginate("ListPolicies", {{"Scope", "Local"}})) {
    for (const auto& policy : page.value("Policies", sdk::Json::array())) {
      if (policy.value("PolicyName", "") == kPolicyName) named.push_back(policy);
    }
  }
  if (named.size() > 1) {
    std::vector<std::string> arns;
    for (const auto& policy : named) arns.push_back(policy.at("Arn").get<std::string>());
    stays("the policies " + joined(arns) + " stay: more than one policy is named " + kPolicyName);
  } else if (named.size() == 1) {
    const std::string arn = named.front().at("Arn").get<std::string>();
    // Attachments and permissions-boundary uses are added together. For example, 0 + 1 gives 1, so
    // that policy stays.
    const long uses = named.front().value("AttachmentCount", 0L) +
                      named.front().value("PermissionsBoundaryUsageCount", 0L);
    if (uses > 0) {
      stays("the policy " + arn +
            " stays: it is still in use (attachments: " + std::to_string(uses) + ")");
    } else {
      // This is set before the delete, so a failed DeletePolicy reports both objects as possibly
      // left.
      left = "the policy " + arn + " and the role " + kRoleName + " may stay";
      log->info("  Delete policy {}", arn);
      iam_client.call("DeletePolicy", {{"PolicyArn", arn}});
    }
  }

  // The role is examined whatever happened to the policy above.
  left = std::string("the role ") + kRoleName + " may stay";
  try {
    iam_client.call("GetRole", {{"RoleName", kRoleName}});
  } catch (const sdk::ClientError& e) {
    // A missing role ends the removal with nothing more to do; any other lookup error reaches the
    // caller.
    if (e.code() == "NoSuchEntity") return;
    throw;
  }
  std::vector<std::string> attached;
  for (const auto& page :
       iam_client.paginate("ListAttachedRolePolicies", {{"RoleName", kRoleName}})) {
    for (const auto& policy : page.value("AttachedPolicies", sdk::Json::array())) {
      attached.push_back(policy.value("PolicyArn", ""));
    }
  }
  std::vector<std::string> profiles;
  for (const auto& page :
       iam_client.paginate("ListInstanceProfilesForRole", {{"RoleName", kRoleName}})) {
    for (const auto& profile : page.value("InstanceProfiles", sdk::Json::array())) {
      profiles.push_back(profile.value("InstanceProfileName", ""));
    }
  }
  const std::string role = std::string("the role ") + kRoleName + " stays: ";
  if (!attached.empty()) stays(role + "it still has the policy " + joined(attached) + " attached");
  if (!profiles.empty()) stays(role + "it is in the instance profile " + joined(profiles));
  // Both reasons are reported before returning, so a role with both a policy and a profile gets
  // two lines.
  if (!attached.empty() || !profiles.empty()) return;

  left = std::string("the role ") + kRoleName + " stays";
  log->info("  Delete {}", kRoleName);
  iam_client.call("DeleteRole", {{"RoleName", kRoleName}});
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

// Serializes a document as JSON on one line, with ", " and ": " separators and non-ASCII
// characters escaped. Nested objects and arrays recurse, and keys follow the JSON type's iteration
// order. For example, {"a":[1,2]} becomes {"a": [1, 2]}.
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
  // A newly created policy takes its ARN from the reply.
  try {
    const sdk::Json reply = iam_client.call("CreatePolicy", request);
    return reply.at("Policy").at("Arn").get<std::string>();
  } catch (const sdk::ClientError& e) {
    // An existing policy falls through to build its ARN from the account. A client error rethrown
    // here skips the handler below, so only non-client exceptions are logged and traced first.
    if (e.code() != "EntityAlreadyExists") throw;
  } catch (const std::exception& e) {
    log->error("  **Error** {}", e.what());
    orvanta::printTrace(e);
    throw;
  }
  // For example, account 111122223333 gives arn:aws:iam::111122223333:policy/ followed by the
  // policy name.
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

  // The attach is sent whether the role was just created or already existed.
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
    // The add is skipped only when an existing profile already holds the role. A new profile, or
    // one without the role, gets AddRoleToInstanceProfile.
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

  // The first two steps never end the removal; a failure other than "not there" is recorded as
  // what stays.
  const auto profileStep = [&](const std::string& line, const char* operation,
                               const sdk::Json& request, const std::string& stays) {
    log->info(line);
    try {
      iam_client.call(operation, request);
    } catch (const std::exception& e) {
      log->error("  **Error** {}", e.what());
      orvanta::printTrace(e);
      if (!isNoSuchEntity(e)) RunOutcome::recordFailure("revert: " + stays + ": " + e.what());
    }
  };
  profileStep(std::string("  Remove role from instance profile ") + kInstanceProfileName,
              "RemoveRoleFromInstanceProfile",
              {{"InstanceProfileName", kInstanceProfileName}, {"RoleName", kRoleName}},
              std::string("the role ") + kRoleName + " stays in the instance profile " +
                  kInstanceProfileName);
  profileStep(std::string("  Delete instance profile ") + kInstanceProfileName,
              "DeleteInstanceProfile", {{"InstanceProfileName", kInstanceProfileName}},
              std::string("the instance profile ") + kInstanceProfileName + " stays");

  // From here on a failed request ends the removal and reaches the caller; what it leaves is
  // recorded first.
  std::string left =
      std::string("the policy ") + kPolicyName + " and the role " + kRoleName + " may stay";
  try {
    std::vector<std::string> matches;
    // Only attached, locally managed permissions policies are listed, so an unattached leftover
    // with the same name is not a match here.
    auto pages = iam_client.pages(
        "ListPolicies",
        {{"Scope", "Local"}, {"OnlyAttached", true}, {"PolicyUsageFilter", "PermissionsPolicy"}});
    while (auto page = pages.next()) {
      for (const auto& policy : page->value("Policies", sdk::Json::array())) {
        if (policy.value("PolicyName", "") == kPolicyName)
          matches.push_back(policy.at("Arn").get<std::string>());
      }
    }
    // Zero matches, for a policy never attached or already deleted, and several matches both take
    // the cautious path.
    if (matches.size() != 1) {
      removeUnattachedChain(iam_client, left);
      return;
    }
    const std::string& arn = matches.front();

    // `left` is updated before each step, so a recorded failure names exactly what the failing
    // step leaves behind.
    left = "the policy " + arn + " and the role " + kRoleName + " stay";
    log->info("  Detach {} from {} {} ", kRoleName, kPolicyName, arn);
    iam_client.call("DetachRolePolicy", {{"RoleName", kRoleName}, {"PolicyArn", arn}});
    log->info("  Delete policy {}", arn);
    iam_client.call("DeletePolicy", {{"PolicyArn", arn}});
    left = std::string("the role ") + kRoleName + " stays";
    log->info("  Delete {}", kRoleName);
    iam_client.call("DeleteRole", {{"RoleName", kRoleName}});
  } catch (const std::exception& e) {
    RunOutcome::recordFailure("revert: " + left + ": " + e.what());
    throw;
  }
}
