// Replies a hostile or broken server could send, one row each, through a real client on a
// scripted transport: each must end as the service's ClientError or an sdk::Error (never another
// exception, never a crash, never an empty success), or be read correctly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/client.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace sdk {
namespace {

// kRecord means a parsed result, kClientError the service's own error, and kError any other
// sdk::Error. Because of the catch order in the test, kError never covers a ClientError.
enum class Outcome { kRecord, kClientError, kError };

// One scenario: the call to make, the single scripted reply, and how the call must end. The fields
// after outcome have defaults, so most rows stop early.
struct Row {
  const char* name;
  const char* service;
  const char* operation;
  Json params;
  // Its status is also compared with a ClientError's httpStatus().
  HttpResponse reply;
  // Selects the only catch branch, or the no-error path, that the row may reach; reaching any
  // other fails the row.
  Outcome outcome;
  // kClientError: the code; kError: text the message holds.
  std::string expected = "";
  // kRecord: checks the record.
  std::function<void(const Json&)> check = nullptr;
  // Requests sent: none when the call is refused before sending.
  std::size_t requests = 1;
};

using testbed::httpResponse;

// Puts the caller's text after a fixed Name member, unescaped. This lets a row send malformed
// JSON, as the deep-nesting row does by never closing its brackets.
std::string parameterReply(const std::string& parameterMembers) {
  return R"({"Parameter":{"Name":"/p",)" + parameterMembers + "}}";
}

// A DescribeInstances reply with one reservation and one instance; the caller's elements go into
// the instance unescaped, so a row can plant one bad value.
std::string instancesReply(const std::string& instanceElements) {
  return "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
         "<requestId>r-1</requestId><reservationSet><item><reservationId>r-1</reservationId>"
         "<instancesSet><item><instanceId>i-1</instanceId>" +
         instanceElements + "</item></instancesSet></item></reservationSet>" +
         "</DescribeInstancesResponse>";
}

// A ListObjectsV2 result for bucket b marked not truncated; inner carries the row's contents,
// prefixes or encoding elements.
std::string listingReply(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>" +
         inner + "<IsTruncated>false</IsTruncated></ListBucketResult>";
}

std::vector<Row> rows() {
  const Json parameter = {{"Name", "/p"}};
  const Json bucket = {{"Bucket", "b"}};
  // 200 KiB of unclosed "[". As a member value it must be refused with a message holding "nests
  // deeper". As a whole error body, the code must still come from the x-amzn-ErrorType header.
  const std::string deep(200 * 1024, '[');
  return {
      // --- JSON shapes and depth ---
      {"scalar member holding a deeply nested array", "ssm", "GetParameter", parameter,
       httpResponse(200, parameterReply(R"("Value":)" + deep)), Outcome::kError, "nests deeper"},
      {"scalar member holding an array", "ssm", "GetParameter", parameter,
       httpResponse(200, parameterReply(R"("Value":[["x"]])")), Outcome::kError, "Parameter.Value"},
      {"integer member holding text", "ssm", "GetParameter", parameter,
       httpResponse(200, parameterReply(R"("Version":"7")")), Outcome::kError, "Parameter.Version"},
      {"structure member holding text", "ssm", "GetParameter", parameter,
       httpResponse(200, R"({"Parameter":"x"})"), Outcome::kError, "Parameter"},
      {"JSON time stamp with a broken zone", "ssm", "GetParameter", parameter,
       httpResponse(200, parameterReply(R"("LastModifiedDate":"Tue, 02 Jan 2024 03:04:05 +ab12")")),
       Outcome::kError, "LastModifiedDate"},
      {"JSON time stamp out of range", "ssm", "GetParameter", parameter,
       httpResponse(200, parameterReply(R"("LastModifiedDate":1e300)")), Outcome::kError,
       "LastModifiedDate"},
      {"JSON time stamp of epoch seconds", "ssm", "GetParameter", parameter,
       httpResponse(200, parameterReply(R"("LastModifiedDate":1704164645.5,"Version":3)")),
       Outcome::kRecord, "",
       [](const Json& r) {
         // Epoch seconds with a fraction come back as UTC text with milliseconds (.5 becomes
         // .500), while Version stays an integer.
         EXPECT_EQ(r["Parameter"]["LastModifiedDate"], "2024-01-02T03:04:05.500Z");
         EXPECT_EQ(r["Parameter"]["Version"], 3);
       }},
      {"non-JSON error body of any size", "ssm", "GetParameter", parameter,
       httpResponse(400, std::string(1 << 20, 'x')), Outcome::kClientError, "400"},
      {"deeply nested error body", "ssm", "GetParameter", parameter,
       httpResponse(400, deep, {{"x-amzn-ErrorType", "ThrottlingException"}}),
       Outcome::kClientError, "ThrottlingException"},

      // --- XML values ---
      {"XML time stamp with a broken zone", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200,
                    instancesReply("<launchTime>Tue, 02 Jan 2024 03:04:05 +ab12</launchTime>")),
       Outcome::kError, "DateTime"},
      {"XML time stamp out of range", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, instancesReply("<launchTime>2030-01-01T99:99:99Z</launchTime>")),
       Outcome::kError, "DateTime"},
      {"integer out of range", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, instancesReply("<amiLaunchIndex>99999999999999999999</amiLaunchIndex>")),
       Outcome::kError, "is not an integer"},
      {"scalar element holding elements", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, instancesReply("<imageId><a><b/></a></imageId>")), Outcome::kError,
       "holds elements"},
      {"header time stamp with a broken zone",
       "s3",
       "GetObject",
       {{"Bucket", "b"}, {"Key", "k"}},
       httpResponse(200, "data", {{"Last-Modified", "Tue, 02 Jan 2024 03:04:05 +ab12"}}),
       Outcome::kError,
       "LastModified"},
      {"Expires header that is no date",
       "s3",
       "GetObject",
       {{"Bucket", "b"}, {"Key", "k"}},
       httpResponse(200, "data",
                    {{"Expires", "never"}, {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}}),
       Outcome::kRecord,
       "",
       [](const Json& r) {
         // An Expires header that is no date is dropped from the record instead of failing the
         // call, unlike the broken Last-Modified two rows earlier.
         EXPECT_FALSE(r.contains("Expires"));
         EXPECT_EQ(r["LastModified"], "2024-01-02T03:04:05.000Z");
         EXPECT_EQ(r["Body"], "data");
       }},

      // --- 200 replies that are no result ---
      {"200 holding an ec2 error document", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200,
                    "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>slow"
                    "</Message></Error></Errors><RequestID>q</RequestID></Response>"),
       Outcome::kClientError, "RequestLimitExceeded"},
      {"200 holding a query error document",
       "iam",
       "GetRole",
       {{"RoleName", "r"}},
       httpResponse(200,
                    "<ErrorResponse><Error><Type>Sender</Type><Code>NoSuchEntity</Code>"
                    "<Message>gone</Message></Error><RequestId>q</RequestId></ErrorResponse>"),
       Outcome::kClientError,
       "NoSuchEntity"},
      {"200 holding an S3 error document", "s3", "ListObjectsV2", bucket,
       httpResponse(200, "<Error><Code>InternalError</Code><Message>retry</Message></Error>"),
       Outcome::kClientError, "InternalError"},
      {"200 with another operation's result", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, "<DescribeSubnetsResponse><subnetSet/></DescribeSubnetsResponse>"),
       Outcome::kError, "not DescribeInstancesResponse"},
      {"200 with a foreign listing root", "s3", "ListObjectsV2", bucket,
       httpResponse(200, "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>"),
       Outcome::kError, "not ListBucketResult"},
      {"200 for an operation without output holding an error",
       "ec2",
       "DeleteKeyPair",
       {{"KeyName", "k"}},
       httpResponse(200,
                    "<Response><Errors><Error><Code>InternalError</Code><Message>m</Message>"
                    "</Error></Errors></Response>"),
       Outcome::kClientError,
       "InternalError"},

      // --- bytes that are not UTF-8 ---
      {"XML reply with a byte that is not UTF-8", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, instancesReply("<imageId>ami-\xff</imageId>")), Outcome::kError,
       "not valid UTF-8"},
      {"XML reply with an overlong form", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, instancesReply("<imageId>ami-\xC0\xAF</imageId>")), Outcome::kError,
       "not valid UTF-8"},
      {"XML reply with a surrogate", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, instancesReply("<imageId>ami-\xED\xA0\x80</imageId>")), Outcome::kError,
       "not valid UTF-8"},
      {"XML reply cut inside a character",
       "iam",
       "GetRole",
       {{"RoleName", "r"}},
       httpResponse(200,
                    "<GetRoleResponse><GetRoleResult><Role><RoleName>r\xE6\x97"
                    "</RoleName></Role></GetRoleResult></GetRoleResponse>"),
       Outcome::kError,
       "not valid UTF-8"},
      {"page token that is not UTF-8", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200,
                    "<DescribeInstancesResponse><reservationSet/><nextToken>t\xfe"
                    "</nextToken></DescribeInstancesResponse>"),
       Outcome::kError, "not valid UTF-8"},
      {"listing key that is not UTF-8", "s3", "ListObjectsV2", bucket,
       httpResponse(200, listingReply("<Contents><Key>a\x80"
                                      "b</Key></Contents>")),
       Outcome::kError, "not valid UTF-8"},
      {"XML reply of many-byte characters", "ec2", "DescribeInstances", Json::object(),
       httpResponse(200, instancesReply("<imageId>ami-\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80"
                                        "-long-enough-for-whole-words</imageId>")),
       Outcome::kRecord, "",
       [](const Json& r) {
         // Well-formed multi-byte sequences must pass the UTF-8 check and reach the record byte
         // for byte.
         EXPECT_EQ(r["Reservations"][0]["Instances"][0]["ImageId"],
                   "ami-\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80-long-enough-for-whole-words");
       }},
      {"JSON input that is not UTF-8",
       "ssm",
       "GetParameter",
       {{"Name", "/p\xff"}},
       httpResponse(200, parameterReply(R"("Value":"v")")),
       Outcome::kError,
       "not valid UTF-8",
       nullptr,
       0},

      // --- caller's values that would break a header ---
      {"metadata value holding a line break",
       "s3",
       "PutObject",
       {{"Bucket", "b"}, {"Key", "k"}, {"Metadata", {{"note", "a\r\nx-injected: yes"}}}},
       httpResponse(200, ""),
       Outcome::kError,
       "Invalid header value",
       nullptr,
       0},
      {"content type holding a line feed",
       "s3",
       "PutObject",
       {{"Bucket", "b"}, {"Key", "k"}, {"ContentType", "text/plain\nx-injected: yes"}},
       httpResponse(200, ""),
       Outcome::kError,
       "Invalid header value",
       nullptr,
       0},
      {"metadata name holding a line break",
       "s3",
       "PutObject",
       {{"Bucket", "b"}, {"Key", "k"}, {"Metadata", {{"a\r\nx-injected", "yes"}}}},
       httpResponse(200, ""),
       Outcome::kError,
       "Invalid header name",
       nullptr,
       0},

      // --- values that need decoding ---
      {"IAM policy document",
       "iam",
       "GetRole",
       {{"RoleName", "r"}},
       httpResponse(200,
                    "<GetRoleResponse><GetRoleResult><Role><Path>/</Path><RoleName>r</RoleName>"
                    "<RoleId>AROA</RoleId><Arn>arn:aws:iam::1:role/r</Arn>"
                    "<CreateDate>2024-01-02T03:04:05Z</CreateDate><AssumeRolePolicyDocument>"
                    "%7B%22Statement%22%3A%5B%5D%2C%22Note%22%3A%22a+b%22%7D"
                    "</AssumeRolePolicyDocument></Role></GetRoleResult></GetRoleResponse>"),
       Outcome::kRecord,
       "",
       [](const Json& r) {
         // "+" is a plus in a policy document: only "%XX" is decoded.
         EXPECT_EQ(r["Role"]["AssumeRolePolicyDocument"], R"({"Statement":[],"Note":"a+b"})");
       }},
      {"URL-encoded listing", "s3", "ListObjectsV2", bucket,
       httpResponse(
           200, listingReply("<Prefix>p%0D/</Prefix><Delimiter>%2F</Delimiter>"
                             "<StartAfter>a+b</StartAfter><EncodingType>url</EncodingType>"
                             "<Contents><Key>p%0D/a%0D%0Ab+c%2Bd%01</Key></Contents>"
                             "<CommonPrefixes><Prefix>p%0D/sub%20x/</Prefix></CommonPrefixes>")),
       Outcome::kRecord, "",
       [](const Json& r) {
         // The client chose url encoding itself, so %XX and "+" are decoded: p%0D/ becomes p\r/,
         // and StartAfter's a+b becomes a b.
         EXPECT_EQ(r["Prefix"], "p\r/");
         EXPECT_EQ(r["Delimiter"], "/");
         EXPECT_EQ(r["StartAfter"], "a b");
         // "+" becomes a space while %2B becomes a literal plus, so b+c%2Bd gives b c+d; %0D%0A
         // and %01 give raw control bytes.
         EXPECT_EQ(r["Contents"][0]["Key"], "p\r/a\r\nb c+d\x01");
         EXPECT_EQ(r["CommonPrefixes"][0]["Prefix"], "p\r/sub x/");
         // EncodingType is hidden because the caller did not ask for it.
         EXPECT_FALSE(r.contains("EncodingType"));
       }},
      {"listing with the caller's own encoding and raw line ends",
       "s3",
       "ListObjectsV2",
       {{"Bucket", "b"}, {"EncodingType", "url"}},
       httpResponse(200, listingReply("<EncodingType>url</EncodingType>"
                                      "<Contents><Key>a%0D\r\nb\r</Key></Contents>")),
       Outcome::kRecord,
       "",
       [](const Json& r) {
         // Nothing decoded for a caller who chose the encoding; line ends kept as they came.
         EXPECT_EQ(r["Contents"][0]["Key"], "a%0D\r\nb\r");
         // The caller asked for url encoding, so EncodingType stays in the record.
         EXPECT_EQ(r["EncodingType"], "url");
       }},
  };
}

// Each row gets a fresh transport and a single-attempt client, so the row's reply is seen exactly
// once and the request count below is exact.
TEST(HostileReplyTest, EachEndsAsAnSdkErrorOrIsReadCorrectly) {
  for (const Row& row : rows()) {
    // Labels every failure in this iteration with the row name, including failures from the check
    // callbacks.
    SCOPED_TRACE(row.name);
    auto transport =
        std::make_shared<testbed::ScriptedTransport>(std::vector<testbed::Reply>{row.reply});
    auto client = testbed::scriptedClient(row.service, transport, testbed::oneAttempt());
    try {
      Json record = client->call(row.operation, row.params);
      // Reaching here with another outcome expected means the reply was wrongly accepted; the dump
      // shows what was made of it.
      ASSERT_EQ(row.outcome, Outcome::kRecord) << "no error; record: " << record.dump();
      row.check(record);
    } catch (const ClientError& e) {
      ASSERT_EQ(row.outcome, Outcome::kClientError) << e.what();
      EXPECT_EQ(e.code(), row.expected);
      EXPECT_EQ(e.httpStatus(), row.reply.status);
      // A body is quoted only as a short prefix.
      EXPECT_LT(std::string(e.what()).size(), 400u) << std::string(e.what()).substr(0, 400);
    } catch (const Error& e) {
      ASSERT_EQ(row.outcome, Outcome::kError) << e.what();
      // For kError, the expected text need only appear somewhere in the message.
      EXPECT_NE(std::string(e.what()).find(row.expected), std::string::npos) << e.what();
    }
    // Runs after every branch. Rows refused before sending, such as bad header values or input
    // that is not UTF-8, set requests to 0 and must send nothing.
    EXPECT_EQ(transport->requests().size(), row.requests);
  }
}

// Checks the encoding-type query parameter of the one request sent. It must be url both when the
// client adds it and when the caller already chose url.
TEST(HostileReplyTest, AListingIsAskedForUrlEncodingUnlessTheCallerChoseOne) {
  struct Case {
    Json params;
    std::string encoding;  // the encoding-type sent
  };
  const Case cases[] = {
      {{{"Bucket", "b"}}, "url"},
      {{{"Bucket", "b"}, {"EncodingType", "url"}}, "url"},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<testbed::ScriptedTransport>(
        std::vector<testbed::Reply>{httpResponse(200, listingReply(""))});
    // Default retry settings here, unlike the rows above; the reply is a valid listing, so exactly
    // one request is still expected.
    testbed::scriptedClient("s3", transport)->call("ListObjectsV2", c.params);
    ASSERT_EQ(transport->requests().size(), 1u);
    // queryOf() splits the request URL's query into a map, and its encoding-type entry must equal
    // the case's encoding.
    EXPECT_EQ(testbed::queryOf(transport->requests()[0].url)["encoding-type"], c.encoding)
        << c.params.dump();
  }
}

}  // namespace
}  // namespace sdk
