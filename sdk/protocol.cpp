// Protocol dispatch and the pieces every protocol shares: member look-ups, input validation,
// timestamps and encodings.
#include "sdk/protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "sdk/protocol_internal.h"
#include "sdk/sigv4.h"
#include "sdk/text.h"

namespace sdk {
namespace detail {

// --- members -----------------------------------------------------------------------------------

const RefPlan& memberOf(const ShapePlan& shape, std::string_view name) {
  // Returns a reference into the plan, so it stays valid only as long as the plan that owns
  // `shape`; the error names both the shape and the member asked for.
  if (const RefPlan* member = shape.member(name)) return *member;
  throw Error("Shape " + shape.name + " has no member " + std::string(name));
}

// --- validation --------------------------------------------------------------------------------

namespace {

// The JSON type of a value, in the words the validation messages use; signed and unsigned integers
// both read "integer", and floats read "number".
std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

// Counts code points rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx); "ü" is C3
// BC, and BC & C0 is 80, so it counts once. This is what string minimum lengths are measured in.
std::size_t utf8Length(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Walks a JSON value against the planned shape tree, building a dotted path as it goes
// ("Filters[0].Name"), and throws at the first problem it meets; it holds only the operation name
// for messages.
class Validator {
 public:
  explicit Validator(std::string operation) : operation_(std::move(operation)) {}

  // `path` is "" at the top-level input; each step appends ".key" or "[i]", and a top-level key
  // gets no leading dot.
  void check(const RefPlan& ref, const Json& value, const std::string& path) {
    const ShapePlan& shape = *ref.shape;
    switch (shape.type) {
      case ShapeType::kStructure: {
        if (!value.is_object()) return typeError(path, value, "object");
        // All unknown keys are checked before any required member, so a misspelt name is reported
        // as unknown rather than as the missing member it was meant to be.
        for (const auto& [key, v] : value.items()) {
          if (!shape.member(key)) {
            fail("Unknown parameter in " + where(path) + ": \"" + key +
                 "\", must be one of: " + shape.memberNames());
          }
        }
        for (const auto& name : shape.required) {
          auto it = value.find(name);
          // A member set to JSON null counts as absent, so it fails here when required.
          if (it == value.end() || it->is_null()) {
            fail("Missing required parameter in " + where(path) + ": \"" + name + "\"");
          }
        }
        for (const auto& [key, v] : value.items()) {
          // Null members were handled above (absent or missing), so they are not checked for type.
          if (v.is_null()) continue;
          // The member lookup cannot fail here, because every key passed the unknown-parameter
          // check.
          check(*shape.member(key), v, path.empty() ? key : path + "." + key);
        }
        return;
      }
      case ShapeType::kList: {
        if (!value.is_array()) return typeError(path, value, "array");
        checkMin(ref, value.size(), path, "length");
        const RefPlan& member = *shape.element;
        for (std::size_t i = 0; i < value.size(); ++i) {
          std::string at = path + "[" + std::to_string(i) + "]";
          // Unlike structure members, a null list element is a type error; typeError throws
          // through fail, so check() is not reached.
          if (value[i].is_null()) typeError(at, value[i], member.shape->typeName);
          check(member, value[i], at);
        }
        return;
      }
      case ShapeType::kMap: {
        if (!value.is_object()) return typeError(path, value, "object");
        const RefPlan& valueShape = *shape.value;
        for (const auto& [key, v] : value.items()) {
          if (v.is_null()) typeError(path + "." + key, v, valueShape.shape->typeName);
          check(valueShape, v, path + "." + key);
        }
        return;
      }
      case ShapeType::kString:
        if (!value.is_string()) return typeError(path, value, "string");
        // Minimum lengths of strings count code points, not bytes.
        checkMin(ref, utf8Length(value.get_ref<const std::string&>()), path, "length");
        return;
      case ShapeType::kInteger:
      case ShapeType::kLong:
        if (!value.is_number_integer()) return typeError(path, value, "integer");
        // The minimum is compared as a double, so an integer of either sign compares correctly
        // against the modelled bound.
        if (ref.min && value.get<double>() < static_cast<double>(*ref.min)) {
          fail("Invalid value for parameter " + path + ", value: " + value.dump() +
               ", valid min value: " + std::to_string(*ref.min));
        }
        return;
      case ShapeType::kFloat:
      case ShapeType::kDouble:
        // Accepts integers as well as floats, since is_number() covers both.
        if (!value.is_number()) return typeError(path, value, "number");
        return;
      case ShapeType::kBoolean:
        if (!value.is_boolean()) return typeError(path, value, "boolean");
        return;
      case ShapeType::kTimestamp:
        // A timestamp may be ISO-8601 text or epoch seconds; parseTimestampValue decides, and it
        // also rejects booleans and out-of-range numbers.
        if (!parseTimestampValue(value)) {
          fail("Invalid timestamp for parameter " + path + ", value: " + value.dump() +
               ", valid formats: ISO-8601 text or epoch seconds");
        }
        return;
      case ShapeType::kBlob:
        // Any string is accepted as blob data; it is base64-encoded only when written out.
        if (!value.is_string()) return typeError(path, value, "string");
        return;
      // Shapes of any other type get no check.
      case ShapeType::kOther:
        return;
    }
  }

 private:
  // The top-level input has no path, so messages say "input" there.
  static std::string where(const std::string& path) { return path.empty() ? "input" : path; }

  void checkMin(const RefPlan& ref, std::size_t size, const std::string& path, const char* what) {
    // Compared as doubles, since the modelled minimum may be negative while the size is unsigned.
    if (ref.min && static_cast<double>(size) < static_cast<double>(*ref.min)) {
      fail("Invalid " + std::string(what) + " for parameter " + path +
           ", value: " + std::to_string(size) + ", valid min " + what + ": " +
           std::to_string(*ref.min));
    }
  }

  void typeError(const std::string& path, const Json& value, const std::string& expected) {
    fail("Invalid type for parameter " + path + ", value: " + value.dump() +
         ", type: " + jsonTypeName(value) + ", valid types: " + expected);
  }

  // Every validation error goes through here, so each message starts with the operation name.
  [[noreturn]] void fail(const std::string& what) {
    throw Error("Parameter validation failed for " + operation_ + ": " + what);
  }

  std::string operation_;
};

}  // namespace

void validateInput(const std::string& operation, const RefPlan& input, const Json& params) {
  Validator(operation).check(input, params, "");
}

// --- encodings ---------------------------------------------------------------------------------

namespace {
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const std::string& data) {
  std::string out;
  // Four output characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Full three-byte groups become 24 bits split into four 6-bit indices.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes remain. For "fo" (0x66 0x6F), v is 0x666F00, and its groups 25, 38, 60 give
  // "Zm8", then one '='; a single byte gets two '='.
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < data.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    // Whitespace, such as line breaks in long values, is skipped anywhere in the text.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Once a '=' is seen, any further data character is an error, so "Zg==Zg" is rejected.
    if (c == '=') {
      padding = true;
      continue;
    }
    const char* pos = std::strchr(kBase64, c);
    // strchr finds the table's terminating NUL for c == '\0', so that case must be refused
    // explicitly.
    if (c == '\0' || pos == nullptr || padding) throw Error("Invalid base64 text in reply");
    // Unsigned shifts drop old high bits; only the lowest `bits` bits still wait to be output.
    buffer = (buffer << 6) | static_cast<unsigned>(pos - kBase64);
    bits += 6;
    // Every full byte is emitted; leftover bits under 8 at the end (the padding's zero bits) are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be present and hex: "%4" at the end or "%zz" is copied as it is.
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // '&' goes only between pairs, so an empty list gives "".
    if (!out.empty()) out += '&';
    out += uriEncode(key) + "=" + uriEncode(value);
  }
  return out;
}

// `timestampFormat` is the protocol's default; a member's own timestampFormat takes precedence
// over it.
std::string scalarText(const RefPlan& ref, const Json& value, const std::string& timestampFormat) {
  if (ref.shape->type == ShapeType::kTimestamp) {
    auto t = parseTimestampValue(value);
    if (!t) throw Error("Invalid timestamp " + value.dump());
    return formatTimestamp(*t, ref.timestampFormat.empty() ? timestampFormat
                                                            : std::string(ref.timestampFormat));
  }
  if (ref.shape->type == ShapeType::kBlob) return base64Encode(value.get<std::string>());
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Numbers and anything else are written as their JSON text, e.g. 42 as "42".
  return value.dump();
}

std::string newIdempotencyToken() {
  // Each thread has its own generator, seeded once from random_device, so calls on different
  // threads share no state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  // Forces the first hex digit of the third group to 4.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  // The top two bits of `lo` become 10, making the fourth group start with 8, 9, a or b.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // The 8-4-4-4-12 form is 36 characters plus the terminating NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

// --- errors ------------------------------------------------------------------------------------

std::string reasonPhrase(int status) {
  // Built once on first use and then only read.
  static const std::map<int, std::string> phrases = {
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

bool isGenericError(const HttpResponse& response) {
  // Below 500 any answer, even an empty one, goes to the protocol's error parser.
  if (response.status < 500) return false;
  auto begin = std::find_if_not(response.body.begin(), response.body.end(),
                                [](unsigned char c) { return std::isspace(c); });
  // An all-whitespace body carries no error document.
  if (begin == response.body.end()) return true;
  // Fourteen characters is the length of "<!doctype html"; lowering makes "<!DOCTYPE" and "<HTML"
  // match too.
  const std::string head = text::lower(
      std::string(begin, begin + std::min<std::ptrdiff_t>(14, response.body.end() - begin)));
  return head.rfind("<html", 0) == 0 || head.rfind("<!doctype html", 0) == 0;
}

ClientError statusOnlyError(const HttpResponse& response, const std::string& operation,
                            std::string requestId) {
  // A request id already read from the body takes precedence; otherwise the headers supply it.
  if (requestId.empty()) requestId = requestIdFromHeaders(response.headers);
  // The code is the status as text ("503") and the message its reason phrase, which is "" for an
  // unlisted status.
  return ClientError(std::to_string(response.status), reasonPhrase(response.status),
                     response.status, std::move(requestId), operation);
}

}  // namespace detail

// --- dispatch ----------------------------------------------------------------------------------

namespace {

// The three halves of one wire protocol.
struct Codec {
  // Builds the request from the model, operation name, checked input and endpoint.
  HttpRequest (*serialize)(const ServiceModel&, const std::string&, const Json&, const Endpoint&);
  // Takes the answer by mutable reference because a parser may consume its body.
  Json (*parse)(const ServiceModel&, const std::string&, HttpResponse&);
  ClientError (*parseError)(const ServiceModel&, const std::string&, const HttpResponse&);
};

// The codecs are function-pointer tables built once; ec2 and query share the query codec, and both
// XML protocols read errors with parseXmlError.
const Codec& codecOf(const ServiceModel& model) {
  static const Codec query{detail::serializeQuery, detail::parseQueryResponse,
                           detail::parseXmlError};
  static const Codec json{detail::serializeJson, detail::parseJsonResponse, detail::parseJsonError};
  static const Codec restXml{detail::serializeRestXml, detail::parseRestXmlResponse,
                             detail::parseXmlError};
  // Any other protocol name fails here, before anything is built or parsed.
  const std::string& p = detail::planOf(model).protocol();
  if (p == "ec2" || p == "query") return query;
  if (p == "json") return json;
  if (p == "rest-xml") return restXml;
  throw Error("Unsupported protocol " + p + " of service " + model.name);
}

}  // namespace

HttpRequest serializeRequest(const ServiceModel& model, const std::string& operation,
                             const Json& params, const Endpoint& endpoint) {
  const Codec& codec = codecOf(model);
  // A null params means no parameters and is treated as an empty object.
  Json input = params.is_null() ? Json::object() : params;
  if (const auto& shape = detail::planOf(model).operation(operation).input) {
    if (!input.is_object()) {
      throw Error("Parameter validation failed for " + operation + ": input must be an object");
    }
    // As the AWS SDKs do, an idempotency token the caller left out is made up here.
    for (const auto& member : shape->shape->members) {
      // A token set to JSON null counts as left out, in line with the validator's rule that null
      // means absent.
      if (member.idempotencyToken &&
          (!input.contains(member.name) || input[member.name].is_null())) {
        input[member.name] = detail::newIdempotencyToken();
      }
    }
    // Validation runs after the tokens are added, so a required idempotency member never fails as
    // missing.
    detail::validateInput(operation, *shape, input);
  } else if (!input.empty()) {
    throw Error("Parameter validation failed for " + operation + ": it takes no parameters");
  }
  HttpRequest request;
  try {
    // The codec sees the filled-in, validated input, not the caller's params.
    request = codec.serialize(model, operation, input, endpoint);
  } catch (const Json::exception& e) {
    // Writing a JSON body fails on text that is not UTF-8.
    throw Error("Parameter validation failed for " + operation + ": " +
                (e.id == 316 ? std::string("a text value is not valid UTF-8") : e.what()));
  }
  // A line break in a header would end it and start another: nothing of such a request is sent.
  for (const auto& [name, value] : request.headers) {
    // Every header is checked after serialization, so this also covers values the codec built
    // itself.
    if (name.find_first_of("\r\n") != std::string::npos) {
      throw Error("Invalid header name for " + operation + ": it holds a line break");
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      throw Error("Invalid header value for " + operation + ": " + name + " holds a line break");
    }
  }
  // The request is returned unsigned.
  return request;
}

Json parseResponse(const ServiceModel& model, const std::string& operation,
                   const HttpResponse& response) {
  // The copy lets the consuming overload read the body in place while the caller keeps its answer.
  return parseResponse(model, operation, HttpResponse(response));
}

Json parseResponse(const ServiceModel& model, const std::string& operation,
                   HttpResponse&& response) {
  const Codec& codec = codecOf(model);
  try {
    return codec.parse(model, operation, response);
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever else reading the reply ran into is a failure to read it.
    throw Error("The reply to " + operation + " could not be read: " + e.what());
  }
}

ClientError parseError(const ServiceModel& model, const std::string& operation,
                       const HttpResponse& response) {
  // Looked up first, so an unsupported protocol throws even for a generic answer.
  const Codec& codec = codecOf(model);
  // An empty or HTML 5xx body is not handed to the protocol's parser; the status alone names the
  // error.
  if (detail::isGenericError(response)) return detail::statusOnlyError(response, operation);
  return codec.parseError(model, operation, response);
}

}  // namespace sdk
