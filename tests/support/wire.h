// Reading what the SDK put on the wire: percent-decoding, the fields of a form body or query
// string, and the operation and fields of a recorded request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/http.h"

namespace testbed {

// `text` with "%XX" turned into its byte and "+" into a space; a "%" too near the end is kept.
std::string percentDecode(const std::string& text);

// The fields of a form body or query string ("a=1&b=x%20y"), decoded, in wire order. An empty
// text has no fields; a field without "=" has an empty value; empty pieces ("&&") are skipped.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& text);
// The same as a map; of a repeated name the last value counts.
std::map<std::string, std::string> formMap(const std::string& text);
// The value of the first field `name`, or nothing when there is none.
std::optional<std::string> formField(const std::string& text, const std::string& name);

// The decoded query fields of `url` (none when it has no "?").
std::map<std::string, std::string> queryOf(const std::string& url);

// The Action field of a form-encoded request body, or "" when it has none.
std::string actionOf(const sdk::HttpRequest& request);
// The operation of a request: the Action of a form-encoded one, the operation of the
// X-Amz-Target of a JSON one ("GetParameter"), else (S3) the HTTP method.
std::string operationOf(const sdk::HttpRequest& request);

// The fields of a form body without the protocol's own Action and Version, as a map.
std::map<std::string, std::string> requestFields(const std::string& body);
// The same in wire order, as "name=value" texts.
std::vector<std::string> requestFieldLines(const sdk::HttpRequest& request);

}  // namespace testbed
