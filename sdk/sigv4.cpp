#include "sdk/sigv4.h"
#include "sdk/text.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sdk/errors.h"
#include "sdk/protocol_internal.h"

namespace sdk {

namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Headers that intermediaries add, drop or rewrite on the way (hop-by-hop headers, the agent
// string, tracing). Signing them would make a correct request fail verification.
constexpr std::array<std::string_view, 11> kUnsignedHeaders = {
    "connection",
    "expect",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "user-agent",
    "x-amzn-trace-id",
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

using text::equalsIgnoreCase;

// Leading and trailing white space dropped, every inner run of it turned into one space.
std::string trimAll(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (char c : s) {
    if (isSpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

std::string toHex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

// SHA-256, fetched from OpenSSL's provider once for the process (an algorithm named on
// every call is looked up again on every call).
const EVP_MD* sha256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw Error("SHA-256 is not available in OpenSSL");
  return md;
}

// An HMAC context set up for SHA-256 once; each signature works on a copy of it, so neither the
// algorithm nor its digest is looked up per call.
const EVP_MAC_CTX* hmacPrototype() {
  static EVP_MAC_CTX* const prototype = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return static_cast<EVP_MAC_CTX*>(nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  if (!prototype) throw Error("SigV4: HMAC-SHA256 is not available in OpenSSL");
  return prototype;
}

// Raw (binary) HMAC-SHA256. The key is never part of an error text.
std::string hmacSha256(const std::string& key, const std::string& data) {
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(
      EVP_MAC_CTX_dup(hmacPrototype()), &EVP_MAC_CTX_free);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), mac, &len, sizeof mac) != 1) {
    throw Error("SigV4: HMAC-SHA256 failed in OpenSSL");
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// The signing key of a secret for one day, region and service. It stays the same all day, so
// the last few are kept (a process signs for a handful of services and regions).
std::string signingKey(const std::string& secret, const std::string& date,
                       const std::string& region, const std::string& service) {
  using Scope = std::tuple<std::string, std::string, std::string, std::string>;
  static std::mutex mutex;
  static std::map<Scope, std::string> keys;
  constexpr std::size_t kKept = 32;
  Scope scope{secret, date, region, service};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = keys.find(scope); it != keys.end()) return it->second;
  }
  std::string key = hmacSha256("AWS4" + secret, date);
  key = hmacSha256(key, region);
  key = hmacSha256(key, service);
  key = hmacSha256(key, "aws4_request");
  std::lock_guard<std::mutex> lock(mutex);
  // Old days (and rotated secrets) are dropped all at once rather than tracked one by one.
  if (keys.size() >= kKept) keys.clear();
  keys.emplace(std::move(scope), key);
  return key;
}

// Decodes one query-string component as servers read it: %XX is a byte, '+' is a space. A '%'
// that does not start a valid escape stands for itself.
std::string decodeQueryComponent(std::string_view s) {
  return detail::percentDecode(std::string(s), true);
}

struct UrlParts {
  std::string host;  // lower case, with the port only when it is not the scheme's default
  std::string path;  // as on the wire, without the query
  std::string query;
};

UrlParts splitUrl(const std::string& url) {
  // The URL text itself is not quoted in errors: it may carry user information.
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) {
    throw Error("SigV4: cannot sign a request whose URL has no scheme");
  }
  std::string scheme = text::lower(url.substr(0, schemeEnd));
  std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string host = authority;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw Error("SigV4: malformed IPv6 host in the request URL");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw Error("SigV4: cannot sign a request whose URL has no host");
  host = text::lower(host);
  // Compare the port by value, so that "443" and "0443" both count as the default.
  std::string_view digits = port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  bool isDefault = port.empty() || (scheme == "http" && digits == "80") ||
                   (scheme == "https" && digits == "443");
  if (!isDefault) host += ":" + port;

  UrlParts parts;
  parts.host = std::move(host);
  std::size_t fragment = url.find('#', authorityEnd);
  std::string rest = url.substr(
      authorityEnd, fragment == std::string::npos ? std::string::npos : fragment - authorityEnd);
  auto question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string::npos) parts.query = rest.substr(question + 1);
  return parts;
}

// Removes "." and ".." segments and empty segments (repeated slashes), keeping a final slash
// when the path ended in one (or in a dot segment, which stands for a directory).
std::string normalizePath(const std::string& path) {
  std::vector<std::string_view> segments;
  std::string_view all = path;
  bool directory = false;
  std::size_t start = 0;
  while (true) {
    auto slash = all.find('/', start);
    std::string_view segment =
        all.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      directory = true;
    } else if (segment == "." || segment.empty()) {
      directory = true;
    } else {
      segments.push_back(segment);
      directory = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  if (directory && !segments.empty()) out += '/';
  return out;
}

std::string canonicalUri(const std::string& path, bool s3) {
  if (path.empty()) return "/";
  if (s3) return path;
  // Other services sign the wire form encoded once more.
  return uriEncode(normalizePath(path), true);
}

std::string canonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    params.emplace_back(uriEncode(decodeQueryComponent(key)),
                        uriEncode(decodeQueryComponent(value)));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;        // "name:value\n" lines
  std::string signedNames;  // "name;name"
};

CanonicalHeaders canonicalHeaders(const Headers& headers, const std::string& urlHost) {
  std::vector<std::pair<std::string, std::string>> list;
  bool haveHost = false;
  for (const auto& [name, value] : headers) {
    std::string lower = text::lower(trimAll(name));
    if (std::find(kUnsignedHeaders.begin(), kUnsignedHeaders.end(), lower) !=
        kUnsignedHeaders.end()) {
      continue;
    }
    if (lower == "host") haveHost = true;
    list.emplace_back(std::move(lower), trimAll(value));
  }
  if (!haveHost) list.emplace_back("host", urlHost);
  // Stable: repeated headers keep the order they were given in.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  CanonicalHeaders out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && list[i].first == list[i - 1].first) {
      out.block.pop_back();  // the newline: continue the previous line
      out.block += ',' + list[i].second + '\n';
      continue;
    }
    if (!out.signedNames.empty()) out.signedNames += ';';
    out.signedNames += list[i].first;
    out.block += list[i].first + ':' + list[i].second + '\n';
  }
  return out;
}

// "20150830T123600Z" and "20150830", in UTC; fractions of a second are dropped.
std::pair<std::string, std::string> amzDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  hh_mm_ss hms{seconds - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string stamp = buf;
  return {stamp, stamp.substr(0, 8)};
}

}  // namespace

std::string uriEncode(const std::string& s, bool keepSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, sha256Algorithm(), nullptr) != 1) {
    throw Error("SHA-256 failed in OpenSSL");
  }
  return toHex(md, len);
}

std::string sha256HexOfFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    throw Error("cannot open " + path + " to hash it: " + std::strerror(errno));
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Algorithm(), nullptr) != 1) {
    throw Error("SHA-256 failed in OpenSSL");
  }
  std::vector<char> buffer(1 << 16);
  while (true) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      throw Error("SHA-256 failed in OpenSSL");
    }
    if (n < buffer.size()) {
      if (std::ferror(file.get())) {
        throw Error("cannot read " + path + " to hash it: " + std::strerror(errno));
      }
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw Error("SHA-256 failed in OpenSSL");
  return toHex(md, len);
}

SigningParts signRequest(HttpRequest& request, const Credentials& credentials,
                         const std::string& region, const std::string& service,
                         std::chrono::system_clock::time_point when,
                         const SigningOptions& options) {
  if (credentials.accessKeyId.empty() || credentials.secretAccessKey.empty()) {
    throw Error("SigV4: cannot sign without an access key id and a secret access key");
  }
  UrlParts url = splitUrl(request.url);
  auto [stamp, date] = amzDate(when);

  std::string payloadHash = options.payloadHash;
  if (payloadHash.empty()) {
    payloadHash = request.bodyFile ? sha256HexOfFile(*request.bodyFile) : sha256Hex(request.body);
  }

  // A retried request still carries the previous attempt's signature: drop it first.
  std::erase_if(request.headers,
                [](const auto& h) { return equalsIgnoreCase(trimAll(h.first), "authorization"); });
  setHeader(request.headers, "X-Amz-Date", stamp);
  if (!credentials.sessionToken.empty()) {
    setHeader(request.headers, "X-Amz-Security-Token", credentials.sessionToken);
  }
  if (options.s3) setHeader(request.headers, "x-amz-content-sha256", payloadHash);

  CanonicalHeaders headers = canonicalHeaders(request.headers, url.host);

  SigningParts parts;
  parts.canonicalRequest = request.method + '\n' + canonicalUri(url.path, options.s3) + '\n' +
                           canonicalQuery(url.query) + '\n' + headers.block + '\n' +
                           headers.signedNames + '\n' + payloadHash;

  std::string scope = date + '/' + region + '/' + service + "/aws4_request";
  parts.stringToSign = std::string(kAlgorithm) + '\n' + stamp + '\n' + scope + '\n' +
                       sha256Hex(parts.canonicalRequest);

  const std::string key = signingKey(credentials.secretAccessKey, date, region, service);
  std::string mac = hmacSha256(key, parts.stringToSign);
  parts.signature = toHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());

  parts.authorization = std::string(kAlgorithm) + " Credential=" + credentials.accessKeyId + '/' +
                        scope + ", SignedHeaders=" + headers.signedNames +
                        ", Signature=" + parts.signature;
  request.headers.emplace_back("Authorization", parts.authorization);
  return parts;
}

}  // namespace sdk
