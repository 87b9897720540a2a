// The instance identity document of the host, from the EC2 instance metadata service.
#pragma once

#include <memory>

#include "sdk/config.h"
#include "sdk/http.h"
#include "sdk/imds.h"
#include "sdk/json.h"

// Where the metadata service is and how long one request may take: the standard link-local
// address and one second, unless AWS_EC2_METADATA_SERVICE_ENDPOINT (and
// AWS_METADATA_SERVICE_TIMEOUT, in seconds) say otherwise.
sdk::ImdsOptions metadataSettings(const sdk::Environment& env = sdk::processEnvironment());

// Reads "/latest/dynamic/instance-identity/document" once, through a session token (IMDSv2); a
// service that refuses the token request (any HTTP answer but 200) is asked without a token.
// Returns the document as the service sent it, every key kept in order.
//
// When the document request is answered with any status but 200, logs
// "  **Error** failed to deduce workflow account number from meta data" at info level and stops
// the program with status 1. A service that cannot be reached or does not answer in time
// (sdk::Error) and a body that is not JSON reach the caller.
sdk::Json get_aws_metadata();
sdk::Json get_aws_metadata(const sdk::ImdsOptions& settings,
                           const std::shared_ptr<sdk::HttpTransport>& transport);
