// The rest-xml protocol as S3 uses it: members go to the URI template, the query string, headers
// or an XML (or raw) body; replies come back in headers and an XML (or raw) body.
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "sdk/protocol_internal.h"
#include "sdk/sigv4.h"
#include "sdk/text.h"

namespace sdk::detail {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string headerValue(const ServiceModel& model, const ShapeRef& shape, const Json& value) {
  const std::string& type = shape.type();
  if (type == "list") {
    ShapeRef element = listMember(model, shape);
    std::string out;
    for (const auto& v : value) {
      std::string item = headerValue(model, element, v);
      if (element.type() == "string" && item.find_first_of(",\"") != std::string::npos) {
        std::string quoted = "\"";
        for (char c : item) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        item = quoted + "\"";
      }
      out += (out.empty() ? "" : ",") + item;
    }
    return out;
  }
  if (shape.flag("jsonvalue")) return base64Encode(value.dump());
  return scalarText(shape, value, "rfc822");
}

void toXml(const ServiceModel& model, const ShapeRef& shape, const Json& value,
           pugi::xml_node parent, const std::string& name);

void addNamespace(const ShapeRef& shape, pugi::xml_node node) {
  const Json* ns = shape.trait("xmlNamespace");
  if (!ns) return;
  if (ns->is_string()) {
    node.append_attribute("xmlns") = ns->get<std::string>().c_str();
  } else if (ns->is_object() && ns->contains("uri")) {
    std::string attr = "xmlns";
    if (std::string prefix = ns->value("prefix", ""); !prefix.empty()) attr += ":" + prefix;
    node.append_attribute(attr.c_str()) = ns->at("uri").get<std::string>().c_str();
  }
}

void toXml(const ServiceModel& model, const ShapeRef& shape, const Json& value,
           pugi::xml_node parent, const std::string& name) {
  const std::string& type = shape.type();
  if (type == "structure") {
    pugi::xml_node node = parent.append_child(name.c_str());
    addNamespace(shape, node);
    for (const auto& [key, v] : value.items()) {
      if (v.is_null()) continue;
      ShapeRef member = memberOf(model, shape, key);
      std::string memberName = member.text("locationName", key);
      if (member.flag("xmlAttribute")) {
        node.append_attribute(memberName.c_str()) = scalarText(member, v, "iso8601").c_str();
      } else {
        toXml(model, member, v, node, memberName);
      }
    }
  } else if (type == "list") {
    ShapeRef element = listMember(model, shape);
    pugi::xml_node listNode = parent;
    std::string elementName = name;
    if (!shape.flag("flattened")) {
      listNode = parent.append_child(name.c_str());
      addNamespace(shape, listNode);
      elementName = element.text("locationName", "member");
    }
    for (const auto& v : value) toXml(model, element, v, listNode, elementName);
  } else if (type == "map") {
    ShapeRef keyShape = mapKey(model, shape);
    ShapeRef valueShape = mapValue(model, shape);
    bool flat = shape.flag("flattened");
    pugi::xml_node mapNode = parent;
    if (!flat) {
      mapNode = parent.append_child(name.c_str());
      addNamespace(shape, mapNode);
    }
    for (const auto& [k, v] : value.items()) {
      pugi::xml_node entry = mapNode.append_child(flat ? name.c_str() : "entry");
      toXml(model, keyShape, k, entry, keyShape.text("locationName", "key"));
      toXml(model, valueShape, v, entry, valueShape.text("locationName", "value"));
    }
  } else {
    pugi::xml_node node = parent.append_child(name.c_str());
    node.text().set(scalarText(shape, value, "iso8601").c_str());
    addNamespace(shape, node);
  }
}

std::string xmlDocument(const ServiceModel& model, const ShapeRef& shape, const Json& value,
                        const std::string& rootName) {
  pugi::xml_document doc;
  toXml(model, shape, value, doc, rootName);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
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

std::string renderUri(const std::string& path, const std::map<std::string, std::string>& values,
                      const std::string& operation) {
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
    auto it = values.find(label);
    if (it == values.end()) {
      throw Error("Parameter validation failed for " + operation +
                  ": Missing required parameter in input: \"" + label + "\"");
    }
    // An empty label would address another resource (an empty bucket name turns a listing of
    // the bucket into a listing of the account's buckets), so it is refused before sending.
    if (it->second.empty()) {
      throw Error("Parameter validation failed for " + operation + ": Invalid empty value for \"" +
                  label + "\", which names the resource in the request path");
    }
    // {Key+} keeps its slashes; every other byte outside the unreserved set is encoded.
    out += uriEncode(it->second, greedy);
    pos = close + 1;
  }
  return out;
}

// The root element of an operation's XML result. S3's model does not name it for the output
// shapes; the one S3 operation here whose result has a body is the listing.
std::string resultElement(const std::string& operation, const ShapeRef& output) {
  if (operation == "ListObjectsV2") return "ListBucketResult";
  return output.text("locationName");
}

}  // namespace

HttpRequest serializeRestXml(const ServiceModel& model, const std::string& operation,
                             const Json& params, const Endpoint& endpoint) {
  const Json& op = model.operation(operation);
  const Json& http = op.at("http");
  HttpRequest request;
  request.method = http.value("method", "GET");

  std::map<std::string, std::string> uriValues;
  Pairs query;
  Json bodyMembers = Json::object();
  std::optional<ShapeRef> input = inputShape(model, operation);
  if (input) {
    for (const auto& [key, v] : params.items()) {
      if (v.is_null()) continue;
      ShapeRef member = memberOf(model, *input, key);
      std::string location = member.text("location");
      std::string name = member.text("locationName", key);
      if (location == "uri") {
        uriValues[name] = scalarText(member, v, "iso8601");
      } else if (location == "querystring") {
        if (member.type() == "map") {
          for (const auto& [k, item] : v.items()) query.emplace_back(k, item.get<std::string>());
        } else if (member.type() == "list") {
          ShapeRef element = listMember(model, member);
          for (const auto& item : v) query.emplace_back(name, scalarText(element, item, "iso8601"));
        } else {
          query.emplace_back(name, scalarText(member, v, "iso8601"));
        }
      } else if (location == "header") {
        if (member.type() == "list" && v.empty()) continue;
        request.headers.emplace_back(name, headerValue(model, member, v));
      } else if (location == "headers") {
        for (const auto& [k, item] : v.items()) {
          request.headers.emplace_back(name + k, item.get<std::string>());
        }
      } else {
        bodyMembers[key] = v;
      }
    }

    std::string payload = input->text("payload");
    if (!payload.empty()) {
      ShapeRef member = memberOf(model, *input, payload);
      auto it = params.find(payload);
      if (it != params.end() && !it->is_null()) {
        if (member.type() == "blob" || member.type() == "string") {
          request.body = it->get<std::string>();  // raw bytes, as they are
        } else {
          request.body = xmlDocument(model, member, *it, member.text("locationName", payload));
        }
      }
    } else if (!bodyMembers.empty()) {
      request.body =
          xmlDocument(model, *input, bodyMembers, input->text("locationName", input->name));
    }
  }

  // URL: the template's path and fixed query, then the members' query parameters.
  std::string requestUri = http.value("requestUri", "/");
  std::string path = requestUri.substr(0, requestUri.find('?'));
  std::string fixedQuery =
      requestUri.find('?') == std::string::npos ? "" : requestUri.substr(requestUri.find('?') + 1);
  auto schemeEnd = endpoint.url.find("://");
  std::string scheme = schemeEnd == std::string::npos ? "https" : endpoint.url.substr(0, schemeEnd);
  std::string authority =
      schemeEnd == std::string::npos ? endpoint.url : endpoint.url.substr(schemeEnd + 3);
  const std::string bucketLabel = "/{Bucket}";
  auto bucket = uriValues.find("Bucket");
  if (!endpoint.pathStyle && bucket != uriValues.end() && path.rfind(bucketLabel, 0) == 0 &&
      virtualHostable(bucket->second, scheme) && !isIpHost(authority)) {
    authority = bucket->second + "." + authority;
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
  auto output = outputShape(model, operation);
  Json out = Json::object();
  if (!output) return out;

  for (const auto& [name, ref] : output->members().items()) {
    ShapeRef member = resolve(model, ref);
    std::string location = member.text("location");
    if (location == "header") {
      auto value = findHeader(response.headers, member.text("locationName", name));
      if (!value) continue;
      if (member.type() == "list") {
        ShapeRef element = listMember(model, member);
        Json items = Json::array();
        std::stringstream in(*value);
        for (std::string item; std::getline(in, item, ',');) {
          auto b = item.find_first_not_of(' ');
          auto e = item.find_last_not_of(' ');
          items.push_back(
              scalarFromText(element, b == std::string::npos ? "" : item.substr(b, e - b + 1)));
        }
        out[name] = items;
      } else if (name == "Expires" && member.type() == "timestamp") {
        // Expires is whatever the object's uploader set, often no date at all: as botocore
        // does, a value that is no time stamp is left out instead of failing the call.
        try {
          out[name] = scalarFromText(member, *value);
        } catch (const Error&) {
        }
      } else {
        out[name] = scalarFromText(member, *value);
      }
    } else if (location == "headers") {
      const std::string prefix = text::lower(member.text("locationName"));
      Json map = Json::object();
      for (const auto& [header, value] : response.headers) {
        if (text::lower(header).rfind(prefix, 0) == 0) map[header.substr(prefix.size())] = value;
      }
      out[name] = map;
    } else if (location == "statusCode") {
      out[name] = response.status;
    }
  }

  std::string payload = output->text("payload");
  if (!payload.empty()) {
    ShapeRef member = memberOf(model, *output, payload);
    if (member.type() == "blob" || member.type() == "string") {
      // The object's bytes; absent when the transport wrote them to a file.
      if (!response.bodyFile) out[payload] = std::move(response.body);
    } else if (!response.body.empty()) {
      pugi::xml_document doc;
      pugi::xml_node root = parseXmlBody(response.body, operation, doc);
      checkReplyRoot(root, member.text("locationName"), operation, response);
      out[payload] = xmlStructure(model, member, root);
    }
    return out;
  }
  if (response.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    pugi::xml_document doc;
    pugi::xml_node root = parseXmlBody(response.body, operation, doc);
    checkReplyRoot(root, resultElement(operation, *output), operation, response);
    Json body = xmlStructure(model, *output, root);
    for (auto& [key, value] : body.items()) out[key] = std::move(value);
  }
  return out;
}

ClientError parseRestXmlError(const ServiceModel&, const std::string& operation,
                              const HttpResponse& response) {
  // HEAD answers and some proxies' answers carry no body: the status is the code.
  auto fields = response.body.empty() ? std::nullopt : readXmlError(response.body);
  if (!fields) return statusOnlyError(response, operation);
  std::string requestId =
      fields->requestId.empty() ? requestIdFromHeaders(response.headers) : fields->requestId;
  return ClientError(fields->code, fields->message, response.status, requestId, operation);
}

}  // namespace sdk::detail
