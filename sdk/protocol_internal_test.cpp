/*
 * Unit tests for the shared protocol helpers: timestamp reading, normalising and writing; base64
 * and form encoding; telling generic 5xx answers apart; request ids from headers; reason phrases;
 * and reading the three AWS XML error documents. Each test is a table of cases run in a loop, with
 * the input streamed or traced into the failure so a failing row names itself.
 */
#include "sdk/protocol_internal.h"

#include <gtest/gtest.h>

namespace sdk::detail {
namespace {

TEST(TimestampTest, RepliesAreNormalisedToUtcMilliseconds) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02T03:04:05.123456Z", "2024-01-02T03:04:05.123Z"},
      {"2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.100Z"},
      {"2024-01-02T04:04:05+01:00", "2024-01-02T03:04:05.000Z"},
      {"2024-01-01T23:04:05-0400", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02", "2024-01-02T00:00:00.000Z"},
      {"20240102T030405Z", "2024-01-02T03:04:05.000Z"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
      {"Tue, 02 Jan 2024 03:04:05 GMT", "2024-01-02T03:04:05.000Z"},
      {"02 Jan 2024 04:04:05 +0100", "2024-01-02T03:04:05.000Z"},
      {"1704164645", "2024-01-02T03:04:05.000Z"},
      {"1704164645.5", "2024-01-02T03:04:05.500Z"},
      // An empty element holds no time and stays empty.
      {"", ""},
  };
  // Replies become UTC with exactly three fraction digits: longer fractions are cut (.123456 to
  // .123), shorter ones padded, offsets moved to Z, and text without a zone is read as UTC.
  for (const auto& c : cases) EXPECT_EQ(normaliseTimestamp(c.in), c.out) << c.in;
}

TEST(TimestampTest, TextThatIsNoTimeIsAnSdkError) {
  const std::vector<std::string> cases = {
      "yesterday",
      "2024-13-01T00:00:00Z",
      "2023-02-29",
      "2024-01-02T03:04:05Q",
      "Tue, 02 Foo 2024 03:04:05 GMT",
      "2030-01-01T99:99:99Z",
      "2030-01-01T23:59:60+99:00",
      "0000-01-01T00:00:00Z",
      "Tue, 02 Jan 2024 03:04:05 +ab12",
      "Tue, 02 Jan 2024 03:04:05 +99999",
      "Tue, 02 Jan 99999999999 03:04:05 GMT",
      "1e400",
      "-1e300",
      "nan",
  };
  // Each bad text must fail both ways: as nullopt from the parser and as an Error from the
  // normaliser.
  for (const auto& text : cases) {
    EXPECT_FALSE(parseTimestampText(text).has_value()) << text;
    EXPECT_THROW(normaliseTimestamp(text), Error) << text;
  }
  // Numbers of epoch seconds beyond the years 0001-9999 are no time either.
  for (double seconds : {1e300, -1e300, 253402300800.0, -62135596801.0}) {
    // 253402300799 is accepted just below, so one second more is already out of range; the
    // negative bound is likewise the second just outside the lowest accepted year.
    EXPECT_FALSE(parseTimestampValue(Json(seconds)).has_value()) << seconds;
  }
  EXPECT_TRUE(parseTimestampValue(Json(253402300799.0)).has_value());
}

TEST(TimestampTest, RequestFormats) {
  TimePoint whole = *parseTimestampText("2024-01-02T03:04:05Z");
  TimePoint fraction = *parseTimestampText("2024-01-02T03:04:05.25Z");
  struct Case {
    TimePoint t;
    std::string format, out;
  };
  const std::vector<Case> cases = {
      {whole, "iso8601", "2024-01-02T03:04:05Z"},
      {fraction, "iso8601", "2024-01-02T03:04:05.250000Z"},
      {whole, "rfc822", "Tue, 02 Jan 2024 03:04:05 GMT"},
      {whole, "unixTimestamp", "1704164645"},
      {fraction, "unixtimestamp", "1704164645"},
  };
  // "iso8601" writes no fraction for whole seconds and six digits otherwise; unix time drops the
  // fraction, and the format name matches without regard to case.
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.t, c.format), c.out) << c.format;
  // For JSON bodies unix time stays a number and ISO-8601 stays text.
  EXPECT_EQ(timestampForJson(whole, "unixTimestamp"), Json(1704164645));
  EXPECT_EQ(timestampForJson(whole, "iso8601"), Json("2024-01-02T03:04:05Z"));
  EXPECT_EQ(parseTimestampValue(Json(1704164645)), whole);
  // A boolean is no timestamp.
  EXPECT_FALSE(parseTimestampValue(Json(true)).has_value());
}

TEST(EncodingTest, Base64) {
  struct Case {
    std::string plain, encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  // Every case must hold in both directions, including the empty string and bytes above 0x7F.
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), c.plain);
  }
  // A line break inside the text is skipped.
  EXPECT_EQ(base64Decode("Zm9v\nYmFy"), "foobar");
  EXPECT_THROW(base64Decode("Zm9v!"), Error);
  // Data after padding is rejected.
  EXPECT_THROW(base64Decode("Zg==Zg"), Error);
}

TEST(EncodingTest, FormValuesKeepOnlyUnreservedCharacters) {
  // Space becomes %20, not '+', '+' and '/' are escaped, and ü is encoded as its two UTF-8 bytes;
  // only ~ - . _ and alphanumerics pass unchanged.
  EXPECT_EQ(formEncode({{"Tag.1.Value", "a&b=c"}, {"k", "a b+c/ü~-._"}}),
            "Tag.1.Value=a%26b%3Dc&k=a%20b%2Bc%2F%C3%BC~-._");
  EXPECT_EQ(formEncode({}), "");
}

TEST(ErrorHelpersTest, GenericAnswersAndRequestIds) {
  struct Case {
    int status;
    std::string body;
    bool generic;
  };
  const std::vector<Case> cases = {
      {503, "", true},
      {500, "  \n", true},
      {502, "<html><body>Bad Gateway</body></html>", true},
      {504, "<!DOCTYPE html><html></html>", true},
      {500, "<Response><Errors><Error><Code>InternalError</Code></Error></Errors></Response>",
       false},
      {404, "", false},
      {400, "<html></html>", false},
  };
  // The 404 and 400 rows show that status decides first: an empty or HTML body is generic only at
  // 500 and above.
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(isGenericError(r), c.generic) << c.status << " " << c.body;
  }
  // Header names match regardless of case, and with both present the x-amzn-requestid value is
  // taken.
  EXPECT_EQ(requestIdFromHeaders({{"X-AMZN-REQUESTID", "a"}, {"x-amz-request-id", "b"}}), "a");
  EXPECT_EQ(requestIdFromHeaders({{"x-amz-request-id", "b"}}), "b");
  EXPECT_EQ(requestIdFromHeaders({}), "");
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(299), "");
}

TEST(XmlErrorTest, ReadsEveryAwsErrorDocument) {
  struct Case {
    std::string body;
    std::optional<XmlErrorFields> fields;
  };
  const std::vector<Case> cases = {
      {"<Response><Errors><Error><Code>A.B</Code><Message>m</Message></Error></Errors>"
       "<RequestID>r</RequestID></Response>",
       XmlErrorFields{"A.B", "m", "r"}},
      {"<ErrorResponse><Error><Type>Sender</Type><Code>C</Code><Message>m</Message></Error>"
       "<RequestId>r</RequestId></ErrorResponse>",
       XmlErrorFields{"C", "m", "r"}},
      {"<Error><Code>NoSuchKey</Code><Message>m</Message><RequestId>r</RequestId></Error>",
       XmlErrorFields{"NoSuchKey", "m", "r"}},
      {"<Error><Code>X</Code></Error>", XmlErrorFields{"X", "", ""}},
      {"<Error><Message>no code</Message></Error>", std::nullopt},
      {"<Other/>", std::nullopt},
      {"not xml", std::nullopt},
  };
  // ASSERT ends the test on a presence mismatch, so the field checks never read an empty optional.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = readXmlError(c.body);
    ASSERT_EQ(got.has_value(), c.fields.has_value());
    // A document without a Code, a root of another name and text that is not XML all give nullopt.
    if (!got) continue;
    EXPECT_EQ(got->code, c.fields->code);
    EXPECT_EQ(got->message, c.fields->message);
    EXPECT_EQ(got->requestId, c.fields->requestId);
  }
}

}  // namespace
}  // namespace sdk::detail
