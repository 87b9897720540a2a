#include "sdk/session.h"

#include "sdk/errors.h"
#include "sdk/model.h"

namespace sdk {

Session Session::fromProfile(const std::optional<std::string>& profile, Environment env,
                             std::shared_ptr<HttpTransport> transport) {
  Session s;
  s.env_ = std::move(env);
  s.transport_ = std::move(transport);
  // Only no name selects the default chain; an empty name is looked up like any other.
  if (profile) {
    // Throws, naming the files read, when the profile is unknown or has no credentials.
    s.credentials_ = profileCredentials(*profile, s.env_, s.transport_);
    s.profileSettings_ = loadProfile(*profile, s.env_);
  } else {
    // AWS_PROFILE naming a profile that does not exist is refused as the same name given here
    // would be, before anything else is looked at (keys in the environment included).
    s.profileSettings_ = loadProfile(activeProfile(std::nullopt, s.env_), s.env_);
    if (!s.profileSettings_) checkEnvironmentProfile(s.env_);
    s.credentials_ = defaultChain(s.env_, s.transport_);
  }
  return s;
}

Session Session::fromRoleCredentials(const Json& credentials, Environment env,
                                     std::shared_ptr<HttpTransport> transport) {
  // The values are secrets: an error names the member, never its content.
  auto text = [&](const char* key) {
    auto it = credentials.is_object() ? credentials.find(key) : credentials.end();
    if (it == credentials.end() || !it->is_string()) {
      throw Error(std::string("The role credentials have no ") + key);
    }
    return it->get<std::string>();
  };
  Credentials temporary;
  temporary.accessKeyId = text("AccessKeyId");
  temporary.secretAccessKey = text("SecretAccessKey");
  temporary.sessionToken = text("SessionToken");
  return fromCredentials(temporary, std::move(env), std::move(transport));
}

Json Session::assumeRole(const std::string& roleArn, const std::string& sessionName) const {
  const Json reply =
      client("sts")->call("AssumeRole", {{"RoleArn", roleArn}, {"RoleSessionName", sessionName}});
  auto it = reply.find("Credentials");
  if (it == reply.end() || !it->is_object()) {
    throw Error("The AssumeRole reply for " + roleArn + " has no Credentials");
  }
  return *it;
}

Session Session::fromCredentials(const Credentials& credentials, Environment env,
                                 std::shared_ptr<HttpTransport> transport) {
  Session s;
  s.env_ = std::move(env);
  s.transport_ = std::move(transport);
  s.credentials_ = staticCredentials(credentials);
  s.profileSettings_ = loadProfile(activeProfile(std::nullopt, s.env_), s.env_);
  return s;
}

std::shared_ptr<Client> Session::client(const std::string& service,
                                        const std::optional<std::string>& region,
                                        ClientOptions options) const {
  auto resolvedRegion = resolveRegion(region, profileSettings_, env_);
  ResolvedEndpoint endpoint = resolveEndpoint(service, resolvedRegion, profileSettings_, env_);
  if (!options.caBundle) options.caBundle = caBundle(profileSettings_, env_);
  return std::make_shared<Client>(loadModel(service), credentials_, std::move(endpoint),
                                  resolvedRegion, transport_, std::move(options));
}

std::optional<std::string> Session::region() const {
  return resolveRegion(std::nullopt, profileSettings_, env_);
}

}  // namespace sdk
