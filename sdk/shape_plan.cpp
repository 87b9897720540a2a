#include "sdk/shape_plan.h"

#include <cctype>

#include "sdk/errors.h"
#include "sdk/model.h"

namespace sdk::detail {

ShapeType shapeTypeOf(const std::string& type) {
  static const std::unordered_map<std::string_view, ShapeType> types = {
      {"structure", ShapeType::kStructure},
      {"list", ShapeType::kList},
      {"map", ShapeType::kMap},
      {"string", ShapeType::kString},
      {"character", ShapeType::kString},
      {"integer", ShapeType::kInteger},
      {"long", ShapeType::kLong},
      {"float", ShapeType::kFloat},
      {"double", ShapeType::kDouble},
      {"boolean", ShapeType::kBoolean},
      {"timestamp", ShapeType::kTimestamp},
      {"blob", ShapeType::kBlob},
  };
  auto it = types.find(type);
  return it == types.end() ? ShapeType::kOther : it->second;
}

namespace {

Location locationOf(std::string_view location) {
  if (location == "header") return Location::kHeader;
  if (location == "headers") return Location::kHeaders;
  if (location == "statusCode") return Location::kStatusCode;
  if (location == "uri") return Location::kUri;
  if (location == "querystring") return Location::kQueryString;
  return Location::kBody;
}

// A trait from the reference, else from the shape; nullptr when neither has it.
const Json* traitOf(const Json* ref, const Json& shape, const char* key) {
  if (ref) {
    if (auto it = ref->find(key); it != ref->end()) return &*it;
  }
  if (auto it = shape.find(key); it != shape.end()) return &*it;
  return nullptr;
}

std::string_view textOf(const Json* ref, const Json& shape, const char* key) {
  const Json* t = traitOf(ref, shape, key);
  return t && t->is_string() ? std::string_view(t->get_ref<const std::string&>())
                             : std::string_view();
}

bool flagOf(const Json* ref, const Json& shape, const char* key) {
  const Json* t = traitOf(ref, shape, key);
  return t && t->is_boolean() && t->get<bool>();
}

}  // namespace

const RefPlan* ShapePlan::member(std::string_view name) const {
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : &members[it->second];
}

RefPlan ModelPlan::refPlan(const ShapePlan& shape, const Json* ref) const {
  const Json& json = *shape.json;
  RefPlan out;
  out.shape = &shape;
  out.ref = ref;
  if (const Json* t = traitOf(ref, json, "locationName"); t && t->is_string()) {
    out.locationName = t->get_ref<const std::string&>();
    out.hasLocationName = true;
  }
  if (ref) {
    if (auto it = ref->find("locationName"); it != ref->end() && it->is_string()) {
      out.refLocationName = it->get_ref<const std::string&>();
    }
  }
  out.timestampFormat = textOf(ref, json, "timestampFormat");
  out.resultWrapper = textOf(ref, json, "resultWrapper");
  if (const Json* t = traitOf(ref, json, "min"); t && t->is_number_integer()) {
    out.min = t->get<std::int64_t>();
  }
  if (const Json* t = traitOf(ref, json, "xmlNamespace")) {
    out.hasXmlNamespace = true;
    if (t->is_string()) {
      out.xmlNamespaceUri = t->get_ref<const std::string&>();
    } else if (t->is_object()) {
      if (auto uri = t->find("uri"); uri != t->end() && uri->is_string()) {
        out.xmlNamespaceUri = uri->get_ref<const std::string&>();
      }
      if (auto prefix = t->find("prefix"); prefix != t->end() && prefix->is_string()) {
        out.xmlNamespacePrefix = prefix->get_ref<const std::string&>();
      }
    }
  }
  out.jsonValue = flagOf(ref, json, "jsonvalue");
  out.location = locationOf(textOf(ref, json, "location"));
  out.flattened = flagOf(ref, json, "flattened");
  out.xmlAttribute = flagOf(ref, json, "xmlAttribute");
  out.idempotencyToken = ref && ref->value("idempotencyToken", false);
  return out;
}

std::string_view ModelPlan::capitalised(std::string_view name) {
  std::string& out = names_.emplace_back(name);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

RefPlan ModelPlan::mapPart(const ShapePlan& shape, const Json* ref, const char* fallback) {
  // The names of a map's key and value in an ec2 or query request: as for members, with "key"
  // and "value" in place of a member name.
  RefPlan p = refPlan(shape, ref);
  p.queryName = p.hasLocationName ? p.locationName : fallback;
  if (const Json* q = traitOf(p.ref, *p.shape->json, "queryName")) {
    p.ec2Name = q->get_ref<const std::string&>();
  } else if (!p.locationName.empty()) {
    p.ec2Name = capitalised(p.locationName);
  } else {
    p.ec2Name = fallback;
  }
  return p;
}

const ShapePlan& ModelPlan::find(const Json& ref) const {
  return shape(ref.at("shape").get_ref<const std::string&>());
}

ModelPlan::ModelPlan(const ServiceModel& model)
    : service_(model.name), protocol_(model.protocol()) {
  const Json& meta = model.metadata();
  apiVersion_ = meta.value("apiVersion", "");
  targetPrefix_ = meta.value("targetPrefix", "");
  jsonVersion_ = meta.value("jsonVersion", "");
  signingName_ = meta.value("signingName", meta.value("endpointPrefix", ""));
  const Json& shapes = model.service.at("shapes");
  // First every shape by name (the map's nodes do not move), then the links between them.
  for (const auto& [name, json] : shapes.items()) {
    ShapePlan& plan = shapes_[name];
    plan.name = name;
    plan.json = &json;
    plan.typeName = json.value("type", "");
    plan.type = shapeTypeOf(plan.typeName);
    plan.percentEncoded = model.name == "iam" && name == "policyDocumentType";
  }
  for (auto& [name, plan] : shapes_) {
    const Json& json = *plan.json;
    if (plan.type == ShapeType::kStructure) {
      if (auto members = json.find("members"); members != json.end()) {
        plan.members.reserve(members->size());
        for (const auto& [memberName, ref] : members->items()) {
          RefPlan member = refPlan(find(ref), &ref);
          member.name = memberName;
          // An element of a flattened list is named by the list's item reference.
          member.xmlName = member.hasLocationName ? member.locationName : memberName;
          if (member.shape->type == ShapeType::kList && member.flattened) {
            const Json& item = member.shape->json->at("member");
            if (auto it = item.find("locationName"); it != item.end()) {
              member.xmlName = it->get_ref<const std::string&>();
            }
          }
          // ec2: queryName, else the locationName with its first letter capitalised, else the
          // member name. query: the locationName, else the member name.
          if (const Json* q = traitOf(&ref, *member.shape->json, "queryName")) {
            member.ec2Name = q->get_ref<const std::string&>();
          } else if (!member.locationName.empty()) {
            member.ec2Name = capitalised(member.locationName);
          } else {
            member.ec2Name = memberName;
          }
          member.queryName = member.hasLocationName ? member.locationName : memberName;
          plan.memberList += (plan.memberList.empty() ? "" : ", ") + memberName;
          plan.members.push_back(std::move(member));
        }
      }
      plan.payload = textOf(nullptr, json, "payload");
      if (auto required = json.find("required"); required != json.end()) {
        for (const auto& r : *required) plan.required.push_back(r.get<std::string>());
      }
      // The look-ups point into the members, which no longer move.
      for (std::uint32_t i = 0; i < plan.members.size(); ++i) {
        RefPlan& member = plan.members[i];
        plan.byName.emplace(member.name, i);
        if (member.location == Location::kHeader || member.location == Location::kHeaders ||
            member.location == Location::kStatusCode) {
          continue;
        }
        auto [first, added] = plan.byXmlName.emplace(member.xmlName, i);
        if (!added) {
          std::uint32_t last = first->second;
          while (plan.members[last].sameXmlName != RefPlan::kNone)
            last = plan.members[last].sameXmlName;
          plan.members[last].sameXmlName = i;
        }
        if (member.xmlAttribute) plan.xmlAttributes.push_back(i);
      }
    } else if (plan.type == ShapeType::kList) {
      const Json& ref = json.at("member");
      plan.element = std::make_unique<const RefPlan>(refPlan(find(ref), &ref));
    } else if (plan.type == ShapeType::kMap) {
      const Json& key = json.at("key");
      const Json& value = json.at("value");
      plan.key = std::make_unique<const RefPlan>(mapPart(find(key), &key, "key"));
      plan.value = std::make_unique<const RefPlan>(mapPart(find(value), &value, "value"));
    }
  }
  for (const auto& [name, op] : model.service.at("operations").items()) {
    auto& [key, plan] = *operations_.try_emplace(name).first;
    plan.name = key;
    if (auto http = op.find("http"); http != op.end()) {
      plan.method = textOf(nullptr, *http, "method");
      plan.requestUri = textOf(nullptr, *http, "requestUri");
    }
    for (auto [key, slot] : {std::pair{"input", &plan.input}, std::pair{"output", &plan.output}}) {
      if (auto it = op.find(key); it != op.end()) *slot = refPlan(find(*it), &*it);
    }
  }
}

const ShapePlan& ModelPlan::shape(const std::string& name) const {
  auto it = shapes_.find(name);
  if (it == shapes_.end()) throw Error("Unknown shape " + name + " in the model of " + service_);
  return it->second;
}

const OperationPlan& ModelPlan::operation(const std::string& name) const {
  auto it = operations_.find(name);
  if (it == operations_.end()) throw Error("Unknown operation " + name + " of service " + service_);
  return it->second;
}

PlanHolder& PlanHolder::operator=(const PlanHolder&) noexcept {
  delete plan_.exchange(nullptr);
  return *this;
}

PlanHolder::~PlanHolder() { delete plan_.load(); }

const ModelPlan& PlanHolder::get(const ServiceModel& model) const {
  if (const ModelPlan* plan = plan_.load(std::memory_order_acquire)) return *plan;
  std::lock_guard<std::mutex> lock(mutex_);
  if (const ModelPlan* plan = plan_.load(std::memory_order_acquire)) return *plan;
  const ModelPlan* plan = new ModelPlan(model);
  plan_.store(plan, std::memory_order_release);
  return *plan;
}

const ModelPlan& planOf(const ServiceModel& model) { return model.plan.get(model); }

}  // namespace sdk::detail
