// Shared configuration: the ~/.aws files, the environment, regions and endpoints.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sdk {

// The environment seam. Production reads the process environment; tests pass a map.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
Environment processEnvironment();
Environment mapEnvironment(std::map<std::string, std::string> vars);
// The value of the variable `name` when it is set to something other than "".
std::optional<std::string> nonEmpty(const Environment& env, const std::string& name);
// Whether a setting says "true" (in any case, blanks around it ignored).
bool isTrue(const std::optional<std::string>& value);

// One profile's settings, merged from the credentials file and the config file ("[profile x]"
// sections; "[default]" in both). Keys are lower-case as written in the files.
using ProfileSettings = std::map<std::string, std::string>;

// Paths of the shared files: AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE, else
// ~/.aws/credentials and ~/.aws/config ("~" is HOME). A path is empty when it cannot be formed
// (no HOME).
struct SharedFiles {
  std::string credentials;
  std::string config;
};
SharedFiles sharedFiles(const Environment& env);

// Reads the shared files (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, default ~/.aws/...).
// Returns nullopt when neither file has a section for the profile (a missing file has none).
// Throws sdk::Error naming the file (and the line) for a file that exists but cannot be read
// cleanly: unreadable, a byte order mark, a "[section" line without "]", a section given twice,
// a line without "=" (or ":") that continues no setting.
std::optional<ProfileSettings> loadProfile(const std::string& profile, const Environment& env);

// The profile in effect: the explicit one, else AWS_PROFILE, else "default".
std::string activeProfile(const std::optional<std::string>& explicitProfile,
                          const Environment& env);

// The client's region, else AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" setting.
std::optional<std::string> resolveRegion(const std::optional<std::string>& clientRegion,
                                         const std::optional<ProfileSettings>& profile,
                                         const Environment& env);

// The extra CA bundle to trust besides the system's: AWS_CA_BUNDLE, else the profile's ca_bundle
// setting, else none.
std::optional<std::string> caBundle(const std::optional<ProfileSettings>& profile,
                                    const Environment& env);

// Whether `region` is well-formed as a region name: lower-case letters, digits and dashes, at
// most 63 of them (a region goes into host names).
bool isRegionName(const std::string& region);

struct ResolvedEndpoint {
  std::string url;            // scheme://host[:port], no trailing slash
  std::string signingRegion;  // region that goes into the signature
  bool custom = false;        // came from AWS_ENDPOINT_URL* or the profile's endpoint_url
};

// Endpoint for `service` ("ec2", "iam", "sts", "ssm", "s3") in `region`: AWS_ENDPOINT_URL_<SVC>,
// else AWS_ENDPOINT_URL, else the profile's endpoint_url, else the AWS host from the partition
// data (sdk/endpoints.h, serviceEndpoint) of the region's partition: host suffix, global
// services (IAM at one endpoint per partition) and signing region. AWS_USE_FIPS_ENDPOINT and
// AWS_USE_DUALSTACK_ENDPOINT (else the profile's use_fips_endpoint, use_dualstack_endpoint) choose
// a variant; AWS_STS_REGIONAL_ENDPOINTS (else sts_regional_endpoints) "legacy" sends STS in the
// regions that once had only the global endpoint there, "regional" (the default) to the region's
// own; only STS reads it. STS and S3 without a region use their global endpoint. Throws
// sdk::Error when a regional service has no region, the region is malformed, the variant does
// not exist there, or a setting this service reads has a value it does not know.
ResolvedEndpoint resolveEndpoint(const std::string& service, const std::optional<std::string>& region,
                                 const std::optional<ProfileSettings>& profile,
                                 const Environment& env);

}  // namespace sdk
