#include "bin/core/test_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// Every file name in `dir`, so a test can see that nothing was left beside the target.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Input text as a file holds it, and the exact bytes that the writer must produce for it after
// reading it.
TEST(TestConfigTest, RoundTripTextIsExact) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"letter e acute (UTF-8 in the file)",
       "[{\"gw_name\": \"caf\xc3\xa9\"}]",
       "[\n  {\n    \"gw_name\": \"caf\\u00e9\"\n  }\n]\n"},
      {"newline inside a value",
       "[{\"a\": \"x\\ny\"}]",
       "[\n  {\n    \"a\": \"x\\ny\"\n  }\n]\n"},
      {"null value of a virtual NAT gateway",
       "[{\"nat_gw_id\": \"nat-virtual-1\", \"gw_private_ip\": null}]",
       "[\n  {\n    \"nat_gw_id\": \"nat-virtual-1\",\n    \"gw_private_ip\": null\n  }\n]\n"},
      {"numbers carried through",
       "[{\"n\": 42, \"neg\": -7, \"f\": 1.5, \"big\": 18446744073709551615}]",
       "[\n  {\n    \"n\": 42,\n    \"neg\": -7,\n    \"f\": 1.5,\n"
       "    \"big\": 18446744073709551615\n  }\n]\n"},
      {"empty list", "[]", "[]\n"},
      {"empty list with blanks around it", "  [ \n ]  \n", "[]\n"},
      {"compact input of two NAT entries",
       "[{\"nat_gw_id\":\"nat-1\",\"gw_private_ip\":\"10.0.0.5\",\"gw_public_ip\":\"3.3.3.3\","
       "\"gw_subnet_id\":\"subnet-a\",\"gw_subnet_cidr\":\"10.0.0.0/24\",\"private_subnet_id\":"
       "\"subnet-b\",\"private_subnet_cidr\":\"10.0.1.0/24\",\"private_subnet_gw_ip\":\"10.0.1.1\"},"
       "{\"nat_gw_id\":\"nat-2\",\"private_subnet_id\":\"\"}]",
       "[\n"
       "  {\n"
       "    \"nat_gw_id\": \"nat-1\",\n"
       "    \"gw_private_ip\": \"10.0.0.5\",\n"
       "    \"gw_public_ip\": \"3.3.3.3\",\n"
       "    \"gw_subnet_id\": \"subnet-a\",\n"
       "    \"gw_subnet_cidr\": \"10.0.0.0/24\",\n"
       "    \"private_subnet_id\": \"subnet-b\",\n"
       "    \"private_subnet_cidr\": \"10.0.1.0/24\",\n"
       "    \"private_subnet_gw_ip\": \"10.0.1.1\"\n"
       "  },\n"
       "  {\n"
       "    \"nat_gw_id\": \"nat-2\",\n"
       "    \"private_subnet_id\": \"\"\n"
       "  }\n"
       "]\n"},
      {"keys stay in file order, never sorted",
       "[{\"z\": \"1\", \"a\": \"2\", \"m\": \"3\"}]",
       "[\n  {\n    \"z\": \"1\",\n    \"a\": \"2\",\n    \"m\": \"3\"\n  }\n]\n"},
      {"booleans, nested values, empty object and empty list inside an entry",
       "[{\"t\": true, \"f\": false, \"o\": {\"k\": [1, {}]}, \"e\": {}, \"l\": []}]",
       "[\n  {\n    \"t\": true,\n    \"f\": false,\n    \"o\": {\n      \"k\": [\n        1,\n"
       "        {}\n      ]\n    },\n    \"e\": {},\n    \"l\": []\n  }\n]\n"},
      {"character above U+FFFF as a surrogate pair with lowercase hex",
       "[{\"s\": \"\xf0\x9f\x98\x80\"}]",
       "[\n  {\n    \"s\": \"\\ud83d\\ude00\"\n  }\n]\n"},
      {"quote, backslash and slash",
       "[{\"q\": \"a\\\"b\\\\c/d\"}]",
       "[\n  {\n    \"q\": \"a\\\"b\\\\c/d\"\n  }\n]\n"},
      {"short escapes, other control characters and DEL",
       "[{\"c\": \"\\b\\f\\r\\t\\u0001\\u001f\\u007f~ \"}]",
       "[\n  {\n    \"c\": \"\\b\\f\\r\\t\\u0001\\u001f\\u007f~ \"\n  }\n]\n"},
      {"key outside ASCII", "[{\"cl\xc3\xa9\": \"v\"}]",
       "[\n  {\n    \"cl\\u00e9\": \"v\"\n  }\n]\n"},
  };
  testbed::ScratchDir dir("test_config");
  for (const auto& c : cases) {
    const std::string in = dir.write("in.json", c.input);
    const std::string out = dir.path() + "/out.json";
    writeTestConfig(out, readTestConfig(in));
    EXPECT_EQ(testbed::readFile(out), c.expected) << c.name;
    // The written text reads back to the same document and is a fixed point of the writer.
    writeTestConfig(out, readTestConfig(out));
    EXPECT_EQ(testbed::readFile(out), c.expected) << c.name << " (second pass)";
  }
}

TEST(TestConfigTest, LoggedTextIsTheFileWithoutItsNewline) {
  const sdk::Json entries = sdk::Json::parse(R"([{"gw_name":"spoke-1","gw_private_ip":"10.1.0.4"}])");
  testbed::ScratchDir dir("test_config");
  const std::string out = dir.path() + "/out.json";
  writeTestConfig(out, entries);
  EXPECT_EQ(testConfigText(entries) + "\n", testbed::readFile(out));
  EXPECT_EQ(testConfigText(entries),
            "[\n  {\n    \"gw_name\": \"spoke-1\",\n    \"gw_private_ip\": \"10.1.0.4\"\n  }\n]");
}

TEST(TestConfigTest, AddedKeysGoLastAndExistingKeysKeepTheirPlace) {
  sdk::Json entries = sdk::Json::parse(
      R"([{"gw_subnet_id":"subnet-a","ec2_ip":"1.1.1.1","private_subnet_id":"subnet-b"}])");
  entries[0]["ec2_ip"] = "2.2.2.2";
  entries[0]["ec2_2nd_private_ip"] = "10.0.1.9";
  EXPECT_EQ(testConfigText(entries),
            "[\n  {\n    \"gw_subnet_id\": \"subnet-a\",\n    \"ec2_ip\": \"2.2.2.2\",\n"
            "    \"private_subnet_id\": \"subnet-b\",\n    \"ec2_2nd_private_ip\": \"10.0.1.9\"\n"
            "  }\n]");
}

TEST(TestConfigTest, ReaderFailures) {
  testbed::ScratchDir dir("test_config");
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not JSON", "[{\"a\": "},
      {"trailing text", "[] x"},
      {"empty file", ""},
      {"invalid UTF-8 in a string", "[{\"a\": \"\xc3\x28\"}]"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("bad.json", c.content);
    EXPECT_THROW(readTestConfig(path), sdk::Json::parse_error) << c.name;
  }
  try {
    readTestConfig(dir.path() + "/missing.json");
    FAIL() << "a missing file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos) << e.what();
  }
  // A folder is not a test configuration.
  EXPECT_ANY_THROW(readTestConfig(dir.path()));
}

TEST(TestConfigTest, ReaderChecksNoShape) {
  testbed::ScratchDir dir("test_config");
  EXPECT_EQ(readTestConfig(dir.write("o.json", "{\"a\": 1}")), sdk::Json::parse("{\"a\": 1}"));
  EXPECT_EQ(readTestConfig(dir.write("s.json", "\"text\"")), "text");
}

TEST(TestConfigTest, OutputMayReplaceItsOwnInput) {
  testbed::ScratchDir dir("test_config");
  const std::string path = dir.write("config.json", R"([{"private_subnet_id":"subnet-b"}])");
  sdk::Json entries = readTestConfig(path);
  entries[0]["ec2_ip"] = "1.2.3.4";
  writeTestConfig(path, entries);
  EXPECT_EQ(testbed::readFile(path),
            "[\n  {\n    \"private_subnet_id\": \"subnet-b\",\n    \"ec2_ip\": \"1.2.3.4\"\n  }\n]\n");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(TestConfigTest, RelativePathIsTakenFromTheWorkingDirectory) {
  testbed::ScratchDir dir("test_config");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  writeTestConfig("plain.json", sdk::Json::array());
  fs::current_path(old);
  EXPECT_EQ(testbed::readFile(dir.path() + "/plain.json"), "[]\n");
}

TEST(TestConfigTest, FailedWriteLeavesTargetAndFolderAsTheyWere) {
  testbed::ScratchDir dir("test_config");
  const sdk::Json entries = sdk::Json::parse(R"([{"a":"b"}])");
  // Missing folder: not created, nothing written.
  EXPECT_THROW(writeTestConfig(dir.path() + "/no/such/out.json", entries), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path() + "/no"));
  // A folder in the target's place: the rename fails, the temporary file is removed.
  testbed::writeFile(dir.path() + "/taken/inside.txt", "keep");
  try {
    writeTestConfig(dir.path() + "/taken", entries);
    FAIL() << "a folder was replaced";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("taken"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testbed::readFile(dir.path() + "/taken/inside.txt"), "keep");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
}

TEST(TestConfigTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  // The target's name is replaced as a whole; a link planted at the output path cannot redirect
  // the write into another file.
  testbed::ScratchDir dir("test_config");
  const std::string victim = dir.write("victim.txt", "untouched");
  fs::create_symlink(victim, dir.path() + "/out.json");
  writeTestConfig(dir.path() + "/out.json", sdk::Json::array());
  EXPECT_EQ(testbed::readFile(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir.path() + "/out.json"));
  EXPECT_EQ(testbed::readFile(dir.path() + "/out.json"), "[]\n");
}
