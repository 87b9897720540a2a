// The json protocol (SSM): POST "/" with X-Amz-Target naming the operation and a JSON body;
// JSON replies and errors.
#include <algorithm>

#include "sdk/protocol_internal.h"

namespace sdk::detail {

namespace {

// `value` as the wire has it: members under their wire names, time stamps in the model's format
// (epoch seconds unless it says otherwise), blobs in base64.
Json toWire(const RefPlan& ref, const Json& value) {
  const ShapePlan& shape = *ref.shape;
  switch (shape.type) {
    case ShapeType::kStructure: {
      Json out = Json::object();
      for (const auto& [key, v] : value.items()) {
        if (v.is_null()) continue;
        const RefPlan& member = memberOf(shape, key);
        out[std::string(nameOf(member, key))] = toWire(member, v);
      }
      return out;
    }
    case ShapeType::kList: {
      Json out = Json::array();
      for (const auto& v : value) out.push_back(toWire(*shape.element, v));
      return out;
    }
    case ShapeType::kMap: {
      Json out = Json::object();
      for (const auto& [key, v] : value.items()) out[key] = toWire(*shape.value, v);
      return out;
    }
    case ShapeType::kTimestamp: {
      auto t = parseTimestampValue(value);
      if (!t) throw Error("Invalid timestamp " + value.dump());
      return timestampForJson(*t, ref.timestampFormat.empty() ? std::string("unixTimestamp")
                                                              : std::string(ref.timestampFormat));
    }
    case ShapeType::kBlob:
      return base64Encode(value.get<std::string>());
    default:
      return value;
  }
}

// Where in the reply a value sits, as links to where its parents sit; written out only for an
// error text ("Parameter.Value", "Parameters[3].Name").
class ReplyPath {
 public:
  ReplyPath() = default;
  ReplyPath(const ReplyPath& parent, std::string_view member) : parent_(&parent), member_(member) {}
  ReplyPath(const ReplyPath& parent, std::size_t index)
      : parent_(&parent), index_(index), item_(true) {}

  std::string text() const {
    if (!parent_) return "";
    std::string out = parent_->text();
    if (item_) return out + "[" + std::to_string(index_) + "]";
    return out.empty() ? std::string(member_) : out.append(".").append(member_);
  }

 private:
  const ReplyPath* parent_ = nullptr;
  std::string_view member_;  // a member name or a map key
  std::size_t index_ = 0;    // a list item's, when item_
  bool item_ = false;
};

[[noreturn]] void wrongType(const ReplyPath& path, const ShapePlan& shape,
                            const std::string& expected) {
  const std::string at = path.text();
  throw Error("Reply member " + (at.empty() ? shape.name : at) + " (" + shape.name + ") is not " +
              expected);
}

// Turns `value`, a part of the parsed reply, into `ref`'s record in place: structures keep their
// members under their own names in model order, time stamps become ISO 8601 text, blobs their
// bytes. Only values of the shape's own JSON type are taken: a scalar member never takes an array
// or an object. Nothing is copied: the reply's values move into the record.
void fromWire(const RefPlan& ref, Json& value, const ReplyPath& path) {
  const ShapePlan& shape = *ref.shape;
  switch (shape.type) {
    case ShapeType::kStructure: {
      if (!value.is_object()) wrongType(path, shape, "an object");
      Json out = Json::object();
      auto& fields = out.get_ref<Json::object_t&>();
      // Growing an object copies its members (their keys are const): make room once.
      fields.reserve(std::min(shape.members.size(), value.size()));
      // Member names are unique, so only a locationName can make two members read one value.
      const bool mayShare = std::any_of(shape.members.begin(), shape.members.end(),
                                        [](const RefPlan& m) { return m.hasLocationName; });
      for (std::size_t i = 0; i < shape.members.size(); ++i) {
        const RefPlan& member = shape.members[i];
        const std::string_view wire = nameOf(member, member.name);
        auto it = value.find(wire);
        if (it == value.end() || it->is_null()) continue;
        // A value a later member reads too is turned as a copy, so that one reads it as it came.
        const bool shared =
            mayShare && std::any_of(shape.members.begin() + i + 1, shape.members.end(),
                                    [&](const RefPlan& m) { return nameOf(m, m.name) == wire; });
        Json copy;
        Json& read = shared ? (copy = *it) : *it;
        fromWire(member, read, ReplyPath(path, member.name));
        // The names are unique in a structure: no look-up of what is already there.
        fields.emplace_back(member.name, std::move(read));
      }
      value = std::move(out);
      return;
    }
    case ShapeType::kList: {
      if (!value.is_array()) wrongType(path, shape, "an array");
      auto& items = value.get_ref<Json::array_t&>();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_null()) fromWire(*shape.element, items[i], ReplyPath(path, i));
      }
      return;
    }
    case ShapeType::kMap: {
      if (!value.is_object()) wrongType(path, shape, "an object");
      // A parsed object's keys are unique: each entry is turned where it stands.
      for (auto& [key, v] : value.get_ref<Json::object_t&>()) {
        if (!v.is_null()) fromWire(*shape.value, v, ReplyPath(path, key));
      }
      return;
    }
    case ShapeType::kTimestamp:
      if (!value.is_number() && !value.is_string()) wrongType(path, shape, "a time stamp");
      if (auto t = parseTimestampValue(value)) {
        value = formatIsoMillis(*t);
      } else if (!value.is_string() || !value.get_ref<const std::string&>().empty()) {
        wrongType(path, shape, "a time stamp: " + value.dump());
      }
      return;
    case ShapeType::kBlob:
      if (!value.is_string()) wrongType(path, shape, "base64 text");
      value = base64Decode(value.get_ref<const std::string&>());
      return;
    case ShapeType::kString:
      if (!value.is_string()) wrongType(path, shape, "a string");
      return;
    case ShapeType::kInteger:
    case ShapeType::kLong:
      if (!value.is_number_integer()) wrongType(path, shape, "an integer");
      return;
    case ShapeType::kFloat:
    case ShapeType::kDouble:
      if (!value.is_number()) wrongType(path, shape, "a number");
      return;
    case ShapeType::kBoolean:
      if (!value.is_boolean()) wrongType(path, shape, "a boolean");
      return;
    case ShapeType::kOther:
      if (value.is_structured()) wrongType(path, shape, "a scalar");
      return;
  }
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
  const ModelPlan& plan = planOf(model);
  const OperationPlan& op = plan.operation(operation);
  Json body = Json::object();
  if (op.input) body = toWire(*op.input, params);

  HttpRequest request;
  request.method = op.method.empty() ? "POST" : std::string(op.method);
  request.url = endpoint.url + (op.requestUri.empty() ? "/" : std::string(op.requestUri));
  request.headers.emplace_back("X-Amz-Target", plan.targetPrefix() + "." + operation);
  request.headers.emplace_back(
      "Content-Type",
      "application/x-amz-json-" + (plan.jsonVersion().empty() ? "1.0" : plan.jsonVersion()));
  request.body = body.dump();
  return request;
}

Json parseJsonResponse(const ServiceModel& model, const std::string& operation,
                       HttpResponse& response) {
  const auto& output = planOf(model).operation(operation).output;
  if (!output) return Json::object();
  if (isBlank(response.body)) return Json::object();
  Json record = parseBody(response.body, operation);
  fromWire(*output, record, ReplyPath());
  return record;
}

ClientError parseJsonError(const ServiceModel&, const std::string& operation,
                           const HttpResponse& response) {
  Json body = Json::object();
  std::string message;
  if (!isBlank(response.body)) {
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
