// The query protocols: "query" (IAM, STS) and its "ec2" variant. Requests are form-encoded POSTs
// of Action, Version and the flattened parameters; replies and errors are XML.
#include "sdk/protocol_internal.h"

namespace sdk::detail {

namespace {

// Flattens a request record into ordered form pairs of name and text, each name a dotted path to
// its value; ec2_ picks the ec2 names of members and the ec2 list form.
class FormWriter {
 public:
  explicit FormWriter(bool ec2) : ec2_(ec2) {}

  // A structure's members are written in the record's own key order, skipping nulls, each name
  // joined to the prefix by a dot (alone when the prefix is empty). Anything not a structure, list
  // or map becomes a single pair, with time stamps in ISO 8601.
  void write(const RefPlan& ref, const Json& value, const std::string& prefix) {
    const ShapePlan& shape = *ref.shape;
    if (shape.type == ShapeType::kStructure) {
      for (const auto& [key, v] : value.items()) {
        if (v.is_null()) continue;
        const RefPlan& member = memberOf(shape, key);
        const std::string_view name = ec2_ ? member.ec2Name : member.queryName;
        write(member, v, prefix.empty() ? std::string(name) : (prefix + ".").append(name));
      }
    } else if (shape.type == ShapeType::kList) {
      writeList(ref, value, prefix);
    } else if (shape.type == ShapeType::kMap) {
      writeMap(ref, value, prefix);
    } else {
      out_.emplace_back(prefix, scalarText(ref, value, "iso8601"));
    }
  }

  // Returned by reference so serializeQuery can put Action and Version ahead of the members; the
  // encoded body keeps this order.
  std::vector<std::pair<std::string, std::string>>& params() { return out_; }

 private:
  void writeList(const RefPlan& ref, const Json& value, const std::string& prefix) {
    const RefPlan& element = *ref.shape->element;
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
    // A flattened list drops the list level. With a locationName on the element, the prefix's last
    // segment is swapped for it, so "Filter.Values" with element name "Value" gives
    // "Filter.Value.1"; without one, items follow the prefix itself.
    if (ref.flattened) {
      listPrefix = prefix;
      if (element.refLocationName) {
        auto dot = prefix.rfind('.');
        const std::string_view name = *element.refLocationName;
        listPrefix =
            dot == std::string::npos ? std::string(name) : prefix.substr(0, dot + 1).append(name);
      }
    } else {
      // Otherwise items sit under the element's locationName or "member": "Names" gives
      // "Names.member.1", "Names.member.2".
      listPrefix = (prefix + ".").append(element.refLocationName.value_or("member"));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      write(element, value[i], listPrefix + "." + std::to_string(i + 1));
    }
  }

  void writeMap(const RefPlan& ref, const Json& value, const std::string& prefix) {
    const RefPlan& keyRef = *ref.shape->key;
    const RefPlan& valueRef = *ref.shape->value;
    // Entries are numbered from 1 in the record's key order, keys sent as they stand. With key
    // name K and value name V, {"a":"x"} under "Attrs" gives Attrs.entry.1.K=a and
    // Attrs.entry.1.V=x; a flattened map drops ".entry", and an empty map sends nothing.
    std::string base = ref.flattened ? prefix : prefix + ".entry";
    const std::string_view keyName = ec2_ ? keyRef.ec2Name : keyRef.queryName;
    const std::string_view valueName = ec2_ ? valueRef.ec2Name : valueRef.queryName;
    std::size_t i = 0;
    for (const auto& [key, v] : value.items()) {
      std::string entry = base + "." + std::to_string(++i) + ".";
      out_.emplace_back(std::string(entry).append(keyName), key);
      write(valueRef, v, std::string(entry).append(valueName));
    }
  }

  bool ec2_;
  std::vector<std::pair<std::string, std::string>> out_;
};

}  // namespace

HttpRequest serializeQuery(const ServiceModel& model, const std::string& operation,
                           const Json& params, const Endpoint& endpoint) {
  const ModelPlan& plan = planOf(model);
  const OperationPlan& op = plan.operation(operation);
  FormWriter writer(plan.protocol() == "ec2");
  writer.params().emplace_back("Action", operation);
  writer.params().emplace_back("Version", plan.apiVersion());
  if (op.input) writer.write(*op.input, params, "");

  HttpRequest request;
  request.method = op.method.empty() ? "POST" : std::string(op.method);
  request.url = endpoint.url + (op.requestUri.empty() ? "/" : std::string(op.requestUri));
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = formEncode(writer.params());
  return request;
}

Json parseQueryResponse(const ServiceModel& model, const std::string& operation,
                        HttpResponse& response) {
  const auto& output = planOf(model).operation(operation).output;
  // A reply with no output shape and a blank body succeeds empty; any other body is parsed and its
  // root checked first.
  if (!output && isBlank(response.body)) return Json::object();
  pugi::xml_document doc;
  pugi::xml_node node = parseXmlBody(response.body, operation, doc);
  // The root must be the operation name plus "Response", for example "CreateRoleResponse", even
  // when the operation has no output.
  checkReplyRoot(node, operation + "Response", operation, response);
  if (!output) return Json::object();
  // query replies wrap the result: <CreateRoleResponse><CreateRoleResult>..; ec2's do not.
  if (!output->resultWrapper.empty()) {
    node = childNamed(node, output->resultWrapper);
    // A reply without the wrapper element yields an empty record, not an error.
    if (!node) return Json::object();
  }
  return readStructure(*output->shape, node);
}

}  // namespace sdk::detail
