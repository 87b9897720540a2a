/*
 * Tests the SDK client against a scripted HTTP transport and a fake clock, so every retry, pause,
 * signature and redirect can be checked without a network. Each test scripts the replies in order,
 * drives a Client built on one of the fixture's three endpoints, then inspects the requests and
 * options the transport recorded and the pauses the clock took. The groups cover plain calls and
 * the standard retries, backoff bounds, lazy pagination and token loops, waiters and their
 * acceptors, the S3 file transfers with their temporary files, and the S3 bucket-region redirect.
 * The last group checks the redirect from many threads sharing one client.
 */
#include "sdk/client.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "clock/clock.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/scripted_transport.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One fixed set of static credentials for every client here; the secret half is also what
// CallSignsSendsAndParses searches the sent headers for.
const Credentials kCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                               std::nullopt};

// ---- Test doubles ------------------------------------------------------------------------------

using testbed::connectionFailure;
using testbed::http;
using testbed::readFile;
using testbed::writeFile;

// A clock that records every pause on its own, so each backoff can be checked.
class RecordingClock : public Clock {
 public:
  // Wall time is a fixed base plus the sum of all pauses, so signing dates move forward only as
  // far as backoff makes them.
  std::chrono::system_clock::time_point now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::system_clock::time_point(seconds(1700000000)) + total_;
  }
  // Steady time starts at the clock's epoch and advances only through sleep(), so elapsed-time
  // checks in the client see exactly the recorded pauses.
  std::chrono::steady_clock::time_point steadyNow() override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::steady_clock::time_point(total_);
  }
  // Records the pause and advances both clocks instead of blocking, so a five-attempt backoff runs
  // instantly.
  void sleep(milliseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    total_ += d;
  }
  // Returns a copy taken under the lock, safe to inspect while client threads may still be
  // sleeping.
  std::vector<milliseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  // Mutable so the const sleeps() can lock; every member is read and written under it.
  mutable std::mutex mu_;
  milliseconds total_{0};
  std::vector<milliseconds> sleeps_;
};

// ---- Wire texts --------------------------------------------------------------------------------

std::string ec2Error(const std::string& code, const std::string& message = "It went wrong.") {
  // An EC2 query-protocol error document; the code and message are what ClientError's code() and
  // message() are checked against.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + code +
         "</Code><Message>" + message +
         "</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</RequestID>"
         "</Response>";
}

// A DescribeInstances page: one reservation per entry of `reservations` ({id, state}), with
// an optional nextToken.
std::string instancesPage(const std::vector<std::pair<std::string, std::string>>& instances,
                          const std::optional<std::string>& nextToken = std::nullopt) {
  // Reservation ids count up from 1 (r-1, r-2, ...), one per entry; an empty vector gives an empty
  // reservationSet, which parses to an empty Reservations array.
  std::string body =
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<requestId>8f7724cf-496f-496e-8fe3-example</requestId><reservationSet>";
  int n = 0;
  for (const auto& [id, state] : instances) {
    body += "<item><reservationId>r-" + std::to_string(++n) +
            "</reservationId><instancesSet><item><instanceId>" + id +
            "</instanceId><instanceState><code>0</code><name>" + state +
            "</name></instanceState></item></instancesSet></item>";
  }
  body += "</reservationSet>";
  // An empty string still emits an empty nextToken element, which PaginationStops uses to check
  // that an empty token ends a listing.
  if (nextToken) body += "<nextToken>" + *nextToken + "</nextToken>";
  return body + "</DescribeInstancesResponse>";
}

// A DescribeInstanceStatus reply with one entry per instance status given.
std::string statusPage(const std::vector<std::string>& statuses) {
  std::string body =
      "<DescribeInstanceStatusResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<requestId>3be1508e-c444-4fef-89cc-example</requestId><instanceStatusSet>";
  // Instance ids are numbered i-1, i-2, ... by position; each entry's systemStatus is always ok,
  // so only the instanceStatus given decides the waiter.
  int n = 0;
  for (const auto& s : statuses) {
    body += "<item><instanceId>i-" + std::to_string(++n) + "</instanceId><instanceStatus><status>" +
            s + "</status></instanceStatus><systemStatus><status>ok</status></systemStatus></item>";
  }
  return body + "</instanceStatusSet></DescribeInstanceStatusResponse>";
}

// An S3 error document; `extra` is inserted before RequestId to add elements such as Key, Endpoint
// or Region.
std::string s3Error(const std::string& code, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
         "</Code><Message>It went wrong.</Message>" + extra +
         "<RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

std::string listing(const std::vector<std::string>& keys, bool truncated,
                    const std::optional<std::string>& next = std::nullopt) {
  // A ListObjectsV2 page whose KeyCount follows the number of keys; each key has Size 3.
  // IsTruncated and the continuation token are set independently so their disagreement can be
  // tested.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>my-bucket</Name>"
      "<Prefix></Prefix><KeyCount>" +
      std::to_string(keys.size()) + "</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>" +
      (truncated ? "true" : "false") + "</IsTruncated>";
  for (const auto& k : keys) body += "<Contents><Key>" + k + "</Key><Size>3</Size></Contents>";
  if (next) body += "<NextContinuationToken>" + *next + "</NextContinuationToken>";
  return body + "</ListBucketResult>";
}

// Returns an empty string when the header is absent, so a missing header compares unequal to any
// expected value instead of throwing.
std::string header(const HttpRequest& r, const std::string& name) {
  return findHeader(r.headers, name).value_or("");
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---- Fixture -----------------------------------------------------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  // Every call builds a new Client on the shared scripted transport, so nothing the client learns
  // (such as bucket regions) outlives that one Client.
  Client ec2(ClientOptions options = {}) const {
    return Client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport_, options);
  }
  // S3 on AWS: virtual-hosted names, bucket-region redirects followed.
  Client s3OnAws() const {
    // Not a custom endpoint (third field false): requests use virtual-hosted bucket names and
    // bucket-region redirects may be followed.
    return Client(loadModel("s3"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://s3.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport_);
  }
  // S3 on a custom endpoint (AWS_ENDPOINT_URL): path-style, taken as it is.
  Client s3Custom() const {
    // The custom-endpoint flag is true: bucket names go into the path and redirects are never
    // followed.
    return Client(loadModel("s3"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"http://127.0.0.1:5000", "us-east-1", true}, "us-east-1",
                  transport_);
  }

  // Declared before scopedClock_ because members are built in declaration order, and the scoped
  // installer needs the clock to exist.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ScopedClock scopedClock_{clock_};
  std::shared_ptr<testbed::ScriptedTransport> transport_ =
      std::make_shared<testbed::ScriptedTransport>();
};

// ---- Calls and retries -------------------------------------------------------------------------

TEST_F(ClientTest, CallSignsSendsAndParses) {
  // Checks one call end to end: query body, signature scope, date header, the per-attempt options
  // passed to the transport, and that the secret key appears in no sent header.
  ClientOptions options;
  options.connectTimeout = milliseconds(1234);
  options.totalTimeout = milliseconds(5678);
  options.caBundle = "/etc/bed/ca.pem";
  // One success only: a second request would find no scripted reply.
  transport_->script({http(200, instancesPage({{"i-0abc", "running"}}))});

  Json out = ec2(options).call("DescribeInstances", {{"InstanceIds", {"i-0abc"}}});

  EXPECT_EQ(out["Reservations"][0]["Instances"][0]["InstanceId"], "i-0abc");
  EXPECT_EQ(out["Reservations"][0]["Instances"][0]["State"]["Name"], "running");
  auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 1u);
  const HttpRequest& r = sent[0].request;
  EXPECT_EQ(r.url.rfind("https://ec2.us-east-1.amazonaws.com", 0), 0u) << r.url;
  EXPECT_TRUE(contains(r.body, "Action=DescribeInstances")) << r.body;
  EXPECT_TRUE(contains(r.body, "InstanceId.1=i-0abc")) << r.body;
  EXPECT_TRUE(contains(header(r, "Authorization"),
                       "Credential=AKIDEXAMPLE/20231114/us-east-1/ec2/aws4_request"))
      << header(r, "Authorization");
  EXPECT_EQ(header(r, "X-Amz-Date"), "20231114T221320Z");
  EXPECT_EQ(sent[0].options.connectTimeout, milliseconds(1234));
  EXPECT_EQ(sent[0].options.totalTimeout, milliseconds(5678));
  EXPECT_EQ(sent[0].options.caBundle, std::optional<std::string>("/etc/bed/ca.pem"));
  // A plain call keeps the reply in memory; only downloadFile asks the transport to write the body
  // to a file.
  EXPECT_FALSE(sent[0].options.responseFile);
  // The signature derives from the secret key, but the key itself must appear in no header value.
  for (const auto& [name, value] : r.headers) {
    EXPECT_FALSE(contains(value, kCredentials.secretAccessKey)) << name;
  }
}

// One kind of failure that the client retries: an HTTP status with a body, or a transport-level
// failure.
struct RetriedCase {
  const char* name;
  testbed::Reply failure;
};

class RetriedAnswerTest : public ClientTest, public ::testing::WithParamInterface<RetriedCase> {};

TEST_P(RetriedAnswerTest, RetriesTwiceThenSucceeds) {
  // Two failures then a success: with the default three attempts the last attempt succeeds, after
  // exactly two pauses.
  transport_->script(
      {GetParam().failure, GetParam().failure, http(200, instancesPage({{"i-1", "running"}}))});

  Json out = ec2().call("DescribeInstances");

  EXPECT_EQ(out["Reservations"][0]["Instances"][0]["InstanceId"], "i-1");
  EXPECT_EQ(transport_->count(), 3u);
  EXPECT_EQ(clock_->sleeps(), 2);
  // Backoff: at most 1 s after the first failure and 2 s after the second.
  EXPECT_LE(clock_->slept(), milliseconds(3000));
}

// Throttling codes are retried whatever their status (RequestLimitExceeded as 503 and as 400), as
// are 500/502/503/504 bodies that are not even XML and both kinds of connection failure.
INSTANTIATE_TEST_SUITE_P(
    Retried, RetriedAnswerTest,
    ::testing::Values(
        RetriedCase{"Throttling", http(400, ec2Error("Throttling"))},
        RetriedCase{"RequestLimitExceeded", http(503, ec2Error("RequestLimitExceeded"))},
        RetriedCase{"RequestLimitExceededAs400", http(400, ec2Error("RequestLimitExceeded"))},
        RetriedCase{"EC2ThrottledException", http(400, ec2Error("EC2ThrottledException"))},
        RetriedCase{"RequestTimeout", http(400, ec2Error("RequestTimeout"))},
        RetriedCase{"InternalError", http(500, ec2Error("InternalError"))},
        RetriedCase{"Unavailable503", http(503, ec2Error("Unavailable"))},
        RetriedCase{"HtmlBadGateway", http(502, "<html><body>Bad Gateway</body></html>")},
        RetriedCase{"EmptyGatewayTimeout", http(504, "")},
        RetriedCase{"ConnectionRefused", connectionFailure(false)},
        RetriedCase{"TimedOut", connectionFailure(true)}),
    testbed::nameFrom(&RetriedCase::name));

struct FailFastCase {
  const char* name;
  int status;
  const char* code;
};

class FailFastTest : public ClientTest, public ::testing::WithParamInterface<FailFastCase> {};

TEST_P(FailFastTest, NonRetryableErrorFailsAtOnce) {
  const FailFastCase& c = GetParam();
  // The scripted success after the error is there to prove that no retry happens: the count must
  // stay at one.
  transport_->script(
      {http(c.status, ec2Error(c.code, "Not this way.")), http(200, instancesPage({}))});
  try {
    ec2().call("DescribeInstances");
    FAIL() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.httpStatus(), c.status);
    EXPECT_EQ(e.operation(), "DescribeInstances");
    EXPECT_EQ(e.message(), "Not this way.");
  }
  EXPECT_EQ(transport_->count(), 1u);
  EXPECT_EQ(clock_->sleeps(), 0);
}

// 429 with a non-throttling code and 501 are outside the retried set, so status alone does not
// make a reply retryable.
INSTANTIATE_TEST_SUITE_P(
    NotRetried, FailFastTest,
    ::testing::Values(FailFastCase{"InvalidParameterValue", 400, "InvalidParameterValue"},
                      FailFastCase{"NotFound", 400, "InvalidInstanceID.NotFound"},
                      FailFastCase{"AuthFailure", 401, "AuthFailure"},
                      FailFastCase{"UnauthorizedOperation", 403, "UnauthorizedOperation"},
                      FailFastCase{"Conflict", 409, "IncorrectState"},
                      FailFastCase{"TooManyRequestsWithoutThrottlingCode", 429, "Busy"},
                      FailFastCase{"NotImplemented", 501, "NotImplemented"}),
    testbed::nameFrom(&FailFastCase::name));

TEST_F(ClientTest, LastErrorIsThrownAfterTheLastAttempt) {
  // Three different retryable errors use up the three default attempts; the scripted fourth reply
  // is never fetched.
  transport_->script(
      {http(503, ec2Error("RequestLimitExceeded")), http(503, ec2Error("Unavailable")),
       http(500, ec2Error("InternalError", "The last one.")), http(200, instancesPage({}))});
  try {
    ec2().call("DescribeInstances");
    FAIL() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "InternalError");
    EXPECT_EQ(e.message(), "The last one.");
    EXPECT_EQ(e.httpStatus(), 500);
  }
  // Three attempts need two pauses, not three: no pause follows the last failure.
  EXPECT_EQ(transport_->count(), 3u);
  EXPECT_EQ(clock_->sleeps(), 2);
}

TEST_F(ClientTest, TransportErrorIsThrownAfterThreeAttempts) {
  // The second failure is a timeout and the third a refused connection; checking timedOut() false
  // proves that the last attempt's error is thrown, not the first timeout.
  transport_->script({connectionFailure(), connectionFailure(true), connectionFailure(),
                      http(200, instancesPage({}))});
  try {
    ec2().call("DescribeInstances");
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_FALSE(e.timedOut());
    EXPECT_TRUE(contains(e.what(), "connection refused")) << e.what();
  }
  EXPECT_EQ(transport_->count(), 3u);
  EXPECT_EQ(clock_->sleeps(), 2);
  EXPECT_LE(clock_->slept(), milliseconds(3000));
}

// A fresh transport per round answers every request with 503 forever, so the request count equals
// the attempt bound exactly: 1 means no retry at all.
TEST_F(ClientTest, AttemptsFollowTheOptions) {
  for (int attempts : {1, 2, 5}) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->respondWith([](const HttpRequest&) { return http(503, ec2Error("Unavailable")); });
    ClientOptions options;
    options.maxAttempts = attempts;
    Client client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport, options);
    EXPECT_THROW(client.call("DescribeInstances"), ClientError);
    EXPECT_EQ(transport->count(), static_cast<size_t>(attempts)) << attempts;
  }
}

// The onSend hook advances time by ten minutes per send, so the retry must carry a later date and
// a different signature.
TEST_F(ClientTest, EveryAttemptIsSignedAfresh) {
  // Each send takes ten minutes, so a re-used signature would carry a stale date.
  transport_->onSend([this] { clock_->advance(std::chrono::minutes(10)); });
  transport_->script({http(503, ec2Error("RequestLimitExceeded")), http(200, instancesPage({}))});

  ec2().call("DescribeInstances");

  auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header(sent[0].request, "X-Amz-Date"), "20231114T221320Z");
  EXPECT_NE(header(sent[1].request, "X-Amz-Date"), header(sent[0].request, "X-Amz-Date"));
  // String comparison works because the date format is fixed-width, so at least ten minutes later
  // means lexically not smaller.
  EXPECT_GE(header(sent[1].request, "X-Amz-Date"), "20231114T222320Z");
  EXPECT_NE(header(sent[1].request, "Authorization"), header(sent[0].request, "Authorization"));
  // Exactly one Authorization header on the retry: signing afresh replaces the old header instead
  // of adding a second one.
  EXPECT_EQ(std::count_if(
                sent[1].request.headers.begin(), sent[1].request.headers.end(),
                [](const auto& h) { return strcasecmp(h.first.c_str(), "Authorization") == 0; }),
            1);
}

// Uses the RecordingClock so each individual pause can be inspected, not only their count and sum.
class BackoffTest : public ::testing::Test {
 protected:
  std::vector<milliseconds> sleepsAfterFailures(ClientOptions options) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    // Every request fails with a retryable 503, so the call runs out its attempts and the pauses
    // taken are all the backoff steps.
    transport->respondWith([](const HttpRequest&) { return http(503, ec2Error("SlowDown")); });
    Client client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport, options);
    EXPECT_THROW(client.call("DescribeInstances"), ClientError);
    return clock_->sleeps();
  }
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  ScopedClock scoped_{clock_};
};

// With five attempts there are four pauses; pause i may be at most base times 2^i, here 1000,
// 2000, 4000 and 8000 ms, all under the default 20 s cap.
TEST_F(BackoffTest, GrowsExponentiallyWithJitter) {
  ClientOptions options;
  options.maxAttempts = 5;
  auto sleeps = sleepsAfterFailures(options);
  ASSERT_EQ(sleeps.size(), 4u);
  milliseconds total{0};
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_GE(sleeps[i], milliseconds(0));
    EXPECT_LE(sleeps[i], milliseconds(1000 << i)) << "pause " << i;
    total += sleeps[i];
  }
  // Jitter may draw zero for any one pause, but a zero total would mean no backoff was applied at
  // all.
  EXPECT_GT(total, milliseconds(0));
}

// A base of 10 s with a cap of 2 s: without the cap the first pause could already reach 10 s, so
// every pause at or under 2 s shows the cap is applied.
TEST_F(BackoffTest, IsCapped) {
  ClientOptions options;
  options.maxAttempts = 4;
  options.backoffBase = seconds(10);
  options.backoffCap = seconds(2);
  auto sleeps = sleepsAfterFailures(options);
  ASSERT_EQ(sleeps.size(), 3u);
  for (milliseconds s : sleeps) EXPECT_LE(s, seconds(2));
}

// ---- Pagination --------------------------------------------------------------------------------

TEST_F(ClientTest, PagesFollowTokensLazily) {
  // Three pages chained by token-2 and token-3; the last has no token and ends the listing.
  transport_->script({http(200, instancesPage({{"i-1", "running"}}, "token-2")),
                      http(200, instancesPage({{"i-2", "running"}}, "token-3")),
                      http(200, instancesPage({{"i-3", "stopped"}}))});
  Client client = ec2();
  Pages pages = client.pages("DescribeInstances", {{"MaxResults", 5}});
  // Creating the Pages object sends nothing: requests start only at the first next().
  EXPECT_EQ(transport_->count(), 0u);

  std::vector<std::string> ids;
  while (auto page = pages.next()) {
    ids.push_back((*page)["Reservations"][0]["Instances"][0]["InstanceId"]);
    // One request per page: after each page the number sent equals the pages read so far.
    EXPECT_EQ(transport_->count(), ids.size());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"i-1", "i-2", "i-3"}));
  // After the last page next() keeps returning nullopt and sends nothing more.
  EXPECT_FALSE(pages.next());
  auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 3u);
  // The first request carries no token, each later one the token of the page before it, and the
  // caller's MaxResults is repeated on every page.
  EXPECT_FALSE(contains(sent[0].request.body, "NextToken")) << sent[0].request.body;
  EXPECT_TRUE(contains(sent[1].request.body, "NextToken=token-2")) << sent[1].request.body;
  EXPECT_TRUE(contains(sent[2].request.body, "NextToken=token-3")) << sent[2].request.body;
  for (const auto& s : sent) EXPECT_TRUE(contains(s.request.body, "MaxResults=5"));
}

TEST_F(ClientTest, PaginateCollectsEveryPage) {
  transport_->script({http(200, instancesPage({{"i-1", "running"}}, "token-2")),
                      http(200, instancesPage({}, "token-3")),
                      http(200, instancesPage({{"i-3", "stopped"}, {"i-4", "stopped"}}))});
  std::vector<Json> pages = ec2().paginate("DescribeInstances");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["Reservations"].size(), 1u);
  // An empty middle page still counts as a page and does not end the listing, because it carries a
  // token.
  EXPECT_EQ(pages[1]["Reservations"], Json::array());
  EXPECT_EQ(pages[2]["Reservations"].size(), 2u);
}

// A fallback reply stands ready for any extra request, so the request count shows the listing
// stopped by itself rather than for lack of replies.
TEST_F(ClientTest, PaginationStops) {
  struct Case {
    const char* name;
    std::vector<testbed::Reply> answers;
    size_t pages;
  };
  const Case cases[] = {
      {"no token", {http(200, instancesPage({{"i-1", "running"}}))}, 1},
      {"empty token", {http(200, instancesPage({{"i-1", "running"}}, ""))}, 1},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->script(c.answers);
    // Anything asked beyond the expected pages gets a last page.
    transport->respondWith([](const HttpRequest&) { return http(200, instancesPage({})); });
    Client client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport);
    // Both a missing token and an empty token end the listing after one page.
    EXPECT_EQ(client.paginate("DescribeInstances").size(), c.pages) << c.name;
    EXPECT_EQ(transport->count(), c.pages) << c.name;
  }
}

// Each case pages until a page repeats a token already sent or given: that next() throws, later
// calls return nullopt, and the offending page was still fetched, so requests equal the number of
// pages.
TEST_F(ClientTest, ATokenMetAgainEndsThePagesWithAnError) {
  struct Case {
    const char* name;
    Json params;
    std::vector<std::string> tokens;  // the tokens of the pages, in order
  };
  // In the third case the caller's starting token counts as already sent, so the service returning
  // "start" on the second page is a repeat.
  const Case cases[] = {
      {"the same token again", Json::object(), {"same", "same"}},
      {"two tokens in turn", Json::object(), {"a", "b", "a"}},
      {"the caller's starting token", {{"NextToken", "start"}}, {"x", "start"}},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    for (const auto& token : c.tokens) {
      transport->add(http(200, instancesPage({{"i-1", "running"}}, token)));
    }
    Client client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport);
    Pages pages = client.pages("DescribeInstances", c.params);
    // Every page before the last one names a new token and succeeds; e.g. for {"a", "b", "a"} the
    // first two next() calls succeed.
    for (size_t i = 0; i + 1 < c.tokens.size(); ++i) EXPECT_TRUE(pages.next()) << c.name;
    EXPECT_THROW(pages.next(), Error) << c.name;
    EXPECT_FALSE(pages.next()) << c.name;
    EXPECT_EQ(transport->count(), c.tokens.size()) << c.name;
  }
}

// A token that fails UTF-8 validation, whether it comes from the service or from the caller's
// starting parameters, must surface as an sdk::Error mentioning UTF-8, not as another exception
// type.
TEST_F(ClientTest, PageTokensThatAreNotUtf8AreSdkErrors) {
  struct Case {
    const char* name;
    Json params;
    std::string token;  // the first page's token
  };
  const Case cases[] = {
      {"the service's token", Json::object(), "t\xfe"},
      {"the caller's starting token", {{"NextToken", "start\xff"}}, "next"},
  };
  // Two replies are scripted so that a listing which did not stop at the bad token would have a
  // page to go on with.
  for (const Case& c : cases) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->add(http(200, instancesPage({{"i-1", "running"}}, c.token)));
    transport->add(http(200, instancesPage({{"i-2", "running"}}, "")));
    Client client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport);
    try {
      client.paginate("DescribeInstances", c.params);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_TRUE(contains(e.what(), "UTF-8")) << c.name << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": not an sdk::Error: " << e.what();
    }
  }
}

// DescribeKeyPairs has no paginator in the model, so paginate sends one request and returns its
// reply as the only page; the second scripted reply stays unused.
TEST_F(ClientTest, OperationWithoutPaginatorIsOnePage) {
  const std::string keys =
      "<DescribeKeyPairsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<requestId>r</requestId><keySet><item><keyName>bench</keyName></item></keySet>"
      "</DescribeKeyPairsResponse>";
  transport_->script({http(200, keys), http(200, keys)});
  auto pages = ec2().paginate("DescribeKeyPairs");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["KeyPairs"][0]["KeyName"], "bench");
  EXPECT_EQ(transport_->count(), 1u);
}

// For ListObjectsV2 the truncation flag decides: a continuation token on a page that is not
// truncated does not lead to another request.
TEST_F(ClientTest, ListObjectsFollowsIsTruncated) {
  struct Case {
    const char* name;
    std::vector<testbed::Reply> answers;
    size_t pages;
  };
  const Case cases[] = {
      {"truncated with token",
       {http(200, listing({"a"}, true, "tok-1")), http(200, listing({"b"}, false))},
       2},
      {"token but not truncated", {http(200, listing({"a"}, false, "tok-1"))}, 1},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->script(c.answers);
    Client client(loadModel("s3"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"http://127.0.0.1:5000", "us-east-1", true}, "us-east-1",
                  transport);
    auto pages = client.paginate("ListObjectsV2", {{"Bucket", "my-bucket"}});
    EXPECT_EQ(pages.size(), c.pages) << c.name;
    auto sent = transport->sent();
    ASSERT_EQ(sent.size(), c.pages) << c.name;
    if (c.pages == 2) {
      // S3 sends the continuation token as a query parameter in the URL, not in a body as EC2
      // does.
      EXPECT_TRUE(contains(sent[1].request.url, "continuation-token=tok-1")) << sent[1].request.url;
      EXPECT_EQ(pages[1]["Contents"][0]["Key"], "b");
    }
  }
}

// The second page's service error reaches the caller from next(), as the same ClientError that
// call() would throw.
TEST_F(ClientTest, PageErrorsPropagate) {
  transport_->script({http(200, instancesPage({{"i-1", "running"}}, "token-2")),
                      http(400, ec2Error("InvalidNextToken"))});
  Client client = ec2();
  Pages pages = client.pages("DescribeInstances");
  ASSERT_TRUE(pages.next());
  EXPECT_THROW(pages.next(), ClientError);
}

// Each entry point checks the operation against the model first; the exact message is the one all
// three share, and nothing reaches the transport.
TEST_F(ClientTest, UnknownOperationFailsBeforeAnythingIsSent) {
  Client client = ec2();
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"pages", [&] { client.pages("DescribeNothing"); }},
      {"paginate", [&] { client.paginate("DescribeNothing"); }},
      {"call", [&] { client.call("DescribeNothing"); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Unknown operation DescribeNothing of service ec2");
    }
  }
  EXPECT_EQ(transport_->count(), 0u);
}

// ---- Waiters -----------------------------------------------------------------------------------

class InstanceStatusOkTest : public ClientTest,
                             public ::testing::WithParamInterface<const char*> {};

// An empty status list, a NotFound error and a partly initialising list all lead to another
// attempt; only the fourth reply, with both statuses ok, ends the waiter.
TEST_P(InstanceStatusOkTest, RetriesUntilEveryStatusIsOk) {
  transport_->script({
      http(200, statusPage({})),  // an empty list is no success
      http(400, ec2Error("InvalidInstanceID.NotFound")),
      http(200, statusPage({"ok", "initializing"})),
      http(200, statusPage({"ok", "ok"})),
  });
  // Run once with the model's name and once with its snake-case form, which must select the same
  // waiter.
  Json last = ec2().wait(GetParam(), {{"InstanceIds", {"i-1", "i-2"}}});
  EXPECT_EQ(last["InstanceStatuses"].size(), 2u);
  EXPECT_EQ(transport_->count(), 4u);
  // The model's delay (15 s) between attempts.
  EXPECT_EQ(clock_->sleeps(), 3);
  EXPECT_EQ(clock_->slept(), seconds(45));
}

INSTANTIATE_TEST_SUITE_P(Names, InstanceStatusOkTest,
                         ::testing::Values("InstanceStatusOk", "instance_status_ok"),
                         testbed::nameFromValue());

// shutting-down matches no acceptor and is retried; pending matches the failure acceptor and ends
// the waiter at once, so the third reply is never fetched.
TEST_F(ClientTest, WaiterStopsAtAFailureAcceptor) {
  transport_->script({http(200, instancesPage({{"i-1", "shutting-down"}})),
                      http(200, instancesPage({{"i-1", "pending"}})),
                      http(200, instancesPage({{"i-1", "terminated"}}))});
  try {
    ec2().wait("instance_terminated", {{"InstanceIds", {"i-1"}}});
    FAIL() << "no error";
  } catch (const WaiterError& e) {
    EXPECT_TRUE(contains(e.what(), "InstanceTerminated")) << e.what();
    EXPECT_TRUE(contains(e.what(), "terminal failure")) << e.what();
    EXPECT_TRUE(contains(e.what(), "pending")) << e.what();
  }
  EXPECT_EQ(transport_->count(), 2u);
  // One pause of the model's delay between the two attempts.
  EXPECT_EQ(clock_->slept(), seconds(15));
}

// Both a NotFound and an authorization error end InstanceTerminated after one request, with the
// error code in the message, and without any pause.
TEST_F(ClientTest, WaiterEndsOnAnErrorNoAcceptorExpects) {
  // InstanceTerminated has no error acceptor: a NotFound ends it as well.
  for (const char* code : {"InvalidInstanceID.NotFound", "UnauthorizedOperation"}) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->script(
        {http(400, ec2Error(code)), http(200, instancesPage({{"i-1", "terminated"}}))});
    Client client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport);
    try {
      client.wait("InstanceTerminated", {{"InstanceIds", {"i-1"}}});
      FAIL() << "no error for " << code;
    } catch (const WaiterError& e) {
      EXPECT_TRUE(contains(e.what(), code)) << e.what();
    }
    EXPECT_EQ(transport->count(), 1u) << code;
  }
  EXPECT_EQ(clock_->sleeps(), 0);
}

// The caller's config overrides the model: three attempts 2 s apart give three requests, two
// pauses and 4 s in all, both for replies that never match and for empty ones.
TEST_F(ClientTest, WaiterGivesUpAfterMaxAttempts) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {{"never ok", statusPage({"initializing"})},
                        {"always empty", statusPage({})}};
  for (const Case& c : cases) {
    // A clock of its own per case keeps the pause counts from adding up across the two cases.
    auto clock = std::make_shared<FakeClock>();
    ScopedClock scoped(clock);
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->respondWith([&](const HttpRequest&) { return http(200, c.reply); });
    Client client(loadModel("ec2"), staticCredentials(kCredentials),
                  ResolvedEndpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false},
                  "us-east-1", transport);
    WaiterConfig config;
    config.delay = seconds(2);
    config.maxAttempts = 3;
    try {
      client.wait("InstanceStatusOk", {{"InstanceIds", {"i-1"}}}, config);
      FAIL() << "no error: " << c.name;
    } catch (const WaiterError& e) {
      EXPECT_TRUE(contains(e.what(), "max attempts")) << e.what();
    }
    EXPECT_EQ(transport->count(), 3u) << c.name;
    EXPECT_EQ(clock->sleeps(), 2) << c.name;
    EXPECT_EQ(clock->slept(), seconds(4)) << c.name;
  }
}

// The four replies serve two waiters in turn on one client: 404 then 403 end BucketExists after
// two requests; 200 then 404 end BucketNotExists after two more.
TEST_F(ClientTest, StatusAcceptorsSeeErrorsAndSuccesses) {
  // BucketExists: 404 retries, 403 counts as existing; BucketNotExists: 404 is success.
  transport_->script(
      {http(404, ""), http(403, s3Error("AccessDenied")), http(200, ""), http(404, "")});
  Client s3 = s3Custom();
  s3.wait("bucket_exists", {{"Bucket", "my-bucket"}});
  EXPECT_EQ(transport_->count(), 2u);
  // A success reached through an error hands back that error.
  Json last = s3.wait("BucketNotExists", {{"Bucket", "my-bucket"}});
  // The 404 carries no error document, yet the returned record still holds an Error with a string
  // Code.
  EXPECT_TRUE(last["Error"]["Code"].is_string()) << last.dump();
  EXPECT_EQ(transport_->count(), 4u);
  EXPECT_EQ(clock_->slept(), seconds(10));  // one pause of 5 s in each waiter
  // Both bucket waiters poll through HEAD requests.
  for (const auto& s : transport_->sent()) EXPECT_EQ(s.request.method, "HEAD");
}

// An unknown waiter name is refused before any request is sent.
TEST_F(ClientTest, UnknownWaiterIsAnError) {
  EXPECT_THROW(ec2().wait("instance_exploded", {}), Error);
  EXPECT_EQ(transport_->count(), 0u);
}

// ---- S3 transfers ------------------------------------------------------------------------------

TEST_F(ClientTest, UploadStreamsTheFileWithItsHash) {
  // A 503 SlowDown makes the upload retry; both attempts must stream the same file with the same
  // payload hash and an empty in-memory body.
  testbed::ScratchDir dir("sdk-client-test");
  const fs::path file = fs::path(dir.path()) / "report.txt";
  writeFile(file, "hello");
  transport_->script({http(503, s3Error("SlowDown")), http(200, "", {{"ETag", "\"5d41\""}})});

  s3Custom().uploadFile(file.string(), "my-bucket", "logs/report.txt");

  auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.request.method, "PUT");
    EXPECT_EQ(s.request.url, "http://127.0.0.1:5000/my-bucket/logs/report.txt");
    EXPECT_EQ(s.request.bodyFile, std::optional<std::string>(file.string()));
    EXPECT_EQ(s.request.body, "");
    EXPECT_EQ(s.streamedBody, "hello");
    // sha256("hello")
    EXPECT_EQ(header(s.request, "x-amz-content-sha256"),
              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_TRUE(contains(header(s.request, "Authorization"), "/us-east-1/s3/aws4_request"));
  }
}

TEST_F(ClientTest, UploadReadsItsAnswerAsTheCallDoes) {
  testbed::ScratchDir dir("sdk-client-test");
  const fs::path file = fs::path(dir.path()) / "report.txt";
  writeFile(file, "hello");
  // A 200 whose body is an error document.
  const std::string errorDocument = s3Error("InternalError");
  // The same 200-with-error-document reply is scripted again for each path, so uploadFile and
  // call("PutObject") both get it and must throw the same ClientError with status 200.
  for (bool upload : {true, false}) {
    transport_->script({http(200, errorDocument)});
    const char* how = upload ? "uploadFile" : "call";
    try {
      if (upload) {
        s3Custom().uploadFile(file.string(), "my-bucket", "k");
      } else {
        s3Custom().call("PutObject", {{"Bucket", "my-bucket"}, {"Key", "k"}, {"Body", "hello"}});
      }
      ADD_FAILURE() << how << ": no error";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), "InternalError") << how;
      EXPECT_EQ(e.httpStatus(), 200) << how;
    }
  }
}

// A local file problem must be a plain Error naming the path, raised before anything is sent;
// ClientError is caught first so a service error cannot pass for it.
TEST_F(ClientTest, UploadOfAMissingFileNamesIt) {
  testbed::ScratchDir dir("sdk-client-test");
  const std::string missing = (fs::path(dir.path()) / "nope.txt").string();
  try {
    s3Custom().uploadFile(missing, "my-bucket", "k");
    FAIL() << "no error";
  } catch (const ClientError&) {
    FAIL() << "a service error for a local problem";
  } catch (const Error& e) {
    EXPECT_TRUE(contains(e.what(), missing)) << e.what();
  }
  EXPECT_EQ(transport_->count(), 0u);
}

// An existing target is replaced, the body goes to another file in the same folder, and after the
// rename only the target is left there.
TEST_F(ClientTest, DownloadLandsAtThePathWhenComplete) {
  testbed::ScratchDir dir("sdk-client-test");
  const fs::path target = fs::path(dir.path()) / "backup.tar";
  writeFile(target, "old content");
  transport_->script({http(200, "new content")});

  s3Custom().downloadFile("my-bucket", "backups/backup.tar", target.string());

  EXPECT_EQ(readFile(target), "new content");
  EXPECT_EQ(testbed::filesBelow(dir.path()), std::set<std::string>{"backup.tar"});
  auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.method, "GET");
  EXPECT_EQ(sent[0].request.url, "http://127.0.0.1:5000/my-bucket/backups/backup.tar");
  // Written beside the target under another name, then renamed.
  ASSERT_TRUE(sent[0].options.responseFile);
  EXPECT_EQ(fs::path(*sent[0].options.responseFile).parent_path(), dir.path());
  EXPECT_NE(fs::path(*sent[0].options.responseFile), target);
}

// Five failing replies, each tried with and without an existing target: the old content must
// survive untouched and no temporary file may remain.
TEST_F(ClientTest, FailedDownloadLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::vector<testbed::Reply> answers;
  };
  // The last two cases answer with success-looking statuses whose bodies are not the whole object,
  // which the download must also treat as failure.
  const Case cases[] = {
      {"no such key", {http(404, s3Error("NoSuchKey", "<Key>backups/x</Key>"))}},
      {"access denied", {http(403, s3Error("AccessDenied"))}},
      {"connection failures", {connectionFailure(), connectionFailure(true), connectionFailure()}},
      {"part of the object without a Range asked for",
       {http(206, "half", {{"Content-Range", "bytes 0-3/8"}, {"Content-Length", "4"}})}},
      {"a body shorter than its Content-Length", {http(200, "half", {{"Content-Length", "8"}})}},
  };
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      testbed::ScratchDir dir("sdk-client-test");
      const fs::path target = fs::path(dir.path()) / "backup.tar";
      if (existing) writeFile(target, "old content");
      auto transport = std::make_shared<testbed::ScriptedTransport>();
      transport->script(c.answers);
      Client s3(loadModel("s3"), staticCredentials(kCredentials),
                ResolvedEndpoint{"http://127.0.0.1:5000", "us-east-1", true}, "us-east-1",
                transport);
      EXPECT_THROW(s3.downloadFile("my-bucket", "backups/x", target.string()), Error) << c.name;
      if (existing) {
        EXPECT_EQ(readFile(target), "old content") << c.name;
        EXPECT_EQ(testbed::filesBelow(dir.path()), std::set<std::string>{"backup.tar"}) << c.name;
      } else {
        EXPECT_FALSE(fs::exists(target)) << c.name;
        EXPECT_EQ(testbed::filesBelow(dir.path()), std::set<std::string>{}) << c.name;
      }
    }
  }
}

// The temporary file would have to go into the target's folder, so a missing folder fails the
// download before any request.
TEST_F(ClientTest, DownloadIntoAMissingFolderFailsBeforeSending) {
  testbed::ScratchDir dir("sdk-client-test");
  const std::string target = (fs::path(dir.path()) / "no" / "such" / "file").string();
  EXPECT_THROW(s3Custom().downloadFile("my-bucket", "k", target), Error);
  EXPECT_EQ(transport_->count(), 0u);
}

// ---- S3 bucket-region redirect -----------------------------------------------------------------

struct RedirectCase {
  const char* name;
  testbed::Reply redirect;
};

class RegionRedirectTest : public ClientTest, public ::testing::WithParamInterface<RedirectCase> {};

// One client serves all three calls, so what the first redirect teaches is still known for the
// second call; the third call, for another bucket, must stay on the configured region.
TEST_P(RegionRedirectTest, FollowsOnceAndRemembersTheRegion) {
  transport_->script({GetParam().redirect, http(200, listing({"a"}, false)),
                      http(200, listing({"b"}, false)), http(200, listing({"c"}, false))});
  Client s3 = s3OnAws();

  Json out = s3.call("ListObjectsV2", {{"Bucket", "my-bucket"}});
  EXPECT_EQ(out["Contents"][0]["Key"], "a");
  s3.call("ListObjectsV2", {{"Bucket", "my-bucket"}});
  // A different bucket: the remembered region applies only to the bucket it was learnt for.
  s3.call("ListObjectsV2", {{"Bucket", "other-bucket"}});

  auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].request.url.rfind("https://my-bucket.s3.us-east-1.amazonaws.com/", 0), 0u)
      << sent[0].request.url;
  EXPECT_TRUE(contains(header(sent[0].request, "Authorization"), "/us-east-1/s3/aws4_request"));
  // The redirected attempt, and the next call for the same bucket, go to the bucket's region.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(sent[i].request.url.rfind("https://my-bucket.s3.eu-west-1.amazonaws.com/", 0), 0u)
        << sent[i].request.url;
    EXPECT_TRUE(contains(header(sent[i].request, "Authorization"), "/eu-west-1/s3/aws4_request"))
        << header(sent[i].request, "Authorization");
  }
  EXPECT_EQ(sent[3].request.url.rfind("https://other-bucket.s3.us-east-1.amazonaws.com/", 0), 0u)
      << sent[3].request.url;
  // Following the redirect is not a backoff retry, so no pause is taken.
  EXPECT_EQ(clock_->sleeps(), 0);
}

// Both a 301 PermanentRedirect and a 400 AuthorizationHeaderMalformed carrying the region header
// lead to the bucket's region.
INSTANTIATE_TEST_SUITE_P(
    Redirects, RegionRedirectTest,
    ::testing::Values(
        RedirectCase{"PermanentRedirect",
                     http(301,
                          s3Error("PermanentRedirect",
                                  "<Endpoint>my-bucket.s3.eu-west-1.amazonaws.com</Endpoint>"
                                  "<Bucket>my-bucket</Bucket>"),
                          {{"x-amz-bucket-region", "eu-west-1"}})},
        RedirectCase{
            "AuthorizationHeaderMalformed",
            http(400, s3Error("AuthorizationHeaderMalformed", "<Region>eu-west-1</Region>"),
                 {{"x-amz-bucket-region", "eu-west-1"}})}),
    testbed::nameFrom(&RedirectCase::name));

// The redirected attempt is itself redirected to a third region; the client throws that second
// redirect as a ClientError instead of following it.
TEST_F(ClientTest, RegionRedirectIsFollowedOnlyOnce) {
  transport_->script(
      {http(301, s3Error("PermanentRedirect"), {{"x-amz-bucket-region", "eu-west-1"}}),
       http(301, s3Error("PermanentRedirect"), {{"x-amz-bucket-region", "ap-south-1"}}),
       http(200, listing({}, false))});
  try {
    s3OnAws().call("ListObjectsV2", {{"Bucket", "my-bucket"}});
    FAIL() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "PermanentRedirect");
    EXPECT_EQ(e.httpStatus(), 301);
  }
  EXPECT_EQ(transport_->count(), 2u);
}

// In every case the first reply is thrown as a ClientError and the scripted success is never
// requested.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
  struct Case {
    const char* name;
    bool custom;
    testbed::Reply answer;
  };
  const Case cases[] = {
      {"custom endpoint", true,
       http(301, s3Error("PermanentRedirect"), {{"x-amz-bucket-region", "eu-west-1"}})},
      {"no region header", false, http(301, s3Error("PermanentRedirect"))},
      {"not a redirect", false,
       http(403, s3Error("AccessDenied"), {{"x-amz-bucket-region", "eu-west-1"}})},
      // The region would become part of the host name the signed request goes to.
      {"region that is no region name", false,
       http(301, s3Error("PermanentRedirect"), {{"x-amz-bucket-region", "evil.example.com/x?"}})},
      {"empty region", false, http(301, s3Error("PermanentRedirect"), {{"x-amz-bucket-region", ""}})},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    transport->script({c.answer, http(200, listing({}, false))});
    Client s3(loadModel("s3"), staticCredentials(kCredentials),
              c.custom ? ResolvedEndpoint{"http://127.0.0.1:5000", "us-east-1", true}
                       : ResolvedEndpoint{"https://s3.us-east-1.amazonaws.com", "us-east-1", false},
              "us-east-1", transport);
    // One request in each case: none of these replies is followed anywhere.
    EXPECT_THROW(s3.call("ListObjectsV2", {{"Bucket", "my-bucket"}}), ClientError) << c.name;
    EXPECT_EQ(transport->count(), 1u) << c.name;
  }
}

// The file transfers get no total bound (zero) but the stall timeout; an API call, even GetObject,
// gets the total bound and no stall timeout; all three share the reply size bound.
TEST_F(ClientTest, FileTransfersEndWhenTheyStallApiCallsWithinTheTotalBound) {
  ClientOptions options;
  options.totalTimeout = milliseconds(5678);
  options.transferStallTimeout = seconds(42);
  options.maxReplyBytes = 4321;
  testbed::ScratchDir dir("sdk-client-test");
  const fs::path file = fs::path(dir.path()) / "up";
  writeFile(file, "abc");
  transport_->respondWith([](const HttpRequest&) { return http(200, "payload"); });
  Client s3(loadModel("s3"), staticCredentials(kCredentials),
            ResolvedEndpoint{"http://127.0.0.1:5000", "us-east-1", true}, "us-east-1", transport_,
            options);
  s3.uploadFile(file.string(), "my-bucket", "k");
  s3.downloadFile("my-bucket", "k", dir.file("down"));
  s3.call("GetObject", {{"Bucket", "my-bucket"}, {"Key", "k"}});

  auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(sent[i].options.totalTimeout, milliseconds(0)) << i;
    EXPECT_EQ(sent[i].options.stallTimeout, seconds(42)) << i;
  }
  EXPECT_EQ(sent[2].options.totalTimeout, milliseconds(5678));
  EXPECT_EQ(sent[2].options.stallTimeout, seconds(0));
  for (const auto& s : sent) EXPECT_EQ(s.options.maxBodyBytes, 4321u);
}

// Eight threads make 25 calls each on one client; every request to us-east-1 is redirected to
// eu-west-1, where the listing succeeds.
TEST_F(ClientTest, SharedByManyThreads) {
  // The bucket lives in eu-west-1; the us-east-1 endpoint redirects every request there.
  transport_->respondWith([](const HttpRequest& r) {
    if (contains(r.url, ".s3.eu-west-1.")) return http(200, listing({"a"}, false));
    return http(301, s3Error("PermanentRedirect"), {{"x-amz-bucket-region", "eu-west-1"}});
  });
  const Client s3 = s3OnAws();
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Exceptions are swallowed so a failing call shows up in the count of good results rather than
    // ending the thread.
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        try {
          if (s3.call("ListObjectsV2", {{"Bucket", "my-bucket"}})["Contents"][0]["Key"] == "a") {
            ++good;
          }
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  // Once learnt, the region is used by every thread: each can have gone astray only before.
  auto sent = transport_->sent();
  long astray = std::count_if(sent.begin(), sent.end(), [](const testbed::Sent& s) {
    return contains(s.request.url, ".s3.us-east-1.");
  });
  // At least one request went to us-east-1 before the region was known, and at most one per
  // thread, so each thread goes astray at most on its first call.
  EXPECT_GE(astray, 1);
  EXPECT_LE(astray, kThreads);
  // Every call ends with exactly one eu-west-1 request, so the total sent is 200 successes plus
  // the astray ones; e.g. with 3 astray, 203 requests.
  EXPECT_EQ(sent.size(), static_cast<size_t>(kThreads * kCalls + astray));
}

}  // namespace
}  // namespace sdk
