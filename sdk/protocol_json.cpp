// The json protocol (SSM): POST "/" with X-Amz-Target naming the operation and a JSON body;
// JSON replies and errors.
#include <algorithm>

#include "sdk/protocol_internal.h"

namespace sdk::detail {

namespace {

Json toWire(const ServiceModel& model, const ShapeRef& shape, const Json& value) {
  const std::string& type = shape.type();
  if (type == "structure") {
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) {
      if (v.is_null()) continue;
      ShapeRef member = memberOf(model, shape, key);
      out[member.text("locationName", key)] = toWire(model, member, v);
    }
    return out;
  }
  if (type == "list") {
    ShapeRef element = listMember(model, shape);
    Json out = Json::array();
    for (const auto& v : value) out.push_back(toWire(model, element, v));
    return out;
  }
  if (type == "map") {
    ShapeRef valueShape = mapValue(model, shape);
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) out[key] = toWire(model, valueShape, v);
    return out;
  }
  if (type == "timestamp") {
    auto t = parseTimestampValue(value);
    if (!t) throw Error("Invalid timestamp " + value.dump());
    return timestampForJson(*t, shape.text("timestampFormat", "unixTimestamp"));
  }
  if (type == "blob") return base64Encode(value.get<std::string>());
  return value;
}

// Where in the reply a value sits, for error texts ("Parameter.Value", "Parameters[3].Name").
std::string at(const std::string& path, const std::string& member) {
  return path.empty() ? member : path + "." + member;
}

[[noreturn]] void wrongType(const std::string& path, const ShapeRef& shape, const char* expected) {
  throw Error("Reply member " + (path.empty() ? shape.name : path) + " (" + shape.name +
              ") is not " + expected);
}

// Reads `value` as `shape`. Only values of the shape's own JSON type are taken: a scalar member
// never takes an array or an object, so nothing from the reply is copied whole.
Json fromWire(const ServiceModel& model, const ShapeRef& shape, const Json& value,
              const std::string& path) {
  const std::string& type = shape.type();
  if (type == "structure") {
    if (!value.is_object()) wrongType(path, shape, "an object");
    Json out = Json::object();
    // Growing an object copies its members (their keys are const): make room once.
    out.get_ref<Json::object_t&>().reserve(std::min(shape.members().size(), value.size()));
    for (const auto& [name, ref] : shape.members().items()) {
      ShapeRef member = resolve(model, ref);
      auto it = value.find(member.text("locationName", name));
      if (it != value.end() && !it->is_null()) out[name] = fromWire(model, member, *it, at(path, name));
    }
    return out;
  }
  if (type == "list") {
    if (!value.is_array()) wrongType(path, shape, "an array");
    ShapeRef element = listMember(model, shape);
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      const Json& v = value[i];
      out.push_back(v.is_null() ? v
                                : fromWire(model, element, v, path + "[" + std::to_string(i) + "]"));
    }
    return out;
  }
  if (type == "map") {
    if (!value.is_object()) wrongType(path, shape, "an object");
    ShapeRef valueShape = mapValue(model, shape);
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) {
      out[key] = v.is_null() ? v : fromWire(model, valueShape, v, at(path, key));
    }
    return out;
  }
  if (type == "timestamp") {
    if (!value.is_number() && !value.is_string()) wrongType(path, shape, "a time stamp");
    if (auto t = parseTimestampValue(value)) return formatIsoMillis(*t);
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return value;
    throw Error("Reply member " + (path.empty() ? shape.name : path) + " (" + shape.name +
                ") is not a time stamp: " + value.dump());
  }
  if (type == "blob") {
    if (!value.is_string()) wrongType(path, shape, "base64 text");
    return base64Decode(value.get<std::string>());
  }
  if (type == "string" || type == "character") {
    if (!value.is_string()) wrongType(path, shape, "a string");
  } else if (type == "integer" || type == "long") {
    if (!value.is_number_integer()) wrongType(path, shape, "an integer");
  } else if (type == "float" || type == "double") {
    if (!value.is_number()) wrongType(path, shape, "a number");
  } else if (type == "boolean") {
    if (!value.is_boolean()) wrongType(path, shape, "a boolean");
  } else if (value.is_structured()) {
    wrongType(path, shape, "a scalar");
  }
  return value;
}

// Nesting deeper than any reply of the models needs is refused before the text is parsed, so no
// work anywhere grows with a reply's depth.
constexpr int kMaxJsonDepth = 64;

// Parses a JSON reply body; throws sdk::Error naming the operation for text that is not JSON or
// nests deeper than kMaxJsonDepth.
Json parseBody(const std::string& body, const std::string& operation) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw Error("The reply to " + operation + " nests deeper than " +
                    std::to_string(kMaxJsonDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    throw Error("The reply to " + operation + " is not valid JSON (" + e.what() + ")");
  }
}

// A non-JSON error body goes into the message only as a short prefix: it may be any size.
constexpr std::size_t kMaxQuotedBody = 200;

std::string quotedPrefix(const std::string& body) {
  if (body.size() <= kMaxQuotedBody) return body;
  // Cut at a character boundary of UTF-8 text.
  std::size_t cut = kMaxQuotedBody;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut) + "... (" + std::to_string(body.size()) + " bytes)";
}

// "com.amazon.coral#ParameterNotFound:http://..." -> "ParameterNotFound", as botocore does.
std::string cleanCode(std::string code) {
  if (auto colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

std::string stringField(const Json& body, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = body.find(name);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

HttpRequest serializeJson(const ServiceModel& model, const std::string& operation,
                          const Json& params, const Endpoint& endpoint) {
  const Json& op = model.operation(operation);
  const Json& meta = model.metadata();
  Json body = Json::object();
  if (auto input = inputShape(model, operation)) body = toWire(model, *input, params);

  HttpRequest request;
  const Json& http = op.value("http", Json::object());
  request.method = http.value("method", "POST");
  request.url = endpoint.url + http.value("requestUri", "/");
  request.headers.emplace_back("X-Amz-Target",
                               meta.at("targetPrefix").get<std::string>() + "." + operation);
  request.headers.emplace_back("Content-Type",
                               "application/x-amz-json-" + meta.value("jsonVersion", "1.0"));
  request.body = body.dump();
  return request;
}

Json parseJsonResponse(const ServiceModel& model, const std::string& operation,
                       HttpResponse& response) {
  auto output = outputShape(model, operation);
  if (!output) return Json::object();
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  return fromWire(model, *output, parseBody(response.body, operation), "");
}

ClientError parseJsonError(const ServiceModel&, const std::string& operation,
                           const HttpResponse& response) {
  Json body = Json::object();
  std::string message;
  if (response.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      body = parseBody(response.body, operation);
      if (!body.is_object()) body = Json::object();
    } catch (const Error&) {
      message = quotedPrefix(response.body);  // not JSON: the text is all there is to say
    }
  }
  if (message.empty()) message = stringField(body, {"message", "Message", "errorMessage"});
  std::string code = stringField(body, {"__type"});
  if (code.empty()) code = findHeader(response.headers, "x-amzn-ErrorType").value_or("");
  if (code.empty()) code = stringField(body, {"code", "Code"});
  code = cleanCode(code);
  if (code.empty()) code = std::to_string(response.status);
  return ClientError(code, message, response.status, requestIdFromHeaders(response.headers),
                     operation);
}

}  // namespace sdk::detail
