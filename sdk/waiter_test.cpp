/*
 * Checks the waiter helpers against fixed JSON. searchPath runs over one shared document, isTruthy
 * over literal values, matchAcceptors over single acceptors and one ordered list, and waiterName
 * over a two-waiter model. The parameterised suites take their cases from plain structs that hold
 * JSON as text, parsed anew for each case. Case names come from one string field through
 * testbed::nameFrom. Malformed input is expected to throw sdk::Error.
 */
#include "sdk/waiter.h"

#include <gtest/gtest.h>

#include "sdk/errors.h"
#include "tests/support/case_names.h"

namespace sdk {
namespace {

// One document serves every path case. i-4 has no State, so State.Name projections give three
// names but InstanceId gives four ids. r-3 has an empty Instances list, which flattening drops but
// a plain projection keeps as []. NextMarker is an empty string and Count is zero, to show which
// one || passes over. Nested mixes lists with a scalar, so [] flattens one level and keeps the 4.
const Json kInstances = Json::parse(R"({
  "Reservations": [
    {"ReservationId": "r-1", "Instances": [
      {"InstanceId": "i-1", "State": {"Name": "running"}},
      {"InstanceId": "i-2", "State": {"Name": "pending"}}]},
    {"ReservationId": "r-2", "Instances": [
      {"InstanceId": "i-3", "State": {"Name": "stopped"}},
      {"InstanceId": "i-4"}]},
    {"ReservationId": "r-3", "Instances": []}
  ],
  "NextMarker": "",
  "Contents": [{"Key": "a"}, {"Key": "b"}],
  "IsTruncated": false,
  "Count": 0,
  "Nested": [[1, 2], [3], 4]
})");

// An expression and the JSON text of its expected result; the expression also names the test case.
struct PathCase {
  const char* expression;
  const char* expected;  // JSON
};

class SearchPathTest : public ::testing::TestWithParam<PathCase> {};

// The expectation is parsed for each case, so "null" stands for the null that searchPath returns
// when the data has nothing at the path. The expression is printed on failure.
TEST_P(SearchPathTest, Evaluates) {
  const PathCase& c = GetParam();
  EXPECT_EQ(searchPath(c.expression, kInstances), Json::parse(c.expected)) << c.expression;
}

// Traces worth knowing: [7] is past the end of three reservations and gives null, not an error.
// NextMarker || Contents[-1].Key passes over the empty string and yields "b". Count || 'zero is
// true' keeps 0, because zero is truthy. Count < 'text' compares a number with a string and yields
// null. | [0] indexes the whole projected list, not each element.
INSTANTIATE_TEST_SUITE_P(
    Expressions, SearchPathTest,
    ::testing::Values(
        PathCase{"Reservations[].Instances[].State.Name", R"(["running","pending","stopped"])"},
        PathCase{"Reservations[].Instances[].InstanceId", R"(["i-1","i-2","i-3","i-4"])"},
        // Without the second flatten the projection keeps one list per reservation.
        PathCase{"Reservations[].Instances", R"([[{"InstanceId":"i-1","State":{"Name":"running"}},
                 {"InstanceId":"i-2","State":{"Name":"pending"}}],
                 [{"InstanceId":"i-3","State":{"Name":"stopped"}},{"InstanceId":"i-4"}],[]])"},
        PathCase{"Reservations[].ReservationId", R"(["r-1","r-2","r-3"])"},
        PathCase{"Reservations[0].Instances[1].InstanceId", R"("i-2")"},
        PathCase{"Reservations[-1].ReservationId", R"("r-3")"},
        PathCase{"Reservations[7].ReservationId", "null"},
        PathCase{"Reservations[*].ReservationId", R"(["r-1","r-2","r-3"])"},
        PathCase{"Missing[].State.Name", "null"}, PathCase{"Missing.Deeper", "null"},
        PathCase{"IsTruncated", "false"}, PathCase{"\"IsTruncated\"", "false"},
        PathCase{"Nested[]", "[1,2,3,4]"}, PathCase{"length(Reservations[]) > `0`", "true"},
        PathCase{"length(Missing || '') > `0`", "false"}, PathCase{"length(Contents)", "2"},
        PathCase{"length('h\xc3\xa9llo')", "5"},
        PathCase{"length(Reservations[].Instances[]) == `4`", "true"},
        PathCase{"Reservations[].Instances[].State.Name | [0]", R"("running")"},
        PathCase{"NextMarker || Contents[-1].Key", R"("b")"},
        PathCase{"IsTruncated || `\"fallback\"`", R"("fallback")"},
        PathCase{"Count || 'zero is true'", "0"}, PathCase{"IsTruncated && 'x'", "false"},
        PathCase{"!IsTruncated", "true"}, PathCase{"Count != `1`", "true"},
        PathCase{"Count < 'text'", "null"}, PathCase{"(Reservations[0].ReservationId)", R"("r-1")"},
        PathCase{"@.IsTruncated", "false"}),
    testbed::nameFrom(&PathCase::expression));

// Each text is malformed or outside the subset: an unclosed bracket, a filter, an empty
// sub-expression, an unknown function, an assignment, an unterminated literal, length() with two
// arguments, and length() of Count, a number, which has no length.
TEST(SearchPathTest, RejectsWhatItCannotEvaluate) {
  for (const char* bad : {"Reservations[", "Reservations[?State == 'x']", "A..B", "count(A)",
                          "A = B", "'unterminated", "length(A, B)", "length(Count)"}) {
    EXPECT_THROW(searchPath(bad, kInstances), Error) << bad;
  }
}

// Zero, 0.0, a blank string, a list holding null and an object with a null member are all true;
// only null, false, "", [] and {} are false.
TEST(IsTruthyTest, FollowsJmesPath) {
  struct Case {
    const char* value;  // JSON
    bool truthy;
  };
  for (const Case& c :
       {Case{"null", false}, Case{"false", false}, Case{R"("")", false}, Case{"[]", false},
        Case{"{}", false}, Case{"true", true}, Case{"0", true}, Case{"0.0", true},
        Case{R"(" ")", true}, Case{"[null]", true}, Case{R"({"a":null})", true}}) {
    EXPECT_EQ(isTruthy(Json::parse(c.value)), c.truthy) << c.value;
  }
}

// One acceptor checked against one observation: the call's HTTP status, its reply and its error
// code, and whether the acceptor should match.
struct AcceptorCase {
  const char* name;
  const char* acceptor;  // one waiters-2 acceptor
  int status;
  const char* reply;      // JSON, "null" for an error
  const char* errorCode;  // nullptr: no error
  bool matches;
};

class AcceptorTest : public ::testing::TestWithParam<AcceptorCase> {};

// The single acceptor is wrapped in an array, the form matchAcceptors takes. Any match must report
// that acceptor's own state.
TEST_P(AcceptorTest, Matches) {
  const AcceptorCase& c = GetParam();
  WaiterObservation seen;
  seen.httpStatus = c.status;
  seen.reply = Json::parse(c.reply);
  // A null errorCode leaves the optional empty, which marks the call as one the service did not
  // answer with an error.
  if (c.errorCode) seen.errorCode = c.errorCode;
  Json acceptors = Json::array({Json::parse(c.acceptor)});
  auto match = matchAcceptors(acceptors, seen);
  EXPECT_EQ(match.has_value(), c.matches) << c.name;
  if (match) {
    EXPECT_EQ(match->state, acceptors[0]["state"].get<std::string>());
  }
}

// Acceptors shared by the cases below. kAllOk needs every status to be "ok", kAnyPending needs any
// instance to be "pending", kNotFound needs one error code, and kExists needs a path expression to
// evaluate to true.
constexpr const char* kAllOk =
    R"({"matcher":"pathAll","argument":"InstanceStatuses[].InstanceStatus.Status",
        "expected":"ok","state":"success"})";
constexpr const char* kAnyPending =
    R"({"matcher":"pathAny","argument":"Reservations[].Instances[].State.Name",
        "expected":"pending","state":"failure"})";
constexpr const char* kNotFound =
    R"({"matcher":"error","expected":"InvalidInstanceID.NotFound","state":"retry"})";
constexpr const char* kExists =
    R"({"matcher":"path","argument":"length(Reservations[]) > `0`","expected":true,
        "state":"success"})";

// pathAll and pathAny on an empty or absent list do not match, although "all of nothing" would be
// vacuously true. A path matcher does not match a failed call. An error matcher expecting true
// matches any error code, and one expecting false matches only a success. The status matcher
// compares the HTTP status alone.
INSTANTIATE_TEST_SUITE_P(
    Matchers, AcceptorTest,
    ::testing::Values(
        AcceptorCase{"pathAll all ok", kAllOk, 200,
                     R"({"InstanceStatuses":[{"InstanceStatus":{"Status":"ok"}},
                                              {"InstanceStatus":{"Status":"ok"}}]})",
                     nullptr, true},
        AcceptorCase{"pathAll one initializing", kAllOk, 200,
                     R"({"InstanceStatuses":[{"InstanceStatus":{"Status":"ok"}},
                                              {"InstanceStatus":{"Status":"initializing"}}]})",
                     nullptr, false},
        AcceptorCase{"pathAll empty list", kAllOk, 200, R"({"InstanceStatuses":[]})", nullptr,
                     false},
        AcceptorCase{"pathAll absent list", kAllOk, 200, "{}", nullptr, false},
        AcceptorCase{"pathAny one pending", kAnyPending, 200,
                     R"({"Reservations":[{"Instances":[{"State":{"Name":"running"}}]},
                                         {"Instances":[{"State":{"Name":"pending"}}]}]})",
                     nullptr, true},
        AcceptorCase{"pathAny none pending", kAnyPending, 200,
                     R"({"Reservations":[{"Instances":[{"State":{"Name":"running"}}]}]})", nullptr,
                     false},
        AcceptorCase{"pathAny empty list", kAnyPending, 200, R"({"Reservations":[]})", nullptr,
                     false},
        AcceptorCase{"path true", kExists, 200, R"({"Reservations":[{}]})", nullptr, true},
        AcceptorCase{"path false", kExists, 200, R"({"Reservations":[]})", nullptr, false},
        AcceptorCase{"path on an error", kExists, 400, "null", "InvalidInstanceID.NotFound", false},
        AcceptorCase{"error code", kNotFound, 400, "null", "InvalidInstanceID.NotFound", true},
        AcceptorCase{"other error code", kNotFound, 400, "null", "InvalidInstanceID.Malformed",
                     false},
        AcceptorCase{"error code on success", kNotFound, 200, "{}", nullptr, false},
        AcceptorCase{"error true on error",
                     R"({"matcher":"error","expected":true,"state":"retry"})", 500, "null",
                     "InternalError", true},
        AcceptorCase{"error true on success",
                     R"({"matcher":"error","expected":true,"state":"retry"})", 200, "{}", nullptr,
                     false},
        AcceptorCase{"error false on success",
                     R"({"matcher":"error","expected":false,"state":"success"})", 200, "{}",
                     nullptr, true},
        AcceptorCase{"error false on error",
                     R"({"matcher":"error","expected":false,"state":"success"})", 404, "null",
                     "NoSuchBucket", false},
        AcceptorCase{"status 404 on error",
                     R"({"matcher":"status","expected":404,"state":"success"})", 404, "null", "404",
                     true},
        AcceptorCase{"status 404 on 200",
                     R"({"matcher":"status","expected":404,"state":"success"})", 200, "{}", nullptr,
                     false}),
    testbed::nameFrom(&AcceptorCase::name));

// Acceptors are tried in order. The first reply holds one stopping and one pending instance, so
// the failure acceptor matches before the retry one can, and its explanation names "pending". With
// a single terminated instance, the first acceptor (pathAll) matches.
TEST(AcceptorTest, FirstMatchingAcceptorWins) {
  Json acceptors = Json::parse(R"([
    {"matcher":"pathAll","argument":"Reservations[].Instances[].State.Name",
     "expected":"terminated","state":"success"},
    {"matcher":"pathAny","argument":"Reservations[].Instances[].State.Name",
     "expected":"pending","state":"failure"},
    {"matcher":"pathAny","argument":"Reservations[].Instances[].State.Name",
     "expected":"stopping","state":"retry"}])");
  WaiterObservation seen;
  seen.httpStatus = 200;
  seen.reply = Json::parse(R"({"Reservations":[{"Instances":[
      {"State":{"Name":"stopping"}},{"State":{"Name":"pending"}}]}]})");
  auto match = matchAcceptors(acceptors, seen);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->state, "failure");
  EXPECT_NE(match->explanation.find("pending"), std::string::npos) << match->explanation;

  seen.reply = Json::parse(R"({"Reservations":[{"Instances":[{"State":{"Name":"terminated"}}]}]})");
  match = matchAcceptors(acceptors, seen);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->state, "success");
}

// An acceptor of unknown kind throws even against a default observation with status 0 and a null
// reply.
TEST(AcceptorTest, UnknownMatcherIsAnError) {
  WaiterObservation seen;
  EXPECT_THROW(
      matchAcceptors(Json::parse(R"([{"matcher":"regex","expected":"x","state":"retry"}])"), seen),
      Error);
}

// Snake-case names map onto the model's names. A name the model lacks, a partial name and the
// empty string all throw.
TEST(WaiterNameTest, AcceptsModelAndSnakeCaseNames) {
  const Json waiters = Json::parse(R"({"InstanceStatusOk":{},"InstanceTerminated":{}})");
  struct Case {
    const char* given;
    const char* expected;
  };
  for (const Case& c : {Case{"InstanceStatusOk", "InstanceStatusOk"},
                        Case{"instance_status_ok", "InstanceStatusOk"},
                        Case{"instance_terminated", "InstanceTerminated"}}) {
    EXPECT_EQ(waiterName(waiters, c.given), c.expected) << c.given;
  }
  for (const char* unknown : {"instance_running", "InstanceStatus", ""}) {
    EXPECT_THROW(waiterName(waiters, unknown), Error) << unknown;
  }
  // The try block checks the error's text, which EXPECT_THROW alone cannot; the message must
  // repeat the name that was asked for.
  try {
    waiterName(waiters, "bucket_exists");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("bucket_exists"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sdk
