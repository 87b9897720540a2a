// Turning operation parameters into HTTP requests and HTTP answers into records or errors,
// driven by the service model. One implementation per wire protocol: ec2, query, json, rest-xml.
#pragma once

#include <string>

#include "sdk/errors.h"
#include "sdk/http.h"
#include "sdk/json.h"
#include "sdk/model.h"

namespace sdk {

struct Endpoint {
  std::string url;  // scheme://host[:port] with no trailing slash, e.g. "https://ec2.us-east-1.amazonaws.com"
  // S3 only: put the bucket in the path instead of the host name.
  bool pathStyle = false;
};

// Builds the unsigned request for `operation` with input `params` (a JSON object in the input
// shape). Throws sdk::Error when params do not fit the shape (unknown member, missing required
// member, wrong type, text that a JSON body cannot carry because it is not UTF-8) or a header
// value would hold a line break.
HttpRequest serializeRequest(const ServiceModel& model, const std::string& operation,
                             const Json& params, const Endpoint& endpoint);

// Parses a 2xx answer into the output shape, as botocore does: a list member that is present is
// always an array (also with one element, also when empty), members absent from the answer stay
// absent, timestamps are ISO-8601 text, numbers are numbers, booleans are booleans. S3 GetObject
// puts the body under "Body" (text) unless it went to a file. Throws sdk::Error when the body
// does not parse or does not fit the shape, and the service's ClientError for a 2xx answer that
// holds an error document.
Json parseResponse(const ServiceModel& model, const std::string& operation,
                   const HttpResponse& response);
// The same, reading the answer's body in place instead of a copy of it (the answer is used up).
Json parseResponse(const ServiceModel& model, const std::string& operation,
                   HttpResponse&& response);

// Turns a non-2xx answer into the service's error.
ClientError parseError(const ServiceModel& model, const std::string& operation,
                       const HttpResponse& response);

}  // namespace sdk
