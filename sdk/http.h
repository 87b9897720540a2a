// The HTTP seam: every byte the SDK sends or receives passes through an HttpTransport, so tests
// can answer with literal wire text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/errors.h"

namespace sdk {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Returns the value of the first header named `name` (case-insensitive), if any.
std::optional<std::string> findHeader(const Headers& headers, const std::string& name);
// Replaces every header named `name` (case-insensitive) with one header of that value.
void setHeader(Headers& headers, const std::string& name, const std::string& value);
// The request id of an answer from its headers (x-amzn-RequestId, x-amz-request-id), or "".
std::string requestIdFromHeaders(const Headers& headers);

struct HttpRequest {
  std::string method = "GET";
  // Full URL: scheme://host[:port]/path?query. The path and query are already percent-encoded
  // exactly as they go on the wire (and as they are signed).
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body is streamed from this file instead of `body`.
  std::optional<std::string> bodyFile;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // When the request asked for it, the body went to this file instead of `body`.
  std::optional<std::string> bodyFile;
};

struct HttpOptions {
  std::chrono::milliseconds connectTimeout{3100};
  // Bound on the whole request, from connecting to the last byte of the answer; zero for none.
  std::chrono::milliseconds totalTimeout{60000};
  // Stall rule, when not zero: a transfer that moves (almost) nothing, less than one byte a
  // second, for this long ends with a timed-out TransportError. Streamed transfers use it in
  // place of the total bound, which a large object on a slow link could never meet.
  std::chrono::seconds stallTimeout{0};
  // Bound on an answer body held in memory (not on one written to `responseFile`). A larger
  // body, announced or received, ends the request at once with an sdk::Error.
  std::size_t maxBodyBytes = std::size_t{512} << 20;
  // Bound on what is kept of an answer's body when its status is not 2xx: an AWS error document
  // says what it has to say in its first bytes. The rest is not read; the answer is returned
  // with the bytes kept and its connection is closed. None: a body is read whole whatever its
  // status, under maxBodyBytes (for a peer whose status says nothing of its body).
  std::optional<std::size_t> maxErrorBodyBytes = std::size_t{64} << 10;
  // Write the response body to this file instead of memory (only for 2xx answers; error bodies
  // always land in HttpResponse::body).
  std::optional<std::string> responseFile;
  // Extra CA bundle to trust in addition to the system's (AWS_CA_BUNDLE).
  std::optional<std::string> caBundle;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and returns the answer, whatever its status. Throws TransportError
  // (sdk/errors.h) when no HTTP answer arrived. Safe to call from many threads at once.
  virtual HttpResponse send(const HttpRequest& request, const HttpOptions& options) = 0;
};

// The production transport (libcurl): verifies TLS certificates, honours the usual proxy
// variables, and keeps connections alive for reuse across calls and threads. A request with a
// line break in a header's name or value (a header added at signing included) is refused
// before any of it is sent, with an sdk::Error ("Invalid header name ..." or "Invalid header
// value ...") that names the header and never quotes its value. An answer that breaks HTTP (two
// different Content-Length headers) or a body past HttpOptions::maxBodyBytes ends the request
// with an sdk::Error that is not a TransportError (asking again would not help); a connection
// whose transfer failed is never used again, nor is a kept-alive one that has unread bytes (or
// its end) waiting when it is taken for the next request.
std::shared_ptr<HttpTransport> defaultTransport();

}  // namespace sdk
