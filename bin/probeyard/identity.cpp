#include "bin/probeyard/identity.h"

#include <string>

#include "platform/common.h"
#include "platform/stop.h"

namespace {

const char* const kTokenPath = "/latest/api/token";
const char* const kDocumentPath = "/latest/dynamic/instance-identity/document";
// The token only has to outlive the one request that follows; six hours is the service's
// maximum and what the AWS SDKs ask for.
const char* const kTokenTtlSeconds = "21600";

}  // namespace

sdk::ImdsOptions metadataSettings(const sdk::Environment& env) {
  return sdk::imdsOptionsFromEnvironment(env);
}

sdk::Json get_aws_metadata() {
  return get_aws_metadata(metadataSettings(), sdk::defaultTransport());
}

sdk::Json get_aws_metadata(const sdk::ImdsOptions& settings,
                           const std::shared_ptr<sdk::HttpTransport>& transport) {
  auto log = toolshed::logger();

  std::string endpoint = settings.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  sdk::HttpOptions http;
  http.connectTimeout = settings.timeout;
  http.totalTimeout = settings.timeout;

  // No answer at all to the token request is a failure of its own (no fall-back): on a host that
  // is not an EC2 instance that would only double the wait.
  sdk::HttpRequest tokenRequest;
  tokenRequest.method = "PUT";
  tokenRequest.url = endpoint + kTokenPath;
  tokenRequest.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", kTokenTtlSeconds}};
  const sdk::HttpResponse token = transport->send(tokenRequest, http);

  sdk::HttpRequest request;
  request.method = "GET";
  request.url = endpoint + kDocumentPath;
  if (token.status == 200) request.headers = {{"X-aws-ec2-metadata-token", token.body}};
  const sdk::HttpResponse reply = transport->send(request, http);

  if (reply.status != 200) {
    log->info("  **Error** failed to deduce workflow account number from meta data");
    orvanta::stopWithStatus(1);
  }
  return sdk::Json::parse(reply.body);
}
