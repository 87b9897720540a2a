/*
 * Turns a model's compiled tables into the plan that the wire protocols walk, and builds it lazily
 * for each service model. ModelPlan::build copies the metadata and creates every ShapePlan. It
 * then links each structure's members, list element and map key and value to the plans of their
 * shapes. It fills two per-structure open-addressing tables in one shared MemberIndex, one by
 * member name and one by XML element name. PlanHolder builds the plan once, under a lock, and
 * after that hands it out without locking.
 */
#include "sdk/shape_plan.h"

#include "sdk/errors.h"
#include "sdk/model.h"

namespace sdk::detail {

const RefPlan* ShapePlan::member(std::string_view name) const {
  // Only structures get an index, so this returns nullptr for any other shape, and also for a
  // structure that has no members.
  const std::uint32_t i = index ? index->find(byName, name) : RefPlan::kNone;
  return i == RefPlan::kNone ? nullptr : &members[i];
}

std::string ShapePlan::memberNames() const {
  std::string out;
  for (const RefPlan& m : members) (out += out.empty() ? "" : ", ").append(m.name);
  return out;
}

std::size_t MemberIndex::sizeFor(std::size_t members) {
  if (members == 0) return 0;
  std::size_t size = 2;
  while (size < members * 2) size *= 2;  // at most half full: probes stay short
  return size;
}

MemberIndex::Range MemberIndex::add(std::size_t members) {
  const std::size_t size = sizeFor(members);
  if (size == 0) return {};
  // The range records offsets, not pointers, so later growth of slots_ leaves earlier ranges
  // valid.
  Range range{static_cast<std::uint32_t>(slots_.size()), static_cast<std::uint32_t>(size - 1)};
  slots_.resize(slots_.size() + size);
  return range;
}

std::uint32_t MemberIndex::insert(Range range, std::string_view name, std::uint32_t member) {
  Slot* slots = slots_.data() + range.first;
  // The loop always ends because each table is at most half full and so has an empty slot. A name
  // already present keeps its first member.
  for (std::size_t i = hashOf(name) & range.mask;; i = (i + 1) & range.mask) {
    if (slots[i].member == RefPlan::kNone) {
      slots[i] = {name, member};
      return member;
    }
    if (slots[i].name == name) return slots[i].member;
  }
}


ModelPlan::ModelPlan(const ModelTables& tables) { build(tables); }

ModelPlan::ModelPlan(CompiledModel compiled)
    : owned_(std::make_unique<const CompiledModel>(std::move(compiled))) {
  build(owned_->tables());
}

RefPlan ModelPlan::refPlan(const ModelTables& tables, std::uint32_t index) const {
  const RefRow& row = tables.refs[index];
  RefPlan out;
  // at() throws for a shape index outside the tables. The address stays valid because shapes_ is
  // sized before any reference is planned.
  out.shape = &shapes_.at(row.shape);
  out.name = tables.text(row.name);
  out.locationName = tables.text(row.locationName);
  out.hasLocationName = row.flags & kHasLocationName;
  if (row.flags & kHasRefLocationName) out.refLocationName = tables.text(row.refLocationName);
  out.xmlName = tables.text(row.xmlName);
  out.ec2Name = tables.text(row.ec2Name);
  out.queryName = tables.text(row.queryName);
  out.timestampFormat = tables.text(row.timestampFormat);
  out.resultWrapper = tables.text(row.resultWrapper);
  out.xmlNamespaceUri = tables.text(row.xmlNamespaceUri);
  out.xmlNamespacePrefix = tables.text(row.xmlNamespacePrefix);
  if (row.flags & kHasMin) out.min = row.min;
  out.location = static_cast<Location>(row.location);
  out.flattened = row.flags & kFlattened;
  out.xmlAttribute = row.flags & kXmlAttribute;
  out.idempotencyToken = row.flags & kIdempotencyToken;
  out.hasXmlNamespace = row.flags & kHasXmlNamespace;
  out.jsonValue = row.flags & kJsonValue;
  return out;
}

void ModelPlan::build(const ModelTables& tables) {
  service_ = tables.text(tables.service);
  protocol_ = tables.text(tables.protocol);
  apiVersion_ = tables.text(tables.apiVersion);
  targetPrefix_ = tables.text(tables.targetPrefix);
  jsonVersion_ = tables.text(tables.jsonVersion);
  signingName_ = tables.text(tables.signingName);
  // First every shape (the vector is sized once: the plans do not move), then the links.
  shapes_.resize(tables.shapes.size());
  // Two tables per structure, one by name and one by element name, so the reserve below lets the
  // index grow only once.
  std::size_t slots = 0;
  shapeIndex_.reserve(tables.shapes.size());
  for (std::uint32_t i = 0; i < tables.shapes.size(); ++i) {
    const ShapeRow& row = tables.shapes[i];
    ShapePlan& plan = shapes_[i];
    plan.name = tables.text(row.name);
    plan.typeName = tables.text(row.typeName);
    plan.type = static_cast<ShapeType>(row.type);
    plan.percentEncoded = row.percentEncoded;
    plan.payload = tables.text(row.payload);
    // On a duplicate shape name, emplace keeps the index of the first shape.
    shapeIndex_.emplace(tables.text(row.name), i);
    if (plan.type == ShapeType::kStructure) slots += 2 * MemberIndex::sizeFor(row.memberCount);
  }
  members_.reserve(slots);
  // A second pass: every child shape plan now exists and the total slot count is known.
  for (std::uint32_t i = 0; i < tables.shapes.size(); ++i) {
    const ShapeRow& row = tables.shapes[i];
    ShapePlan& plan = shapes_[i];
    if (plan.type == ShapeType::kStructure) {
      plan.members.reserve(row.memberCount);
      plan.index = &members_;
      plan.byName = members_.add(row.memberCount);
      plan.byXmlName = members_.add(row.memberCount);
      for (std::uint32_t m = 0; m < row.memberCount; ++m) {
        plan.members.push_back(refPlan(tables, row.firstMember + m));
      }
      for (std::uint32_t r = 0; r < row.requiredCount; ++r) {
        plan.required.emplace_back(tables.text(tables.required[row.firstRequired + r]));
      }
      // The look-ups hold the names, which point into the tables' pool.
      for (std::uint32_t m = 0; m < plan.members.size(); ++m) {
        RefPlan& member = plan.members[m];
        members_.insert(plan.byName, member.name, m);
        // Header, headers and status-code members are not read from body elements, so they stay
        // out of the element-name table.
        if (member.location == Location::kHeader || member.location == Location::kHeaders ||
            member.location == Location::kStatusCode) {
          continue;
        }
        // If an earlier member already holds this element name, the walk reaches the end of that
        // member's chain and appends m. Example: members 0 and 3 both read "Item", the index keeps
        // 0, and members[0].sameXmlName becomes 3.
        if (std::uint32_t last = members_.insert(plan.byXmlName, member.xmlName, m); last != m) {
          while (plan.members[last].sameXmlName != RefPlan::kNone)
            last = plan.members[last].sameXmlName;
          plan.members[last].sameXmlName = m;
        }
        if (member.xmlAttribute) plan.xmlAttributes.push_back(m);
      }
    } else if (plan.type == ShapeType::kList) {
      plan.element = std::make_unique<const RefPlan>(refPlan(tables, row.element));
    } else if (plan.type == ShapeType::kMap) {
      plan.key = std::make_unique<const RefPlan>(refPlan(tables, row.key));
      plan.value = std::make_unique<const RefPlan>(refPlan(tables, row.value));
    }
  }
  operations_.reserve(tables.operations.size());
  for (const OperationRow& row : tables.operations) {
    // operator[] makes operations with the same name share one plan, and the later row overwrites
    // its fields.
    OperationPlan& plan = operations_[tables.text(row.name)];
    plan.name = tables.text(row.name);
    plan.method = tables.text(row.method);
    plan.requestUri = tables.text(row.requestUri);
    if (row.input != kNoRow) plan.input = refPlan(tables, row.input);
    if (row.output != kNoRow) plan.output = refPlan(tables, row.output);
  }
}

const ShapePlan& ModelPlan::shape(std::string_view name) const {
  auto it = shapeIndex_.find(name);
  if (it == shapeIndex_.end()) {
    throw Error("Unknown shape " + std::string(name) + " in the model of " + service_);
  }
  return shapes_[it->second];
}

const OperationPlan& ModelPlan::operation(std::string_view name) const {
  auto it = operations_.find(name);
  if (it == operations_.end()) {
    throw Error("Unknown operation " + std::string(name) + " of service " + service_);
  }
  return it->second;
}

PlanHolder& PlanHolder::operator=(const PlanHolder&) noexcept {
  // Assignment frees this holder's plan instead of sharing the other's; the next get builds a new
  // one.
  delete plan_.exchange(nullptr);
  return *this;
}

PlanHolder::~PlanHolder() { delete plan_.load(); }

const ModelPlan& PlanHolder::get(const ServiceModel& model) const {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the fully built plan.
  if (const ModelPlan* plan = plan_.load(std::memory_order_acquire)) return *plan;
  std::lock_guard<std::mutex> lock(mutex_);
  // A second check under the lock, so threads that waited for the lock do not build the plan
  // again.
  if (const ModelPlan* plan = plan_.load(std::memory_order_acquire)) return *plan;
  // Embedded tables are used in place; otherwise the model is compiled, and that plan keeps the
  // compiled model.
  const ModelPlan* plan = model.tables ? new ModelPlan(*model.tables)
                                       : new ModelPlan(compileModel(model.name, model.service));
  plan_.store(plan, std::memory_order_release);
  return *plan;
}

const ModelPlan& planOf(const ServiceModel& model) { return model.plan.get(model); }

}  // namespace sdk::detail
