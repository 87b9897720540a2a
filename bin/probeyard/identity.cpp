#include "bin/probeyard/identity.h"

#include <string>

#include "platform/common.h"
#include "platform/stop.h"

namespace {

const char* const kDocumentPath = "/latest/dynamic/instance-identity/document";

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

  // One attempt: no answer at all to the token request is a failure of its own (no fall-back);
  // on a host that is not an EC2 instance that would only double the wait.
  const sdk::HttpResponse reply = sdk::ImdsClient(settings, transport).fetch(kDocumentPath);

  if (reply.status != 200) {
    log->info("  **Error** failed to deduce workflow account number from meta data");
    orvanta::stopWithStatus(1);
  }
  return sdk::Json::parse(reply.body);
}
