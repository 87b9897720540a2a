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

Json fromWire(const ServiceModel& model, const ShapeRef& shape, const Json& value) {
  const std::string& type = shape.type();
  if (type == "structure") {
    if (!value.is_object()) throw Error("Reply value of " + shape.name + " is not an object");
    Json out = Json::object();
    // Growing an object copies its members (their keys are const): make room once.
    out.get_ref<Json::object_t&>().reserve(std::min(shape.members().size(), value.size()));
    for (const auto& [name, ref] : shape.members().items()) {
      ShapeRef member = resolve(model, ref);
      auto it = value.find(member.text("locationName", name));
      if (it != value.end() && !it->is_null()) out[name] = fromWire(model, member, *it);
    }
    return out;
  }
  if (type == "list") {
    if (!value.is_array()) throw Error("Reply value of " + shape.name + " is not an array");
    ShapeRef element = listMember(model, shape);
    Json out = Json::array();
    for (const auto& v : value) out.push_back(v.is_null() ? v : fromWire(model, element, v));
    return out;
  }
  if (type == "map") {
    if (!value.is_object()) throw Error("Reply value of " + shape.name + " is not an object");
    ShapeRef valueShape = mapValue(model, shape);
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) {
      out[key] = v.is_null() ? v : fromWire(model, valueShape, v);
    }
    return out;
  }
  if (type == "timestamp") {
    if (auto t = parseTimestampValue(value)) return formatIsoMillis(*t);
    return value;
  }
  if (type == "blob" && value.is_string()) return base64Decode(value.get<std::string>());
  return value;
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
                       const HttpResponse& response) {
  auto output = outputShape(model, operation);
  if (!output) return Json::object();
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json body;
  try {
    body = Json::parse(response.body);
  } catch (const Json::parse_error& e) {
    throw Error("The reply to " + operation + " is not valid JSON (" + e.what() + ")");
  }
  return fromWire(model, *output, body);
}

ClientError parseJsonError(const ServiceModel&, const std::string& operation,
                           const HttpResponse& response) {
  Json body = Json::object();
  std::string message;
  if (response.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      body = Json::parse(response.body);
      if (!body.is_object()) body = Json::object();
    } catch (const Json::parse_error&) {
      message = response.body;  // not JSON: the text is all there is to say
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
