// Reading XML replies into records, shared by the ec2, query and rest-xml protocols.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "sdk/protocol_internal.h"
#include "sdk/text.h"

namespace sdk::detail {

namespace {

// Keeps the text of elements that hold nothing but blanks, as other XML readers do, and keeps
// line ends as they came: a carriage return in an S3 key is part of the key.
constexpr unsigned kParseOptions =
    (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;

std::string nodeText(const pugi::xml_node& node) { return node.text().as_string(); }

// The name of an element without its namespace prefix, without a copy.
std::string_view localView(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Json readValue(const RefPlan& ref, const pugi::xml_node& node, bool siblings = false);

// The items of a list or the entries of a map: the child elements of `node` (whatever their
// name: "item", "member", "entry"); for a flattened one `node` itself and, when `siblings`, the
// elements of its name that follow it (a structure's member).
template <typename Visit>
void eachItem(const RefPlan& ref, const pugi::xml_node& node, bool siblings, Visit&& visit) {
  if (ref.flattened) {
    if (!siblings) return visit(node);
    const std::string_view name = localView(node);
    for (auto item = node; item; item = item.next_sibling()) {
      if (item.type() == pugi::node_element && localView(item) == name) visit(item);
    }
    return;
  }
  for (auto item = node.first_child(); item; item = item.next_sibling()) {
    if (item.type() == pugi::node_element) visit(item);
  }
}

Json readList(const RefPlan& ref, const pugi::xml_node& node, bool siblings) {
  const RefPlan& element = *ref.shape->element;
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  eachItem(ref, node, siblings,
           [&](const pugi::xml_node& item) { items.push_back(readValue(element, item)); });
  return out;
}

void readMapEntry(const ShapePlan& map, const pugi::xml_node& entry, Json& out) {
  const RefPlan& keyRef = *map.key;
  const RefPlan& valueRef = *map.value;
  pugi::xml_node key = childNamed(entry, nameOf(keyRef, "key"));
  pugi::xml_node value = childNamed(entry, nameOf(valueRef, "value"));
  if (!key) return;
  out[key.text().as_string()] = value ? readValue(valueRef, value) : Json();
}

Json readMap(const RefPlan& ref, const pugi::xml_node& node, bool siblings) {
  Json out = Json::object();
  eachItem(ref, node, siblings,
           [&](const pugi::xml_node& entry) { readMapEntry(*ref.shape, entry, out); });
  return out;
}

Json readScalar(const ShapePlan& shape, const pugi::xml_node& node) {
  // A scalar is text: an element in its place means the reply is not what the model says.
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      throw Error("Reply element " + localName(node) + " of " + shape.name +
                  " holds elements where text was expected");
    }
  }
  Json value = scalarFromText(shape.type, shape.name, node.text().as_string());
  // IAM hands policy documents back URL-encoded; callers get the document itself.
  if (shape.percentEncoded && value.is_string()) {
    value = percentDecode(value.get_ref<const std::string&>(), false);
  }
  return value;
}

Json readValue(const RefPlan& ref, const pugi::xml_node& node, bool siblings) {
  switch (ref.shape->type) {
    case ShapeType::kStructure:
      return readStructure(*ref.shape, node);
    case ShapeType::kList:
      return readList(ref, node, siblings);
    case ShapeType::kMap:
      return readMap(ref, node, siblings);
    default:
      return readScalar(*ref.shape, node);
  }
}

}  // namespace

std::string localName(const pugi::xml_node& node) { return std::string(localView(node)); }

pugi::xml_node childNamed(const pugi::xml_node& parent, std::string_view name) {
  for (auto child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && localView(child) == name) return child;
  }
  return pugi::xml_node();
}

std::string childText(const pugi::xml_node& parent, std::string_view name) {
  return nodeText(childNamed(parent, name));
}

pugi::xml_node parseXmlBody(std::string& body, const std::string& operation,
                            pugi::xml_document& doc) {
  // XML is UTF-8 text; bytes that are not would reach the record's strings.
  if (!text::isUtf8(body)) throw Error("The reply to " + operation + " is not valid UTF-8");
  pugi::xml_parse_result result = doc.load_buffer_inplace(body.data(), body.size(), kParseOptions);
  pugi::xml_node root = doc.document_element();
  if (!result || !root) {
    throw Error("The reply to " + operation + " is not valid XML (" + result.description() + ")");
  }
  return root;
}

Json scalarFromText(ShapeType type, const std::string& shapeName, std::string_view text) {
  switch (type) {
    case ShapeType::kBoolean:
      return text == "true";
    case ShapeType::kInteger:
    case ShapeType::kLong: {
      std::int64_t v = 0;
      const char* begin = text.data();
      const char* end = text.data() + text.size();
      if (begin != end && *begin == '+') ++begin;
      auto [ptr, ec] = std::from_chars(begin, end, v);
      if (ec != std::errc() || ptr != end || begin == end) {
        throw Error("Reply value \"" + std::string(text) + "\" of " + shapeName +
                    " is not an integer");
      }
      return v;
    }
    case ShapeType::kFloat:
    case ShapeType::kDouble: {
      const std::string copy(text);  // strtod wants the text to end in a NUL
      char* end = nullptr;
      errno = 0;
      double v = std::strtod(copy.c_str(), &end);
      if (copy.empty() || end != copy.c_str() + copy.size() || errno == ERANGE) {
        throw Error("Reply value \"" + copy + "\" of " + shapeName + " is not a number");
      }
      return v;
    }
    case ShapeType::kTimestamp:
      try {
        return normaliseTimestamp(std::string(text));
      } catch (const Error& e) {
        throw Error("Reply value of " + shapeName + ": " + e.what());
      }
    case ShapeType::kBlob:
      return base64Decode(std::string(text));
    default:
      return std::string(text);
  }
}

Json readStructure(const ShapePlan& shape, const pugi::xml_node& node) {
  // One pass over the children: each element is matched to its member once, the first element
  // of a name counting (a flattened list or map reads every element of its name below).
  const std::size_t count = shape.members.size();
  constexpr std::size_t kOnStack = 64;
  pugi::xml_node_struct* onStack[kOnStack] = {};
  std::vector<pugi::xml_node_struct*> onHeap;
  pugi::xml_node_struct** first = onStack;
  if (count > kOnStack) {
    onHeap.resize(count);
    first = onHeap.data();
  }
  std::size_t found = 0;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    for (std::uint32_t index = shape.firstWithXmlName(localView(child)); index != RefPlan::kNone;
         index = shape.members[index].sameXmlName) {
      if (!first[index]) {
        first[index] = child.internal_object();
        ++found;
      }
    }
  }
  Json out = Json::object();
  auto& fields = out.get_ref<Json::object_t&>();
  // Growing an object copies its members (their keys are const): make room once.
  fields.reserve(found + shape.xmlAttributes.size());
  for (std::size_t i = 0; i < count; ++i) {
    const RefPlan& member = shape.members[i];
    if (!first[i]) {
      if (member.xmlAttribute && member.location != Location::kHeader &&
          member.location != Location::kHeaders && member.location != Location::kStatusCode) {
        pugi::xml_attribute attr = node.attribute(std::string(nameOf(member, member.name)).c_str());
        if (attr) fields.emplace_back(member.name, attr.value());
      }
      continue;
    }
    // The names are unique in a structure: no look-up of what is already there.
    fields.emplace_back(member.name, readValue(member, pugi::xml_node(first[i]), true));
  }
  return out;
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

ClientError errorOf(const XmlErrorFields& fields, const std::string& operation,
                    const HttpResponse& response) {
  std::string requestId =
      fields.requestId.empty() ? requestIdFromHeaders(response.headers) : fields.requestId;
  return ClientError(fields.code, fields.message, response.status, requestId, operation);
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
    if (auto fields = errorFieldsOf(root)) throw errorOf(*fields, operation, response);
  }
  if (!expected.empty()) {
    throw Error("The reply to " + operation + " is a " + name + " document, not " + expected);
  }
}

ClientError parseXmlError(const ServiceModel&, const std::string& operation,
                          const HttpResponse& response) {
  auto fields = readXmlError(response.body);
  return fields ? errorOf(*fields, operation, response) : statusOnlyError(response, operation);
}

}  // namespace sdk::detail
