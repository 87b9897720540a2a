// Compiles a service model's JSON to tables (sdk/model_tables.h), and writes tables as C++.
// Built into libsdk (for models given as JSON) and into the build-time table generator.
#include <cctype>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "sdk/errors.h"
#include "sdk/model_tables.h"
#include "sdk/shape_plan.h"

namespace sdk::detail {

// "character" maps to kString, and any unlisted name becomes kOther, including "" for a shape
// without a type.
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

// An absent location arrives here as "" and, like any unrecognised one, means the member travels
// in the body.
Location locationOf(std::string_view location) {
  if (location == "header") return Location::kHeader;
  if (location == "headers") return Location::kHeaders;
  if (location == "statusCode") return Location::kStatusCode;
  if (location == "uri") return Location::kUri;
  if (location == "querystring") return Location::kQueryString;
  return Location::kBody;
}

// Passed in place of a shape so that a trait is read from the reference alone.
const Json kNoTraits = Json::object();

// Compiles one service's JSON in two passes over the shapes. The first pass numbers the names and
// checks list and map parts. The second fills each shape's row, appending the member, element, key
// and value references to refs. Operations and metadata follow, and every string goes through
// text() into one pool.
class Compiler {
 public:
  Compiler(const std::string& service, const Json& model) : service_(service), model_(model) {
    for (const char* key : {"metadata", "operations", "shapes"}) {
      // A model that is not an object fails on the first key checked, "metadata".
      if (!model.is_object() || !model.contains(key) || !model.at(key).is_object()) {
        throw Error("The model of " + service + " lacks " + key);
      }
    }
  }

  CompiledModel run() {
    const Json& shapes = model_.at("shapes");
    // Rows are sized up front so the second pass fills row i in place, matching the index the
    // first pass gave that name.
    out_.shapes.resize(shapes.size());
    std::uint32_t i = 0;
    // Every shape is checked before any reference is compiled: a reference reads the shape it
    // names, which may come later in the model.
    for (const auto& [name, json] : shapes.items()) {
      if (!json.is_object()) throw Error("Shape " + name + " of " + service_ + " is not an object");
      const ShapeType type = shapeTypeOf(stringTrait(nullptr, json, "type"));
      // part throws here for a list without member or a map without key or value, before any row
      // is written.
      if (type == ShapeType::kList) part(json, "member", name);
      if (type == ShapeType::kMap) {
        part(json, "key", name);
        part(json, "value", name);
      }
      // Indices follow the model's key order, which ordered_json keeps, so row i is the i-th shape
      // in both loops.
      index_.emplace(name, i++);
      shapeJsonByIndex_.push_back(&json);
    }
    i = 0;
    for (const auto& [name, json] : shapes.items()) compileShape(out_.shapes[i++], name, json);
    // Operation input and output references come after all shape references, with an empty member
    // name.
    for (const auto& [name, op] : model_.at("operations").items()) {
      OperationRow row;
      row.name = text(name);
      if (auto http = op.find("http"); http != op.end()) {
        row.method = text(stringTrait(nullptr, *http, "method"));
        row.requestUri = text(stringTrait(nullptr, *http, "requestUri"));
      }
      if (auto in = op.find("input"); in != op.end()) row.input = addRef(*in, "");
      if (auto o = op.find("output"); o != op.end()) row.output = addRef(*o, "");
      out_.operations.push_back(row);
    }
    const Json& meta = model_.at("metadata");
    out_.service = text(service_);
    out_.protocol = text(stringTrait(nullptr, meta, "protocol"));
    out_.apiVersion = text(stringTrait(nullptr, meta, "apiVersion"));
    out_.targetPrefix = text(stringTrait(nullptr, meta, "targetPrefix"));
    out_.jsonVersion = text(stringTrait(nullptr, meta, "jsonVersion"));
    std::string signing = stringTrait(nullptr, meta, "signingName");
    // Without signingName the endpointPrefix is used; if both are absent the text is the empty
    // Text.
    out_.signingName = text(signing.empty() ? stringTrait(nullptr, meta, "endpointPrefix") : signing);
    // out_ is moved out, so each Compiler yields its result only once.
    return std::move(out_);
  }

 private:
  // A trait from the reference, else from the shape; nullptr when neither has it.
  static const Json* traitOf(const Json* ref, const Json& shape, const char* key) {
    // A reference's trait overrides its target shape's, e.g. a member's locationName wins over the
    // shape's.
    if (ref) {
      if (auto it = ref->find(key); it != ref->end()) return &*it;
    }
    if (auto it = shape.find(key); it != shape.end()) return &*it;
    return nullptr;
  }

  std::string stringTrait(const Json* ref, const Json& shape, const char* key) const {
    const Json* t = traitOf(ref, shape, key);
    if (!t) return "";
    // A present trait of the wrong JSON type throws instead of being treated as absent.
    if (!t->is_string()) throw Error(where(key) + " is not a string");
    return t->get<std::string>();
  }

  bool flagTrait(const Json* ref, const Json& shape, const char* key) const {
    const Json* t = traitOf(ref, shape, key);
    if (!t) return false;
    if (!t->is_boolean()) throw Error(where(key) + " is not true or false");
    return t->get<bool>();
  }

  std::string where(const char* key) const {
    return "In the model of " + service_ + ", the trait " + key;
  }

  // The pool's text for `s`, each distinct text stored once.
  Text text(const std::string& s) {
    // The empty string never enters the pool, so an absent trait and "" give the same default
    // Text.
    if (s.empty()) return {};
    auto [it, added] = texts_.try_emplace(s, Text{});
    if (added) {
      // Offsets and sizes are 32-bit; e.g. a pool of 0xFFFFFF00 bytes refuses a new 0x100-byte
      // text.
      if (out_.pool.size() + s.size() > 0xFFFFFFF0u) throw Error("Model text pool too large");
      it->second = {static_cast<std::uint32_t>(out_.pool.size()),
                    static_cast<std::uint32_t>(s.size())};
      out_.pool += s;
    }
    return it->second;
  }

  // Resolves "shape" to the index given in the first pass; a missing, non-string or unknown name
  // throws.
  std::uint32_t shapeIndex(const Json& ref) const {
    auto name = ref.find("shape");
    if (name == ref.end() || !name->is_string()) {
      throw Error("In the model of " + service_ + ", a reference names no shape: " + ref.dump());
    }
    auto it = index_.find(name->get_ref<const std::string&>());
    if (it == index_.end()) {
      throw Error("Unknown shape " + name->get<std::string>() + " in the model of " + service_);
    }
    return it->second;
  }

  // An ec2 request name made from a locationName: its first letter capitalised.
  static std::string capitalised(std::string name) {
    // Only called with a non-empty locationName, so name[0] exists; "groupId" becomes "GroupId".
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
  }

  // Appends the row of `ref` seen as member `name` ("" for elements, keys, values and
  // operations) and returns its index. `fallback` names a map's key or value on the wire.
  std::uint32_t addRef(const Json& ref, const std::string& name, const char* fallback = nullptr) {
    // The index comes from the first pass, so the target's JSON is already known to be an object.
    const std::uint32_t shape = shapeIndex(ref);
    const Json& json = *shapeJsonByIndex_.at(shape);
    RefRow row;
    row.name = text(name);
    row.shape = shape;
    std::uint16_t flags = 0;
    const std::string locationName = stringTrait(&ref, json, "locationName");
    // Set whenever the trait exists, even as "", which text() stores like an absent one.
    if (traitOf(&ref, json, "locationName")) flags |= kHasLocationName;
    if (ref.contains("locationName")) {
      flags |= kHasRefLocationName;
      // Read with kNoTraits so the target shape's locationName cannot leak into this field.
      row.refLocationName = text(stringTrait(&ref, kNoTraits, "locationName"));
    }
    row.locationName = text(locationName);
    row.timestampFormat = text(stringTrait(&ref, json, "timestampFormat"));
    row.resultWrapper = text(stringTrait(&ref, json, "resultWrapper"));
    if (const Json* min = traitOf(&ref, json, "min")) {
      // Negative and signed values pass; an unsigned value above the int64 maximum, such as 2^63,
      // is refused rather than wrapped.
      if (!min->is_number_integer() ||
          (min->is_number_unsigned() &&
           min->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        throw Error(where("min") + " is not a whole number that fits 64 bits");
      }
      row.min = min->get<std::int64_t>();
      flags |= kHasMin;
    }
    // The namespace may be a bare URI string or an object with uri and prefix.
    if (const Json* ns = traitOf(&ref, json, "xmlNamespace")) {
      flags |= kHasXmlNamespace;
      if (ns->is_string()) {
        row.xmlNamespaceUri = text(ns->get<std::string>());
      } else if (ns->is_object()) {
        row.xmlNamespaceUri = text(stringTrait(nullptr, *ns, "uri"));
        row.xmlNamespacePrefix = text(stringTrait(nullptr, *ns, "prefix"));
      } else {
        throw Error(where("xmlNamespace") + " is neither a string nor an object");
      }
    }
    row.location = static_cast<std::uint8_t>(locationOf(stringTrait(&ref, json, "location")));
    if (flagTrait(&ref, json, "flattened")) flags |= kFlattened;
    if (flagTrait(&ref, json, "xmlAttribute")) flags |= kXmlAttribute;
    if (flagTrait(&ref, json, "jsonvalue")) flags |= kJsonValue;
    // idempotencyToken counts only on the reference, never on the shape.
    if (flagTrait(&ref, kNoTraits, "idempotencyToken")) flags |= kIdempotencyToken;
    row.flags = flags;

    // The names on the wire. XML: the locationName, else the member name; an element of a
    // flattened list is named by the list's item reference. ec2 requests: queryName, else the
    // locationName with its first letter capitalised, else the member name (the fallback for
    // a map's key and value). query requests: the locationName, else the member name.
    const std::string own = name.empty() && fallback ? fallback : name;
    const bool hasLocation = flags & kHasLocationName;
    std::string xmlName = hasLocation ? locationName : own;
    // A flattened list whose member reference has locationName "item" takes "item" as its own XML
    // name.
    if (static_cast<ShapeType>(shapeRowType(shape)) == ShapeType::kList && (flags & kFlattened)) {
      const Json& item = json.at("member");
      if (auto it = item.find("locationName"); it != item.end() && it->is_string()) {
        xmlName = it->get<std::string>();
      }
    }
    row.xmlName = text(xmlName);
    // A queryName that is present wins, even one that is "".
    if (traitOf(&ref, json, "queryName")) {
      row.ec2Name = text(stringTrait(&ref, json, "queryName"));
    } else if (!locationName.empty()) {
      row.ec2Name = text(capitalised(locationName));
    } else {
      row.ec2Name = text(own);
    }
    row.queryName = text(hasLocation ? locationName : own);
    out_.refs.push_back(row);
    // The index of the row just appended, the last in refs.
    return static_cast<std::uint32_t>(out_.refs.size() - 1);
  }

  std::uint8_t shapeRowType(std::uint32_t index) const {
    return static_cast<std::uint8_t>(
        shapeTypeOf(shapeJsonByIndex_.at(index)->value("type", std::string())));
  }

  void compileShape(ShapeRow& row, const std::string& name, const Json& json) {
    const std::string typeName = stringTrait(nullptr, json, "type");
    const ShapeType type = shapeTypeOf(typeName);
    row.name = text(name);
    row.typeName = text(typeName);
    row.type = static_cast<std::uint8_t>(type);
    // Only the iam shape policyDocumentType is marked percent-encoded.
    row.percentEncoded = service_ == "iam" && name == "policyDocumentType";
    if (type == ShapeType::kStructure) {
      row.payload = text(stringTrait(nullptr, json, "payload"));
      row.firstMember = static_cast<std::uint32_t>(out_.refs.size());
      // Members are appended one after another: nothing else adds references meanwhile.
      if (auto members = json.find("members"); members != json.end()) {
        for (const auto& [memberName, ref] : members->items()) addRef(ref, memberName);
      }
      // Members form a contiguous slice of refs: three members appended from index 10 give
      // firstMember 10 and memberCount 3.
      row.memberCount = static_cast<std::uint32_t>(out_.refs.size()) - row.firstMember;
      row.firstRequired = static_cast<std::uint32_t>(out_.required.size());
      if (auto required = json.find("required"); required != json.end()) {
        // Required names are stored as pool texts in their own slice, and are not checked against
        // the members.
        for (const auto& r : *required) {
          if (!r.is_string()) throw Error("Shape " + name + " of " + service_ + ": bad required");
          out_.required.push_back(text(r.get<std::string>()));
        }
      }
      row.requiredCount = static_cast<std::uint32_t>(out_.required.size()) - row.firstRequired;
    } else if (type == ShapeType::kList) {
      // Element, key and value references carry an empty member name; the map's get "key" and
      // "value" as their wire fallback.
      row.element = addRef(part(json, "member", name), "");
    } else if (type == ShapeType::kMap) {
      row.key = addRef(part(json, "key", name), "", "key");
      row.value = addRef(part(json, "value", name), "", "value");
    }
  }

  const Json& part(const Json& json, const char* key, const std::string& name) const {
    auto it = json.find(key);
    if (it == json.end()) throw Error("Shape " + name + " of " + service_ + " lacks " + key);
    return *it;
  }

  std::string service_;
  const Json& model_;
  CompiledModel out_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::unordered_map<std::string, Text> texts_;
  std::vector<const Json*> shapeJsonByIndex_;  // the shapes by index
};

// One field of a generated row.
void field(std::string& out, Text t) {
  // A Text is written as its offset and size in braces, e.g. {12,5}.
  out += '{' + std::to_string(t.at) + ',' + std::to_string(t.size) + '}';
}
void field(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class N>
  requires std::is_integral_v<N>
void field(std::string& out, N n) {
  // The lowest value is no literal: its digits without the sign do not fit the type.
  if (std::is_signed_v<N> && n == std::numeric_limits<N>::min()) {
    // For int64 this writes "(-9223372036854775807-1)", which has the intended value and type.
    out += "(" + std::to_string(n + 1) + "-1)";
  } else {
    out += std::to_string(n);
  }
}

// A generated row: "    {a,b,c},".
template <class... F>
void row(std::string& out, const F&... fields) {
  out += "    {";
  const char* separator = "";
  ((out += separator, separator = ",", field(out, fields)), ...);
  out += "},\n";
}

// A generated array of `rows`, written by `write` a row each. An empty table gets one unused
// row (C++ has no empty arrays); its span says how many rows count.
template <class Row, class Write>
void table(std::string& out, const char* type, const std::string& name,
           const std::vector<Row>& rows, Write write) {
  out += "\nconstexpr " + std::string(type) + " " + name + "[] = {\n";
  for (const Row& r : rows) write(out, r);
  if (rows.empty()) out += "    {},\n";
  out += "};\n";
}

// `s` as a C++ string literal: printable ASCII as it is, everything else as a three-digit octal
// escape (which cannot run on into a following digit).
void appendLiteral(std::string& out, std::string_view s) {
  out += '"';
  std::size_t line = 0;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // Each other byte becomes three octal digits, e.g. a newline becomes \012.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
    // The literal is split every 96 input bytes; adjacent literals concatenate, so the pool stays
    // one string.
    if (++line == 96) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  out += '"';
}

}  // namespace

CompiledModel compileModel(const std::string& service, const Json& model) {
  // The constructor throws before compiling if metadata, operations or shapes is missing or not an
  // object.
  Compiler compiler(service, model);
  return compiler.run();
}

// Writes the pool and four row arrays into an anonymous namespace, then a ModelTables named symbol
// + "Tables" that wraps them in spans. Row fields are written in a fixed order for aggregate
// initialisation of ShapeRow, RefRow and OperationRow.
void writeTables(const CompiledModel& model, const std::string& symbol, std::string& out) {
  out += "namespace {\n\nconstexpr char " + symbol + "Pool[] =\n    ";
  appendLiteral(out, model.pool);
  out += ";\n";
  table(out, "ShapeRow", symbol + "Shapes", model.shapes, [](std::string& o, const ShapeRow& s) {
    row(o, s.name, s.typeName, s.type, s.percentEncoded, s.firstMember, s.memberCount,
        s.firstRequired, s.requiredCount, s.payload, s.element, s.key, s.value);
  });
  table(out, "RefRow", symbol + "Refs", model.refs, [](std::string& o, const RefRow& r) {
    row(o, r.name, r.shape, r.locationName, r.refLocationName, r.xmlName, r.ec2Name, r.queryName,
        r.timestampFormat, r.resultWrapper, r.xmlNamespaceUri, r.xmlNamespacePrefix, r.min,
        r.flags, r.location);
  });
  table(out, "Text", symbol + "Required", model.required,
        [](std::string& o, Text t) { row(o, t.at, t.size); });
  table(out, "OperationRow", symbol + "Operations", model.operations,
        [](std::string& o, const OperationRow& op) {
          row(o, op.name, op.method, op.requestUri, op.input, op.output);
        });
  out += "\n}  // namespace\n\n";
  out += "const ModelTables " + symbol + "Tables = {\n    std::string_view(" + symbol + "Pool, " +
         std::to_string(model.pool.size()) + "),\n";
  // Spans carry the real row counts, so the placeholder row of an empty table is never seen.
  out += "    std::span<const ShapeRow>(" + symbol + "Shapes, " +
         std::to_string(model.shapes.size()) + "),\n";
  out += "    std::span<const RefRow>(" + symbol + "Refs, " + std::to_string(model.refs.size()) +
         "),\n";
  out += "    std::span<const Text>(" + symbol + "Required, " +
         std::to_string(model.required.size()) + "),\n";
  out += "    std::span<const OperationRow>(" + symbol + "Operations, " +
         std::to_string(model.operations.size()) + "),\n    ";
  // The six metadata texts end the initializer, written in a fixed order after the spans.
  for (Text t : {model.service, model.protocol, model.apiVersion, model.targetPrefix,
                 model.jsonVersion, model.signingName}) {
    field(out, t);
    out += ", ";
  }
  out += "\n};\n\n";
}

}  // namespace sdk::detail
