/*
 * Tests signRequest and its helpers at several levels. It first checks the byte-level helpers
 * (uriEncode, sha256Hex, sha256HexOfFile), then each piece of the canonical request, which
 * parseCanonical reads back out of the returned SigningParts, then the headers signRequest leaves
 * on the request. Last come whole signatures, checked against the suite tables pulled in from
 * suite_cases.inc and against botocore's signer run as a Python oracle. Most piece tests sign a
 * GET through canonicalOf with fixed credentials, region, service and time, so only the URL or
 * headers vary. Header lists are compared through normalized, so neither their order nor their
 * name case matters.
 */
#include "sdk/sigv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/errors.h"
#include "sdk/json.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"

namespace sdk {
namespace {

using std::chrono::system_clock;

// Hex SHA-256 of empty input, as the Sha256Hex table checks. It is what an empty body signs as
// when no payload hash is given, and what the S3 path cases carry in their payload header.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds the time point from calendar fields through sys_days, so no time zone is involved. For
// example, utc(2024, 1, 2, 3, 4, 5) is the instant that X-Amz-Date prints as 20240102T030405Z. The
// ms argument lets the date tests check that fractions of a second are dropped.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

// Lower-cases ASCII letters only. Every other byte, UTF-8 included, passes through unchanged, so
// the result never depends on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Headers with lower-case names, sorted: the order headers go out in is not part of the
// contract, their names' case is not significant.
Headers normalized(Headers headers) {
  // Sorting pairs compares the name first and then the value, so repeated names end up in a fixed
  // order whatever order signRequest inserted them in.
  for (auto& h : headers) h.first = lower(h.first);
  std::sort(headers.begin(), headers.end());
  return headers;
}

// Only the header's name is lower-cased, so `name` must be passed in lower case; countHeader(h,
// "Host") would always return 0.
int countHeader(const Headers& headers, const std::string& name) {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return lower(h.first) == name; }));
}

// The parts of a canonical request: method, URI, query, header lines, signed names, payload.
struct Canonical {
  std::string method, uri, query;
  // Each "name:value" line in the order the signer emitted it, without the blank line that ends
  // the block.
  std::vector<std::string> headerLines;
  std::string signedHeaders, payloadHash;
};

// Splits on '\n' and keeps empty pieces, so the blank line after the headers survives as an empty
// element. Example: "GET\n/\n\nhost:h\nx-amz-date:T\n\nhost;x-amz-date\nH" gives eight pieces. The
// header loop collects pieces 3 and 4 and stops at the empty piece 5, so the signed names are
// piece 6 and the payload hash piece 7. An empty query line at index 2 does no harm, because
// header scanning starts at 3.
Canonical parseCanonical(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  Canonical c;
  // Text too short to hold the fixed lines yields an all-empty result, so a malformed canonical
  // request fails the test's comparisons instead of being indexed out of range.
  if (lines.size() < 6) return c;
  c.method = lines[0];
  c.uri = lines[1];
  c.query = lines[2];
  std::size_t i = 3;
  for (; i < lines.size() && !lines[i].empty(); ++i) c.headerLines.push_back(lines[i]);
  // If the blank line or either of the two lines after it is missing, the signed names and the
  // payload hash stay empty.
  if (i + 2 < lines.size()) {
    c.signedHeaders = lines[i + 1];
    c.payloadHash = lines[i + 2];
  }
  return c;
}

// Appends '\n' after every line, the last one included. When SigV4SuitePath rebuilds a canonical
// request, that trailing newline plus the next '\n' produces the blank separator line.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

// The default empty token is how a credential without a session token is expressed;
// NoTokenNoTokenHeader checks that no token header follows from it.
Credentials testCredentials(std::string token = "") {
  return Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token),
                     std::nullopt};
}

// Signs a GET of `url` with the test credentials and returns the canonical request's parts.
Canonical canonicalOf(const std::string& url, bool s3 = false, Headers headers = {}) {
  // The method is left at HttpRequest's default. Only the URL, the S3 flag and the extra headers
  // vary between callers.
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  SigningOptions options;
  options.s3 = s3;
  // The fixed time makes every x-amz-date line read 20240102T030405Z, which SigV4CanonicalHeaders
  // writes into its expectations.
  return parseCanonical(
      signRequest(r, testCredentials(), "us-east-1", "ec2", utc(2024, 1, 2, 3, 4, 5), options)
          .canonicalRequest);
}

// ---------------------------------------------------------------------------------------------
// The published AWS test cases.

struct SuiteCase {
  std::string name;
  std::string method;
  std::string target;  // path and query as on the request line
  Headers headers;
  std::string body;
  std::string token;
  bool s3 = false;
  // The four expected strings are compared byte for byte against SigningParts.
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string authorization;
  Headers signedHeaders;  // every header of the signed request
};

// Path-only cases carry just the expected canonical request and no S3 flag, because SigV4SuitePath
// always signs them in S3 mode and strips the payload header before comparing.
struct SuitePathCase {
  std::string name;
  std::string method;
  std::string target;
  Headers headers;
  std::string canonicalRequest;
};

// Makes gtest print a case's name instead of a byte dump of the struct in failure messages and
// parameter listings.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const SuitePathCase& c, std::ostream* os) { *os << c.name; }

#include "sdk/testdata/sigv4/suite_cases.inc"

TEST(SigV4SuiteTable, CarriesEveryCaseButTheOneLeftOut) {
  // 38 cases in the suite; post-sts-header-after is left out (see suite_cases.inc).
  EXPECT_EQ(kSuiteCases.size() + kSuitePathCases.size(), 37u);
  // The path cases are counted separately because SigV4SuitePath runs them with a different check.
  EXPECT_EQ(kSuitePathCases.size(), 7u);
}

class SigV4Suite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(SigV4Suite, SignsAsPublished) {
  // Every case is signed against example.amazonaws.com with the suite's target appended unchanged,
  // so the host line comes from that URL unless the case supplies a Host header.
  const SuiteCase& c = GetParam();
  HttpRequest r;
  r.method = c.method;
  r.url = "https://example.amazonaws.com" + c.target;
  r.headers = c.headers;
  r.body = c.body;
  // Cases without a token pass an empty one, which signs without X-Amz-Security-Token.
  Credentials credentials{kSuiteAccessKeyId, kSuiteSecretAccessKey, c.token, std::nullopt};
  SigningOptions options;
  options.s3 = c.s3;

  SigningParts parts =
      signRequest(r, credentials, kSuiteRegion, kSuiteService, kSuiteTime, options);

  EXPECT_EQ(parts.canonicalRequest, c.canonicalRequest);
  EXPECT_EQ(parts.stringToSign, c.stringToSign);
  EXPECT_EQ(parts.signature, c.signature);
  EXPECT_EQ(parts.authorization, c.authorization);
  // Checks what signRequest added to the request itself, not only what it signed.
  EXPECT_EQ(normalized(r.headers), normalized(c.signedHeaders));
}

// nameFrom builds each instance's name from SuiteCase::name, so a failure names the suite case.
INSTANTIATE_TEST_SUITE_P(Aws, SigV4Suite, ::testing::ValuesIn(kSuiteCases),
                         testbed::nameFrom(&SuiteCase::name));

class SigV4SuitePath : public ::testing::TestWithParam<SuitePathCase> {};

TEST_P(SigV4SuitePath, S3ModeSignsThePathAsItStands) {
  const SuitePathCase& c = GetParam();
  HttpRequest r;
  r.method = c.method;
  r.url = "https://example.amazonaws.com" + c.target;
  r.headers = c.headers;
  // Path cases have no token and no body, so the only header that S3 mode adds is the empty-body
  // payload hash.
  Credentials credentials{kSuiteAccessKeyId, kSuiteSecretAccessKey, "", std::nullopt};
  SigningOptions options;
  options.s3 = true;

  SigningParts parts =
      signRequest(r, credentials, kSuiteRegion, kSuiteService, kSuiteTime, options);

  // S3 mode adds the payload header; apart from it, the canonical request is the suite's.
  Canonical ours = parseCanonical(parts.canonicalRequest);
  // No body and no payloadHash option, so the header must carry the hash of empty input.
  std::string payloadLine = std::string("x-amz-content-sha256:") + kEmptySha256;
  auto it = std::find(ours.headerLines.begin(), ours.headerLines.end(), payloadLine);
  ASSERT_NE(it, ours.headerLines.end()) << parts.canonicalRequest;
  ours.headerLines.erase(it);
  // Wrapping the list in ';' makes the search match a whole name at the start, middle or end.
  // Example: "host;x-amz-content-sha256;x-amz-date" becomes
  // ";host;x-amz-content-sha256;x-amz-date;". Erasing ";x-amz-content-sha256" leaves
  // ";host;x-amz-date;", and the substr on the rebuild strips the outer separators to give
  // "host;x-amz-date".
  std::string names = ";" + ours.signedHeaders + ";";
  auto at = names.find(";x-amz-content-sha256;");
  ASSERT_NE(at, std::string::npos) << ours.signedHeaders;
  names.erase(at, std::string(";x-amz-content-sha256").size());

  // Reassembles the canonical request in its fixed layout. joinLines' trailing newline plus the
  // next '\n' gives the blank separator line, and nothing follows the payload hash, matching the
  // suite's text.
  std::string withoutPayloadHeader = ours.method + '\n' + ours.uri + '\n' + ours.query + '\n' +
                                     joinLines(ours.headerLines) + '\n' +
                                     names.substr(1, names.size() - 2) + '\n' + ours.payloadHash;
  EXPECT_EQ(withoutPayloadHeader, c.canonicalRequest);
}

INSTANTIATE_TEST_SUITE_P(Aws, SigV4SuitePath, ::testing::ValuesIn(kSuitePathCases),
                         testbed::nameFrom(&SuitePathCase::name));

// ---------------------------------------------------------------------------------------------
// Helpers.

TEST(UriEncode, Table) {
  struct Row {
    std::string in;
    bool keepSlash;
    std::string out;
  };
  // The rows cover empty input, the unreserved set, '/' with and without keepSlash, and
  // sub-delimiters. '%' is encoded as %25, so input is treated as raw bytes and never as already
  // escaped. High and control bytes come out as upper-case hex. The explicit length 4 keeps the
  // embedded NUL, which a plain literal would end at.
  const Row rows[] = {
      {"", false, ""},
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b", false, "a%20b"},
      {"a/b", false, "a%2Fb"},
      {"a/b", true, "a/b"},
      {"a b/c~d", true, "a%20b/c~d"},
      {"a+b=c&d", false, "a%2Bb%3Dc%26d"},
      {"100%", false, "100%25"},
      {"!*'()", false, "%21%2A%27%28%29"},
      {":@?#[]", true, "%3A%40%3F%23%5B%5D"},
      {"\xc3\xa4", false, "%C3%A4"},  // UTF-8 bytes, upper-case hex
      {std::string("\x00\x01\x7f\xff", 4), false, "%00%01%7F%FF"},
  };
  for (const auto& row : rows) {
    // Names the failing row's input in the output, since the loop runs every row in one test.
    SCOPED_TRACE(row.in);
    EXPECT_EQ(uriEncode(row.in, row.keepSlash), row.out);
  }
}

TEST(Sha256Hex, KnownDigests) {
  struct Row {
    std::string in;
    std::string digest;
  };
  // The 56-byte row needs a second 64-byte block for padding (56 + 1 pad byte + 8 length bytes =
  // 65). The million-byte row runs across many blocks.
  const Row rows[] = {
      {"", kEmptySha256},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) {
    // Traces the size rather than the content, which for the last row would print a megabyte.
    SCOPED_TRACE(row.in.size());
    EXPECT_EQ(sha256Hex(row.in), row.digest);
  }
}

TEST(Sha256HexOfFile, MatchesTheInMemoryDigestAcrossReadBoundaries) {
  testbed::ScratchDir dir("sigv4_test");
  // Sizes around the 64 KiB read size, and one spanning several reads.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 300001u}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // Fills the content with varying bytes. For sizes of 251 and more these include zero bytes, so
    // reading the file as C strings would change the digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919 + 13) % 251);
    std::string path = dir.write("f" + std::to_string(size), content);
    // Compares against the in-memory digest, so file reading is checked separately from the hash
    // itself.
    EXPECT_EQ(sha256HexOfFile(path), sha256Hex(content));
  }
  // One fixed digest as well, so a fault shared by both functions cannot pass unnoticed.
  EXPECT_EQ(sha256HexOfFile(dir.write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256HexOfFile, MissingFileThrowsNamingIt) {
  testbed::ScratchDir dir("sigv4_test");
  std::string missing = dir.file("no-such-file");
  // The expected outcome is an sdk::Error whose message contains the missing path. Any other
  // exception type escapes the try, and gtest reports it as a failure.
  try {
    sha256HexOfFile(missing);
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Canonical request pieces.

TEST(SigV4CanonicalUri, Table) {
  struct Row {
    std::string url;
    bool s3;
    std::string uri;
  };
  // Without S3, the signer drops empty segments, resolves "." and ".." without climbing above the
  // root, and keeps a trailing slash, so "/a/b/.." gives "/a/". It drops the query and the
  // fragment and encodes the already encoded path once more, so %20 becomes %2520. In S3 mode the
  // path stays byte for byte as written, dot segments and double slashes included.
  const Row rows[] = {
      {"https://h", false, "/"},
      {"https://h/", false, "/"},
      {"https://h?a=b", false, "/"},
      {"https://h/a/b/c", false, "/a/b/c"},
      {"https://h//a///b/", false, "/a/b/"},
      {"https://h/a/./b/../c", false, "/a/c"},
      {"https://h/a/b/..", false, "/a/"},
      {"https://h/a/b/.", false, "/a/b/"},
      {"https://h/../../a", false, "/a"},
      {"https://h/~user/x.y_z-1", false, "/~user/x.y_z-1"},
      // The wire form is encoded once more.
      {"https://h/a%20b/c%2Fd", false, "/a%2520b/c%252Fd"},
      {"https://h/2015-03-31/functions/my%3Afn/invocations", false,
       "/2015-03-31/functions/my%253Afn/invocations"},
      {"https://h/f(x)*!", false, "/f%28x%29%2A%21"},
      {"https://h/a#fragment", false, "/a"},
      // S3: as it stands.
      {"https://b.s3.amazonaws.com", true, "/"},
      {"https://b.s3.amazonaws.com/dir//a/./b/../c", true, "/dir//a/./b/../c"},
      {"https://b.s3.amazonaws.com/my%20key%C3%A4%2B", true, "/my%20key%C3%A4%2B"},
      {"http://127.0.0.1:5000/bucket/", true, "/bucket/"},
      {"http://127.0.0.1:5000/bucket/k?list-type=2", true, "/bucket/k"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // Only the URI line of the canonical request is checked here.
    EXPECT_EQ(canonicalOf(row.url, row.s3).uri, row.uri);
  }
}

TEST(SigV4CanonicalQuery, Table) {
  struct Row {
    std::string query;  // after "https://h/"
    std::string canonical;
  };
  // The rules: pairs are split on '&' and empty pairs dropped, a key without '=' gets an empty
  // value, and only the first '=' splits. '+' means a space. Escapes are decoded and re-encoded
  // with upper-case hex, leaving unreserved bytes plain, and a '%' that starts no escape becomes
  // %25. Pairs are then sorted by encoded key and value in byte order, so "?a=2&a=10&a=1" gives
  // a=1, a=10, a=2.
  const Row rows[] = {
      {"", ""},
      {"?", ""},
      {"?a=1&b=2", "a=1&b=2"},
      {"?b=2&a=1", "a=1&b=2"},
      {"?b=1&B=1&a=1", "B=1&a=1&b=1"},  // byte order: upper case first
      {"?a=2&a=10&a=1", "a=1&a=10&a=2"},
      {"?acl", "acl="},
      {"?acl&prefix=", "acl=&prefix="},
      {"?k=v&&x=y&", "k=v&x=y"},
      {"?a=b=c", "a=b%3Dc"},
      // '+' is a space to the servers; all spaces come out as %20, a plus sign as %2B.
      {"?q=a+b", "q=a%20b"},
      {"?q=a%20b", "q=a%20b"},
      {"?q=a%2Bb", "q=a%2Bb"},
      {"?q=a%2bb", "q=a%2Bb"},
      {"?x=%7E%2D%5F%2E", "x=~-_."},
      {"?p=%2F%3F%23%26%3D%40", "p=%2F%3F%23%26%3D%40"},
      {"?p=!*'()", "p=%21%2A%27%28%29"},
      {"?%E1%88%B4=1", "%E1%88%B4=1"},
      {"?\xe1\x88\xb4=1", "%E1%88%B4=1"},
      // Sorted by the encoded key (and value), not the decoded one.
      {"?~=1&%C3%A4=2", "%C3%A4=2&~=1"},
      {"?a=~&a=%C3%A4", "a=%C3%A4&a=~"},
      // A '%' that starts no escape stands for itself.
      {"?p=100%", "p=100%25"},
      {"?p=%zz&q=%4", "p=%25zz&q=%254"},
      {"?a=1#fragment", "a=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(canonicalOf("https://h/" + row.query).query, row.canonical);
    // Every row runs in both modes, because the query is canonicalised the same way with or
    // without S3.
    EXPECT_EQ(canonicalOf("https://h/" + row.query, true).query, row.canonical);
  }
}

TEST(SigV4Host, Table) {
  struct Row {
    std::string url;
    Headers headers;
    std::string hostLine;
  };
  // The port is dropped only when it is the scheme's default (80 for http, 443 for https), so http
  // on 443 keeps it. The host is lower-cased, user info dropped and IPv6 brackets kept. A Host
  // header already on the request replaces the URL's host, trimmed but with its case kept.
  const Row rows[] = {
      {"https://ec2.us-east-1.amazonaws.com/", {}, "host:ec2.us-east-1.amazonaws.com"},
      {"https://EC2.Us-East-1.AmazonAWS.com/", {}, "host:ec2.us-east-1.amazonaws.com"},
      {"https://iam.amazonaws.com:443/", {}, "host:iam.amazonaws.com"},
      {"http://h:80/", {}, "host:h"},
      {"http://h:443/", {}, "host:h:443"},
      {"https://h:80/", {}, "host:h:80"},
      {"https://h:8443/x", {}, "host:h:8443"},
      {"http://127.0.0.1:5000/bucket/k", {}, "host:127.0.0.1:5000"},
      {"http://user:pw@h:81/", {}, "host:h:81"},
      {"http://[::1]:8080/", {}, "host:[::1]:8080"},
      {"https://[fd00::1]/", {}, "host:[fd00::1]"},
      {"https://h?x=1", {}, "host:h"},
      // A Host header of the request's own wins over the URL.
      {"http://127.0.0.1:5000/", {{"Host", "custom.example:99"}}, "host:custom.example:99"},
      {"https://h/", {{"HOST", "  Spaced.Example  "}}, "host:Spaced.Example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    Canonical c = canonicalOf(row.url, false, row.headers);
    auto hostLines = std::count_if(c.headerLines.begin(), c.headerLines.end(),
                                   [](const auto& l) { return l.rfind("host:", 0) == 0; });
    // Exactly one host line, so a Host header on the request and the URL's host are never both
    // signed.
    EXPECT_EQ(hostLines, 1);
    EXPECT_NE(std::find(c.headerLines.begin(), c.headerLines.end(), row.hostLine),
              c.headerLines.end())
        << joinLines(c.headerLines);
  }
}

TEST(SigV4Host, SignedFromTheUrlButNotAddedToTheRequest) {
  HttpRequest r;
  r.url = "http://127.0.0.1:5000/";
  signRequest(r, testCredentials(), "us-east-1", "ec2", utc(2024, 1, 2, 3, 4, 5));
  // The host is signed from the URL but left off the request, whose own headers stay as they were
  // given.
  EXPECT_EQ(countHeader(r.headers, "host"), 0);
}

TEST(SigV4CanonicalHeaders, Table) {
  struct Row {
    std::string what;
    Headers headers;
    // Sorting the full "name:value" strings agrees with sorting by name for these rows. A name
    // followed by '-' in another name, such as x-a and x-a-b, would sort differently, since '-'
    // sorts before ':'.
    std::vector<std::string> lines;  // besides host and x-amz-date
    std::string signedHeaders;
  };
  const Row rows[] = {
      {"trimmed, inner white space collapsed",
       {{"My-Header", "  a   b \t c  "}},
       {"my-header:a b c"},
       "host;my-header;x-amz-date"},
      {"names lower-cased and sorted, repeats joined in order",
       {{"X-B", "1"}, {"x-a", "2"}, {"x-b", " 3 "}, {"Content-Type", "text/plain"}},
       {"content-type:text/plain", "x-a:2", "x-b:1,3"},
       "content-type;host;x-a;x-amz-date;x-b"},
      {"value case kept, empty value kept",
       {{"X-Case", "MiXeD"}, {"X-Empty", ""}},
       {"x-case:MiXeD", "x-empty:"},
       "host;x-amz-date;x-case;x-empty"},
      {"headers that intermediaries change are not signed",
       {{"User-Agent", "orvanta/1.0"},
        {"Expect", "100-continue"},
        {"Connection", "keep-alive"},
        {"Transfer-Encoding", "chunked"},
        {"X-Amzn-Trace-Id", "Root=1-abc"},
        {"Content-Type", "application/json"}},
       {"content-type:application/json"},
       "content-type;host;x-amz-date"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Canonical c = canonicalOf("https://h/", false, row.headers);
    std::vector<std::string> expected = row.lines;
    expected.push_back("host:h");
    expected.push_back("x-amz-date:20240102T030405Z");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(c.headerLines, expected);
    EXPECT_EQ(c.signedHeaders, row.signedHeaders);
  }
}

// ---------------------------------------------------------------------------------------------
// What signing does to the request.

TEST(SigV4Date, Table) {
  struct Row {
    system_clock::time_point when;
    std::string stamp;
  };
  // Each stamp is the UTC time in basic ISO form to whole seconds. Fractions are truncated, not
  // rounded, so 23:59:59.999 stays on Feb 29 instead of moving to the next day.
  const Row rows[] = {
      {utc(2015, 8, 30, 12, 36, 0), "20150830T123600Z"},
      {utc(2024, 2, 29, 23, 59, 59, 999), "20240229T235959Z"},  // fractions dropped
      {utc(2000, 1, 1, 0, 0, 0), "20000101T000000Z"},
      {utc(2038, 1, 19, 3, 14, 8), "20380119T031408Z"},
      {utc(2099, 12, 31, 9, 8, 7, 1), "20991231T090807Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stamp);
    HttpRequest r;
    r.url = "https://h/";
    SigningParts parts = signRequest(r, testCredentials(), "eu-west-1", "ssm", row.when);
    EXPECT_EQ(findHeader(r.headers, "X-Amz-Date"), row.stamp);
    std::string date = row.stamp.substr(0, 8);
    // Cutting at the last newline drops the hash line, leaving the algorithm, the stamp and the
    // credential scope date/region/service/aws4_request.
    EXPECT_EQ(parts.stringToSign.substr(0, parts.stringToSign.rfind('\n')),
              "AWS4-HMAC-SHA256\n" + row.stamp + "\n" + date + "/eu-west-1/ssm/aws4_request");
    // rfind(prefix, 0) == 0 is a starts-with check on the Authorization value.
    EXPECT_EQ(parts.authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + date +
                                            "/eu-west-1/ssm/aws4_request, SignedHeaders=",
                                        0),
              0u)
        << parts.authorization;
  }
}

// Two stale Authorization headers in different cases and an old date must leave exactly one of
// each. The stale Authorization must not be signed, so the signed names are only host and
// x-amz-date.
TEST(SigV4Request, ReplacesAStaleSignatureAndDate) {
  HttpRequest r;
  r.url = "https://h/";
  r.headers = {{"Authorization", "AWS4-HMAC-SHA256 stale"},
               {"X-Amz-Date", "20000101T000000Z"},
               {"authorization", "another stale one"}};
  SigningParts parts =
      signRequest(r, testCredentials(), "us-east-1", "ec2", utc(2024, 1, 2, 3, 4, 5));

  EXPECT_EQ(countHeader(r.headers, "authorization"), 1);
  EXPECT_EQ(findHeader(r.headers, "Authorization"), parts.authorization);
  EXPECT_EQ(countHeader(r.headers, "x-amz-date"), 1);
  EXPECT_EQ(findHeader(r.headers, "X-Amz-Date"), "20240102T030405Z");
  EXPECT_EQ(parseCanonical(parts.canonicalRequest).signedHeaders, "host;x-amz-date");
}

// The same inputs signed twice must give the same canonical request and headers. signRequest
// therefore replaces the headers it added the first time instead of signing them or adding
// duplicates.
TEST(SigV4Request, SigningAgainIsIdempotent) {
  HttpRequest r;
  r.method = "POST";
  r.url = "https://sts.amazonaws.com/";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  r.body = "Action=GetCallerIdentity&Version=2011-06-15";
  SigningParts first =
      signRequest(r, testCredentials("tok"), "us-east-1", "sts", utc(2024, 5, 6, 7, 8, 9));
  Headers afterFirst = r.headers;
  SigningParts second =
      signRequest(r, testCredentials("tok"), "us-east-1", "sts", utc(2024, 5, 6, 7, 8, 9));
  EXPECT_EQ(second.canonicalRequest, first.canonicalRequest);
  EXPECT_EQ(second.signature, first.signature);
  EXPECT_EQ(normalized(r.headers), normalized(afterFirst));
}

// An existing token header in lower case is replaced by the credential's token. The token is
// signed as it stands, '/', '+' and '=' unescaped, and comes last among the header lines because
// x-amz-security-token sorts after x-amz-date.
TEST(SigV4Request, SessionTokenIsAddedAndSigned) {
  HttpRequest r;
  r.url = "https://h/";
  r.headers = {{"x-amz-security-token", "old"}};
  SigningParts parts = signRequest(r, testCredentials("FwoG//token+/=="), "us-east-1", "ec2",
                                   utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(countHeader(r.headers, "x-amz-security-token"), 1);
  EXPECT_EQ(findHeader(r.headers, "X-Amz-Security-Token"), "FwoG//token+/==");
  Canonical c = parseCanonical(parts.canonicalRequest);
  EXPECT_EQ(c.signedHeaders, "host;x-amz-date;x-amz-security-token");
  EXPECT_EQ(c.headerLines.back(), "x-amz-security-token:FwoG//token+/==");
}

TEST(SigV4Request, NoTokenNoTokenHeader) {
  HttpRequest r;
  r.url = "https://h/";
  SigningParts parts =
      signRequest(r, testCredentials(), "us-east-1", "ec2", utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(countHeader(r.headers, "x-amz-security-token"), 0);
  EXPECT_EQ(parts.canonicalRequest.find("security-token"), std::string::npos);
}

TEST(SigV4Request, PayloadHashTable) {
  struct Row {
    std::string what;
    bool s3;
    std::string body;
    std::string payloadHash;  // option
    std::string signedHash;
  };
  // A payloadHash option wins over the body. In S3 mode the same value goes into the
  // x-amz-content-sha256 header and is signed. Without S3 no such header is added, even though the
  // URL is an S3 one.
  const Row rows[] = {
      {"empty body", false, "", "", kEmptySha256},
      {"body hashed", false, "hello", "",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"given hash used", false, "hello", "UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD"},
      {"S3 empty body", true, "", "", kEmptySha256},
      {"S3 body hashed", true, "hello", "",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"S3 unsigned payload", true, "hello", "UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HttpRequest r;
    r.method = "PUT";
    r.url = "https://b.s3.amazonaws.com/k";
    r.body = row.body;
    SigningOptions options;
    options.s3 = row.s3;
    options.payloadHash = row.payloadHash;
    SigningParts parts =
        signRequest(r, testCredentials(), "us-east-1", "s3", utc(2024, 1, 2, 3, 4, 5), options);
    Canonical c = parseCanonical(parts.canonicalRequest);
    EXPECT_EQ(c.payloadHash, row.signedHash);
    if (row.s3) {
      EXPECT_EQ(findHeader(r.headers, "x-amz-content-sha256"), row.signedHash);
      EXPECT_EQ(c.signedHeaders, "host;x-amz-content-sha256;x-amz-date");
    } else {
      EXPECT_EQ(countHeader(r.headers, "x-amz-content-sha256"), 0);
      EXPECT_EQ(c.signedHeaders, "host;x-amz-date");
    }
  }
}

TEST(SigV4Request, StreamedBodyIsHashedFromItsFile) {
  testbed::ScratchDir dir("sigv4_test");
  // 200004 bytes, so the file is hashed across several 64 KiB reads, and "tail" puts different
  // bytes at the end.
  std::string content(200000, 'x');
  content += "tail";
  HttpRequest r;
  r.method = "PUT";
  r.url = "https://b.s3.amazonaws.com/big";
  r.bodyFile = dir.write("big", content);
  SigningOptions options;
  options.s3 = true;
  SigningParts parts =
      signRequest(r, testCredentials(), "us-east-1", "s3", utc(2024, 1, 2, 3, 4, 5), options);
  EXPECT_EQ(parseCanonical(parts.canonicalRequest).payloadHash, sha256Hex(content));
  EXPECT_EQ(findHeader(r.headers, "x-amz-content-sha256"), sha256Hex(content));

  // The same already-signed request is reused with a path that does not exist, so the failure
  // comes from reading the body file and not from the request's state.
  r.bodyFile = dir.file("gone");
  EXPECT_THROW(
      signRequest(r, testCredentials(), "us-east-1", "s3", utc(2024, 1, 2, 3, 4, 5), options),
      Error);
}

TEST(SigV4Request, SecretsStayOutOfResultsAndErrors) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  HttpRequest r;
  r.method = "POST";
  r.url = "https://sts.amazonaws.com/";
  r.body = "Action=GetCallerIdentity&Version=2011-06-15";
  SigningParts parts =
      signRequest(r, testCredentials("the-token"), "us-east-1", "sts", utc(2024, 1, 2, 3, 4, 5));
  // The secret key must appear in none of the four results and in no header value the request ends
  // up with.
  for (const std::string* text :
       {&parts.canonicalRequest, &parts.stringToSign, &parts.signature, &parts.authorization}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << *text;
  }
  for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos);

  struct Row {
    std::string what;
    std::string url;
    Credentials credentials;
  };
  // Each row must make signRequest throw sdk::Error whose message quotes neither the secret nor
  // the token.
  const Row failures[] = {
      {"no access key id", "https://h/", {"", secret, "the-token", std::nullopt}},
      {"no secret", "https://h/", {"AKIDEXAMPLE", "", "the-token", std::nullopt}},
      {"URL without scheme", "h/path", {"AKIDEXAMPLE", secret, "the-token", std::nullopt}},
      {"URL without host", "https:///path", {"AKIDEXAMPLE", secret, "the-token", std::nullopt}},
  };
  for (const auto& row : failures) {
    SCOPED_TRACE(row.what);
    HttpRequest bad;
    bad.url = row.url;
    try {
      signRequest(bad, row.credentials, "us-east-1", "ec2", utc(2024, 1, 2, 3, 4, 5));
      // ADD_FAILURE instead of FAIL, so the loop goes on to the remaining rows.
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_EQ(what.find(secret), std::string::npos) << what;
      EXPECT_EQ(what.find("the-token"), std::string::npos) << what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// botocore's signer as an oracle.

struct OracleCase {
  // Every member has a default, so rows name only what they need.
  std::string name{};
  std::string method{};
  std::string url{};
  Headers headers{};
  std::string body{};
  std::string token{};
  std::string region{};
  std::string service{};
  bool s3 = false;
  std::string payloadHash{};
};

// Designated initialisers must name fields in declaration order, so a new row has to list them as
// OracleCase declares them.
const std::vector<OracleCase> kOracleCases = {
    {.name = "ec2 query with filters",
     .method = "GET",
     .url = "https://ec2.eu-west-1.amazonaws.com/?Action=DescribeSubnets&Version=2016-11-15"
            "&SubnetId.1=subnet-0abc&Filter.1.Name=tag%3AName&Filter.1.Value.1=web%20tier%2A",
     .region = "eu-west-1",
     .service = "ec2"},
    {.name = "query with reserved characters",
     .method = "GET",
     .url = "https://ec2.us-east-1.amazonaws.com/?b=%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F"
            "%40%5B%5D&a=%25&c=%7E-_.&d=a%2fb",
     .region = "us-east-1",
     .service = "ec2"},
    {.name = "query plus and space",
     .method = "GET",
     .url = "https://ec2.us-east-1.amazonaws.com/?q=a+b&r=a%20b&s=a%2Bb&t=a%2bb&u=+",
     .region = "us-east-1",
     .service = "ec2"},
    {.name = "query unicode keys and values",
     .method = "GET",
     .url = "https://ssm.us-east-1.amazonaws.com/?%C3%A4%C3%B6=%E2%9C%93&~tilde=1"
            "&z=%F0%9F%98%80&%E1%88%B4=raw",
     .region = "us-east-1",
     .service = "ssm"},
    {.name = "query repeated keys and empty values",
     .method = "GET",
     .url = "https://ec2.us-east-1.amazonaws.com/?tag=b&tag=a&tag=&acl&prefix=&a%20b=1&a-b=2",
     .region = "us-east-1",
     .service = "ec2"},
    {.name = "sts form post with & and = inside values",
     .method = "POST",
     .url = "https://sts.amazonaws.com/",
     .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
     .body = "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012"
             "%3Arole%2Fdemo&RoleSessionName=s%26n%3Dx&Policy=%7B%22a%22%3A%22b%3Dc%26d%22%7D",
     .region = "us-east-1",
     .service = "sts"},
    {.name = "iam form post with session token and explicit port",
     .method = "POST",
     .url = "https://iam.amazonaws.com:443/",
     .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
     .body = "Action=ListRoles&Version=2010-05-08&PathPrefix=%2Fservice-role%2F",
     .token = "FwoGZXIvYXdzEXAMPLE//token+with/slashes==",
     .region = "us-east-1",
     .service = "iam"},
    {.name = "ssm json body",
     .method = "POST",
     .url = "https://ssm.eu-central-1.amazonaws.com/",
     .headers = {{"X-Amz-Target", "AmazonSSM.GetParameter"},
                 {"Content-Type", "application/x-amz-json-1.1"}},
     .body = "{\"Name\":\"/app/db url \xc3\xa4\",\"WithDecryption\":true}",
     .region = "eu-central-1",
     .service = "ssm"},
    {.name = "empty body post",
     .method = "POST",
     .url = "https://ssm.us-east-1.amazonaws.com/",
     .headers = {{"Content-Type", "application/x-amz-json-1.1"}},
     .region = "us-east-1",
     .service = "ssm"},
    {.name = "untidy headers",
     .method = "GET",
     .url = "https://ec2.us-east-1.amazonaws.com/?Action=DescribeVpcs&Version=2016-11-15",
     .headers = {{"X-Custom", "  a   b\tc  "},
                 {"x-custom", "second"},
                 {"X-Other", "V"},
                 {"User-Agent", "orvanta/1.0"},
                 {"Expect", "100-continue"}},
     .region = "us-east-1",
     .service = "ec2"},
    {.name = "explicit host header",
     .method = "GET",
     .url = "http://127.0.0.1:5000/?Action=DescribeVpcs&Version=2016-11-15",
     .headers = {{"Host", "ec2.us-east-1.amazonaws.com"}},
     .region = "us-east-1",
     .service = "ec2"},
    {.name = "rest path encoded twice",
     .method = "GET",
     .url = "https://lambda.us-east-1.amazonaws.com/2015-03-31/functions/my%3Afn/invocations"
            "?Qualifier=%24LATEST",
     .region = "us-east-1",
     .service = "lambda"},
    {.name = "path normalised",
     .method = "GET",
     .url = "https://ssm.us-east-1.amazonaws.com//a/./b//c/../d/",
     .region = "us-east-1",
     .service = "ssm"},
    {.name = "sts over ipv6 loopback",
     .method = "GET",
     .url = "http://[::1]:4566/?Action=GetCallerIdentity&Version=2011-06-15",
     .region = "us-east-1",
     .service = "sts"},
    {.name = "s3 put key with spaces and unicode",
     .method = "PUT",
     .url = "https://my-bucket.s3.eu-central-1.amazonaws.com/photos/2024/my%20holiday%20"
            "%C3%A4%C3%B6%C3%BC%2B1.jpg",
     .headers = {{"Content-Type", "image/jpeg"}},
     .body = "not really a jpeg",
     .region = "eu-central-1",
     .service = "s3",
     .s3 = true},
    {.name = "s3 path style on a local endpoint",
     .method = "GET",
     .url = "http://127.0.0.1:5000/my-bucket/a%2Bb/c%20d%21.txt",
     .region = "us-east-1",
     .service = "s3",
     .s3 = true},
    {.name = "s3 list objects",
     .method = "GET",
     .url = "https://my-bucket.s3.us-east-1.amazonaws.com/?list-type=2&prefix=logs%2F2024%20x%2F"
            "&continuation-token=1%2Fabc%2B%3D%3D&delimiter=%2F",
     .region = "us-east-1",
     .service = "s3",
     .s3 = true},
    {.name = "s3 unsigned payload",
     .method = "PUT",
     .url = "https://my-bucket.s3.us-east-1.amazonaws.com/backup/db.dump",
     .body = "streamed elsewhere",
     .region = "us-east-1",
     .service = "s3",
     .s3 = true,
     .payloadHash = "UNSIGNED-PAYLOAD"},
    {.name = "s3 delete with session token and dots in the key",
     .method = "DELETE",
     .url = "https://b.s3.us-west-2.amazonaws.com/dir//x/../y.txt",
     .token = "IQoJb3JpZ2luX2VjEXAMPLE",
     .region = "us-west-2",
     .service = "s3",
     .s3 = true},
};

TEST(SigV4Oracle, MatchesBotocore) {
  // cannotImport returns a non-empty message when the Python module is missing, and the test is
  // then skipped rather than failed.
  if (auto missing = testbed::cannotImport("botocore.auth"); !missing.empty()) {
    GTEST_SKIP() << missing;
  }

  // The time carries 750 ms, but the oracle is given the stamp 20240229T235959Z, so matching
  // depends on signRequest dropping fractions.
  const auto when = utc(2024, 2, 29, 23, 59, 59, 750);
  const Credentials base = testCredentials();
  Json input = Json::array();
  // Builds one JSON object per case, in table order. Answers come back as an array matched to
  // cases by position, which is why its size is checked before the loop.
  for (const auto& c : kOracleCases) {
    Json headers = Json::array();
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    input.push_back({{"method", c.method},
                     {"url", c.url},
                     {"headers", headers},
                     {"body", c.body},
                     {"accessKeyId", base.accessKeyId},
                     {"secretAccessKey", base.secretAccessKey},
                     {"sessionToken", c.token},
                     {"region", c.region},
                     {"service", c.service},
                     {"timestamp", "20240229T235959Z"},
                     {"s3", c.s3},
                     {"payloadHash", c.payloadHash}});
  }
  testbed::ScratchDir dir("sigv4_test");
  std::string inputFile = dir.write("oracle-input.json", input.dump(1, ' ', true));
  testbed::ScriptResult oracle = testbed::runBedScript("sdk/testdata/sigv4_oracle.py", inputFile);
  // A failing script prints its output with the assertion, and the test stops before parsing it.
  ASSERT_EQ(oracle.status, 0) << oracle.output;
  Json answers = Json::parse(oracle.output);
  ASSERT_EQ(answers.size(), kOracleCases.size());

  for (std::size_t i = 0; i < kOracleCases.size(); ++i) {
    const OracleCase& c = kOracleCases[i];
    const Json& expected = answers[i];
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    r.body = c.body;
    Credentials credentials = base;
    // Starts from the shared test credentials and swaps in each case's token; an empty one means
    // none.
    credentials.sessionToken = c.token;
    SigningOptions options;
    options.s3 = c.s3;
    options.payloadHash = c.payloadHash;

    SigningParts parts = signRequest(r, credentials, c.region, c.service, when, options);

    EXPECT_EQ(parts.canonicalRequest, expected["canonicalRequest"].get<std::string>());
    EXPECT_EQ(parts.stringToSign, expected["stringToSign"].get<std::string>());
    // The signature is not compared on its own; it is part of the Authorization value.
    EXPECT_EQ(parts.authorization, expected["authorization"].get<std::string>());
    Headers theirs;
    // Each header in the oracle's answer is a two-element array of name and value.
    for (const auto& h : expected["headers"]) {
      theirs.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    // The request's full header set after signing must match the oracle's, ignoring order and name
    // case.
    EXPECT_EQ(normalized(r.headers), normalized(theirs));
  }
}

}  // namespace
}  // namespace sdk
