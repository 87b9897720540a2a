// A service model ready for the wire protocols: every shape once, as a plan with its type as an
// enum, its members in model order with their wire names, locations and flags resolved, and the
// plans of its children linked. Made once per model from its compiled tables
// (sdk/model_tables.h), then immutable and shared by every thread; serialising, reading replies
// and validating walk it. Not part of the SDK's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk/model_tables.h"

namespace sdk {
struct ServiceModel;
}

namespace sdk::detail {

enum class ShapeType : std::uint8_t {
  kStructure,
  kList,
  kMap,
  kString,  // "string" and "character"
  kInteger,
  kLong,
  kFloat,
  kDouble,
  kBoolean,
  kTimestamp,
  kBlob,
  kOther,
};

// The type of a model type name ("character" counts as a string).
ShapeType shapeTypeOf(const std::string& type);

// Where a member travels in a request or reply.
enum class Location : std::uint8_t { kBody, kHeader, kHeaders, kStatusCode, kUri, kQueryString };

struct ShapePlan;

// A shape as seen through one reference to it (a structure member, a list element, a map key or
// value, or an operation's input or output): the reference's traits win over the shape's own.
struct RefPlan {
  const ShapePlan* shape = nullptr;
  // The names below point into the model's tables, which outlive the plan.
  std::string_view name;  // the member name ("" for elements, keys and values)
  // The locationName trait of the reference or the shape, and whether either has one.
  std::string_view locationName;
  bool hasLocationName = false;
  // The locationName of the reference alone (the element name of a list's items).
  std::optional<std::string_view> refLocationName;
  std::string_view xmlName;          // the element a structure member is read from in XML
  std::string_view ec2Name;          // its name in an ec2 query request
  std::string_view queryName;        // its name in a query request
  std::string_view timestampFormat;  // "" when neither the reference nor the shape sets one
  std::string_view resultWrapper;    // "" when none
  // The xmlNamespace trait: its URI and prefix ("" when it gives none).
  std::string_view xmlNamespaceUri, xmlNamespacePrefix;
  std::optional<std::int64_t> min;  // the min trait
  // The next member of the same structure read from an element of the same name, or kNone.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::uint32_t sameXmlName = kNone;
  Location location = Location::kBody;
  bool flattened = false;
  bool xmlAttribute = false;
  bool idempotencyToken = false;
  bool hasXmlNamespace = false;
  bool jsonValue = false;  // a header that carries JSON, base64-encoded
};

// The members of every structure of a model by name: for each structure a small open-addressing
// table (linear probing, at most half full) of its own, all of them in one array.
class MemberIndex {
 public:
  // A structure's table in the array.
  struct Range {
    std::uint32_t first = 0;
    std::uint32_t mask = 0;  // its size less one; 0 for a structure without members
  };
  // The size of the table of a structure of `members` members.
  static std::size_t sizeFor(std::size_t members);
  // Room for tables of `slots` slots in all.
  void reserve(std::size_t slots) { slots_.reserve(slots); }
  // Adds a table for a structure of `members` members.
  Range add(std::size_t members);
  // Adds member `member` under `name` (which must outlive the index) to `range` unless it has
  // one of that name already; returns the member now found under the name.
  std::uint32_t insert(Range range, std::string_view name, std::uint32_t member);
  // Where `name` starts its probe. Member names are short and told apart by their length and
  // their first, middle and last letters, which spread them over a table at a fraction of the
  // cost of hashing every byte (this runs once for every element of every reply).
  static std::size_t hashOf(std::string_view name) {
    const std::size_t n = name.size();
    if (n == 0) return 0;
    auto at = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(name[i]));
    };
    std::size_t h = ((n * 31 + at(0)) * 31 + at(n / 2)) * 31 + at(n - 1);
    return h ^ (h >> 7);
  }
  // The member under `name` in `range`, or RefPlan::kNone.
  std::uint32_t find(Range range, std::string_view name) const {
    if (range.mask == 0) return RefPlan::kNone;
    const Slot* slots = slots_.data() + range.first;
    for (std::size_t i = hashOf(name) & range.mask;; i = (i + 1) & range.mask) {
      if (slots[i].member == RefPlan::kNone) return RefPlan::kNone;
      if (slots[i].name == name) return slots[i].member;
    }
  }

 private:
  struct Slot {
    std::string_view name;
    std::uint32_t member = RefPlan::kNone;
  };
  std::vector<Slot> slots_;
};

struct ShapePlan {
  std::string name;
  std::string typeName;  // the model's type name, for messages
  ShapeType type = ShapeType::kOther;
  // Structures: members in model order and the required ones.
  std::vector<RefPlan> members;
  std::vector<std::string> required;
  std::vector<std::uint32_t> xmlAttributes;  // the members read from attributes
  // Lists: the element; maps: the key and the value.
  std::unique_ptr<const RefPlan> element, key, value;
  // A text that the service sends percent-encoded (IAM's policy documents).
  bool percentEncoded = false;
  // Structures: the member that is the whole body of a rest-xml request or reply, "" when none.
  std::string_view payload;
  // Structures: the members' tables in the model's index, by name and by element name.
  const MemberIndex* index = nullptr;
  MemberIndex::Range byName, byXmlName;

  bool isScalar() const {
    return type != ShapeType::kStructure && type != ShapeType::kList && type != ShapeType::kMap;
  }
  // The member named `member`, or nullptr.
  const RefPlan* member(std::string_view member) const;
  // The first of the body members read from an element named `element` (the next ones follow
  // RefPlan::sameXmlName), or RefPlan::kNone.
  std::uint32_t firstWithXmlName(std::string_view element) const {
    return index ? index->find(byXmlName, element) : RefPlan::kNone;
  }
  // The members' names, for messages ("a, b, c").
  std::string memberNames() const;
};

struct OperationPlan {
  std::string_view name;
  // The operation's HTTP binding; "" when the model gives none (the protocol's default holds).
  std::string_view method, requestUri;
  std::optional<RefPlan> input, output;
};

class ModelPlan {
 public:
  // A plan over `tables`, which must outlive it (the embedded models' tables are static).
  explicit ModelPlan(const ModelTables& tables);
  // A plan that keeps the tables it was made from.
  explicit ModelPlan(CompiledModel compiled);
  ModelPlan(const ModelPlan&) = delete;
  ModelPlan& operator=(const ModelPlan&) = delete;

  // Throw sdk::Error for an unknown name.
  const ShapePlan& shape(std::string_view name) const;
  const OperationPlan& operation(std::string_view name) const;

  const std::string& service() const { return service_; }
  const std::string& protocol() const { return protocol_; }
  // From the model's metadata; "" when it has none.
  const std::string& apiVersion() const { return apiVersion_; }
  const std::string& targetPrefix() const { return targetPrefix_; }
  const std::string& jsonVersion() const { return jsonVersion_; }
  // The name requests are signed for: signingName, else endpointPrefix.
  const std::string& signingName() const { return signingName_; }

 private:
  void build(const ModelTables& tables);
  RefPlan refPlan(const ModelTables& tables, std::uint32_t row) const;

  std::unique_ptr<const CompiledModel> owned_;
  std::string service_, protocol_, apiVersion_, targetPrefix_, jsonVersion_, signingName_;
  std::vector<ShapePlan> shapes_;  // in the tables' order; sized once, so never moved
  std::unordered_map<std::string_view, std::uint32_t> shapeIndex_;
  MemberIndex members_;  // the structures' members by name
  std::unordered_map<std::string_view, OperationPlan> operations_;
};

// The plan of `model`, compiled at its first use and kept with the model.
const ModelPlan& planOf(const ServiceModel& model);

}  // namespace sdk::detail
