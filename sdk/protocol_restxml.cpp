// The rest-xml protocol as S3 uses it: members go to the URI template, the query string, headers
// or an XML (or raw) body; replies come back in headers and an XML (or raw) body.
#include <sstream>

#include "sdk/protocol_internal.h"
#include "sdk/sigv4.h"
#include "sdk/text.h"

namespace sdk::detail {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The text of a header member: list items joined by commas (a string item holding a comma or a
// quote goes in quotes), a JSON header as base64 of its JSON text, time stamps in RFC 822 form.
std::string headerValue(const RefPlan& ref, const Json& value) {
  if (ref.shape->type == ShapeType::kList) {
    const RefPlan& element = *ref.shape->element;
    std::string out;
    for (const auto& v : value) {
      std::string item = headerValue(element, v);
      if (element.shape->type == ShapeType::kString &&
          item.find_first_of(",\"") != std::string::npos) {
        std::string quoted = "\"";
        for (char c : item) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        item = quoted + "\"";
      }
      if (!out.empty()) out += ',';
      out += item;
    }
    return out;
  }
  if (ref.jsonValue) return base64Encode(value.dump());
  return scalarText(ref, value, "rfc822");
}

void addNamespace(const RefPlan& ref, pugi::xml_node node) {
  if (!ref.hasXmlNamespace || ref.xmlNamespaceUri.empty()) return;
  std::string attr = "xmlns";
  if (!ref.xmlNamespacePrefix.empty()) attr.append(":").append(ref.xmlNamespacePrefix);
  node.append_attribute(attr.c_str()) = std::string(ref.xmlNamespaceUri).c_str();
}

// pugixml takes names as C strings: `name` is a std::string for that.
void toXml(const RefPlan& ref, const Json& value, pugi::xml_node parent, const std::string& name);

// The member `key` of structure `shape` as an attribute or a child element of `node`.
void appendMember(const ShapePlan& shape, const std::string& key, const Json& value,
                  pugi::xml_node node) {
  const RefPlan& member = memberOf(shape, key);
  const std::string name(nameOf(member, key));
  if (member.xmlAttribute) {
    node.append_attribute(name.c_str()) = scalarText(member, value, "iso8601").c_str();
  } else {
    toXml(member, value, node, name);
  }
}

void toXml(const RefPlan& ref, const Json& value, pugi::xml_node parent, const std::string& name) {
  const ShapePlan& shape = *ref.shape;
  switch (shape.type) {
    case ShapeType::kStructure: {
      pugi::xml_node node = parent.append_child(name.c_str());
      addNamespace(ref, node);
      for (const auto& [key, v] : value.items()) {
        if (!v.is_null()) appendMember(shape, key, v, node);
      }
      return;
    }
    case ShapeType::kList: {
      const RefPlan& element = *shape.element;
      // A flattened list is its items, each named as the list.
      if (ref.flattened) {
        for (const auto& v : value) toXml(element, v, parent, name);
        return;
      }
      pugi::xml_node list = parent.append_child(name.c_str());
      addNamespace(ref, list);
      const std::string elementName(nameOf(element, "member"));
      for (const auto& v : value) toXml(element, v, list, elementName);
      return;
    }
    case ShapeType::kMap: {
      const RefPlan& keyRef = *shape.key;
      const RefPlan& valueRef = *shape.value;
      pugi::xml_node map = parent;
      if (!ref.flattened) {
        map = parent.append_child(name.c_str());
        addNamespace(ref, map);
      }
      const std::string keyName(nameOf(keyRef, "key"));
      const std::string valueName(nameOf(valueRef, "value"));
      const char* entryName = ref.flattened ? name.c_str() : "entry";
      for (const auto& [k, v] : value.items()) {
        pugi::xml_node entry = map.append_child(entryName);
        toXml(keyRef, Json(k), entry, keyName);
        toXml(valueRef, v, entry, valueName);
      }
      return;
    }
    default: {
      pugi::xml_node node = parent.append_child(name.c_str());
      node.text().set(scalarText(ref, value, "iso8601").c_str());
      addNamespace(ref, node);
    }
  }
}

std::string xmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// Whether a request member travels in the XML body (what has no HTTP location does).
bool inBody(const RefPlan& member) {
  switch (member.location) {
    case Location::kUri:
    case Location::kQueryString:
    case Location::kHeader:
    case Location::kHeaders:
      return false;
    default:
      return true;
  }
}

// Whether `bucket` can lead the host name: a DNS label sequence; dotted names only over plain
// HTTP, since they break the certificate's wildcard.
bool virtualHostable(const std::string& bucket, const std::string& scheme) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  bool allDigitsAndDots = true;
  for (char c : bucket) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
    if (c != '.' && !(c >= '0' && c <= '9')) allDigitsAndDots = false;
  }
  if (allDigitsAndDots) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  for (const char* bad : {"..", ".-", "-."}) {
    if (bucket.find(bad) != std::string::npos) return false;
  }
  return bucket.find('.') == std::string::npos || scheme == "http";
}

bool isIpHost(const std::string& authority) {
  if (!authority.empty() && authority.front() == '[') return true;
  std::string host = authority.substr(0, authority.find(':'));
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The value of the URI label `label`, or nullptr.
const std::string* labelValue(const Pairs& values, std::string_view label) {
  for (const auto& [name, value] : values) {
    if (name == label) return &value;
  }
  return nullptr;
}

std::string renderUri(const std::string& path, const Pairs& values, const std::string& operation) {
  std::string out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    auto open = path.find('{', pos);
    if (open == std::string::npos) {
      out += path.substr(pos);
      break;
    }
    auto close = path.find('}', open);
    if (close == std::string::npos) throw Error("Malformed URI template " + path);
    out += path.substr(pos, open - pos);
    std::string label = path.substr(open + 1, close - open - 1);
    bool greedy = !label.empty() && label.back() == '+';
    if (greedy) label.pop_back();
    const std::string* value = labelValue(values, label);
    if (!value) {
      throw Error("Parameter validation failed for " + operation +
                  ": Missing required parameter in input: \"" + label + "\"");
    }
    // An empty label would address another resource (an empty bucket name turns a listing of
    // the bucket into a listing of the account's buckets), so it is refused before sending.
    if (value->empty()) {
      throw Error("Parameter validation failed for " + operation + ": Invalid empty value for \"" +
                  label + "\", which names the resource in the request path");
    }
    // {Key+} keeps its slashes; every other byte outside the unreserved set is encoded.
    out += uriEncode(*value, greedy);
    pos = close + 1;
  }
  return out;
}

// The root element of an operation's XML result. S3's model does not name it for the output
// shapes; the one S3 operation here whose result has a body is the listing.
std::string resultElement(const std::string& operation, const RefPlan& output) {
  if (operation == "ListObjectsV2") return "ListBucketResult";
  return std::string(output.locationName);
}

// The items of a list header: its text split at commas, each item without its outer blanks.
Json headerList(const RefPlan& element, std::string_view text) {
  Json items = Json::array();
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto b = item.find_first_not_of(' ');
    item = b == std::string_view::npos ? std::string_view()
                                       : item.substr(b, item.find_last_not_of(' ') - b + 1);
    items.push_back(scalarFromText(element.shape->type, element.shape->name, item));
  }
  return items;
}

// The members of `shape` that travel in the reply's headers and status line, in model order,
// added to `out`, which has none of them yet (so each is appended without a look-up).
void readHttpMembers(const ShapePlan& shape, const HttpResponse& response, Json& out) {
  auto& fields = out.get_ref<Json::object_t&>();
  for (const RefPlan& member : shape.members) {
    if (member.location == Location::kHeader) {
      auto value = findHeader(response.headers, std::string(nameOf(member, member.name)));
      if (!value) continue;
      const ShapePlan& type = *member.shape;
      if (type.type == ShapeType::kList) {
        fields.emplace_back(member.name, headerList(*type.element, *value));
      } else if (member.name == "Expires" && type.type == ShapeType::kTimestamp) {
        // Expires is whatever the object's uploader set, often no date at all: as botocore
        // does, a value that is no time stamp is left out instead of failing the call.
        try {
          fields.emplace_back(member.name, scalarFromText(type.type, type.name, *value));
        } catch (const Error&) {
        }
      } else {
        fields.emplace_back(member.name, scalarFromText(type.type, type.name, *value));
      }
    } else if (member.location == Location::kHeaders) {
      const std::string_view prefix = member.locationName;
      Json map = Json::object();
      for (const auto& [header, value] : response.headers) {
        if (header.size() >= prefix.size() &&
            text::equalsIgnoreCase(std::string_view(header).substr(0, prefix.size()), prefix)) {
          map[header.substr(prefix.size())] = value;
        }
      }
      fields.emplace_back(member.name, std::move(map));
    } else if (member.location == Location::kStatusCode) {
      fields.emplace_back(member.name, response.status);
    }
  }
}

}  // namespace

HttpRequest serializeRestXml(const ServiceModel& model, const std::string& operation,
                             const Json& params, const Endpoint& endpoint) {
  const OperationPlan& op = planOf(model).operation(operation);
  HttpRequest request;
  request.method = op.method.empty() ? "GET" : std::string(op.method);

  Pairs uriValues;
  Pairs query;
  if (const auto& input = op.input) {
    const ShapePlan& shape = *input->shape;
    bool bodyMembers = false;
    for (const auto& [key, v] : params.items()) {
      if (v.is_null()) continue;
      const RefPlan& member = memberOf(shape, key);
      const std::string name(nameOf(member, key));
      switch (member.location) {
        case Location::kUri:
          uriValues.emplace_back(name, scalarText(member, v, "iso8601"));
          break;
        case Location::kQueryString:
          if (member.shape->type == ShapeType::kMap) {
            for (const auto& [k, item] : v.items()) query.emplace_back(k, item.get<std::string>());
          } else if (member.shape->type == ShapeType::kList) {
            const RefPlan& element = *member.shape->element;
            for (const auto& item : v) {
              query.emplace_back(name, scalarText(element, item, "iso8601"));
            }
          } else {
            query.emplace_back(name, scalarText(member, v, "iso8601"));
          }
          break;
        case Location::kHeader:
          if (member.shape->type == ShapeType::kList && v.empty()) break;
          request.headers.emplace_back(name, headerValue(member, v));
          break;
        case Location::kHeaders:
          for (const auto& [k, item] : v.items()) {
            request.headers.emplace_back(name + k, item.get<std::string>());
          }
          break;
        default:
          bodyMembers = true;
      }
    }

    if (!shape.payload.empty()) {
      const std::string payload(shape.payload);
      const RefPlan& member = memberOf(shape, payload);
      auto it = params.find(payload);
      if (it != params.end() && !it->is_null()) {
        if (member.shape->type == ShapeType::kBlob || member.shape->type == ShapeType::kString) {
          request.body = it->get<std::string>();  // raw bytes, as they are
        } else {
          pugi::xml_document doc;
          toXml(member, *it, doc, std::string(nameOf(member, payload)));
          request.body = xmlText(doc);
        }
      }
    } else if (bodyMembers) {
      // The input structure is the root element, holding the members that have no HTTP location.
      pugi::xml_document doc;
      pugi::xml_node root = doc.append_child(std::string(nameOf(*input, shape.name)).c_str());
      addNamespace(*input, root);
      for (const auto& [key, v] : params.items()) {
        if (!v.is_null() && inBody(memberOf(shape, key))) appendMember(shape, key, v, root);
      }
      request.body = xmlText(doc);
    }
  }

  // URL: the template's path and fixed query, then the members' query parameters.
  const std::string requestUri = op.requestUri.empty() ? "/" : std::string(op.requestUri);
  std::string path = requestUri.substr(0, requestUri.find('?'));
  std::string fixedQuery =
      requestUri.find('?') == std::string::npos ? "" : requestUri.substr(requestUri.find('?') + 1);
  auto schemeEnd = endpoint.url.find("://");
  std::string scheme = schemeEnd == std::string::npos ? "https" : endpoint.url.substr(0, schemeEnd);
  std::string authority =
      schemeEnd == std::string::npos ? endpoint.url : endpoint.url.substr(schemeEnd + 3);
  const std::string bucketLabel = "/{Bucket}";
  const std::string* bucket = labelValue(uriValues, "Bucket");
  if (!endpoint.pathStyle && bucket && path.rfind(bucketLabel, 0) == 0 &&
      virtualHostable(*bucket, scheme) && !isIpHost(authority)) {
    authority = *bucket + "." + authority;
    path = path.substr(bucketLabel.size());
    if (path.empty() || path.front() != '/') path = "/" + path;
  }
  std::string url = scheme + "://" + authority + renderUri(path, uriValues, operation);
  std::string queryText = fixedQuery;
  std::string members = formEncode(query);
  if (!members.empty()) queryText += (queryText.empty() ? "" : "&") + members;
  if (!queryText.empty()) url += "?" + queryText;
  request.url = url;
  return request;
}

Json parseRestXmlResponse(const ServiceModel& model, const std::string& operation,
                          HttpResponse& response) {
  const auto& output = planOf(model).operation(operation).output;
  Json out = Json::object();
  if (!output) return out;
  const ShapePlan& shape = *output->shape;
  readHttpMembers(shape, response, out);

  if (!shape.payload.empty()) {
    const std::string payload(shape.payload);
    const RefPlan& member = memberOf(shape, payload);
    if (member.shape->type == ShapeType::kBlob || member.shape->type == ShapeType::kString) {
      // The object's bytes; absent when the transport wrote them to a file.
      if (!response.bodyFile) out[payload] = std::move(response.body);
    } else if (!response.body.empty()) {
      pugi::xml_document doc;
      pugi::xml_node root = parseXmlBody(response.body, operation, doc);
      checkReplyRoot(root, std::string(member.locationName), operation, response);
      out[payload] = readStructure(*member.shape, root);
    }
    return out;
  }
  if (!isBlank(response.body)) {
    pugi::xml_document doc;
    pugi::xml_node root = parseXmlBody(response.body, operation, doc);
    checkReplyRoot(root, resultElement(operation, *output), operation, response);
    Json body = readStructure(shape, root);
    // No body member shares a name with a header or status member: each is added once.
    auto& fields = out.get_ref<Json::object_t&>();
    fields.reserve(fields.size() + body.size());
    for (auto& [key, value] : body.get_ref<Json::object_t&>()) {
      fields.emplace_back(key, std::move(value));
    }
  }
  return out;
}

}  // namespace sdk::detail
