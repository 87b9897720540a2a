// Reading XML replies into records, shared by the ec2, query and rest-xml protocols.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include "sdk/protocol_internal.h"

namespace sdk::detail {

namespace {

// Keeps the text of elements that hold nothing but blanks, as other XML readers do, and keeps
// line ends as they came: a carriage return in an S3 key is part of the key.
constexpr unsigned kParseOptions =
    (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;

std::string nodeText(const pugi::xml_node& node) { return node.text().as_string(); }

std::vector<pugi::xml_node> childElements(const pugi::xml_node& node) {
  std::vector<pugi::xml_node> out;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) out.push_back(child);
  }
  return out;
}

// The element name a member is found under: a flattened list carries its element name on the
// list's member, everything else on the member reference (or the member's own name).
std::string memberElementName(const ServiceModel& model, const ShapeRef& member,
                              const std::string& memberName) {
  if (member.type() == "list" && member.flag("flattened")) {
    ShapeRef element = listMember(model, member);
    if (element.ref && element.ref->contains("locationName")) {
      return element.ref->at("locationName").get<std::string>();
    }
  }
  return member.text("locationName", memberName);
}

}  // namespace

std::string localName(const pugi::xml_node& node) {
  std::string name = node.name();
  auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childNamed(const pugi::xml_node& parent, const std::string& name) {
  for (auto child : parent.children()) {
    if (child.type() == pugi::node_element && localName(child) == name) return child;
  }
  return pugi::xml_node();
}

std::string childText(const pugi::xml_node& parent, const std::string& name) {
  return nodeText(childNamed(parent, name));
}

pugi::xml_node parseXmlBody(std::string& body, const std::string& operation,
                            pugi::xml_document& doc) {
  pugi::xml_parse_result result = doc.load_buffer_inplace(body.data(), body.size(), kParseOptions);
  pugi::xml_node root = doc.document_element();
  if (!result || !root) {
    throw Error("The reply to " + operation + " is not valid XML (" + result.description() + ")");
  }
  return root;
}

Json scalarFromText(const ShapeRef& shape, const std::string& text) {
  const std::string& type = shape.type();
  if (type == "boolean") return text == "true";
  if (type == "integer" || type == "long") {
    std::int64_t v = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || ptr != end || begin == end) {
      throw Error("Reply value \"" + text + "\" of " + shape.name + " is not an integer");
    }
    return v;
  }
  if (type == "float" || type == "double") {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
      throw Error("Reply value \"" + text + "\" of " + shape.name + " is not a number");
    }
    return v;
  }
  if (type == "timestamp") {
    try {
      return normaliseTimestamp(text);
    } catch (const Error& e) {
      throw Error("Reply value of " + shape.name + ": " + e.what());
    }
  }
  if (type == "blob") return base64Decode(text);
  return text;
}

Json xmlStructure(const ServiceModel& model, const ShapeRef& shape, const pugi::xml_node& node) {
  std::unordered_map<std::string, std::vector<pugi::xml_node>> byName;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) byName[localName(child)].push_back(child);
  }
  Json out = Json::object();
  // Growing an object copies its members (their keys are const): make room once.
  out.get_ref<Json::object_t&>().reserve(std::min(shape.members().size(), byName.size()));
  for (const auto& [name, ref] : shape.members().items()) {
    ShapeRef member = resolve(model, ref);
    std::string location = member.text("location");
    if (location == "header" || location == "headers" || location == "statusCode") continue;
    auto it = byName.find(memberElementName(model, member, name));
    if (it == byName.end()) {
      if (member.flag("xmlAttribute")) {
        pugi::xml_attribute attr = node.attribute(member.text("locationName", name).c_str());
        if (attr) out[name] = attr.value();
      }
      continue;
    }
    const std::string& type = member.type();
    bool repeated = (type == "list" || type == "map") && member.flag("flattened");
    out[name] = repeated ? xmlToRecord(model, member, it->second)
                         : xmlToRecord(model, member, {it->second.front()});
  }
  return out;
}

Json xmlToRecord(const ServiceModel& model, const ShapeRef& shape,
                 const std::vector<pugi::xml_node>& nodes) {
  const std::string& type = shape.type();
  if (type == "structure") return xmlStructure(model, shape, nodes.front());
  if (type == "list") {
    ShapeRef element = listMember(model, shape);
    // A wrapped list reads every child element, whatever its name ("item", "member").
    std::vector<pugi::xml_node> items =
        shape.flag("flattened") ? nodes : childElements(nodes.front());
    Json out = Json::array();
    for (const auto& item : items) out.push_back(xmlToRecord(model, element, {item}));
    return out;
  }
  if (type == "map") {
    ShapeRef keyShape = mapKey(model, shape);
    ShapeRef valueShape = mapValue(model, shape);
    std::string keyName = keyShape.text("locationName", "key");
    std::string valueName = valueShape.text("locationName", "value");
    std::vector<pugi::xml_node> entries =
        shape.flag("flattened") ? nodes : childElements(nodes.front());
    Json out = Json::object();
    for (const auto& entry : entries) {
      pugi::xml_node key = childNamed(entry, keyName);
      pugi::xml_node value = childNamed(entry, valueName);
      if (!key) continue;
      out[nodeText(key)] = value ? xmlToRecord(model, valueShape, {value}) : Json();
    }
    return out;
  }
  // A scalar is text: an element in its place means the reply is not what the model says.
  for (auto child = nodes.front().first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      throw Error("Reply element " + localName(nodes.front()) + " of " + shape.name +
                  " holds elements where text was expected");
    }
  }
  Json value = scalarFromText(shape, nodeText(nodes.front()));
  // IAM hands policy documents back URL-encoded; callers get the document itself.
  if (shape.name == "policyDocumentType" && model.name == "iam" && value.is_string()) {
    value = percentDecode(value.get_ref<const std::string&>(), false);
  }
  return value;
}

namespace {

std::optional<XmlErrorFields> errorFieldsOf(const pugi::xml_node& root) {
  pugi::xml_node error;
  if (localName(root) == "Error") {
    error = root;
  } else if (auto e = childNamed(root, "Error")) {
    error = e;
  } else if (auto errors = childNamed(root, "Errors")) {
    error = childNamed(errors, "Error");
  }
  if (!error) return std::nullopt;
  XmlErrorFields out{childText(error, "Code"), childText(error, "Message"), ""};
  if (out.code.empty()) return std::nullopt;
  for (const char* name : {"RequestId", "RequestID", "requestId"}) {
    if (out.requestId.empty()) out.requestId = childText(root, name);
    if (out.requestId.empty()) out.requestId = childText(error, name);
  }
  return out;
}

}  // namespace

std::optional<XmlErrorFields> readXmlError(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), kParseOptions)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  return errorFieldsOf(root);
}

void checkReplyRoot(const pugi::xml_node& root, const std::string& expected,
                    const std::string& operation, const HttpResponse& response) {
  const std::string name = localName(root);
  if (name == expected) return;
  if (name == "Error" || name == "ErrorResponse" || name == "Response") {
    if (auto fields = errorFieldsOf(root)) {
      std::string requestId =
          fields->requestId.empty() ? requestIdFromHeaders(response.headers) : fields->requestId;
      throw ClientError(fields->code, fields->message, response.status, requestId, operation);
    }
  }
  if (!expected.empty()) {
    throw Error("The reply to " + operation + " is a " + name + " document, not " + expected);
  }
}

}  // namespace sdk::detail
