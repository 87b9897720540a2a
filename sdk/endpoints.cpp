/*
 * Resolves a service's endpoint host, signing region and partition from the embedded partition
 * data. It first matches the region to a partition, then layers the endpoint's own entry over the
 * service's defaults and then the partition's defaults. partitions() parses the embedded JSON once
 * and compiles each partition's region pattern. partitionEndpoint() walks those partitions in data
 * order and hands the first one that knows the region to resolveIn(). serviceEndpoint() then
 * patches the result with IAM's own variant hosts and refuses FIPS S3 in aws-cn. The parsed data
 * and patterns live in function-local statics shared by every call, and each Partition points into
 * them.
 */
#include "sdk/endpoints.h"

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "sdk/errors.h"
#include "sdk/json.h"

namespace sdk {

// Defined in the generated models_data.cpp (see embed_models.cmake).
const std::map<std::string, std::string>& embeddedModels();

namespace {

// One partition of the parsed data, with its region pattern compiled once; data points into the
// static Json inside partitions(), which lives for the rest of the program.
struct Partition {
  const Json* data;
  std::regex regionRegex;
};

// Both statics are initialised once, on first call. data is declared before list because list
// holds pointers into it. If the embedded file is missing, the throw leaves data uninitialised, so
// a later call tries again.
const std::vector<Partition>& partitions() {
  static const Json data = [] {
    const auto& files = embeddedModels();
    auto it = files.find("endpoints.json");
    if (it == files.end()) throw Error("No embedded partition data (endpoints.json)");
    return Json::parse(it->second);
  }();
  static const std::vector<Partition> list = [] {
    std::vector<Partition> out;
    for (const Json& p : data.at("partitions")) {
      // A partition without regionRegex gets "^$", which regex_search matches only on an empty
      // string, so such a partition knows only its listed regions.
      out.push_back({&p, std::regex(p.value("regionRegex", "^$"))});
    }
    return out;
  }();
  return list;
}

// Looks a key up without inserting. A missing key yields one shared empty object, so chained calls
// such as member(member(x, "a"), "b") and loops over the result need no checks.
const Json& member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

// The variant of `data` whose tags are exactly `tags`, or nullptr.
const Json* variantOf(const Json& data, const std::set<std::string>& tags) {
  // Tags are gathered into a set and compared to the requested set as a whole, so their order in
  // the data does not matter, and a variant tagged fips and dualstack does not match a request for
  // fips alone.
  for (const Json& variant : member(data, "variants")) {
    std::set<std::string> have;
    for (const Json& tag : member(variant, "tags")) have.insert(tag.get<std::string>());
    if (have == tags) return &variant;
  }
  return nullptr;
}

// Adds the keys of `from` that `into` does not have yet.
void mergeMissing(const Json& from, Json& into) {
  for (const auto& [key, value] : from.items()) {
    // Existing keys win, so merging from the most to the least specific source gives the first
    // source precedence.
    if (!into.contains(key)) into[key] = value;
  }
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// endpointName picks the endpoint entry and fills {region} in the host template. region serves
// only as the fallback signing region. The two differ when a partition-wide endpoint answers for a
// region.
PartitionEndpoint resolveIn(const Json& partition, const std::string& service,
                            const Json& serviceData, const std::string& endpointName,
                            const std::string& region, bool fips, bool dualstack) {
  const Json& endpointData = member(member(serviceData, "endpoints"), endpointName.c_str());
  const Json& serviceDefaults = member(serviceData, "defaults");
  const Json& partitionDefaults = member(partition, "defaults");
  Json result = Json::object();
  // The matching variant at each level is merged first, so any level's variant hostname beats the
  // plain hostname of every level. The endpoint's plain keys follow, then dnsSuffix and the
  // defaults.
  if (fips || dualstack) {
    std::set<std::string> tags;
    if (dualstack) tags.insert("dualstack");
    if (fips) tags.insert("fips");
    for (const Json* level : {&endpointData, &serviceDefaults, &partitionDefaults}) {
      if (const Json* variant = variantOf(*level, tags)) mergeMissing(*variant, result);
    }
    // No level has a variant with exactly these tags. With fips and dualstack both set, the
    // message reads "There is no FIPS and dual-stack endpoint for <service> in <name>".
    if (result.empty()) {
      throw Error(std::string("There is no ") + (fips ? "FIPS " : "") +
                  (fips && dualstack ? "and " : "") + (dualstack ? "dual-stack " : "") +
                  "endpoint for " + service + " in " + endpointName);
    }
    mergeMissing(endpointData, result);
  } else {
    // This may be the shared empty object when the region is known only by pattern; the hostname
    // template then comes from the defaults.
    result = endpointData;
  }
  // A variant's own dnsSuffix is kept. Otherwise the partition's top-level suffix is set before
  // the defaults are merged, so a plain dnsSuffix in the defaults is not used.
  if (!result.contains("dnsSuffix")) result["dnsSuffix"] = partition.at("dnsSuffix");
  mergeMissing(serviceDefaults, result);
  mergeMissing(partitionDefaults, result);

  PartitionEndpoint out;
  // Example: template "{service}.{region}.{dnsSuffix}" with service ec2, name cn-north-1 and
  // suffix amazonaws.com.cn gives "ec2.cn-north-1.amazonaws.com.cn".
  out.hostname = result.at("hostname").get<std::string>();
  replaceAll(out.hostname, "{service}", service);
  replaceAll(out.hostname, "{region}", endpointName);
  replaceAll(out.hostname, "{dnsSuffix}", result.at("dnsSuffix").get<std::string>());
  const Json& scope = member(result, "credentialScope");
  // A credentialScope region from any merged level overrides the requested one. For example, IAM
  // asked for in eu-west-1 signs with us-east-1.
  out.signingRegion = scope.contains("region") ? scope["region"].get<std::string>() : region;
  out.partition = partition.at("partition").get<std::string>();
  return out;
}

}  // namespace

// Partitions are tried in data order, and the first that knows the region wins; a region no
// partition knows gives nullopt.
std::optional<PartitionEndpoint> partitionEndpoint(const std::string& service,
                                                   const std::optional<std::string>& region,
                                                   bool fips, bool dualstack) {
  for (const Partition& p : partitions()) {
    const Json& partition = *p.data;
    const Json& serviceData = member(member(partition, "services"), service.c_str());
    std::string name;
    // Without a region, the first partition in the data decides: it returns its partitionEndpoint
    // or throws, and no other partition is looked at.
    if (!region) {
      auto it = serviceData.find("partitionEndpoint");
      if (it == serviceData.end()) {
        throw Error("No region for " + service +
                    ": set AWS_REGION or AWS_DEFAULT_REGION, or region in the profile");
      }
      name = it->get<std::string>();
      return resolveIn(partition, service, serviceData, name, name, fips, dualstack);
    }
    // An explicit endpoint entry is used even when the region is absent from the partition's list
    // and pattern.
    if (member(serviceData, "endpoints").contains(*region)) {
      return resolveIn(partition, service, serviceData, *region, *region, fips, dualstack);
    }
    // A region that matches only the pattern still resolves through the defaults' templates; for
    // example, eu-east-9 gives ec2.eu-east-9.amazonaws.com in the tests.
    const bool known = member(partition, "regions").contains(*region) ||
                       std::regex_search(*region, p.regionRegex);
    if (!known) continue;
    // A service that is not regionalised answers for the whole partition at one endpoint.
    auto global = serviceData.find("partitionEndpoint");
    // isRegionalized defaults to true, so the global endpoint replaces the region only where the
    // data sets it to false; the requested region is still passed as the fallback signing region.
    if (global != serviceData.end() && !serviceData.value("isRegionalized", true)) {
      name = global->get<std::string>();
    } else {
      name = *region;
    }
    return resolveIn(partition, service, serviceData, name, *region, fips, dualstack);
  }
  return std::nullopt;
}

// Plain lookups return unchanged. Only FIPS or dual-stack results are adjusted, and only after
// partitionEndpoint() has thrown for variants the data lacks.
std::optional<PartitionEndpoint> serviceEndpoint(const std::string& service,
                                                 const std::optional<std::string>& region,
                                                 bool fips, bool dualstack) {
  std::optional<PartitionEndpoint> found = partitionEndpoint(service, region, fips, dualstack);
  if (!found || (!fips && !dualstack)) return found;
  // This check runs after resolution so the message can name the partition when no region was
  // given.
  if (service == "s3" && fips && found->partition == "aws-cn") {
    throw Error("There is no FIPS endpoint for s3 in " + region.value_or(found->partition));
  }
  if (service == "iam") {
    // The variant hosts (and signing regions) of IAM's endpoint rules where the partition data
    // gives none of its own.
    struct Variant {
      const char* partition;
      bool fips, dualstack;
      const char* hostname;
      const char* signingRegion;
    };
    // Rows must match on partition and both flags exactly. A combination not listed, such as aws
    // with FIPS alone, keeps the host from the partition data.
    static const Variant variants[] = {
        {"aws", true, true, "iam-fips.global.api.aws", "us-east-1"},
        {"aws-cn", true, false, "iam-fips.amazonaws.com.cn", "cn-northwest-1"},
        {"aws-cn", false, true, "iam.global.api.amazonwebservices.com.cn", "cn-north-1"},
        {"aws-cn", true, true, "iam-fips.api.amazonwebservices.com.cn", "cn-northwest-1"},
        {"aws-us-gov", false, true, "iam.us-gov.api.aws", "us-gov-west-1"},
        {"aws-us-gov", true, true, "iam.us-gov.api.aws", "us-gov-west-1"},
    };
    for (const Variant& v : variants) {
      if (found->partition == v.partition && fips == v.fips && dualstack == v.dualstack) {
        found->hostname = v.hostname;
        found->signingRegion = v.signingRegion;
      }
    }
  }
  return found;
}

}  // namespace sdk
