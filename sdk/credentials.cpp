#include "sdk/credentials.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "clock/clock.h"
#include "sdk/client.h"
#include "sdk/errors.h"
#include "sdk/imds.h"
#include "sdk/json.h"
#include "sdk/model.h"
#include "sdk/text.h"
#include "sdk/timestamp.h"

namespace sdk {

namespace {

using std::chrono::system_clock;

// Temporary credentials are fetched again this long before they expire.
constexpr std::chrono::minutes kRefreshAhead{5};
// After a failed refresh, credentials that are still valid are used this long before trying again.
constexpr std::chrono::seconds kRetryAfterFailure{30};

std::optional<std::string> setting(const ProfileSettings& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string describeFiles(const SharedFiles& files) {
  std::string c =
      files.credentials.empty() ? "~/.aws/credentials (HOME not set)" : files.credentials;
  std::string f = files.config.empty() ? "~/.aws/config (HOME not set)" : files.config;
  return c + ", " + f;
}

Error profileNotFound(const std::string& profile, const Environment& env) {
  return Error("The config profile \"" + profile + "\" could not be found in " +
               describeFiles(sharedFiles(env)));
}

// The expiration of temporary credentials: ISO-8601 text or seconds since the epoch.
system_clock::time_point parseExpiration(const Json& value, const std::string& what) {
  if (!value.is_number() && !value.is_string()) throw Error(what + ": expiration is missing");
  auto t = parseTimestampValue(value);
  if (!t) throw Error(what + ": expiration " + value.dump() + " is not a time stamp");
  return std::chrono::time_point_cast<system_clock::duration>(*t);
}

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  Credentials get() override { return c_; }

 private:
  const Credentials c_;
};

// Keeps the credentials that `fetch` returns and calls it again when they come within
// kRefreshAhead of their expiry. While a refresh fails, credentials that have not expired yet
// are still handed out.
class RefreshingProvider : public CredentialsProvider {
 public:
  explicit RefreshingProvider(std::function<Credentials()> fetch) : fetch_(std::move(fetch)) {}

  Credentials get() override {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = clock()->now();
    if (cached_ && now < nextRefresh_) return *cached_;
    try {
      cached_ = fetch_();
    } catch (const Error&) {
      if (cached_ && cached_->expiration && now < *cached_->expiration) {
        nextRefresh_ = std::min(now + kRetryAfterFailure, *cached_->expiration);
        return *cached_;
      }
      throw;
    }
    if (!cached_->expiration) {
      nextRefresh_ = system_clock::time_point::max();
    } else {
      // Credentials handed out already close to their end are not fetched again on every call.
      auto early = *cached_->expiration - kRefreshAhead;
      auto soonest = std::min(now + kRetryAfterFailure, *cached_->expiration);
      nextRefresh_ = std::max(early, soonest);
    }
    return *cached_;
  }

 private:
  std::function<Credentials()> fetch_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
  system_clock::time_point nextRefresh_{};
};

class EnvironmentProvider : public CredentialsProvider {
 public:
  explicit EnvironmentProvider(Environment env) : env_(std::move(env)) {}

  Credentials get() override {
    auto id = nonEmpty(env_, "AWS_ACCESS_KEY_ID");
    auto secret = nonEmpty(env_, "AWS_SECRET_ACCESS_KEY");
    if (!id && !secret) {
      throw Error("No credentials in the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)");
    }
    if (!id) throw Error("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
    if (!secret) throw Error("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
    Credentials c{*id, *secret, "", std::nullopt};
    if (auto token = nonEmpty(env_, "AWS_SESSION_TOKEN")) {
      c.sessionToken = *token;
    } else if (auto legacy = nonEmpty(env_, "AWS_SECURITY_TOKEN")) {
      c.sessionToken = *legacy;
    }
    return c;
  }

 private:
  Environment env_;
};

bool hasKeys(const ProfileSettings& s) {
  return setting(s, "aws_access_key_id") || setting(s, "aws_secret_access_key");
}

// The setting of a credential source this SDK does not run (an outside process, SSO), if the
// profile names one. Such a profile is refused rather than passed over for another source: a
// process or an SSO role always (the AWS CLI would take it over keys beside it), the SSO session
// settings alone unless the profile has keys of its own.
std::optional<std::string> unsupportedSource(const ProfileSettings& s) {
  for (const char* key : {"credential_process", "sso_role_name", "sso_account_id"}) {
    if (setting(s, key)) return key;
  }
  if (hasKeys(s)) return std::nullopt;
  for (const char* key : {"sso_session", "sso_start_url", "sso_region"}) {
    if (setting(s, key)) return key;
  }
  return std::nullopt;
}

bool hasCredentialSettings(const ProfileSettings& s) {
  return hasKeys(s) || setting(s, "role_arn") || unsupportedSource(s);
}

std::shared_ptr<CredentialsProvider> keysOfProfile(const std::string& name,
                                                   const ProfileSettings& s) {
  auto id = setting(s, "aws_access_key_id");
  auto secret = setting(s, "aws_secret_access_key");
  if (!id)
    throw Error("Profile \"" + name + "\" has aws_secret_access_key but no aws_access_key_id");
  if (!secret) {
    throw Error("Profile \"" + name + "\" has aws_access_key_id but no aws_secret_access_key");
  }
  Credentials c{*id, *secret, setting(s, "aws_session_token").value_or(""), std::nullopt};
  return std::make_shared<StaticProvider>(std::move(c));
}

// Turns a profile into a provider. `chain` holds the profiles whose source is being resolved,
// to tell a loop of source_profile settings.
class ProfileResolver {
 public:
  ProfileResolver(Environment env, std::shared_ptr<HttpTransport> transport)
      : env_(std::move(env)), transport_(std::move(transport)) {}

  std::shared_ptr<CredentialsProvider> resolve(const std::string& name,
                                               std::vector<std::string> chain) {
    auto settings = loadProfile(name, env_);
    if (!settings) throw profileNotFound(name, env_);
    const bool isSource = !chain.empty();
    // A source profile's own keys come before its role; the named profile's role comes first.
    if (isSource && hasKeys(*settings)) return keysOfProfile(name, *settings);
    if (setting(*settings, "role_arn")) {
      chain.push_back(name);
      return assumeRole(name, *settings, sourceOf(name, *settings, chain));
    }
    if (auto key = unsupportedSource(*settings)) {
      throw Error("Profile \"" + name + "\" takes its credentials from " + *key +
                  ", which is not supported (aws_access_key_id and aws_secret_access_key, or "
                  "role_arn)");
    }
    if (hasKeys(*settings)) return keysOfProfile(name, *settings);
    throw Error("Profile \"" + name +
                "\" has no credentials (aws_access_key_id and aws_secret_access_key, or role_arn "
                "with source_profile) in " +
                describeFiles(sharedFiles(env_)));
  }

 private:
  std::shared_ptr<CredentialsProvider> sourceOf(const std::string& name, const ProfileSettings& s,
                                                const std::vector<std::string>& chain) {
    auto source = setting(s, "source_profile");
    auto credentialSource = setting(s, "credential_source");
    if (source && credentialSource) {
      throw Error("Profile \"" + name + "\" has both source_profile and credential_source");
    }
    if (source) {
      // A profile may name itself as the source of its own keys.
      if (*source == name && hasKeys(s)) return keysOfProfile(name, s);
      if (std::find(chain.begin(), chain.end(), *source) != chain.end()) {
        std::string loop;
        for (const auto& p : chain) loop += p + " -> ";
        throw Error("Profiles name each other as source_profile: " + loop + *source);
      }
      return resolve(*source, chain);
    }
    if (credentialSource == "Environment") return environmentCredentials(env_);
    if (credentialSource == "Ec2InstanceMetadata") {
      return imdsCredentials(imdsOptionsFromEnvironment(env_), transport_);
    }
    if (credentialSource) {
      throw Error("Profile \"" + name + "\": credential_source " + *credentialSource +
                  " is not supported (Environment, Ec2InstanceMetadata)");
    }
    throw Error("Profile \"" + name + "\" has role_arn but no source_profile or credential_source");
  }

  std::shared_ptr<CredentialsProvider> assumeRole(const std::string& name, const ProfileSettings& s,
                                                  std::shared_ptr<CredentialsProvider> source) {
    if (setting(s, "mfa_serial")) {
      throw Error("Profile \"" + name +
                  "\" needs an MFA code (mfa_serial), which is not supported");
    }
    const std::string roleArn = *setting(s, "role_arn");
    Json params = Json::object();
    params["RoleArn"] = roleArn;
    std::optional<std::string> sessionName = setting(s, "role_session_name");
    if (auto externalId = setting(s, "external_id")) params["ExternalId"] = *externalId;
    if (auto duration = setting(s, "duration_seconds")) {
      try {
        size_t used = 0;
        int seconds = std::stoi(*duration, &used);
        if (used != duration->size()) throw std::invalid_argument("trailing text");
        params["DurationSeconds"] = seconds;
      } catch (const std::exception&) {
        throw Error("Profile \"" + name + "\": duration_seconds \"" + *duration +
                    "\" is not a number");
      }
    }

    auto region = resolveRegion(std::nullopt, s, env_);
    ResolvedEndpoint endpoint = resolveEndpoint("sts", region, s, env_);
    ClientOptions options;
    options.caBundle = caBundle(s, env_);
    auto sts = std::make_shared<Client>(loadModel("sts"), std::move(source), endpoint, region,
                                        transport_, options);
    const std::string what = "Assuming role " + roleArn + " for profile \"" + name + "\"";

    return std::make_shared<RefreshingProvider>([sts, params, sessionName, what]() {
      Json request = params;
      request["RoleSessionName"] =
          sessionName
              ? *sessionName
              : "sdk-session-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    clock()->now().time_since_epoch())
                                                    .count());
      Json reply;
      try {
        reply = sts->call("AssumeRole", request);
      } catch (const Error& e) {
        throw Error(what + " failed: " + e.what());
      }
      const Json* c = reply.contains("Credentials") ? &reply["Credentials"] : nullptr;
      auto text = [&](const char* key) -> std::string {
        if (!c || !c->contains(key) || !(*c)[key].is_string()) {
          throw Error(what + ": the answer has no Credentials." + key);
        }
        return (*c)[key].get<std::string>();
      };
      Credentials out{text("AccessKeyId"), text("SecretAccessKey"), text("SessionToken"),
                      std::nullopt};
      out.expiration =
          parseExpiration(c->contains("Expiration") ? (*c)["Expiration"] : Json(), what);
      return out;
    });
  }

  Environment env_;
  std::shared_ptr<HttpTransport> transport_;
};

// The role credentials of the instance: the role name from the listing, then its document.
Credentials fetchInstanceRole(ImdsClient& imds) {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  std::string listing = imds.get(base);
  // The first line that names something: blank lines before it name no role.
  std::string role;
  for (std::size_t at = 0; role.empty() && at < listing.size();) {
    std::size_t end = std::min(listing.find('\n', at), listing.size());
    role = text::trim(listing.substr(at, end - at));
    at = end + 1;
  }
  if (role.empty()) throw Error("The instance metadata service lists no instance role");
  // The name becomes part of the next path: it must name one entry below the listing.
  if (role.find('/') != std::string::npos || role.find("..") != std::string::npos) {
    throw Error("The instance metadata service lists an instance role name that is not a "
                "plain name: \"" + role + "\"");
  }

  const std::string what = "Instance role \"" + role + "\" credentials from instance metadata";
  std::string body = imds.get(base + role);
  // The body holds the secret key: no part of it may go into an error text, so the parser's own
  // messages (which quote the input) are not passed on.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw Error(what + " are not a JSON object");
  if (doc.contains("Code") && doc["Code"] != "Success") {
    std::string code = doc["Code"].is_string() ? doc["Code"].get<std::string>() : "?";
    throw Error(what + ": Code is " + code);
  }
  auto text = [&](const char* key) -> std::string {
    if (!doc.contains(key) || !doc[key].is_string()) throw Error(what + " lack " + key);
    return doc[key].get<std::string>();
  };
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), std::nullopt};
  c.expiration = parseExpiration(doc.contains("Expiration") ? doc["Expiration"] : Json(), what);
  return c;
}

class DefaultChain : public CredentialsProvider {
 public:
  DefaultChain(Environment env, std::shared_ptr<HttpTransport> transport)
      : env_(std::move(env)), transport_(std::move(transport)) {}

  Credentials get() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (chosen_) {
      auto p = chosen_;
      lock.unlock();
      return p->get();
    }
    std::vector<std::string> tried;

    // A profile asked for by name that does not exist is a mistake to report, not a reason to
    // take the keys of the environment or the instance's role instead.
    checkEnvironmentProfile(env_);

    if (nonEmpty(env_, "AWS_ACCESS_KEY_ID") || nonEmpty(env_, "AWS_SECRET_ACCESS_KEY")) {
      return use(environmentCredentials(env_));
    }
    tried.push_back("environment variables (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)");

    const std::string profile = activeProfile(std::nullopt, env_);
    auto settings = loadProfile(profile, env_);
    if (settings && hasCredentialSettings(*settings)) {
      return use(profileCredentials(profile, env_, transport_));
    }
    tried.push_back("shared credentials profile \"" + profile + "\" (" +
                    describeFiles(sharedFiles(env_)) + ")");

    if (isTrue(env_("AWS_EC2_METADATA_DISABLED"))) {
      tried.push_back("instance metadata service (disabled by AWS_EC2_METADATA_DISABLED)");
    } else {
      auto imds = imdsCredentials(imdsOptionsFromEnvironment(env_), transport_);
      try {
        return use(imds);
      } catch (const Error& e) {
        tried.push_back(std::string("instance metadata service (") + e.what() + ")");
      }
    }
    std::string list;
    for (size_t i = 0; i < tried.size(); ++i) list += (i ? ", " : "") + tried[i];
    throw Error("Unable to locate credentials: tried " + list);
  }

 private:
  // Called with mu_ held: the provider is kept only once it has produced credentials.
  Credentials use(std::shared_ptr<CredentialsProvider> p) {
    Credentials c = p->get();
    chosen_ = std::move(p);
    return c;
  }

  Environment env_;
  std::shared_ptr<HttpTransport> transport_;
  std::mutex mu_;
  std::shared_ptr<CredentialsProvider> chosen_;
};

}  // namespace

void checkEnvironmentProfile(const Environment& env) {
  if (auto named = nonEmpty(env, "AWS_PROFILE"); named && !loadProfile(*named, env)) {
    throw profileNotFound(*named, env);
  }
}

std::shared_ptr<CredentialsProvider> staticCredentials(Credentials c) {
  return std::make_shared<StaticProvider>(std::move(c));
}

std::shared_ptr<CredentialsProvider> environmentCredentials(Environment env) {
  return std::make_shared<EnvironmentProvider>(std::move(env));
}

std::shared_ptr<CredentialsProvider> profileCredentials(const std::string& profile, Environment env,
                                                        std::shared_ptr<HttpTransport> transport) {
  return ProfileResolver(std::move(env), std::move(transport)).resolve(profile, {});
}

std::shared_ptr<CredentialsProvider> defaultChain(Environment env,
                                                  std::shared_ptr<HttpTransport> transport) {
  return std::make_shared<DefaultChain>(std::move(env), std::move(transport));
}

std::shared_ptr<CredentialsProvider> imdsCredentials(ImdsOptions options,
                                                     std::shared_ptr<HttpTransport> transport) {
  auto imds = std::make_shared<ImdsClient>(std::move(options), std::move(transport));
  return std::make_shared<RefreshingProvider>([imds] { return fetchInstanceRole(*imds); });
}

}  // namespace sdk
