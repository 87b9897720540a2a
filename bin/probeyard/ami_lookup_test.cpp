/*
 * Tests both image lookups in two settings. One is a scripted transport that replays fixed replies
 * and records each request; the other is the shared network bed, whose SSM and EC2 clients serve
 * the bed's own listings. The scripted cases check which page ends the search, the NextToken sent
 * on each later request, and the two log lines with their levels. The bed cases compare the
 * lookup's answer with a direct service call and inspect the requests the bed's proxy received.
 * Bed faults are reset in SetUp and again after the preparatory calls, just before the lookup
 * under test.
 */
#include "bin/probeyard/ami_lookup.h"

#include <gtest/gtest.h>

#include <functional>

#include "sdk/session.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/stops.h"
#include "tests/support/wire.h"

using namespace nettest;
using sdk::Json;
using testbed::LogCapture;

namespace {

const std::string kPath = "/aws/service/ami-amazon-linux-latest";

DeployArgs imageArgs(const std::string& image) {
  DeployArgs a;
  a.image = image;
  return a;
}

// True when `lookup` ended with a stop of status 1 (no result is returned then).
bool endsWithStop(const std::function<void()>& lookup) { return testbed::stopStatus(lookup) == 1; }

// Built once, on the first call, and shared by every test in this file; bed() runs before the
// session is made from the default profile for us-east-1.
sdk::Client& ssm() {
  static std::shared_ptr<sdk::Client> client = [] {
    bed();
    return sdk::Session::fromProfile(std::nullopt).client("ssm", "us-east-1");
  }();
  return *client;
}

// A 200 reply whose body is `body` serialized, with the JSON content type that SSM replies carry.
testbed::Reply jsonReply(const Json& body) {
  return testbed::http(200, body.dump(), {{"Content-Type", "application/x-amz-json-1.1"}});
}

// A parameter whose Name is the leaf under kPath, for example "kernel-x" becomes kPath +
// "/kernel-x".
Json parameter(const std::string& leaf, const std::string& value) {
  return {{"Name", kPath + "/" + leaf}, {"Type", "String"}, {"Value", value}};
}

class AmiLookupBed : public ::testing::Test {
 protected:
  // Each bed test starts with no faults armed.
  void SetUp() override { bed().resetFaults(); }
};

}  // namespace

TEST(GetAMIScripted, FollowsThePagesUntilAMatch) {
  struct Case {
    std::string name;
    std::string image;
    std::vector<Json> pages;
    int wantRequests;
    std::string wantValue;  // "" when nothing is found
  };
  // The three pages are chained by NextToken values t-2 and t-3; page3 has no token, so the pager
  // ends after it.
  const Json page1 = {{"Parameters",
                       {parameter("al2023-ami-kernel-6.1-arm64", "ami-a"),
                        parameter("amzn2-ami-hvm-x86_64-gp2", "ami-b")}},
                      {"NextToken", "t-2"}};
  const Json page2 = {{"Parameters",
                       {parameter("al2023-ami-kernel-6.1-x86_64", "ami-c"),
                        parameter("al2023-ami-minimal-kernel-6.1-x86_64", "ami-d")}},
                      {"NextToken", "t-3"}};
  const Json page3 = {{"Parameters", {parameter("al2023-ami-kernel-default-x86_64", "ami-e")}}};
  // Trace of the second case: "kernel-6.1-x86_64" ends neither page-1 name (one is arm64, the
  // other is amzn2), so page 2 is fetched. There ami-c matches before ami-d, which also ends with
  // it, giving 2 requests. In "nowhere", the '*' is compared literally, so all 3 pages are read
  // and the lookup stops.
  const Case cases[] = {
      {"on the first page", "amzn2-ami-hvm-x86_64-gp2", {page1, page2, page3}, 1, "ami-b"},
      {"on the second page, the first match",
       "kernel-6.1-x86_64",
       {page1, page2, page3},
       2,
       "ami-c"},
      {"on the last page", "default-x86_64", {page1, page2, page3}, 3, "ami-e"},
      {"nowhere", "al2023-ami-2023*", {page1, page2, page3}, 3, ""},
      {"empty reply", "x", {Json{{"Parameters", Json::array()}}}, 1, ""},
      {"empty image matches the first", "", {page1, page2, page3}, 1, "ami-a"},
  };
  for (const auto& c : cases) {
    std::vector<testbed::Reply> replies;
    for (const auto& p : c.pages) replies.push_back(jsonReply(p));
    auto transport = std::make_shared<testbed::ScriptedTransport>(replies);
    auto client = testbed::scriptedClient("ssm", transport, testbed::oneAttempt());
    LogCapture log;
    std::string got;
    // got stays "" when the lookup stops, which is the wantValue of the no-match cases.
    const bool stopped = endsWithStop([&] { got = getAMI(*client, imageArgs(c.image)); });
    EXPECT_EQ(stopped, c.wantValue.empty()) << c.name;
    EXPECT_EQ(got, c.wantValue) << c.name;
    const auto requests = transport->requests();
    ASSERT_EQ(static_cast<int>(requests.size()), c.wantRequests) << c.name;
    // Request i must carry exactly the token of page i+1: none on the first, then t-2 and t-3; any
    // extra field fails the equality.
    for (size_t i = 0; i < requests.size(); ++i) {
      Json want = {{"Path", kPath}};
      if (i > 0) want["NextToken"] = "t-" + std::to_string(i + 1);
      EXPECT_EQ(Json::parse(requests[i].body), want) << c.name << " request " << i;
    }
    const std::string last =
        c.wantValue.empty() ? "  **Error** Failed to find image " + c.image : "  " + c.wantValue;
    // Exactly two lines: the lookup line, then either the found value or the error text.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Lookup AMI for " + c.image, last}))
        << c.name;
    EXPECT_EQ(log.lines().back().level, c.wantValue.empty() ? "error" : "info") << c.name;
  }
}

// The first image of the reply is the answer, whatever the creation dates say.
TEST(GetAMIByNameScripted, TakesTheFirstImageOfTheReply) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> images;  // id, creation date, in reply order
  };
  // The creation dates run in a different order in each case, but the expected ID is always the
  // first item, so reply order decides, not date.
  const Case cases[] = {
      {"an older image first",
       {{"ami-old", "2023-01-05T10:00:00.000Z"}, {"ami-new", "2026-04-27T10:00:00.000Z"}}},
      {"the newest image first",
       {{"ami-new", "2026-04-27T10:00:00.000Z"}, {"ami-old", "2023-01-05T10:00:00.000Z"}}},
      {"an older image between newer ones",
       {{"ami-mid", "2025-06-01T10:00:00.000Z"},
        {"ami-new", "2026-04-27T10:00:00.000Z"},
        {"ami-old", "2023-01-05T10:00:00.000Z"}}},
  };
  for (const auto& c : cases) {
    std::string items;
    for (const auto& [id, date] : c.images) {
      // One EC2 query-protocol XML item per image; each name embeds its ID so that items differ
      // only by ID and date.
      items += "<item><imageId>" + id + "</imageId><name>al2023-ami-2023-" + id +
               "</name><creationDate>" + date +
               "</creationDate><imageOwnerAlias>amazon</imageOwnerAlias>"
               "<architecture>x86_64</architecture></item>";
    }
    auto transport = std::make_shared<testbed::ScriptedTransport>(std::vector<testbed::Reply>{
        testbed::xmlReply("<DescribeImagesResponse><imagesSet>" + items +
                          "</imagesSet></DescribeImagesResponse>")});
    auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    LogCapture log;
    // The scripted transport answers the same reply whatever filter is sent, so only the reply
    // order is under test here.
    EXPECT_EQ(getAMIByName(*client, imageArgs("al2023-ami-2023*")), c.images.front().first)
        << c.name;
    EXPECT_EQ(transport->requests().size(), 1u) << c.name;
  }
}

TEST_F(AmiLookupBed, GetAMIFindsAParameterOnASecondPage) {
  // The bed's parameter listing, page by page, as the service pages it.
  std::vector<std::vector<Json>> pages;
  // Collects the bed's listing through the SDK's own paginator, so the test knows which names fall
  // on which page.
  for (const Json& page : ssm().paginate("GetParametersByPath", {{"Path", kPath}})) {
    pages.push_back(page.at("Parameters").get<std::vector<Json>>());
  }
  // A match on the second page needs at least two pages.
  ASSERT_GE(pages.size(), 2u);
  // A name on the second page of which no name on the first page ends.
  std::optional<Json> target;
  // The leaf, the text after the last '/', becomes the image text. A leaf that some first-page
  // name ends with would stop getAMI on page one, so such leaves are passed over.
  for (const Json& p : pages[1]) {
    const std::string name = p.at("Name");
    const std::string leaf = name.substr(name.rfind('/') + 1);
    bool earlier = false;
    for (const Json& q : pages[0]) {
      const std::string n = q.at("Name");
      earlier = earlier || (n.size() >= leaf.size() &&
                            n.compare(n.size() - leaf.size(), leaf.size(), leaf) == 0);
    }
    if (!earlier) {
      target = p;
      break;
    }
  }
  ASSERT_TRUE(target.has_value());
  const std::string name = target->at("Name");
  const std::string leaf = name.substr(name.rfind('/') + 1);
  // The listing calls above went through the bed, so faults are reset again right before the
  // lookup under test.
  bed().resetFaults();
  LogCapture log;
  EXPECT_EQ(getAMI(ssm(), imageArgs(leaf)), target->at("Value").get<std::string>());
  // Two listing requests reach the proxy: the match is on page two, and getAMI reads no page after
  // it.
  EXPECT_EQ(bed().proxyRequests("AmazonSSM.GetParametersByPath"), 2);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Lookup AMI for " + leaf,
                                      "  " + target->at("Value").get<std::string>()}));
}

TEST_F(AmiLookupBed, GetAMIByName) {
  const std::string pattern = "al2023-ami-2023*";
  // What the service lists for the same request: the first one is the answer.
  const Json images =
      ec2().call("DescribeImages", {{"ExecutableUsers", {"all"}},
                                    {"Filters", {{{"Name", "name"}, {"Values", {pattern}}}}},
                                    {"Owners", {"amazon"}},
                                    {"IncludeDeprecated", false}});
  ASSERT_FALSE(images.at("Images").empty());
  const std::string first = images.at("Images").at(0).at("ImageId");
  // Reset after the direct DescribeImages call, so the lookup itself runs with no armed fault.
  bed().resetFaults();
  LogCapture log;
  EXPECT_EQ(getAMIByName(ec2(), imageArgs(pattern)), first);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Lookup AMI for " + pattern, "  " + first}));
  // The EC2 query protocol flattens the lists into numbered fields such as Owner.1; sorting makes
  // the comparison independent of field order.
  const auto bodies = bed().proxyBodies("DescribeImages");
  ASSERT_EQ(bodies.size(), 1u);
  std::vector<std::string> fields;
  for (const auto& [k, v] : testbed::requestFields(bodies[0])) fields.push_back(k + "=" + v);
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"ExecutableBy.1=all", "Filter.1.Name=name",
                                              "Filter.1.Value.1=" + pattern,
                                              "IncludeDeprecated=false", "Owner.1=amazon"}));

  // Cleared so that only the second lookup's lines are compared.
  log.clear();
  // A pattern the bed lists no image for, so the Images array comes back empty and the lookup
  // stops.
  const std::string missing = "no-such-image-name-*";
  EXPECT_TRUE(endsWithStop([&] { getAMIByName(ec2(), imageArgs(missing)); }));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Lookup AMI for " + missing,
                                      "  **Error** Failed to find image " + missing}));
}
