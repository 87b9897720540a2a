// The image lookup: against literal EC2 replies for the ordering and the request, and against
// moto's Amazon images through the test bed.
#include "bin/lib/aws/aws.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "tests/support/bucket_bed.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/stops.h"

using testbed::LogLine;

namespace {

// Captured lines are filtered by this logger name, so other loggers' output does not disturb the
// comparisons.
const char* const kLogger = "orvanta_benchkit.bin.lib.aws";

LogLine info(const std::string& message) { return testbed::info(message, kLogger); }
LogLine error(const std::string& message) { return testbed::error(message, kLogger); }

struct Image {
  std::string id, name, created;
};

// Builds an EC2 DescribeImages reply in XML, with one item for each image, in the order given.
std::string describeImagesReply(const std::vector<Image>& images) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DescribeImagesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId><imagesSet>";
  for (const auto& i : images) {
    xml += "<item><imageId>" + i.id + "</imageId><imageLocation>amazon/" + i.name +
           "</imageLocation><imageState>available</imageState><imageOwnerId>137112412989"
           "</imageOwnerId>";
    // An empty `created` leaves the element out, producing a record without a CreationDate for the
    // lookup to reject.
    if (!i.created.empty()) xml += "<creationDate>" + i.created + "</creationDate>";
    xml +=
        "<isPublic>true</isPublic><architecture>x86_64</architecture><imageType>machine"
        "</imageType><imageOwnerAlias>amazon</imageOwnerAlias><name>" +
        i.name + "</name><rootDeviceType>ebs</rootDeviceType></item>";
  }
  return xml + "</imagesSet></DescribeImagesResponse>";
}

DeployArgs argsFor(const std::string& image, std::optional<std::string> region) {
  DeployArgs args;
  args.image = image;
  args.region = std::move(region);
  return args;
}

// Each test scripts the EC2 replies in transport_ and reads back the requests that were sent; the
// clock is a fake one and the log is captured.
class ScriptedImageTest : public ::testing::Test {
 protected:
  std::vector<LogLine> logged() const { return log_.linesOf(kLogger); }

  std::shared_ptr<testbed::ScriptedTransport> transport_ =
      std::make_shared<testbed::ScriptedTransport>();
  std::shared_ptr<sdk::Client> ec2_ = testbed::scriptedClient("ec2", transport_);
  testbed::ScratchDir scratch_{"orvanta-aws-test", testbed::ScratchDir::workInWithLog};
  sdk::ScopedClock clock_{std::make_shared<sdk::FakeClock>()};
  testbed::LogCapture log_;
};

TEST_F(ScriptedImageTest, AsksOnceForAmazonsAvailableX86ImagesOfThePattern) {
  transport_->add(testbed::xmlReply(
      describeImagesReply({{"ami-1", "al2023-ami-2023.1-x86_64", "2024-01-01T00:00:00.000Z"}})));

  EXPECT_EQ(get_latest_amazon_linux_ami(*ec2_, argsFor("al2023-ami-2023*", "us-east-1")), "ami-1");

  // Exactly one request was sent: no paging call and no retry.
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // formMap decodes the form body; the owner and the three filters must appear under this
  // numbering.
  EXPECT_EQ(testbed::formMap(requests[0].body), (std::map<std::string, std::string>{
                                                    {"Action", "DescribeImages"},
                                                    {"Version", "2016-11-15"},
                                                    {"Owner.1", "amazon"},
                                                    {"Filter.1.Name", "name"},
                                                    {"Filter.1.Value.1", "al2023-ami-2023*"},
                                                    {"Filter.2.Name", "state"},
                                                    {"Filter.2.Value.1", "available"},
                                                    {"Filter.3.Name", "architecture"},
                                                    {"Filter.3.Value.1", "x86_64"},
                                                }));
}

TEST_F(ScriptedImageTest, ChoosesTheNewestAndKeepsTheReplysOrderAmongEquals) {
  struct Case {
    const char* name;
    std::vector<Image> reply;
    std::string wantId;
  };
  const Case cases[] = {
      {"newest in the middle",
       {{"ami-old", "n-old", "2023-05-01T00:00:00.000Z"},
        {"ami-new", "n-new", "2024-06-01T00:00:00.000Z"},
        {"ami-mid", "n-mid", "2024-01-01T00:00:00.000Z"}},
       "ami-new"},
      {"newest last",
       {{"ami-a", "n-a", "2024-01-01T10:00:00.000Z"}, {"ami-b", "n-b", "2024-01-01T10:00:00.001Z"}},
       "ami-b"},
      {"equal dates: the first of the reply",
       {{"ami-first", "n-first", "2024-02-02T00:00:00.000Z"},
        {"ami-second", "n-second", "2024-02-02T00:00:00.000Z"},
        {"ami-older", "n-older", "2024-01-02T00:00:00.000Z"}},
       "ami-first"},
      {"equal dates, other order",
       {{"ami-older", "n-older", "2024-01-02T00:00:00.000Z"},
        {"ami-second", "n-second", "2024-02-02T00:00:00.000Z"},
        {"ami-first", "n-first", "2024-02-02T00:00:00.000Z"}},
       "ami-second"},
      {"one image", {{"ami-only", "n-only", "2020-01-01T00:00:00.000Z"}}, "ami-only"},
  };
  for (const auto& c : cases) {
    transport_->add(testbed::xmlReply(describeImagesReply(c.reply)));
    // mark counts the lines logged before this case, because the capture spans the whole loop;
    // only the lines from this call are compared.
    const std::size_t mark = logged().size();
    // Each call consumes the next reply that was added to the transport above.
    EXPECT_EQ(get_latest_amazon_linux_ami(*ec2_, argsFor("n-*", "eu-west-1")), c.wantId) << c.name;
    std::string wantName;
    for (const auto& i : c.reply) {
      if (i.id == c.wantId) wantName = i.name;
    }
    const auto lines = logged();
    EXPECT_EQ(
        std::vector<LogLine>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()),
        std::vector<LogLine>{info("- Found image " + wantName + " in eu-west-1 with " + c.wantId)})
        << c.name;
  }
}

TEST_F(ScriptedImageTest, AnAbsentRegionShowsAsNone) {
  transport_->add(
      testbed::xmlReply(describeImagesReply({{"ami-1", "img", "2024-01-01T00:00:00.000Z"}})));
  // A region of nullopt must show as "None" in the log line.
  get_latest_amazon_linux_ami(*ec2_, argsFor("img", std::nullopt));
  EXPECT_EQ(logged(), std::vector<LogLine>{info("- Found image img in None with ami-1")});
}

TEST_F(ScriptedImageTest, AnImageWithoutCreationDateFailsTheLookup) {
  transport_->add(testbed::xmlReply(
      describeImagesReply({{"ami-1", "img", "2024-01-01T00:00:00.000Z"}, {"ami-2", "img2", ""}})));
  // The record without a date comes second, after a valid one, and the lookup still fails, because
  // every date is read before sorting. Nothing is logged, since the failure comes before the log
  // line.
  EXPECT_THROW(get_latest_amazon_linux_ami(*ec2_, argsFor("img*", "us-east-1")), std::exception);
  EXPECT_TRUE(logged().empty());
}

TEST_F(ScriptedImageTest, NoImageStopsTheProgramWithStatusOne) {
  transport_->add(testbed::xmlReply(describeImagesReply({})));
  // stopStatus gives the status the call stopped with; here that must be 1, after exactly one
  // error line.
  EXPECT_EQ(testbed::stopStatus([&] {
              get_latest_amazon_linux_ami(*ec2_, argsFor("al2023-ami-2023*", "ap-south-1"));
            }),
            1);
  EXPECT_EQ(logged(), std::vector<LogLine>{
                          error("**Error** Failed to find image al2023-ami-2023* in ap-south-1")});
}

TEST_F(ScriptedImageTest, ServiceErrorsReachTheCaller) {
  // A 400 reply carrying an EC2 error document. The ClientError it produces must reach the test
  // with its code, and no line may be logged.
  transport_->add(
      testbed::xmlReply("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Errors><Error><Code>"
                        "InvalidParameterValue</Code><Message>bad filter</Message></Error></Errors>"
                        "<RequestID>r-1</RequestID></Response>",
                        400));
  try {
    get_latest_amazon_linux_ami(*ec2_, argsFor("x", "us-east-1"));
    FAIL() << "no error";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "InvalidParameterValue");
  }
  EXPECT_TRUE(logged().empty());
}

// --- against moto --------------------------------------------------------------------------------

class MotoImageBed : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test below finds this image in the bed.
  static void SetUpTestSuite() {
    // An image of our own account whose name fits the default pattern and which is newer than
    // every image of Amazon's: it must never be chosen.
    s3test::runBedPython(
        "import boto3\n"
        "boto3.client('ec2').register_image(Name='al2023-ami-2023-own-x86_64',\n"
        "    Architecture='x86_64', RootDeviceName='/dev/xvda')\n");
  }

  void SetUp() override {
    ec2_ = s3test::bedClient("ec2");
    // RunOutcome is reset around each test, so a status left by a stopped worker does not carry
    // into the next test.
    RunOutcome::reset();
  }
  void TearDown() override { RunOutcome::reset(); }

  std::vector<LogLine> logged() const { return log_.linesOf(kLogger); }

  // Amazon's images of a name pattern, whatever their architecture, in the reply's order.
  sdk::Json amazonImages(const std::string& pattern) const {
    // Asks without the architecture and state filters, so tests can see the images that the lookup
    // has to leave out.
    return ec2_
        ->call("DescribeImages",
               sdk::Json{{"Owners", {"amazon"}},
                         {"Filters", {{{"Name", "name"}, {"Values", {pattern}}}}}})
        .at("Images");
  }

  // Runs the lookup the way a worker does, where a stop ends only the worker. Returns the id,
  // or nullopt when the lookup stopped.
  std::optional<std::string> lookupInWorker(const DeployArgs& args) const {
    std::optional<std::string> id;
    // The lookup runs inside runWorker on a thread of its own. If it stops, the assignment never
    // happens and id stays nullopt.
    std::thread t([&] {
      orvanta::runWorker("lookup", [&] { id = get_latest_amazon_linux_ami(*ec2_, args); });
    });
    t.join();
    return id;
  }

  testbed::ScratchDir scratch_{"orvanta-aws-test", testbed::ScratchDir::workInWithLog};
  sdk::ScopedClock clock_{std::make_shared<sdk::FakeClock>()};
  testbed::LogCapture log_;
  std::shared_ptr<sdk::Client> ec2_;
};

TEST_F(MotoImageBed, TheDefaultPatternFindsAmazonsNewestX86Image) {
  // A default DeployArgs carries no region, so the log line must say "None".
  const std::string id = get_latest_amazon_linux_ami(*ec2_, DeployArgs{});

  // The newest x86_64 image of Amazon's (the first of the reply among equally new ones).
  const sdk::Json all = amazonImages("al2023-ami-2023*");
  std::optional<sdk::Json> newest;
  // Computes the expected image the way the lookup should: keep x86_64 images that are available,
  // then the first one of the greatest CreationDate, since only a strictly newer date replaces the
  // current pick.
  for (const auto& image : all) {
    if (image.at("Architecture") != "x86_64" || image.at("State") != "available") continue;
    if (!newest || image.at("CreationDate").get<std::string>() >
                       newest->at("CreationDate").get<std::string>()) {
      newest = image;
    }
  }
  ASSERT_TRUE(newest.has_value()) << all.dump();
  EXPECT_EQ(id, newest->at("ImageId"));
  EXPECT_EQ(logged(),
            std::vector<LogLine>{info("- Found image " + newest->at("Name").get<std::string>() +
                                      " in None with " + id)});
}

TEST_F(MotoImageBed, AnExactNameFindsThatImageOnlyWhenItIsAmazonsX86Image) {
  std::string x86Name, armName;
  std::map<std::string, std::string> idOf;
  // Keeps one name of each architecture, the last one seen, which is enough for a lookup by exact
  // name.
  for (const auto& image : amazonImages("al2023-ami-2023*")) {
    const std::string name = image.at("Name").get<std::string>();
    idOf[name] = image.at("ImageId").get<std::string>();
    (image.at("Architecture") == "x86_64" ? x86Name : armName) = name;
  }
  ASSERT_FALSE(x86Name.empty());
  ASSERT_FALSE(armName.empty());
  // Our own image is there, and is found when the owner is not asked for.
  const auto own = ec2_->call(
      "DescribeImages",
      sdk::Json{{"Filters", {{{"Name", "name"}, {"Values", {"al2023-ami-2023-own-x86_64"}}}}}});
  // Exactly one image carries the own name, so its absence from the lookup below can come only
  // from the owner filter.
  ASSERT_EQ(own.at("Images").size(), 1u) << own.dump();

  EXPECT_EQ(lookupInWorker(argsFor(x86Name, "us-east-1")), idOf[x86Name]);
  // Status 0 shows that the successful lookup left no stop status behind.
  EXPECT_EQ(RunOutcome().getStatus(), 0);

  struct Case {
    std::string image;
  };
  // Each miss must stop with status 1 and log one error line naming the pattern and the region.
  const Case misses[] = {
      {armName},                       // another architecture
      {"al2023-ami-2023-own-x86_64"},  // another owner
      {"no-such-image-*"},
  };
  for (const auto& c : misses) {
    RunOutcome::reset();
    const std::size_t mark = logged().size();
    ::testing::internal::CaptureStderr();
    // A worker's stop is reported on stderr, which is captured so that the "stopped with status 1"
    // text can be checked.
    EXPECT_FALSE(lookupInWorker(argsFor(c.image, "us-east-1")).has_value()) << c.image;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stopped with status 1"), std::string::npos) << err;
    EXPECT_EQ(RunOutcome().getStatus(), 1) << c.image;
    const auto lines = logged();
    EXPECT_EQ(
        std::vector<LogLine>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()),
        std::vector<LogLine>{error("**Error** Failed to find image " + c.image + " in us-east-1")})
        << c.image;
  }
}

TEST_F(MotoImageBed, NoMatchEndsTheProcessWithStatusOne) {
  DeployArgs args;
  args.image = "al2023-ami-1999*";
  // Runs on the test thread rather than in a worker, so the stop reaches stopStatus directly; with
  // no region set, the log says "None".
  EXPECT_EQ(testbed::stopStatus([&] { get_latest_amazon_linux_ami(*ec2_, args); }), 1);
  EXPECT_EQ(logged(),
            std::vector<LogLine>{error("**Error** Failed to find image al2023-ami-1999* in None")});
}

}  // namespace
