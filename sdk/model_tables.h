// A service model compiled to flat tables: every shape, member reference and operation as a row
// of plain numbers, every name as an offset into one text pool. The embedded models are
// compiled to these at build time (sdk/tools/model_tables.cpp), so reading one at run time
// parses nothing; a model given as JSON is compiled to the same form when first used. Not part
// of the SDK's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/json.h"

namespace sdk::detail {

// A text of the pool.
struct Text {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

inline constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;

// Flags of a reference row.
enum RefFlag : std::uint16_t {
  kHasLocationName = 1 << 0,
  kHasRefLocationName = 1 << 1,
  kHasMin = 1 << 2,
  kFlattened = 1 << 3,
  kXmlAttribute = 1 << 4,
  kIdempotencyToken = 1 << 5,
  kHasXmlNamespace = 1 << 6,
  kJsonValue = 1 << 7,
};

// A shape as one reference sees it (see RefPlan in sdk/shape_plan.h): the reference's traits
// already merged over the shape's, the wire names already worked out.
struct RefRow {
  Text name;  // the member name; empty for list elements, map keys and values, operations
  std::uint32_t shape = kNoRow;
  Text locationName, refLocationName, xmlName, ec2Name, queryName;
  Text timestampFormat, resultWrapper, xmlNamespaceUri, xmlNamespacePrefix;
  std::int64_t min = 0;  // when kHasMin
  std::uint16_t flags = 0;
  std::uint8_t location = 0;  // a sdk::detail::Location
};

struct ShapeRow {
  Text name, typeName;
  std::uint8_t type = 0;  // a sdk::detail::ShapeType
  bool percentEncoded = false;
  // Structures: their members, rows [firstMember, firstMember + memberCount) of the references,
  // and their required members, rows of the required texts.
  std::uint32_t firstMember = 0, memberCount = 0;
  std::uint32_t firstRequired = 0, requiredCount = 0;
  Text payload;
  // Lists: the element; maps: the key and the value (rows of the references).
  std::uint32_t element = kNoRow, key = kNoRow, value = kNoRow;
};

struct OperationRow {
  Text name, method, requestUri;
  std::uint32_t input = kNoRow, output = kNoRow;  // rows of the references
};

struct ModelTables {
  std::string_view pool;
  std::span<const ShapeRow> shapes;
  std::span<const RefRow> refs;
  std::span<const Text> required;
  std::span<const OperationRow> operations;
  Text service, protocol, apiVersion, targetPrefix, jsonVersion, signingName;

  std::string_view text(Text t) const { return pool.substr(t.at, t.size); }
};

// Tables that own their rows and pool, as the compiler makes them.
struct CompiledModel {
  std::string pool;
  std::vector<ShapeRow> shapes;
  std::vector<RefRow> refs;
  std::vector<Text> required;
  std::vector<OperationRow> operations;
  Text service, protocol, apiVersion, targetPrefix, jsonVersion, signingName;

  ModelTables tables() const {
    return {pool, shapes, refs, required, operations, service, protocol,
            apiVersion, targetPrefix, jsonVersion, signingName};
  }
};

// Compiles the botocore service model `model` (metadata, operations, shapes) of `service`;
// throws sdk::Error for a model that lacks one of them, refers to a shape it does not have, or
// gives a trait in a form no model uses.
CompiledModel compileModel(const std::string& service, const Json& model);

// Writes `model` as C++: a text pool and row arrays named after `symbol`, and a definition
// `const ModelTables <symbol>Tables` (inside namespace sdk::detail).
void writeTables(const CompiledModel& model, const std::string& symbol, std::string& out);

// The tables of an embedded model, compiled at build time; nullptr for an unknown service.
const ModelTables* embeddedTables(std::string_view service);

}  // namespace sdk::detail
