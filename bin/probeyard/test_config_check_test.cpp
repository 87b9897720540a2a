/*
 * Tests the configuration checks on parsed JSON texts. A table of refusals is run under both
 * deployment and revert, each with its own expected message or acceptance. A second set of texts
 * must pass both uses. End-to-end cases go through readUsableTestConfig in a scratch folder and
 * check the single logged error line, the stop status, and that no file is left behind.
 */
#include "bin/probeyard/test_config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/stop.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

// A NAT entry as discovery writes it, for the gateway subnet `gw` and private subnet `priv`.
std::string natEntry(const std::string& gw, const std::string& priv) {
  // Builds an entry with every key the checks read, so a case that changes one key differs from a
  // valid entry only there. gw and priv are spliced into the JSON text without escaping.
  return R"({"nat_gw_id": "nat-1", "gw_private_ip": "10.0.0.5", "gw_public_ip": "3.3.3.3",)"
         R"( "gw_subnet_id": ")" +
         gw +
         R"(", "gw_subnet_cidr": "10.0.0.0/24",)"
         R"( "private_subnet_id": ")" +
         priv +
         R"(", "private_subnet_cidr": "10.0.1.0/24",)"
         R"( "private_subnet_gw_ip": "10.0.1.1"})";
}

// Passed as the path to checkTestConfig; it appears verbatim in every expected message through the
// prefix `at`.
const char* const kPath = "in.json";

TEST(TestConfigCheckTest, RefusalsNameTheFileTheEntryAndTheKey) {
  const std::string good = natEntry("subnet-a", "subnet-b");
  struct Case {
    const char* name;
    std::string text;
    std::string deployment;  // the error for a deployment
    std::string revert;      // and for a revert ("": accepted)
  };
  const std::string at = "test configuration in.json: ";
  const Case cases[] = {
      {"an object, not a list", good, "test configuration in.json is not a list of entries",
       "test configuration in.json is not a list of entries"},
      {"an empty list", "[]", "test configuration in.json has no entry",
       "test configuration in.json has no entry"},
      {"an entry that is text", "[" + good + R"(, "subnet-c"])", at + "entry 2 is not an object",
       at + "entry 2 is not an object"},
      {"first entry without gw_subnet_id", R"([{"private_subnet_id": ""}])",
       at + "entry 1 has no \"gw_subnet_id\"", at + "entry 1 has no \"gw_subnet_id\""},
      {"entry without private_subnet_id",
       "[" + good + R"(, {"nat_gw_id": "nat-2", "gw_subnet_id": "subnet-c"}])",
       at + "entry 2 has no \"private_subnet_id\"", at + "entry 2 has no \"private_subnet_id\""},
      {"private_subnet_id a number",
       "[" + good + R"(, {"gw_subnet_id": "subnet-c", "private_subnet_id": 7}])",
       at + "entry 2: \"private_subnet_id\" is number, not text",
       at + "entry 2: \"private_subnet_id\" is number, not text"},
      {"private_subnet_id null", R"([{"gw_subnet_id": "subnet-a", "private_subnet_id": null}])",
       at + "entry 1: \"private_subnet_id\" is null, not text",
       at + "entry 1: \"private_subnet_id\" is null, not text"},
      {"a deployed entry whose gw_subnet_id is a list",
       "[" + good + R"(, {"gw_subnet_id": ["subnet-c"], "private_subnet_id": "subnet-d"}])",
       at + "entry 2: \"gw_subnet_id\" is array, not text",
       at + "entry 2: \"gw_subnet_id\" is array, not text"},
      {"private_subnet_cidr null",
       "[" + good +
           R"(, {"gw_private_ip": "10.0.0.6", "gw_subnet_id": "subnet-c",)"
           R"( "private_subnet_id": "subnet-d", "private_subnet_cidr": null}])",
       at + "entry 2: \"private_subnet_cidr\" is null, not text", ""},
      {"private_subnet_cidr not a network",
       R"([{"gw_private_ip": null, "gw_subnet_id": "subnet-a", "private_subnet_id": "subnet-b",)"
       R"( "private_subnet_cidr": "10.0.1.0"}])",
       at + "entry 1: \"private_subnet_cidr\" is not an IPv4 network: 10.0.1.0", ""},
      {"no private_subnet_cidr",
       R"([{"gw_private_ip": null, "gw_subnet_id": "subnet-a", "private_subnet_id": "subnet-b"}])",
       at + "entry 1 has no \"private_subnet_cidr\"", ""},
      {"no gw_private_ip",
       R"([{"gw_subnet_id": "subnet-a", "private_subnet_id": "subnet-b",)"
       R"( "private_subnet_cidr": "10.0.1.0/24"}])",
       at + "entry 1 has no \"gw_private_ip\"", ""},
      {"private subnet is the gateway subnet",
       "[" + good + ", " + natEntry("subnet-c", "subnet-c") + "]",
       at + "entry 2: \"private_subnet_id\" and \"gw_subnet_id\" name the same subnet subnet-c; "
            "the second interface needs a private subnet of its own",
       at + "entry 2: \"private_subnet_id\" and \"gw_subnet_id\" name the same subnet subnet-c; "
            "the second interface needs a private subnet of its own"},
      {"the first entry's private subnet is its gateway subnet",
       "[" + natEntry("subnet-a", "subnet-a") + "]",
       at + "entry 1: \"private_subnet_id\" and \"gw_subnet_id\" name the same subnet subnet-a; "
            "the second interface needs a private subnet of its own",
       at + "entry 1: \"private_subnet_id\" and \"gw_subnet_id\" name the same subnet subnet-a; "
            "the second interface needs a private subnet of its own"},
      {"two entries in one gateway subnet",
       "[" + good + ", " + natEntry("subnet-c", "subnet-d") + ", " +
           natEntry("subnet-a", "subnet-e") + "]",
       at + "entries 1 and 3 both name the gateway subnet subnet-a (\"gw_subnet_id\"), which "
            "holds one test instance",
       at + "entries 1 and 3 both name the gateway subnet subnet-a (\"gw_subnet_id\"), which "
            "holds one test instance"},
  };
  // Each text is parsed once and checked under both uses. A throw is compared with the expected
  // message, and a normal return is right only when the expected message is empty.
  for (const auto& c : cases) {
    const sdk::Json entries = sdk::Json::parse(c.text);
    for (const ConfigUse use : {ConfigUse::deployment, ConfigUse::revert}) {
      const std::string& expected = use == ConfigUse::deployment ? c.deployment : c.revert;
      const char* road = use == ConfigUse::deployment ? "deployment" : "revert";
      try {
        checkTestConfig(entries, kPath, use);
        // Reached only when the check accepted the text, so a non-empty expectation here reports a
        // refusal that did not happen.
        EXPECT_EQ(expected, "") << c.name << " (" << road << ") passed";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), expected) << c.name << " (" << road << ")";
      }
    }
  }
}

// These texts must pass both uses. In the first, the spoke entry's null gw_private_ip passes
// because only its presence is checked. In the second, skipped entries may repeat the gateway
// subnet or lack it, as long as the first entry keeps gw_subnet_id. In the third, keys that no
// step reads may hold any type.
TEST(TestConfigCheckTest, SkippedEntriesAndValuesThatNoStepReadsPass) {
  const std::string texts[] = {
      // Discovery's own entries, NAT and spoke; a virtual NAT gateway's null address.
      "[" + natEntry("subnet-a", "subnet-b") +
          R"(, {"gw_name": "spoke-1", "gw_private_ip":)"
          R"( null, "gw_subnet_id": "subnet-c", "gw_subnet_cidr": "10.0.2.0/24", "private_subnet_id":)"
          R"( "subnet-d", "private_subnet_cidr": "10.0.3.0/24", "private_subnet_gw_ip": "10.0.3.1"}])",
      // Skipped entries are not checked further: one gateway subnet twice, keys missing.
      "[" + natEntry("subnet-a", "subnet-b") +
          R"(, {"gw_subnet_id": "subnet-a", "private_subnet_id": ""}, {"private_subnet_id": ""}])",
      // Only skipped entries; values of keys that no step reads may be anything.
      R"([{"gw_subnet_id": "subnet-a", "private_subnet_id": "", "nat_gw_id": 5, "x": [1, {}]}])",
  };
  for (const auto& text : texts) {
    for (const ConfigUse use : {ConfigUse::deployment, ConfigUse::revert}) {
      EXPECT_NO_THROW(checkTestConfig(sdk::Json::parse(text), kPath, use)) << text;
    }
  }
}

// Each case runs with a fresh log capture. It must stop with status 1 after exactly one error
// line, whose text includes the system's error description.
TEST(TestConfigCheckTest, AFileThatCannotBeUsedStopsTheRunWithAnErrorLine) {
  testbed::ScratchDir dir("config_check", testbed::ScratchDir::workIn);
  const std::string good = "[" + natEntry("subnet-a", "subnet-b") + "]";
  dir.write("good.json", good);
  dir.write("dup.json",
            "[" + natEntry("subnet-a", "subnet-b") + ", " + natEntry("subnet-a", "subnet-c") + "]");
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> output;
    ConfigUse use;
    std::string line;
  };
  // The missing input is tried as a revert, which fails at reading before any output check. The
  // other three are deployments. The two output cases differ in the step their messages name:
  // creating a temporary file in a missing folder, and writing to a path that is a folder.
  const Case cases[] = {
      {"missing input", "missing.json", "out.json", ConfigUse::revert,
       "  **Error** cannot open test configuration missing.json: No such file or directory"},
      {"two entries in one subnet", "dup.json", "out.json", ConfigUse::deployment,
       "  **Error** test configuration dup.json: entries 1 and 2 both name the gateway subnet "
       "subnet-a (\"gw_subnet_id\"), which holds one test instance"},
      {"output in a missing folder", "good.json", "no/out.json", ConfigUse::deployment,
       "  **Error** cannot create a temporary file for no/out.json: No such file or directory"},
      {"output is a folder", "good.json", ".", ConfigUse::deployment,
       "  **Error** cannot write test configuration .: Is a directory"},
  };
  for (const auto& c : cases) {
    testbed::LogCapture capture;
    DeployArgs args;
    args.test_config = c.input;
    args.output_test_config = c.output;
    try {
      // readUsableTestConfig returns only when the file is usable, so reaching the next line means
      // a bad file was accepted.
      readUsableTestConfig(args, c.use);
      ADD_FAILURE() << c.name << " was used";
    } catch (const orvanta::Stop& stop) {
      EXPECT_EQ(stop.status(), 1) << c.name;
    }
    // Compares the whole capture, so any extra log line beyond the one error also fails the case.
    EXPECT_EQ(capture.lines(), std::vector<testbed::LogLine>{testbed::error(c.line)}) << c.name;
  }
  // What was tried left nothing behind.
  EXPECT_EQ(testbed::filesBelow(dir.path()), (std::set<std::string>{"dup.json", "good.json"}));

  // With a good file and a deployment, the parsed entries come back unchanged. Although out.json
  // was checked for writing, it does not exist afterwards.
  DeployArgs args;
  args.test_config = "good.json";
  args.output_test_config = "out.json";
  EXPECT_EQ(readUsableTestConfig(args, ConfigUse::deployment), sdk::Json::parse(good));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.json")));
}

}  // namespace
