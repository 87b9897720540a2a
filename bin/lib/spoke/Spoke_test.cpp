// The spoke record and the controller's gateway summaries, with literal controller replies.
#include "bin/lib/spoke/Spoke.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bin/lib/spoke/spoke_test_lines.h"
#include "platform/run_outcome.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"

namespace {

using testbed::LogCapture;
using testbed::LogLine;

using spoketest::error;
using spoketest::info;

Spoke record(const std::string& privateIp, const std::optional<std::string>& transit,
             const std::string& name = "gw1") {
  Spoke s;
  s.gw_private_ip = privateIp;
  s.transit_name = transit;
  s.gw_name = name;
  return s;
}

// A default Spoke has every string field empty, and transit_name holds an empty string rather than
// nullopt. Pushing into one record's private_subnets leaves another record's list empty, so each
// instance owns its own list.
TEST(SpokeRecord, NewRecordIsEmptyAndOwnsItsList) {
  Spoke a, b;
  for (const auto* field :
       {&a.gw_private_ip, &a.gw_name, &a.gw_public_ip, &a.gw_subnet, &a.gw_subnet_cidr,
        &a.first_private_subnet_cidr, &a.private_subnet_gw_ip}) {
    EXPECT_EQ(*field, "");
  }
  // The default transit is an engaged optional holding "", so code that checks attachment must
  // treat both "" and nullopt as unattached.
  EXPECT_EQ(a.transit_name, std::optional<std::string>(""));
  a.private_subnets.push_back("subnet-1");
  EXPECT_TRUE(b.private_subnets.empty());
}

// The table shows isDefined is true when either the private IP is non-empty or the transit holds a
// non-empty name. For example, ("", "tr-1") is defined, while ("", "") and ("", nullopt) are not.
TEST(SpokeRecord, IsDefined) {
  const struct {
    std::string privateIp;
    std::optional<std::string> transit;
    bool defined;
  } cases[] = {{"", "", false},
               {"10.0.0.5", "", true},
               {"", "tr-1", true},
               {"", std::nullopt, false},
               {"10.0.0.5", std::nullopt, true}};
  for (const auto& c : cases) {
    // value_or("(none)") keeps an absent transit apart from an empty one in the failure message.
    EXPECT_EQ(record(c.privateIp, c.transit).isDefined(), c.defined)
        << c.privateIp << "/" << c.transit.value_or("(none)");
  }
}

// checkStatus logs exactly one line. A missing private IP is an error whatever the transit, so
// ("", "tr-1") reports the IP and not the transit. Otherwise an empty or absent transit gives the
// "not attached" info line, and a named transit gives "found <name>".
TEST(SpokeRecord, CheckStatusLogsOneLine) {
  const struct {
    std::string privateIp;
    std::optional<std::string> transit;
    LogLine line;
  } cases[] = {
      {"", "tr-1", error("  **Error** spoke gw1 private_ip not found")},
      {"", std::nullopt, error("  **Error** spoke gw1 private_ip not found")},
      {"10.0.0.5", "", info("  spoke gw1 is not attached to a transit")},
      {"10.0.0.5", std::nullopt, info("  spoke gw1 is not attached to a transit")},
      {"10.0.0.5", "tr-1", info("  found tr-1")},
  };
  for (const auto& c : cases) {
    // The capture is made per case, so each case sees only the lines its own checkStatus call
    // wrote.
    LogCapture log;
    const Spoke s = record(c.privateIp, c.transit);
    s.checkStatus();
    EXPECT_EQ(log.lines(), std::vector<LogLine>{c.line});
  }
}

// toDict emits seven keys in a fixed order and never includes gw_public_ip or the transit.
// private_subnet_id is the first entry of private_subnets ("subnet-a", not "subnet-b"), and the
// non-ASCII gateway name passes through dump unchanged.
TEST(SpokeRecord, ToDictGivesTheSevenKeysWithTheFirstSubnet) {
  Spoke s = record("10.0.1.10", "tr-1", "gw-é");
  s.gw_public_ip = "203.0.113.5";
  s.gw_subnet = "subnet-gw";
  s.gw_subnet_cidr = "10.0.1.0/24";
  s.private_subnets = {"subnet-a", "subnet-b"};
  s.first_private_subnet_cidr = "10.0.11.0/24";
  s.private_subnet_gw_ip = "10.0.11.1";
  EXPECT_EQ(s.toDict().dump(),
            R"({"gw_name":"gw-é","gw_private_ip":"10.0.1.10","gw_subnet_id":"subnet-gw",)"
            R"("gw_subnet_cidr":"10.0.1.0/24","private_subnet_id":"subnet-a",)"
            R"("private_subnet_cidr":"10.0.11.0/24","private_subnet_gw_ip":"10.0.11.1"})");
  // With no private subnets there is no first entry, and toDict throws std::out_of_range. Callers
  // must therefore fill private_subnets before asking for the dict.
  s.private_subnets.clear();
  EXPECT_THROW(s.toDict(), std::out_of_range);
}

// createSpoke maps private_ip, public_ip, gw_subnet_id and public_subnet to gw_private_ip,
// gw_public_ip, gw_subnet and gw_subnet_cidr, then logs the same single status line as
// checkStatus.
TEST(SpokeRecord, CreateSpokeReadsASummary) {
  const sdk::Json base = {{"gw_name", "gw1"},
                          {"private_ip", "10.0.1.10"},
                          {"public_ip", "1.2.3.4"},
                          {"gw_subnet_id", "subnet-1"},
                          {"public_subnet", "10.0.1.0/24"}};
  const struct {
    sdk::Json transit;  // the value of "transit_gw_name"; discarded means the key is absent
    std::optional<std::string> transitName;
    LogLine line;
  } cases[] = {
      {sdk::Json::value_t::discarded, "", info("  spoke gw1 is not attached to a transit")},
      {nullptr, std::nullopt, info("  spoke gw1 is not attached to a transit")},
      {"", "", info("  spoke gw1 is not attached to a transit")},
      {"tr-1", "tr-1", info("  found tr-1")},
  };
  // How transit_gw_name is handled: an absent key leaves transit_name as "", JSON null gives
  // nullopt, and "" stays "". All three log "not attached"; a name such as "tr-1" is copied and
  // logs "found tr-1".
  for (const auto& c : cases) {
    sdk::Json summary = base;
    // The discarded value marks "omit the key", which keeps absence separate from an explicit
    // null.
    if (!c.transit.is_discarded()) summary["transit_gw_name"] = c.transit;
    summary["hagw_details"] = 5;  // not read
    LogCapture log;
    const Spoke s = Spoke::createSpoke(summary);
    EXPECT_EQ(log.lines(), std::vector<LogLine>{c.line});
    EXPECT_EQ(s.transit_name, c.transitName);
    EXPECT_EQ(std::vector<std::string>(
                  {s.gw_name, s.gw_private_ip, s.gw_public_ip, s.gw_subnet, s.gw_subnet_cidr}),
              std::vector<std::string>({"gw1", "10.0.1.10", "1.2.3.4", "subnet-1", "10.0.1.0/24"}));
    // createSpoke never fills the private-subnet fields; they keep their empty defaults.
    EXPECT_TRUE(s.private_subnets.empty());
    EXPECT_EQ(s.first_private_subnet_cidr + s.private_subnet_gw_ip, "");
  }
  // Each of the five required keys, whether removed or set to null, makes createSpoke throw.
  for (const char* key : {"private_ip", "gw_name", "public_ip", "gw_subnet_id", "public_subnet"}) {
    sdk::Json missing = base;
    missing.erase(key);
    sdk::Json null = base;
    null[key] = nullptr;
    LogCapture log;
    EXPECT_THROW(Spoke::createSpoke(missing), std::exception) << key;
    EXPECT_THROW(Spoke::createSpoke(null), std::exception) << key;
    // No line is logged on a throw, so the status line comes only after every required key has
    // been read.
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
}

// --- the controller request and the lookups, answered by literal replies ---

class ControllerReplies : public ::testing::Test {
 protected:
  // The run status is reset on both entry and exit, so a failure recorded in one test cannot
  // change the status another test sees.
  void SetUp() override { RunOutcome::reset(); }
  void TearDown() override {
    // Clearing the transport stops later tests from reaching this fixture's scripted responder.
    apiwire::setTransport(nullptr);
    RunOutcome::reset();
  }
  // Every request is answered with `body` (HTTP `status`).
  std::shared_ptr<testbed::ScriptedTransport> answer(const std::string& body, int status = 200) {
    // The responder copies body and status, so it stays valid after answer returns and gives the
    // same reply to every request.
    auto t = std::make_shared<testbed::ScriptedTransport>(testbed::ScriptedTransport::Responder(
        [=](const sdk::HttpRequest&) { return testbed::http(status, body); }));
    apiwire::setTransport(t);
    return t;
  }
};

// list_gateway_info hands back the raw status and body without judging them; a 503 carrying
// "return": true still comes back as is. With no arguments, the base URL and every parameter are
// empty.
TEST_F(ControllerReplies, ListGatewayInfoSendsThePayloadInItsOrder) {
  auto t = answer(R"({"return": true, "results": []})", 503);
  const auto reply = Spoke::list_gateway_info();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"return": true, "results": []})");
  // A given gateway name is appended as gateway_name with percent-encoding ("gw 1" becomes
  // "gw%201"). An empty account name is still sent as an empty parameter.
  Spoke::list_gateway_info("https://ctl/v1/api", "cid-1", "", "no", "gw 1");
  // A nullopt gateway name drops the gateway_name parameter entirely, and the sixth argument adds
  // nothing to the query.
  Spoke::list_gateway_info("https://ctl/v2/api", "cid-1", "acct", "yes", std::nullopt, "kw");
  const auto sent = t->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "?action=list_vpcs_summary&CID=&account_name=&kly_gw_only=no");
  EXPECT_EQ(
      sent[1].url,
      "https://ctl/v1/"
      "api?action=list_vpcs_summary&CID=cid-1&account_name=&kly_gw_only=no&gateway_name=gw%201");
  EXPECT_EQ(
      sent[2].url,
      "https://ctl/v2/api?action=list_vpcs_summary&CID=cid-1&account_name=acct&kly_gw_only=yes");
  // Every request is sent as a GET.
  for (const auto& r : sent) EXPECT_EQ(r.method, "GET");
}

// What a lookup made: one text per record.
std::vector<std::string> described(const std::vector<Spoke>& spokes) {
  std::vector<std::string> out;
  for (const auto& s : spokes) {
    // Row layout: name|private IP|transit|public IP|subnet|CIDR. "(none)" marks a nullopt transit,
    // while an empty transit leaves the field blank.
    out.push_back(s.gw_name + "|" + s.gw_private_ip + "|" + s.transit_name.value_or("(none)") +
                  "|" + s.gw_public_ip + "|" + s.gw_subnet + "|" + s.gw_subnet_cidr);
  }
  return out;
}

// The JSON object is left unclosed on purpose, so cases can append more keys before adding the
// closing brace.
const std::string kGw1 = R"({"gw_name": "gw1", "private_ip": "10.0.1.10", "public_ip": "1.1.1.1",
  "gw_subnet_id": "subnet-1", "public_subnet": "10.0.1.0/24", "transit_gw_name": "tr-1")";
const std::string kGw1Row = "gw1|10.0.1.10|tr-1|1.1.1.1|subnet-1|10.0.1.0/24";
// This is only the start of the generic failure line; the logged line continues with the error's
// own text.
const std::string kFailed = "  **Error** Failed to receive transit gateway info for spoke gw1. ";

struct LookupCase {
  std::string name;
  std::string body;
  std::vector<std::string> records;
  std::vector<LogLine> lines;  // a line that ends with the failure's own text is given up to it
  // When true, the case expects the run status to be 1 after the lookup; otherwise 0.
  bool failed;
};

// Levels must match exactly. A wanted message equal to kFailed only requires the got message to
// start with it, since rfind(x, 0) == 0 is a prefix test.
void expectLines(const std::vector<LogLine>& got, const std::vector<LogLine>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].level, want[i].level);
    if (want[i].message == kFailed) {
      EXPECT_EQ(got[i].message.rfind(kFailed, 0), 0u) << got[i].message;
    } else {
      EXPECT_EQ(got[i].message, want[i].message);
    }
  }
}

// Runs `lookup` and checks its records, log lines and status against `c`; returns what it
// wrote to stderr.
std::string expectLookup(const LookupCase& c, const std::function<std::vector<Spoke>()>& lookup) {
  // All cases run inside one test, so the status is reset before each lookup rather than relying
  // on SetUp.
  RunOutcome::reset();
  LogCapture log;
  // stderr is captured so callers can check whether a traceback was written.
  testing::internal::CaptureStderr();
  const auto spokes = lookup();
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(described(spokes), c.records);
  expectLines(log.lines(), c.lines);
  EXPECT_EQ(RunOutcome().getStatus(), c.failed ? 1 : 0);
  return trace;
}

TEST_F(ControllerReplies, ClassicLookup) {
  // Classic lookup rules, in case order. A false or 0 "return" is a refusal: it logs the reason (a
  // string as written, an object dumped compactly) and keeps no records, even when results are
  // present. Names match exactly, so "GW1" is not found. A null "return" proceeds as normal. An
  // object in hagw_details adds a peer record that carries the first entry's transit and empty
  // subnet fields. A second entry with the same name adds no record, yet if it lacks required keys
  // the lookup still fails.
  const LookupCase cases[] = {
      {"refused",
       R"({"return": false, "reason": "not yours", "results": [)" + kGw1 + "}]}",
       {},
       {error("  **Error** Failed to get gateway info from controller. not yours")},
       true},
      {"refused with zero",
       R"({"return": 0, "reason": {"code": 7}})",
       {},
       {error(R"(  **Error** Failed to get gateway info from controller. {"code":7})")},
       true},
      {"no such gateway",
       R"({"return": true, "results": [{"gw_name": "other"}, {"gw_name": "GW1"}]})",
       {},
       {},
       false},
      {"no results", R"({"return": true, "results": []})", {}, {}, false},
      {"return null goes on",
       R"({"return": null, "results": [)" + kGw1 + "}]}",
       {kGw1Row},
       {info("  found tr-1")},
       false},
      {"null peer",
       R"({"return": true, "results": [)" + kGw1 + R"(, "hagw_details": null}]})",
       {kGw1Row},
       {info("  found tr-1")},
       false},
      {"peer",
       R"({"return": true, "results": [)" + kGw1 +
           R"(, "hagw_details": {"gw_name": "gw1-hagw", "private_ip": "10.0.2.10", "public_ip": "2.2.2.2"}}]})",
       {kGw1Row, "gw1-hagw|10.0.2.10|tr-1|2.2.2.2||"},
       {info("  found tr-1"), info("  found tr-1")},
       false},
      {"peer without private address",
       R"({"return": true, "results": [)" + kGw1 +
           R"(, "hagw_details": {"gw_name": "p", "public_ip": "2.2.2.2"}}]})",
       {kGw1Row, "p|||2.2.2.2||"},
       {info("  found tr-1"), error("  **Error** spoke p private_ip not found")},
       false},
      {"empty peer",
       R"({"return": true, "results": [)" + kGw1 + R"(, "hagw_details": {}}]})",
       {kGw1Row, "|||||"},
       {info("  found tr-1"), error("  **Error** spoke  private_ip not found")},
       false},
      {"second match unused",
       R"({"return": true, "results": [)" + kGw1 + "}, " + kGw1 +
           R"(, "private_ip": "9.9.9.9", "hagw_details": {"gw_name": "x"}}]})",
       {kGw1Row},
       {info("  found tr-1")},
       false},
      {"second match incomplete",
       R"({"return": true, "results": [)" + kGw1 +
           R"(}, {"gw_name": "gw1", "private_ip": "9.9.9.9"}]})",
       {},
       {error(kFailed)},
       true},
      {"without transit",
       R"({"return": true, "results": [{"gw_name": "gw1", "private_ip": "10.0.1.10",
         "public_ip": "1.1.1.1", "gw_subnet_id": "subnet-1", "public_subnet": "10.0.1.0/24"}]})",
       {},
       {error(kFailed)},
       true},
      {"entry without name",
       R"({"return": true, "results": [{"private_ip": "x"}]})",
       {},
       {error(kFailed)},
       true},
      {"no return", R"({"results": []})", {}, {error(kFailed)}, true},
      {"refusal without reason", R"({"return": false})", {}, {error(kFailed)}, true},
      {"no results key", R"({"return": true})", {}, {error(kFailed)}, true},
      {"results not a list", R"({"return": true, "results": null})", {}, {error(kFailed)}, true},
      {"not json", "<html>502</html>", {}, {error(kFailed)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport is installed per case, replacing the previous case's reply.
    answer(c.body);
    const std::string trace =
        expectLookup(c, [] { return Spoke::getSpokeInfo("https://ctl/v1/api", "cid", "gw1"); });
    EXPECT_EQ(trace.find("Traceback"), std::string::npos)
        << trace;  // the classic lookup writes none
  }
}

// When the first matching entry cannot be converted, the exception escapes getSpokeInfo instead of
// being logged as a failure. The bad inputs are a non-object hagw_details, a null private IP, or a
// null peer private IP, and no "Failed to" line appears for any of them.
TEST_F(ControllerReplies, ClassicLookupLetsAnUnusableFirstMatchThrough) {
  for (const std::string& bad :
       {kGw1 + R"(, "hagw_details": 5})", kGw1 + R"(, "private_ip": null})",
        kGw1 + R"(, "hagw_details": {"private_ip": null}})"}) {
    answer(R"({"return": true, "results": [)" + bad + "]}");
    LogCapture log;
    EXPECT_THROW(Spoke::getSpokeInfo("https://ctl/v1/api", "cid", "gw1"), std::exception) << bad;
    for (const auto& l : log.lines())
      EXPECT_EQ(l.message.find("Failed to"), std::string::npos) << l.message;
  }
}

// The HS lookup returns every entry whose name matches and skips the others, such as "x". Each
// object in hagw_details_list becomes a further record, and non-object list items like 5 are
// skipped. One member missing a required key, or a null list, fails the whole lookup with no
// records.
TEST_F(ControllerReplies, HsLookup) {
  // This member's null transit shows as "(none)", while member1, which lacks the key, shows an
  // empty transit.
  const std::string member2 =
      R"({"gw_name": "other", "private_ip": "10.0.3.10", "public_ip": "3.3.3.3",
    "gw_subnet_id": "subnet-3", "public_subnet": "10.0.3.0/24", "transit_gw_name": null})";
  const std::string member1 =
      R"({"gw_name": "gw1-1", "private_ip": "10.0.2.10", "public_ip": "2.2.2.2",
    "gw_subnet_id": "subnet-2", "public_subnet": "10.0.2.0/24"})";
  const LookupCase cases[] = {
      {"members",
       R"({"return": true, "results": [)" + kGw1 +
           R"(, "hagw_details": null, "hagw_details_list": [)" + member1 + ", " + member2 + "]}]}",
       {kGw1Row, "gw1-1|10.0.2.10||2.2.2.2|subnet-2|10.0.2.0/24",
        "other|10.0.3.10|(none)|3.3.3.3|subnet-3|10.0.3.0/24"},
       {info("  found tr-1"), info("  spoke gw1-1 is not attached to a transit"),
        info("  spoke other is not attached to a transit")},
       false},
      {"list without details",
       R"({"return": true, "results": [)" + kGw1 + R"(, "hagw_details_list": [5]}]})",
       {kGw1Row},
       {info("  found tr-1")},
       false},
      {"two entries",
       R"({"return": true, "results": [)" + kGw1 + "}, {\"gw_name\": \"x\"}, " +
           member1.substr(0, 1) +
           R"("gw_name": "gw1", "private_ip": "10.0.9.9", "public_ip": "9.9.9.9",
         "gw_subnet_id": "subnet-9", "public_subnet": "10.0.9.0/24"}]})",
       {kGw1Row, "gw1|10.0.9.9||9.9.9.9|subnet-9|10.0.9.0/24"},
       {info("  found tr-1"), info("  spoke gw1 is not attached to a transit")},
       false},
      {"member without public address",
       R"({"return": true, "results": [)" + kGw1 +
           R"(, "hagw_details": {}, "hagw_details_list": [)" + member1 +
           R"(, {"gw_name": "m", "private_ip": "10.0.4.4", "gw_subnet_id": "s", "public_subnet": "c"}]}]})",
       {},
       {info("  found tr-1"), info("  spoke gw1-1 is not attached to a transit"), error(kFailed)},
       true},
      {"null member list",
       R"({"return": true, "results": [)" + kGw1 +
           R"(, "hagw_details": 1, "hagw_details_list": null}]})",
       {},
       {info("  found tr-1"), error(kFailed)},
       true},
      {"refused",
       R"({"return": false, "reason": "no"})",
       {},
       {error("  **Error** Failed to get gateway info from controller. no")},
       true},
      {"not json", "{", {}, {error(kFailed)}, true},
  };
  // Unlike the classic lookup, the HS lookup writes a traceback to stderr, but only when it ends
  // on the generic failure line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.body);
    const std::string trace =
        expectLookup(c, [] { return Spoke::getHsSpokeInfo("https://ctl/v2/api", "cid", "gw1"); });
    // A trace only from the error path.
    const bool errorPath = !c.lines.empty() && c.lines.back().message == kFailed;
    EXPECT_EQ(trace.find("Traceback") != std::string::npos, errorPath) << trace;
  }
}

// Both lookups mask a session id repeated in a refusal reason as "***". The rest of the reason is
// kept in the log line and in the recorded failure, and the id never reaches stderr.
TEST_F(ControllerReplies, ARefusalThatRepeatsTheSessionIdShowsItNowhere) {
  answer(R"({"return": false, "reason": "Session cid-secret may not list gateways."})");
  for (bool hs : {false, true}) {
    RunOutcome::reset();
    LogCapture log;
    testing::internal::CaptureStderr();
    const auto spokes = hs ? Spoke::getHsSpokeInfo("https://ctl/v2/api", "cid-secret", "gw1")
                           : Spoke::getSpokeInfo("https://ctl/v1/api", "cid-secret", "gw1");
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(spokes.empty());
    // The reason is kept, the session id masked.
    EXPECT_EQ(log.lines(), std::vector<LogLine>{error("  **Error** Failed to get gateway info from "
                                                      "controller. Session *** may not list "
                                                      "gateways.")});
    // A single refused lookup records exactly one failure entry.
    const auto failures = RunOutcome::failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("Session *** may not"), std::string::npos) << failures[0];
    EXPECT_EQ(trace.find("cid-secret"), std::string::npos) << trace;
  }
}

// The transport error echoes the full request URL, session id included. The logged line must keep
// "Connection refused" while dropping that id, and only the HS lookup adds a traceback.
TEST_F(ControllerReplies, UnreachableControllerTakesTheErrorPath) {
  apiwire::setTransport(std::make_shared<testbed::ScriptedTransport>(
      testbed::ScriptedTransport::Responder([](const sdk::HttpRequest& r) {
        // A transport failure that names the whole URL, query and all.
        testbed::Reply failure = testbed::connectionFailure();
        failure.transportError = "GET " + r.url + ": Connection refused";
        return failure;
      })));
  for (bool hs : {false, true}) {
    RunOutcome::reset();
    LogCapture log;
    testing::internal::CaptureStderr();
    const auto spokes = hs ? Spoke::getHsSpokeInfo("https://ctl/v2/api", "cid-secret", "gw1")
                           : Spoke::getSpokeInfo("https://ctl/v1/api", "cid-secret", "gw1");
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(spokes.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0].message;
    EXPECT_EQ(line.rfind(kFailed, 0), 0u) << line;
    EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;
    EXPECT_EQ((line + trace).find("cid-secret"), std::string::npos) << line << trace;
    EXPECT_EQ(trace.find("Traceback") != std::string::npos, hs) << trace;
    // A transport failure sets the run status to 1, the same as a malformed reply.
    EXPECT_EQ(RunOutcome().getStatus(), 1);
  }
}

}  // namespace
