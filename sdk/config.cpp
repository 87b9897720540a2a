#include "sdk/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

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

// A variable that is set to a non-empty value.
std::optional<std::string> nonEmpty(const Environment& env, const std::string& name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool isTrue(const std::optional<std::string>& v) { return v && lower(trim(*v)) == "true"; }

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

// Parses one shared file. In the config file profiles are "[default]" and "[profile name]"
// (other sections such as "[sso-session x]" are not profiles); in the credentials file every
// section is a profile named as written. Sub-settings indented under a key with an empty value
// ("s3 =\n  addressing_style = path") become "s3.addressing_style".
Sections parseSharedFile(std::istream& in, bool configFile) {
  Sections sections;
  ProfileSettings* current = nullptr;
  std::string parentKey;  // key with an empty value that indented lines belong to
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      parentKey.clear();
      current = nullptr;
      auto close = line.find(']');
      if (close == std::string::npos) continue;
      std::string name = trim(line.substr(1, close - 1));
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
    if (!current) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim(line.substr(0, eq)));
    std::string value = stripInlineComment(trim(line.substr(eq + 1)));
    if (key.empty()) continue;
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    if (indented && !parentKey.empty()) {
      (*current)[parentKey + "." + key] = value;
      continue;
    }
    parentKey = value.empty() ? key : "";
    (*current)[key] = value;
  }
  return sections;
}

std::optional<ProfileSettings> sectionOf(const std::string& path, bool configFile,
                                         const std::string& profile) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  auto sections = parseSharedFile(in, configFile);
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
  bool ok = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) throw Error("Invalid region \"" + region + "\"");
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
  if (profile) {
    auto it = profile->find("ca_bundle");
    if (it != profile->end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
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

  if (svc == "iam") return {"https://iam.amazonaws.com", "us-east-1", false};
  if ((svc == "sts" || svc == "s3") && (!region || *region == "aws-global")) {
    return {"https://" + svc + ".amazonaws.com", "us-east-1", false};
  }
  if (!region) {
    throw Error("No region for " + svc +
                ": set AWS_REGION or AWS_DEFAULT_REGION, or region in the profile");
  }
  checkRegion(*region);
  return {"https://" + svc + "." + *region + ".amazonaws.com", *region, false};
}

}  // namespace sdk
