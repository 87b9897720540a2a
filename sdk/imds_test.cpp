/*
 * Tests the metadata client and the instance-role credentials provider against in-process fakes
 * that answer from functions, so only the silent-port test touches a socket. FakeImds models the
 * token request plus a table of pages, and RotatingImds serves a new role document on each read.
 * ScriptedTransport records what was sent, so each test can count and inspect the requests once
 * the call returns. The credential tests install a FakeClock through ScopedClock before building
 * the provider, so expiry and refresh are judged against a clock the test advances by hand.
 */
#include "sdk/imds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "clock/clock.h"
#include "sdk/credentials.h"
#include "sdk/errors.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/silent_port.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;

// A transport that answers from a function and remembers every request.
using testbed::ScriptedTransport;

using testbed::httpResponse;

// Equal to the default endpoint in ImdsOptions, so clients built with default options reach the
// URLs the fakes match.
const std::string kBase = "http://169.254.169.254";
const std::string kDocument = "/latest/dynamic/instance-identity/document";

// The metadata service as the instance sees it. `token` is how the token request goes: an HTTP
// status, or "timeout"/"refused" for no answer at all. Paths not in `pages` answer 404.
struct FakeImds {
  // Held as text so that one field can carry either an HTTP status, parsed with stoi, or one of
  // the two no-answer modes.
  std::string token = "200";
  std::map<std::string, HttpResponse> pages;
  bool requireToken = false;  // GETs without the token answer 401

  // The token URL is matched first, so its answer never depends on requireToken. Only a 200
  // carries a token body, so any other status sends the client down its token-less path.
  HttpResponse operator()(const HttpRequest& r) const {
    if (r.url == kBase + "/latest/api/token") {
      if (token == "timeout") throw TransportError("PUT " + r.url + ": timed out", true);
      if (token == "refused") throw TransportError("PUT " + r.url + ": refused", false);
      int status = std::stoi(token);
      return httpResponse(status, status == 200 ? "TOKEN-abc==" : "");
    }
    // With requireToken set, a GET that lacks the exact token issued above answers 401, which
    // proves the client forwarded the token rather than merely asking for one.
    if (requireToken && findHeader(r.headers, "X-aws-ec2-metadata-token") != "TOKEN-abc==") {
      return httpResponse(401);
    }
    for (const auto& [path, reply] : pages) {
      if (r.url == kBase + path) {
        // A stored status of -1 marks a GET that gets no answer; it is raised as a timed-out
        // TransportError, like the token time-out.
        if (reply.status == -1) throw TransportError("GET " + r.url + ": timed out", true);
        return reply;
      }
    }
    return httpResponse(404);
  }
};

TEST(ImdsClient, AsksForATokenThenGetsWithIt) {
  FakeImds imds;
  imds.requireToken = true;
  imds.pages[kDocument] = httpResponse(200, R"({"region":"eu-west-1"})");
  auto transport = std::make_shared<ScriptedTransport>(imds);
  ImdsOptions options;
  // Differs from the 1000 ms default, so the loop below can tell the client's own value from an
  // untouched one.
  options.timeout = 750ms;
  ImdsClient client(options, transport);

  EXPECT_EQ(client.get(kDocument), R"({"region":"eu-west-1"})");

  auto requests = transport->requests();
  // Exactly two requests: one PUT for the token and one GET. A retry or a second token request
  // would show up here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].url, kBase + "/latest/api/token");
  EXPECT_EQ(findHeader(requests[0].headers, "X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].url, kBase + kDocument);
  EXPECT_EQ(findHeader(requests[1].headers, "X-aws-ec2-metadata-token"), "TOKEN-abc==");
  // Every request is bounded by the client's time-out.
  for (const auto& sent : transport->sent()) {
    EXPECT_EQ(sent.options.connectTimeout, 750ms);
    EXPECT_EQ(sent.options.totalTimeout, 750ms);
  }
}

TEST(ImdsClient, RefusedTokenFallsBackToAPlainGet) {
  // Each of these 4xx answers to the token PUT means sessions are not offered, so the document
  // must still come back from a plain GET.
  for (std::string status : {"400", "403", "404", "405"}) {
    FakeImds imds;
    imds.token = status;
    imds.pages[kDocument] = httpResponse(200, "doc");
    auto transport = std::make_shared<ScriptedTransport>(imds);
    ImdsClient client({}, transport);
    EXPECT_EQ(client.get(kDocument), "doc") << status;
    auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    // The fallback GET must carry no token header at all, not an empty one.
    EXPECT_FALSE(findHeader(requests[1].headers, "X-aws-ec2-metadata-token")) << status;
  }
}

TEST(ImdsClient, FailuresAreErrorsAndNoAnswerMeansNoFallBack) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<HttpResponse> page;  // status -1: the GET times out
    size_t requests;
    std::string mentions;
  } cases[] = {
      {"token times out", "timeout", httpResponse(200, "doc"), 1, "did not answer in time"},
      {"token refused connection", "refused", httpResponse(200, "doc"), 1, "could not be reached"},
      {"get 401", "200", httpResponse(401), 2, "HTTP 401"},
      {"get 404", "200", std::nullopt, 2, "HTTP 404"},
      {"get 500", "200", httpResponse(500, "oops"), 2, "HTTP 500"},
      {"get times out", "200", httpResponse(-1), 2, "did not answer in time"},
      {"v1 get 403", "403", httpResponse(403), 2, "HTTP 403"},
  };
  // A failed token request ends the attempt before any GET, so those cases count one request. The
  // rest count the PUT and the GET; with the default single attempt, even a 500 is not asked
  // again.
  for (const auto& c : cases) {
    FakeImds imds;
    imds.token = c.token;
    // A case without a page leaves the document out of the table, so FakeImds answers 404.
    if (c.page) imds.pages[kDocument] = *c.page;
    auto transport = std::make_shared<ScriptedTransport>(imds);
    ImdsClient client({}, transport);
    try {
      client.get(kDocument);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TransportError&) {
      ADD_FAILURE() << c.name << ": a transport error escaped";
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.mentions), std::string::npos) << c.name << ": " << what;
      // Every message names the endpoint, so the reader can tell which service failed.
      EXPECT_NE(what.find(kBase), std::string::npos) << c.name << ": " << what;
    }
    EXPECT_EQ(transport->requests().size(), c.requests) << c.name;
  }
}

TEST(ImdsClient, FurtherAttemptsOnlyForFailuresThatMayPass) {
  std::atomic<int> tokenCalls{0};
  auto flaky = std::make_shared<ScriptedTransport>([&](const HttpRequest& r) {
    // The first two token PUTs time out and the third succeeds, so with three attempts get returns
    // on its last try. tokenCalls ending at 3 shows that each attempt starts with a fresh PUT.
    if (r.method == "PUT" && ++tokenCalls < 3) throw TransportError("timed out", true);
    if (r.method == "PUT") return httpResponse(200, "TOKEN-abc==");
    return httpResponse(200, "doc");
  });
  ImdsOptions options;
  options.attempts = 3;
  EXPECT_EQ(ImdsClient(options, flaky).get(kDocument), "doc");
  EXPECT_EQ(tokenCalls, 3);

  // With no pages, the document answers 404; a 4xx stops the loop after one PUT and one GET, even
  // though three attempts are allowed.
  FakeImds imds;  // 404 for the document
  auto transport = std::make_shared<ScriptedTransport>(imds);
  EXPECT_THROW(ImdsClient(options, transport).get(kDocument), Error);
  EXPECT_EQ(transport->requests().size(), 2u) << "a 404 was asked again";
}

TEST(ImdsOptions, ComeFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;
    std::chrono::milliseconds timeout;
    int attempts;
  } cases[] = {
      {{}, "http://169.254.169.254", 1000ms, 1},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8111/"}},
       "http://127.0.0.1:8111",
       1000ms,
       1},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", ""}}, "http://169.254.169.254", 1000ms, 1},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}}, "http://[fd00:ec2::254]", 1000ms, 1},
      {{{"AWS_METADATA_SERVICE_TIMEOUT", "5"}, {"AWS_METADATA_SERVICE_NUM_ATTEMPTS", "3"}},
       "http://169.254.169.254",
       5000ms,
       3},
      {{{"AWS_METADATA_SERVICE_TIMEOUT", "soon"}, {"AWS_METADATA_SERVICE_NUM_ATTEMPTS", "0"}},
       "http://169.254.169.254",
       1000ms,
       1},
  };
  // In the last case, "soon" makes stol throw, so number gives nothing and the time-out stays at
  // 1000 ms; "0" parses but lies below the low bound of 1, so attempts stays 1. The earlier cases
  // show a trailing slash trimmed, an empty endpoint treated as unset and the mode matched
  // case-insensitively.
  for (const auto& c : cases) {
    ImdsOptions o = imdsOptionsFromEnvironment(mapEnvironment(c.env));
    EXPECT_EQ(o.endpoint, c.endpoint);
    EXPECT_EQ(o.timeout, c.timeout);
    EXPECT_EQ(o.attempts, c.attempts);
  }
}

TEST(ImdsClient, ASilentServiceEndsWithinTheTimeOut) {
  testbed::SilentPort silent;  // connections are accepted by the kernel and left hanging
  ImdsOptions options;
  options.endpoint = "http://127.0.0.1:" + std::to_string(silent.port());
  // One attempt by default and 300 ms bounding both connect and total time, so the hanging PUT
  // alone must time out, and be reported as a time-out rather than as unreachable.
  options.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  try {
    ImdsClient(options, defaultTransport()).get(kDocument);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer in time"), std::string::npos) << e.what();
  }
  auto took = std::chrono::steady_clock::now() - start;
  // The 2 s bound leaves room for scheduling while still failing a client that waits on the hung
  // connection without a limit.
  EXPECT_LT(took, 2s);
}

// ---------------------------------------------------------------------------------------------
// Instance-role credentials.

const std::string kRolePath = "/latest/meta-data/iam/security-credentials/";

// Fake clock starts at 2023-11-14T22:13:20Z.
std::string roleDocument(int n, const std::string& expiration) {
  // The key id, secret and token all end in n, so a test can tell which fetch a credential came
  // from. The expiration is passed through untouched, so valid and malformed stamps can both be
  // fed in.
  return R"({"Code":"Success","LastUpdated":"2023-11-14T22:00:00Z","Type":"AWS-HMAC",)"
         R"("AccessKeyId":"ASIAROLE)" +
         std::to_string(n) + R"(","SecretAccessKey":"role-secret-)" + std::to_string(n) +
         R"(","Token":"role-token-)" + std::to_string(n) + R"(","Expiration":")" + expiration +
         R"("})";
}

struct RotatingImds {
  // Shared pointers, so every copy of this functor, and the test holding the original, see the
  // same served count and down flag.
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> down = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> expirations;

  HttpResponse operator()(const HttpRequest& r) const {
    // While down, every request fails as unreachable, token PUTs included.
    if (*down) throw TransportError("refused", false);
    if (r.method == "PUT") return httpResponse(200, "TOKEN-abc==");
    if (findHeader(r.headers, "X-aws-ec2-metadata-token") != "TOKEN-abc==")
      return httpResponse(401);
    if (r.url == kBase + kRolePath) return httpResponse(200, "deploy-role\n");
    if (r.url == kBase + kRolePath + "deploy-role") {
      // n counts role-document reads starting from 1.
      int n = ++*served;
      return httpResponse(
          200, roleDocument(n, expirations[static_cast<size_t>(n - 1) % expirations.size()]));
    }
    return httpResponse(404);
  }
};

TEST(ImdsCredentials, ReadsTheRoleAndRefreshesFiveMinutesBeforeExpiry) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  RotatingImds imds;
  // The second stamp uses fractional seconds and an explicit +00:00 offset, so the provider must
  // parse that form as well as the plain Z form.
  imds.expirations = {"2023-11-14T23:13:20Z", "2023-11-15T05:13:20.000+00:00"};
  auto transport = std::make_shared<ScriptedTransport>(imds);
  auto provider = imdsCredentials({}, transport);

  Credentials c = provider->get();
  EXPECT_EQ(c.accessKeyId, "ASIAROLE1");
  EXPECT_EQ(c.secretAccessKey, "role-secret-1");
  EXPECT_EQ(c.sessionToken, "role-token-1");
  ASSERT_TRUE(c.expiration);
  EXPECT_EQ(*c.expiration, clock->now() + 1h);
  // Four requests, because each metadata read runs its own token flow: the role listing and the
  // role document each cost a PUT and a GET.
  EXPECT_EQ(transport->requests().size(), 4u);  // token, role list, token, role document

  // 54 min 59 s into a one-hour credential leaves 5 min 1 s, just outside the five-minute window,
  // so no second document is read.
  clock->advance(54min + 59s);
  EXPECT_EQ(provider->get().accessKeyId, "ASIAROLE1");
  EXPECT_EQ(*imds.served, 1);

  clock->advance(2s);  // now within five minutes of the end
  // With 4 min 59 s left, get reads a second document and returns it at once, in place of the
  // first one that is still valid.
  Credentials fresh = provider->get();
  EXPECT_EQ(fresh.accessKeyId, "ASIAROLE2");
  EXPECT_EQ(fresh.sessionToken, "role-token-2");
  // Compared with an absolute instant rather than clock->now(), so a parse that lost the fraction
  // or misread the offset would show.
  EXPECT_EQ(*fresh.expiration,
            std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 7h);
  // A further get reuses the refreshed credentials, so served stays at 2.
  EXPECT_EQ(provider->get().accessKeyId, "ASIAROLE2");
  EXPECT_EQ(*imds.served, 2);
}

TEST(ImdsCredentials, KeepsValidCredentialsWhileTheServiceIsDown) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  RotatingImds imds;
  imds.expirations = {"2023-11-14T23:13:20Z"};
  auto provider = imdsCredentials({}, std::make_shared<ScriptedTransport>(imds));
  EXPECT_EQ(provider->get().accessKeyId, "ASIAROLE1");

  *imds.down = true;
  clock->advance(58min);  // due for a refresh, still valid for two minutes
  // A failed refresh while the credentials are still valid is absorbed, and the old ones are
  // returned.
  EXPECT_EQ(provider->get().accessKeyId, "ASIAROLE1");
  clock->advance(3min);  // expired
  // Past expiry there is nothing valid to fall back on, so the refresh failure surfaces as Error.
  EXPECT_THROW(provider->get(), Error);

  *imds.down = false;
  // Recovery needs no new provider: the next get fetches document 2.
  EXPECT_EQ(provider->get().accessKeyId, "ASIAROLE2");
}

TEST(ImdsCredentials, ManyThreadsShareOneFetch) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  RotatingImds imds;
  imds.expirations = {"2023-11-14T23:13:20Z"};
  auto provider = imdsCredentials({}, std::make_shared<ScriptedTransport>(imds));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 16 threads each call get 50 times, 800 calls in all. Every call must see the first secret
  // while the fake serves the document only once, so concurrent callers share one fetch.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (provider->get().secretAccessKey == "role-secret-1") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 16 * 50);
  EXPECT_EQ(*imds.served, 1);
}

TEST(ImdsCredentials, BadDocumentsAreErrorsThatNeverQuoteTheSecret) {
  struct Case {
    std::string name;
    std::string listing;
    std::string document;
    std::string mentions;
  } cases[] = {
      {"no role", "", "", "no instance role"},
      {"not json", "r\n", R"({"AccessKeyId":"AKID","SecretAccessKey":"TOPSECRETKEY" oops)",
       "not a JSON object"},
      {"failure code", "r\n",
       R"({"Code":"AssumeRoleUnauthorizedAccess","SecretAccessKey":"TOPSECRETKEY"})",
       "AssumeRoleUnauthorizedAccess"},
      {"no token", "r\n",
       R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"TOPSECRETKEY","Expiration":"2023-11-14T23:13:20Z"})",
       "Token"},
      {"bad expiration", "r\n",
       R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"TOPSECRETKEY","Token":"TOPSECRETTOKEN","Expiration":"tomorrow"})",
       "tomorrow"},
      {"expiration out of range", "r\n",
       R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"TOPSECRETKEY","Token":"TOPSECRETTOKEN","Expiration":"2030-01-01T99:99:99Z"})",
       "2030-01-01T99:99:99Z"},
      {"numeric expiration out of range", "r\n",
       R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"TOPSECRETKEY","Token":"TOPSECRETTOKEN","Expiration":1e300})",
       "is not a time stamp"},
      {"secret of the wrong type", "r\n",
       R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":17,"Token":"TOPSECRETTOKEN","Expiration":"2023-11-14T23:13:20Z"})",
       "SecretAccessKey"},
  };
  // Each case serves its listing under kRolePath and its document under role "r". The message must
  // name what is wrong while never containing the TOPSECRET marker planted in every secret and
  // token.
  for (const auto& c : cases) {
    FakeImds imds;
    imds.pages[kRolePath] = httpResponse(200, c.listing);
    imds.pages[kRolePath + "r"] = httpResponse(200, c.document);
    auto provider = imdsCredentials({}, std::make_shared<ScriptedTransport>(imds));
    try {
      provider->get();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.mentions), std::string::npos) << c.name << ": " << what;
      EXPECT_EQ(what.find("TOPSECRET"), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(ImdsClient, ATokenHoldingALineBreakIsRefused) {
  // Three shapes of line break: CRLF followed by an extra header line, a trailing LF and a leading
  // CR. Each must be rejected before the GET is built.
  for (const std::string token : {"abc\r\nX-Injected: 1", "abc\n", "\rabc"}) {
    // token is captured by reference; the transport is used only within this iteration, while
    // token is alive.
    auto transport = std::make_shared<ScriptedTransport>([&](const HttpRequest& r) {
      return r.method == "PUT" ? httpResponse(200, token) : httpResponse(200, "document");
    });
    ImdsClient imds({}, transport);
    EXPECT_THROW(imds.get(kDocument), Error) << token;
    // Nothing is asked with the token.
    EXPECT_EQ(transport->requests().size(), 1u) << token;
  }
}

TEST(ImdsCredentials, ARoleNameThatIsNoPlainNameIsRefused) {
  // A traversal path, a slash, a bare dot-dot and dots inside a name are all expected to be
  // refused, so the role name is never joined into a URL.
  for (const std::string role : {"../../../latest/user-data", "a/b", "..", "r..x"}) {
    FakeImds imds;
    imds.pages[kRolePath] = httpResponse(200, role + "\n");
    auto transport = std::make_shared<ScriptedTransport>(imds);
    auto provider = imdsCredentials({}, transport);
    try {
      provider->get();
      ADD_FAILURE() << role << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("not a plain name"), std::string::npos) << e.what();
    }
    // The listing was read; no path built from the name was asked for.
    for (const auto& r : transport->requests()) {
      // Only token PUTs and the listing GET are allowed; any other URL would mean a path was built
      // from the refused name.
      EXPECT_TRUE(r.method == "PUT" || r.url == kBase + kRolePath) << r.url;
    }
  }
}

}  // namespace
}  // namespace sdk

namespace sdk {
namespace {

TEST(ImdsCredentials, TheRoleIsTheFirstLineThatNamesOne) {
  // The role document's fixed expiration is judged against the fake clock's start rather than the
  // machine's time.
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  struct Case {
    const char* listing;
    std::optional<std::string> role;  // nullopt: no role is listed
  } cases[] = {
      {"deploy-role", "deploy-role"},
      {"\ndeploy-role\n", "deploy-role"},
      {"\r\n  \r\ndeploy-role\r\nother-role\n", "deploy-role"},
      {"\n\n", std::nullopt},
      {"", std::nullopt},
  };
  // Leading blank lines, CRLF endings and whitespace-only lines are skipped, and the first name is
  // taken; a second listed role is ignored. A listing of only line breaks, or an empty one, lists
  // no role.
  for (const auto& c : cases) {
    FakeImds imds;
    imds.pages[kRolePath] = httpResponse(200, c.listing);
    // Only the expected role gets a document page, so reading any other name would answer 404 and
    // fail the case.
    if (c.role) {
      imds.pages[kRolePath + *c.role] = httpResponse(200, roleDocument(7, "2023-11-15T05:13:20Z"));
    }
    auto transport = std::make_shared<ScriptedTransport>(imds);
    try {
      Credentials got = imdsCredentials({}, transport)->get();
      // Reaching this line when no role was expected is itself the failure.
      EXPECT_TRUE(c.role) << c.listing << ": got " << got.accessKeyId;
      EXPECT_EQ(got.accessKeyId, "ASIAROLE7") << c.listing;
    } catch (const Error& e) {
      EXPECT_FALSE(c.role) << c.listing << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("lists no instance role"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace sdk
