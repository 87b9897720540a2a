#include "sdk/imds.h"

#include <algorithm>

#include "sdk/errors.h"
#include "sdk/text.h"

namespace sdk {

namespace {

// Lifetime asked for the session token, in seconds (six hours, the service's maximum).
constexpr const char* kTokenTtl = "21600";

// A whole number in [low, high], or nothing.
std::optional<long> number(const std::optional<std::string>& text, long low, long high) {
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    long v = std::stol(*text, &used);
    if (used != text->size() || v < low || v > high) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ImdsOptions imdsOptionsFromEnvironment(const Environment& env) {
  ImdsOptions options;
  if (auto endpoint = nonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    options.endpoint = *endpoint;
  } else if (auto mode = nonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")) {
    if (text::lower(*mode) == "ipv6") options.endpoint = "http://[fd00:ec2::254]";
  }
  while (options.endpoint.size() > 1 && options.endpoint.back() == '/') options.endpoint.pop_back();
  if (auto seconds = number(nonEmpty(env, "AWS_METADATA_SERVICE_TIMEOUT"), 1, 3600)) {
    options.timeout = std::chrono::seconds(*seconds);
  }
  if (auto attempts = number(nonEmpty(env, "AWS_METADATA_SERVICE_NUM_ATTEMPTS"), 1, 100)) {
    options.attempts = static_cast<int>(*attempts);
  }
  return options;
}

ImdsClient::ImdsClient(ImdsOptions options, std::shared_ptr<HttpTransport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
  while (options_.endpoint.size() > 1 && options_.endpoint.back() == '/')
    options_.endpoint.pop_back();
  options_.attempts = std::max(1, options_.attempts);
}

HttpResponse ImdsClient::fetch(const std::string& rawPath) {
  const std::string path = rawPath.empty() || rawPath[0] != '/' ? "/" + rawPath : rawPath;
  HttpOptions http;
  http.connectTimeout = options_.timeout;
  http.totalTimeout = options_.timeout;

  HttpRequest tokenRequest;
  tokenRequest.method = "PUT";
  tokenRequest.url = options_.endpoint + "/latest/api/token";
  tokenRequest.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", kTokenTtl}};
  HttpResponse token = transport_->send(tokenRequest, http);

  HttpRequest request;
  request.url = options_.endpoint + path;
  // Any HTTP answer but 200 to the token request means the service does not do (or does not
  // allow) sessions: ask without a token. No answer at all is a failure.
  if (token.status == 200) {
    // The token goes into a header line: a line break in it would add headers of its own.
    if (token.body.find_first_of("\r\n") != std::string::npos) {
      throw Error("The instance metadata service at " + options_.endpoint +
                  " sent a session token that holds a line break");
    }
    request.headers = {{"X-aws-ec2-metadata-token", token.body}};
  }
  return transport_->send(request, http);
}

std::string ImdsClient::get(const std::string& rawPath) {
  const std::string path = rawPath.empty() || rawPath[0] != '/' ? "/" + rawPath : rawPath;
  std::string failure;
  for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
    try {
      HttpResponse reply = fetch(path);
      if (reply.status == 200) return reply.body;
      failure = "answered HTTP " + std::to_string(reply.status) + " for " + path;
      if (reply.status < 500) break;  // asking again will not change the answer
    } catch (const TransportError& e) {
      failure = std::string(e.timedOut() ? "did not answer in time" : "could not be reached") +
                " (" + e.what() + ")";
    }
  }
  throw Error("The instance metadata service at " + options_.endpoint + " " + failure);
}

}  // namespace sdk
