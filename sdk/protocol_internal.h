// Pieces shared by the wire protocols (protocol*.cpp): member look-ups, input validation,
// timestamps, encodings, and the XML reading used by ec2, query and rest-xml. Not part of the
// SDK's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/errors.h"
#include "sdk/http.h"
#include "sdk/json.h"
#include "sdk/model.h"
#include "sdk/protocol.h"
#include "sdk/shape_plan.h"
#include "sdk/timestamp.h"

namespace sdk::detail {

// The member `name` of structure `shape`; throws sdk::Error for an unknown member.
const RefPlan& memberOf(const ShapePlan& shape, std::string_view name);
// The name `ref` travels under on the wire: its locationName, else `fallback` (a member's own
// name, or "member", "key", "value" for the items of lists and maps).
inline std::string_view nameOf(const RefPlan& ref, std::string_view fallback) {
  return ref.hasLocationName ? ref.locationName : fallback;
}

// Checks `params` against the input shape as botocore's validator does: unknown members,
// missing required members, wrong JSON types, values below a modelled minimum. Throws
// sdk::Error naming the member. JSON null counts as absent.
void validateInput(const std::string& operation, const RefPlan& input, const Json& params);

// --- encodings ---------------------------------------------------------------------------------

std::string base64Encode(const std::string& data);
// Throws sdk::Error for text that is not base64.
std::string base64Decode(const std::string& text);
// `text` with every "%XX" turned into its byte, and with `plusIsSpace` every "+" into a space (the
// form S3 uses for encoding-type=url). A "%" not followed by two hex digits stays as it is.
std::string percentDecode(const std::string& text, bool plusIsSpace);
// "a=1&b=2" from ordered pairs, every key and value percent-encoded (RFC 3986 unreserved only).
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params);
// A scalar input value as wire text (strings as they are, booleans "true"/"false", numbers in
// decimal, timestamps in `timestampFormat`, blobs base64).
std::string scalarText(const RefPlan& ref, const Json& value, const std::string& timestampFormat);
std::string newIdempotencyToken();

// The standard reason phrase for an HTTP status ("Not Found"), or "" when unknown.
std::string reasonPhrase(int status);
// An answer that carries no protocol error document (5xx with an empty or HTML body).
bool isGenericError(const HttpResponse& response);
ClientError statusOnlyError(const HttpResponse& response, const std::string& operation,
                            std::string requestId = "");

// --- XML ---------------------------------------------------------------------------------------

// Element name without a namespace prefix ("ns:Key" -> "Key").
std::string localName(const pugi::xml_node& node);
// First child element with the given local name (empty node when none).
pugi::xml_node childNamed(const pugi::xml_node& parent, std::string_view name);
// Text of the child element with the given local name, or "".
std::string childText(const pugi::xml_node& parent, std::string_view name);

// Reads a scalar of `type` from wire text (XML text or an HTTP header); `shapeName` names it in
// the error thrown for text that is not of the type.
Json scalarFromText(ShapeType type, const std::string& shapeName, std::string_view text);
// The members of structure `shape` read from the children of `node` in one pass (members with
// an HTTP location are skipped; rest-xml reads them from headers).
Json readStructure(const ShapePlan& shape, const pugi::xml_node& node);

// The fields of an XML error document in any of its AWS forms:
//   <Response><Errors><Error><Code/><Message/></Error></Errors><RequestID/></Response>  (ec2)
//   <ErrorResponse><Error><Type/><Code/><Message/></Error><RequestId/></ErrorResponse>  (query)
//   <Error><Code/><Message/><RequestId/></Error>                                        (S3)
// nullopt when the body is not XML or has no error code.
struct XmlErrorFields {
  std::string code;
  std::string message;
  std::string requestId;
};
std::optional<XmlErrorFields> readXmlError(const std::string& body);
// Checks the root element of a 2xx reply. An error document there (S3 and the query protocols
// can answer 200 with one) is thrown as the service's ClientError with the answer's status; any
// other root than `expected` is an sdk::Error (an empty `expected` accepts any other root).
void checkReplyRoot(const pugi::xml_node& root, const std::string& expected,
                    const std::string& operation, const HttpResponse& response);
// Parses `body` into `doc` in place (the document's text points into `body`, which is changed
// and must outlive `doc`) and returns its root element; throws sdk::Error naming the operation
// when the body is not XML.
pugi::xml_node parseXmlBody(std::string& body, const std::string& operation,
                            pugi::xml_document& doc);

// --- protocols ---------------------------------------------------------------------------------
// The reply parsers may consume the answer's body (XML is read in place).

// Whether a body holds nothing but blanks, tabs and line ends (a reply without a document).
inline bool isBlank(const std::string& body) {
  return body.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The error of an XML protocol (ec2, query, rest-xml): the fields of its error document, the
// request id from the headers when the document has none; an answer without one (a HEAD
// answer, a proxy's) is known by its status alone.
ClientError parseXmlError(const ServiceModel& model, const std::string& operation,
                          const HttpResponse& response);

HttpRequest serializeQuery(const ServiceModel& model, const std::string& operation,
                           const Json& params, const Endpoint& endpoint);
Json parseQueryResponse(const ServiceModel& model, const std::string& operation,
                        HttpResponse& response);

HttpRequest serializeJson(const ServiceModel& model, const std::string& operation,
                          const Json& params, const Endpoint& endpoint);
Json parseJsonResponse(const ServiceModel& model, const std::string& operation,
                       HttpResponse& response);
ClientError parseJsonError(const ServiceModel& model, const std::string& operation,
                           const HttpResponse& response);

HttpRequest serializeRestXml(const ServiceModel& model, const std::string& operation,
                             const Json& params, const Endpoint& endpoint);
Json parseRestXmlResponse(const ServiceModel& model, const std::string& operation,
                          HttpResponse& response);

}  // namespace sdk::detail
