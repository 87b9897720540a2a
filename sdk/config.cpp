#include "sdk/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "sdk/endpoints.h"
#include "sdk/errors.h"
#include "sdk/text.h"

namespace sdk {

namespace {

using text::lower;
using text::trim;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string expandHome(const std::string& path, const Environment& env) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    if (auto home = nonEmpty(env, "HOME")) return *home + path.substr(1);
  }
  return path;
}

// A value ends before a comment that follows whitespace ("key = value  # note").
std::string stripInlineComment(const std::string& value) {
  for (size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return trim(value.substr(0, i));
    }
  }
  return value;
}

using Sections = std::map<std::string, ProfileSettings>;

[[noreturn]] void fileError(const std::string& path, std::size_t line, const std::string& what) {
  throw Error("Cannot read the shared AWS file " + path + ", line " + std::to_string(line) + ": " +
              what);
}

// Parses one shared file. In the config file profiles are "[default]" and "[profile name]"
// (other sections such as "[sso-session x]" are not profiles); in the credentials file every
// section is a profile named as written. Sub-settings indented under a key with an empty value
// ("s3 =\n  addressing_style = path") become "s3.addressing_style". A file that cannot be read
// as a whole is an error naming the file and the line, as the AWS CLI refuses it: a byte order
// mark, a section line without its "]", a section given twice, a line that is neither a section,
// a setting ("key = value", or "key: value" as the AWS CLI also reads it) nor the continuation of
// one.
Sections parseSharedFile(std::istream& in, bool configFile, const std::string& path) {
  Sections sections;
  std::set<std::string> seen;  // section names as written
  ProfileSettings* current = nullptr;
  std::string parentKey;  // key with an empty value that indented lines belong to
  bool sawKey = false;    // the current section has a setting that an indented line may continue
  std::string raw;
  std::size_t number = 0;
  while (std::getline(in, raw)) {
    ++number;
    if (number == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) {
      fileError(path, number, "the file starts with a UTF-8 byte order mark");
    }
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      parentKey.clear();
      current = nullptr;
      sawKey = false;
      auto close = line.find(']');
      if (close == std::string::npos) fileError(path, number, "a section line without \"]\"");
      std::string name = trim(line.substr(1, close - 1));
      if (!seen.insert(name).second) {
        fileError(path, number, "the section [" + name + "] is given a second time");
      }
      if (configFile && name != "default") {
        if (name.rfind("profile", 0) != 0 || name.size() <= 7 ||
            (name[7] != ' ' && name[7] != '\t')) {
          continue;
        }
        name = trim(name.substr(7));
      }
      if (name.empty()) continue;
      current = &sections[name];
      continue;
    }
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    // "key = value" or "key: value", split at the first of the two.
    auto eq = line.find_first_of("=:");
    if (eq == std::string::npos) {
      // An indented line under a setting continues its value; any other line must set something.
      if (indented && sawKey) continue;
      fileError(path, number, "a line without \"=\"");
    }
    sawKey = true;
    if (!current) continue;
    std::string key = lower(trim(line.substr(0, eq)));
    std::string value = stripInlineComment(trim(line.substr(eq + 1)));
    if (key.empty()) continue;
    if (indented && !parentKey.empty()) {
      (*current)[parentKey + "." + key] = value;
      continue;
    }
    parentKey = value.empty() ? key : "";
    (*current)[key] = value;
  }
  if (in.bad()) fileError(path, number + 1, "reading failed");
  return sections;
}

// The section of `profile` in the file at `path`; nothing when the file does not exist or has
// no such section. Throws sdk::Error for a file that exists but cannot be read cleanly.
std::optional<ProfileSettings> sectionOf(const std::string& path, bool configFile,
                                         const std::string& profile) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) throw Error("Cannot read the shared AWS file " + path + ": " + ec.message());
  if (status.type() == std::filesystem::file_type::directory) {
    throw Error("Cannot read the shared AWS file " + path + ": it is a folder");
  }
  std::ifstream in(path);
  if (!in) throw Error("Cannot read the shared AWS file " + path + ": " + std::strerror(errno));
  auto sections = parseSharedFile(in, configFile, path);
  auto it = sections.find(profile);
  if (it == sections.end()) return std::nullopt;
  return it->second;
}

const std::set<std::string>& knownServices() {
  static const std::set<std::string> services = {"ec2", "iam", "sts", "ssm", "s3"};
  return services;
}

// Region names go into host names; anything but lower-case letters, digits and dashes is a
// mistake, not a host to contact.
void checkRegion(const std::string& region) {
  if (!isRegionName(region)) throw Error("Invalid region \"" + region + "\"");
}

std::optional<std::string> profileValue(const std::optional<ProfileSettings>& profile,
                                        const std::string& key) {
  if (!profile) return std::nullopt;
  auto it = profile->find(key);
  if (it == profile->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool profileFlag(const std::optional<ProfileSettings>& profile, const std::string& key) {
  return isTrue(profileValue(profile, key));
}

// The regions whose STS requests went to the global endpoint before STS was regional; with
// sts_regional_endpoints = legacy they still do.
const std::set<std::string>& legacyGlobalStsRegions() {
  static const std::set<std::string> regions = {
      "ap-northeast-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2", "aws-global",
      "ca-central-1",   "eu-central-1", "eu-north-1",   "eu-west-1",      "eu-west-2",
      "eu-west-3",      "sa-east-1",  "us-east-1",      "us-east-2",      "us-west-1",
      "us-west-2"};
  return regions;
}

ResolvedEndpoint customEndpoint(const std::string& url, const std::string& source,
                                const std::optional<std::string>& region) {
  std::string u = trim(url);
  std::string l = lower(u);
  bool hasScheme = l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
  if (!hasScheme || u.size() <= u.find("://") + 3) {
    throw Error(source + " \"" + u + "\" is not an endpoint URL (expected http(s)://host[:port])");
  }
  while (u.size() > u.find("://") + 3 && u.back() == '/') u.pop_back();
  return ResolvedEndpoint{u, region ? *region : "us-east-1", true};
}

}  // namespace

bool isRegionName(const std::string& region) {
  return !region.empty() && region.size() <= 63 &&
         std::all_of(region.begin(), region.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

std::optional<std::string> nonEmpty(const Environment& env, const std::string& name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool isTrue(const std::optional<std::string>& v) { return v && lower(trim(*v)) == "true"; }

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Environment mapEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

SharedFiles sharedFiles(const Environment& env) {
  SharedFiles files;
  auto home = nonEmpty(env, "HOME");
  if (auto p = nonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE")) {
    files.credentials = expandHome(*p, env);
  } else if (home) {
    files.credentials = *home + "/.aws/credentials";
  }
  if (auto p = nonEmpty(env, "AWS_CONFIG_FILE")) {
    files.config = expandHome(*p, env);
  } else if (home) {
    files.config = *home + "/.aws/config";
  }
  return files;
}

std::optional<ProfileSettings> loadProfile(const std::string& profile, const Environment& env) {
  SharedFiles files = sharedFiles(env);
  auto fromConfig = sectionOf(files.config, true, profile);
  auto fromCredentials = sectionOf(files.credentials, false, profile);
  if (!fromConfig && !fromCredentials) return std::nullopt;
  ProfileSettings merged = fromConfig.value_or(ProfileSettings{});
  // Settings in the credentials file win over the same settings in the config file.
  if (fromCredentials) {
    for (auto& [k, v] : *fromCredentials) merged[k] = v;
  }
  return merged;
}

std::string activeProfile(const std::optional<std::string>& explicitProfile,
                          const Environment& env) {
  if (explicitProfile && !explicitProfile->empty()) return *explicitProfile;
  if (auto p = nonEmpty(env, "AWS_PROFILE")) return *p;
  return "default";
}

std::optional<std::string> resolveRegion(const std::optional<std::string>& clientRegion,
                                         const std::optional<ProfileSettings>& profile,
                                         const Environment& env) {
  if (clientRegion && !clientRegion->empty()) return clientRegion;
  if (auto r = nonEmpty(env, "AWS_REGION")) return r;
  if (auto r = nonEmpty(env, "AWS_DEFAULT_REGION")) return r;
  if (profile) {
    auto it = profile->find("region");
    if (it != profile->end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> caBundle(const std::optional<ProfileSettings>& profile,
                                    const Environment& env) {
  if (auto v = nonEmpty(env, "AWS_CA_BUNDLE")) return v;
  return profileValue(profile, "ca_bundle");
}

ResolvedEndpoint resolveEndpoint(const std::string& service,
                                 const std::optional<std::string>& givenRegion,
                                 const std::optional<ProfileSettings>& profile,
                                 const Environment& env) {
  const std::string svc = lower(service);
  std::optional<std::string> region;
  if (givenRegion && !givenRegion->empty()) region = givenRegion;
  if (!knownServices().count(svc)) throw Error("Unknown service \"" + service + "\"");

  bool ignoreConfigured = isTrue(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"));
  if (!ignoreConfigured && profile) {
    auto it = profile->find("ignore_configured_endpoint_urls");
    ignoreConfigured = it != profile->end() && isTrue(it->second);
  }
  if (!ignoreConfigured) {
    std::string perService = "AWS_ENDPOINT_URL_" + upper(svc);
    if (auto url = nonEmpty(env, perService)) return customEndpoint(*url, perService, region);
    if (auto url = nonEmpty(env, "AWS_ENDPOINT_URL")) {
      return customEndpoint(*url, "AWS_ENDPOINT_URL", region);
    }
    if (profile) {
      auto it = profile->find("endpoint_url");
      if (it != profile->end() && !it->second.empty()) {
        return customEndpoint(it->second, "endpoint_url", region);
      }
    }
  }

  // Settings read as the AWS CLI reads them: the environment, else the profile.
  auto flag = [&](const char* variable, const char* key) {
    if (auto v = nonEmpty(env, variable)) return isTrue(v);
    return profileFlag(profile, key);
  };
  const bool fips = flag("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint");
  const bool dualstack = flag("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint");

  if (region) checkRegion(*region);
  // STS and S3 without a region use their global endpoint, as before regions were known.
  if ((svc == "sts" || svc == "s3") && !region) region = "aws-global";
  if (svc == "sts") {
    // Only STS reads this setting, so only an STS client is refused for a value it does not know.
    std::string stsEndpoints = lower(
        trim(nonEmpty(env, "AWS_STS_REGIONAL_ENDPOINTS")
                 .value_or(profileValue(profile, "sts_regional_endpoints").value_or("regional"))));
    if (stsEndpoints != "regional" && stsEndpoints != "legacy") {
      throw Error("Invalid STS regional endpoints setting \"" + stsEndpoints +
                  "\" (AWS_STS_REGIONAL_ENDPOINTS or sts_regional_endpoints: regional or legacy)");
    }
    // "legacy": STS in the regions that had only the global endpoint once still uses it.
    if (stsEndpoints == "legacy" && !fips && !dualstack &&
        legacyGlobalStsRegions().count(*region)) {
      region = "aws-global";
    }
  }
  if (!region && svc != "iam") {
    throw Error("No region for " + svc +
                ": set AWS_REGION or AWS_DEFAULT_REGION, or region in the profile");
  }
  if (auto found = serviceEndpoint(svc, region, fips, dualstack)) {
    return {"https://" + found->hostname, found->signingRegion, false};
  }
  // A region no partition knows (a new one): the aws partition's form of host name, as botocore
  // makes it.
  if (fips || dualstack) {
    throw Error("No FIPS or dual-stack endpoint is known for " + svc + " in " + *region);
  }
  const std::string suffix = region->rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  return {"https://" + svc + "." + *region + "." + suffix, *region, false};
}

}  // namespace sdk
