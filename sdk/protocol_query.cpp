// The query protocols: "query" (IAM, STS) and its "ec2" variant. Requests are form-encoded POSTs
// of Action, Version and the flattened parameters; replies and errors are XML.
#include <cctype>

#include "sdk/protocol_internal.h"

namespace sdk::detail {

namespace {

class FormWriter {
 public:
  FormWriter(const ServiceModel& model, bool ec2) : model_(model), ec2_(ec2) {}

  void write(const ShapeRef& shape, const Json& value, const std::string& prefix) {
    const std::string& type = shape.type();
    if (type == "structure") {
      for (const auto& [key, v] : value.items()) {
        if (v.is_null()) continue;
        ShapeRef member = memberOf(model_, shape, key);
        std::string name = memberName(member, key);
        write(member, v, prefix.empty() ? name : prefix + "." + name);
      }
    } else if (type == "list") {
      writeList(shape, value, prefix);
    } else if (type == "map") {
      writeMap(shape, value, prefix);
    } else {
      out_.emplace_back(prefix, scalarText(shape, value, "iso8601"));
    }
  }

  std::vector<std::pair<std::string, std::string>>& params() { return out_; }

 private:
  // ec2: queryName, else the locationName with its first letter capitalised, else the member
  // name. query: the locationName, else the member name.
  std::string memberName(const ShapeRef& member, const std::string& key) const {
    if (ec2_) {
      if (const Json* q = member.trait("queryName")) return q->get<std::string>();
      std::string name = member.text("locationName");
      if (name.empty()) return key;
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      return name;
    }
    return member.text("locationName", key);
  }

  void writeList(const ShapeRef& shape, const Json& value, const std::string& prefix) {
    ShapeRef element = listMember(model_, shape);
    if (ec2_) {
      // Name.1, Name.2, ...; an empty list sends nothing.
      for (std::size_t i = 0; i < value.size(); ++i) {
        write(element, value[i], prefix + "." + std::to_string(i + 1));
      }
      return;
    }
    if (value.empty()) {
      out_.emplace_back(prefix, "");  // the query protocol sends an empty list as "Name="
      return;
    }
    std::string listPrefix;
    if (shape.flag("flattened")) {
      listPrefix = prefix;
      if (element.ref && element.ref->contains("locationName")) {
        auto dot = prefix.rfind('.');
        std::string name = element.ref->at("locationName").get<std::string>();
        listPrefix = dot == std::string::npos ? name : prefix.substr(0, dot + 1) + name;
      }
    } else {
      std::string name = element.ref ? element.ref->value("locationName", "member") : "member";
      listPrefix = prefix + "." + name;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      write(element, value[i], listPrefix + "." + std::to_string(i + 1));
    }
  }

  void writeMap(const ShapeRef& shape, const Json& value, const std::string& prefix) {
    ShapeRef keyShape = mapKey(model_, shape);
    ShapeRef valueShape = mapValue(model_, shape);
    std::string base = shape.flag("flattened") ? prefix : prefix + ".entry";
    std::string keyName = memberName(keyShape, "key");
    std::string valueName = memberName(valueShape, "value");
    std::size_t i = 0;
    for (const auto& [key, v] : value.items()) {
      std::string entry = base + "." + std::to_string(++i) + ".";
      out_.emplace_back(entry + keyName, key);
      write(valueShape, v, entry + valueName);
    }
  }

  const ServiceModel& model_;
  bool ec2_;
  std::vector<std::pair<std::string, std::string>> out_;
};

bool isEc2(const ServiceModel& model) { return model.protocol() == "ec2"; }

}  // namespace

HttpRequest serializeQuery(const ServiceModel& model, const std::string& operation,
                           const Json& params, const Endpoint& endpoint) {
  const Json& op = model.operation(operation);
  FormWriter writer(model, isEc2(model));
  writer.params().emplace_back("Action", operation);
  writer.params().emplace_back("Version", model.metadata().at("apiVersion").get<std::string>());
  if (auto input = inputShape(model, operation)) writer.write(*input, params, "");

  HttpRequest request;
  const Json& http = op.value("http", Json::object());
  request.method = http.value("method", "POST");
  request.url = endpoint.url + http.value("requestUri", "/");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = formEncode(writer.params());
  return request;
}

Json parseQueryResponse(const ServiceModel& model, const std::string& operation,
                        HttpResponse& response) {
  auto output = outputShape(model, operation);
  const bool blank = response.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!output && blank) return Json::object();
  pugi::xml_document doc;
  pugi::xml_node node = parseXmlBody(response.body, operation, doc);
  checkReplyRoot(node, operation + "Response", operation, response);
  if (!output) return Json::object();
  // query replies wrap the result: <CreateRoleResponse><CreateRoleResult>..; ec2's do not.
  if (std::string wrapper = output->text("resultWrapper"); !wrapper.empty()) {
    node = childNamed(node, wrapper);
    if (!node) return Json::object();
  }
  return xmlStructure(model, *output, node);
}

ClientError parseQueryError(const ServiceModel&, const std::string& operation,
                            const HttpResponse& response) {
  auto fields = readXmlError(response.body);
  if (!fields) return statusOnlyError(response, operation);
  std::string requestId =
      fields->requestId.empty() ? requestIdFromHeaders(response.headers) : fields->requestId;
  return ClientError(fields->code, fields->message, response.status, requestId, operation);
}

}  // namespace sdk::detail
