// AWS Signature Version 4, as a pure function of the request, the credentials, the region, the
// service and the time.
#pragma once

#include <chrono>
#include <string>

#include "sdk/credentials.h"
#include "sdk/http.h"

namespace sdk {

struct SigningOptions {
  // S3 rules: the path is signed as it stands (no normalisation, no double encoding) and the
  // payload hash travels in the x-amz-content-sha256 header.
  bool s3 = false;
  // Payload hash to sign instead of hashing the body (e.g. "UNSIGNED-PAYLOAD" or a precomputed
  // hash of a streamed file). Empty: hash the body (the content of `request.bodyFile` when set,
  // else `request.body`).
  std::string payloadHash;
};

// Intermediate results, exposed for tests against published vectors.
struct SigningParts {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string authorization;
};

// Adds X-Amz-Date, X-Amz-Security-Token (when the credentials have a token), the S3 payload
// header when asked for, and Authorization to `request`. Host is signed from the URL; a Host
// header already present is kept. Throws sdk::Error (never quoting a secret) when the credentials
// lack a key, the URL has no scheme or host, or the body file cannot be read.
SigningParts signRequest(HttpRequest& request, const Credentials& credentials,
                         const std::string& region, const std::string& service,
                         std::chrono::system_clock::time_point when,
                         const SigningOptions& options = {});

// Hex SHA-256 of a string and of a file's content (helpers shared with the transfers).
std::string sha256Hex(const std::string& data);
std::string sha256HexOfFile(const std::string& path);

// RFC 3986 percent-encoding: every byte outside A-Z a-z 0-9 - _ . ~ is encoded; '/' is kept when
// `keepSlash`.
std::string uriEncode(const std::string& s, bool keepSlash = false);

}  // namespace sdk
