/*
 * Turns a JSON object into form fields, sends them to the controller as a query or a form body,
 * and returns status and body whatever the status. The transport is the caller's, else the one set
 * through setTransport under a mutex, else the sdk default. When the transport throws, the URL and
 * the encoded fields are masked in its message before it is rethrown as ApiError, since the query
 * can hold the session id.
 */
#include "platform/apiwire.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/common.h"
#include "sdk/sigv4.h"

namespace apiwire {
namespace {

// Null members are dropped and the rest joined with '&': {"a":1,"b":null,"c":"x"} gives "a=1&c=x".
std::string encodeFields(const sdk::Json& payload) {
  if (!payload.is_object())
    throw std::invalid_argument("a controller payload must be a JSON object");
  std::string out;
  for (const auto& [key, value] : payload.items()) {
    if (value.is_null()) continue;
    if (!out.empty()) out += '&';
    out += sdk::uriEncode(key) + "=" + sdk::uriEncode(fieldText(value));
  }
  return out;
}

std::mutex& transportMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<sdk::HttpTransport>& chosenTransport() {
  static std::shared_ptr<sdk::HttpTransport> t;
  return t;
}

// `url` without its query and fragment.
std::string withoutQuery(const std::string& url) {
  const auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

}  // namespace

bool returnsFalse(const sdk::Json& value) {
  // A number compares equal to 0 as 0 or 0.0; any other type, a string "0" included, does not
  // count as false.
  return (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0);
}

std::string fieldText(const sdk::Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again: "aa" with "a" to "ab" gives "abab".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::shared_ptr<sdk::HttpTransport> setTransport(std::shared_ptr<sdk::HttpTransport> transport) {
  std::lock_guard<std::mutex> lock(transportMutex());
  std::swap(chosenTransport(), transport);
  return transport;
}

sdk::Json ApiReply::json() const { return sdk::Json::parse(body); }

ApiReply _send_orvanta_api(const std::string& api_endpoint_url, const std::string& request_method,
                           const sdk::Json& payload, const std::string& keyword_for_log,
                           const std::string& indent,
                           std::shared_ptr<sdk::HttpTransport> transport) {
  const std::string fields = encodeFields(payload);
  sdk::HttpRequest request;
  request.method = request_method;
  request.url = api_endpoint_url;
  if (request_method == "GET") {
    // A URL that already has a query gets the fields after '&' instead of a second '?'.
    if (!fields.empty())
      request.url += (api_endpoint_url.find('?') == std::string::npos ? "?" : "&") + fields;
  } else {
    request.body = fields;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  }
  request.headers.push_back({"Accept", "application/json"});

  sdk::HttpOptions options;
  options.connectTimeout = std::chrono::seconds(10);
  options.totalTimeout = std::chrono::seconds(120);
  // The controller says how a request went in the body, whatever the status: the body is read
  // whole, as a success's is (the transport keeps only the first bytes of an AWS error document).
  options.maxErrorBodyBytes = std::nullopt;
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    options.caBundle = bundle;

  const std::string shown = withoutQuery(api_endpoint_url);
  toolshed::logger("platform.apiwire")
      ->debug("{}{}{} {}", indent, keyword_for_log, request_method, shown);
  // The shared transport is copied under the lock, so a concurrent setTransport cannot release it
  // while this request uses it.
  if (!transport) {
    std::lock_guard<std::mutex> lock(transportMutex());
    transport = chosenTransport();
  }
  if (!transport) transport = sdk::defaultTransport();
  try {
    sdk::HttpResponse response = transport->send(request, options);
    return ApiReply{response.status, std::move(response.body)};
  } catch (const sdk::Error& e) {
    // The transport's own text names the URL without its query; the query is taken out of
    // whatever else it holds all the same.
    std::string why = replaced(replaced(e.what(), request.url, shown), fields, "...");
    // The full URL is masked first because on GET it contains the fields; the fields are then
    // masked anywhere else, and an empty fields string leaves the text unchanged.
    throw ApiError("controller request " + request_method + " " + shown + " failed: " + why);
  }
}

}  // namespace apiwire
