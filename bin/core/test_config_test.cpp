/*
 * Tests the reader and writer of test configurations. Text read with readTestConfig and written
 * back with writeTestConfig must come out as exact JSON indented by two spaces, with keys in file
 * order and text outside ASCII escaped; testConfigText must give the same text without the final
 * newline. Reader tests cover malformed, too deep or too wide input and paths that are not regular
 * files. Writer tests cover replacing the input, failures that leave the folder as it was,
 * symbolic links, pipes, devices and descriptor paths such as /dev/fd/N, and
 * checkTestConfigWritable is expected to refuse what the writer refuses. Each test works in its
 * own testbed::ScratchDir, and namesIn lists that folder to show that no extra file stayed behind.
 */
#include "bin/core/test_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// Every file name in `dir`, so a test can see that nothing was left beside the target.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  // Only the last path component is kept, so the result compares against plain names such as
  // "config.json".
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so sorting is what lets the result be compared with a
  // literal list.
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
  // Each case is checked twice: once on the writer's text made from the input, and once more after
  // reading that output back. For example "  [ \n ]  \n" must become "[]\n", and reading "[]\n"
  // must give "[]\n" again.
  const Case cases[] = {
      {"letter e acute (UTF-8 in the file)", "[{\"gw_name\": \"caf\xc3\xa9\"}]",
       "[\n  {\n    \"gw_name\": \"caf\\u00e9\"\n  }\n]\n"},
      {"newline inside a value", "[{\"a\": \"x\\ny\"}]", "[\n  {\n    \"a\": \"x\\ny\"\n  }\n]\n"},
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
       "\"subnet-b\",\"private_subnet_cidr\":\"10.0.1.0/"
       "24\",\"private_subnet_gw_ip\":\"10.0.1.1\"},"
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
      {"keys stay in file order, never sorted", "[{\"z\": \"1\", \"a\": \"2\", \"m\": \"3\"}]",
       "[\n  {\n    \"z\": \"1\",\n    \"a\": \"2\",\n    \"m\": \"3\"\n  }\n]\n"},
      {"booleans, nested values, empty object and empty list inside an entry",
       "[{\"t\": true, \"f\": false, \"o\": {\"k\": [1, {}]}, \"e\": {}, \"l\": []}]",
       "[\n  {\n    \"t\": true,\n    \"f\": false,\n    \"o\": {\n      \"k\": [\n        1,\n"
       "        {}\n      ]\n    },\n    \"e\": {},\n    \"l\": []\n  }\n]\n"},
      {"character above U+FFFF as a surrogate pair with lowercase hex",
       "[{\"s\": \"\xf0\x9f\x98\x80\"}]", "[\n  {\n    \"s\": \"\\ud83d\\ude00\"\n  }\n]\n"},
      {"quote, backslash and slash", "[{\"q\": \"a\\\"b\\\\c/d\"}]",
       "[\n  {\n    \"q\": \"a\\\"b\\\\c/d\"\n  }\n]\n"},
      {"short escapes, other control characters and DEL",
       "[{\"c\": \"\\b\\f\\r\\t\\u0001\\u001f\\u007f~ \"}]",
       "[\n  {\n    \"c\": \"\\b\\f\\r\\t\\u0001\\u001f\\u007f~ \"\n  }\n]\n"},
      {"key outside ASCII", "[{\"cl\xc3\xa9\": \"v\"}]",
       "[\n  {\n    \"cl\\u00e9\": \"v\"\n  }\n]\n"},
  };
  // One scratch folder serves every case; in.json and out.json are overwritten on each pass of the
  // loop.
  testbed::ScratchDir dir("test_config");
  for (const auto& c : cases) {
    const std::string in = dir.write("in.json", c.input);
    const std::string out = dir.path() + "/out.json";
    // Reading and writing are chained directly, so the test code never touches the parsed document
    // between them.
    writeTestConfig(out, readTestConfig(in));
    EXPECT_EQ(testbed::readFile(out), c.expected) << c.name;
    // The written text reads back to the same document and is a fixed point of the writer.
    writeTestConfig(out, readTestConfig(out));
    EXPECT_EQ(testbed::readFile(out), c.expected) << c.name << " (second pass)";
  }
}

TEST(TestConfigTest, LoggedTextIsTheFileWithoutItsNewline) {
  const sdk::Json entries =
      sdk::Json::parse(R"([{"gw_name":"spoke-1","gw_private_ip":"10.1.0.4"}])");
  testbed::ScratchDir dir("test_config");
  const std::string out = dir.path() + "/out.json";
  writeTestConfig(out, entries);
  // Comparing in both directions pins that the file and the logged text differ only by the one
  // trailing newline.
  EXPECT_EQ(testConfigText(entries) + "\n", testbed::readFile(out));
  EXPECT_EQ(testConfigText(entries),
            "[\n  {\n    \"gw_name\": \"spoke-1\",\n    \"gw_private_ip\": \"10.1.0.4\"\n  }\n]");
}

TEST(TestConfigTest, AddedKeysGoLastAndExistingKeysKeepTheirPlace) {
  sdk::Json entries = sdk::Json::parse(
      R"([{"gw_subnet_id":"subnet-a","ec2_ip":"1.1.1.1","private_subnet_id":"subnet-b"}])");
  // Assigning to a key that the entry already has must keep that key in its place, second; the key
  // added next must go after every key that came from the file.
  entries[0]["ec2_ip"] = "2.2.2.2";
  entries[0]["ec2_2nd_private_ip"] = "10.0.1.9";
  EXPECT_EQ(testConfigText(entries),
            "[\n  {\n    \"gw_subnet_id\": \"subnet-a\",\n    \"ec2_ip\": \"2.2.2.2\",\n"
            "    \"private_subnet_id\": \"subnet-b\",\n    \"ec2_2nd_private_ip\": \"10.0.1.9\"\n"
            "  }\n]");
}

// `depth` arrays, one inside the other, holding `inner`.
std::string nested(int depth, const std::string& inner) {
  // For example nested(2, "x") gives "[[x]]", and a depth of 0 gives `inner` alone.
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(TestConfigTest, ReaderFailuresNameTheFileAndWhereTheyAre) {
  testbed::ScratchDir dir("test_config");
  const std::string path = dir.file("bad.json");
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // what the error says after "test configuration <path>"
  };
  // The first four cases fail while parsing and name only the file. The others parse but break a
  // limit, and their messages also name the entry, counted from 1, and the top-level key of that
  // entry where it has one. So the array nested under "o" is reported at key "o", and a bare list
  // of lists has no key at all.
  const Case cases[] = {
      {"not JSON", "[{\"a\": ", " is not valid JSON: "},
      {"trailing text", "[] x", " is not valid JSON: "},
      {"empty file", "", " is not valid JSON: "},
      {"invalid UTF-8 in a string", "[{\"a\": \"\xc3\x28\"}]", " is not valid JSON: "},
      {"100000 nested arrays in an entry",
       "[{\"a\": \"b\"}, {\"deep\": " + nested(100000, "") + "}]",
       ", entry 2, key \"deep\": arrays and objects nest deeper than 64 levels"},
      {"one level too deep", nested(kTestConfigMaxDepth + 1, ""),
       ", entry 1: arrays and objects nest deeper than 64 levels"},
      {"integer beyond the 64-bit range",
       "[{\"a\": 1}, {\"gw_subnet_id\": \"s\", \"n\": 123456789012345678901234567890}]",
       ", entry 2, key \"n\": the integer 123456789012345678901234567890 is beyond the 64-bit "
       "range"},
      {"negative integer beyond the 64-bit range, nested in a key",
       "[{\"o\": {\"k\": [-9223372036854775809]}}]",
       ", entry 1, key \"o\": the integer -9223372036854775809 is beyond the 64-bit range"},
  };
  for (const auto& c : cases) {
    // The same bad.json is rewritten for each case, so the path inside the expected prefix stays
    // the same throughout.
    testbed::writeFile(path, c.content);
    try {
      readTestConfig(path);
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::runtime_error& e) {
      // rfind(prefix, 0) == 0 checks that the message starts with the expected text; the parser's
      // own detail after "is not valid JSON: " is left unchecked.
      EXPECT_EQ(std::string(e.what()).rfind("test configuration " + path + c.expected, 0), 0u)
          << c.name << ": " << e.what();
    }
  }
  // The deepest nesting allowed and the widest integers are read and written back as they were.
  const std::string deepest = nested(kTestConfigMaxDepth, "");
  EXPECT_EQ(readTestConfig(dir.write("deep.json", deepest)), sdk::Json::parse(deepest));
  // The least signed and the largest unsigned 64-bit values. Both must come back digit for digit,
  // which shows that the limits checked above are inclusive.
  const std::string widest = "[{\"min\": -9223372036854775808, \"max\": 18446744073709551615}]";
  writeTestConfig(dir.file("out.json"), readTestConfig(dir.write("wide.json", widest)));
  EXPECT_EQ(
      testbed::readFile(dir.file("out.json")),
      "[\n  {\n    \"min\": -9223372036854775808,\n    \"max\": 18446744073709551615\n  }\n]\n");
}

TEST(TestConfigTest, ReaderRefusesWhatIsNotAFileWithoutWaitingForIt) {
  testbed::ScratchDir dir("test_config");
  const std::string fifo = dir.file("pipe.json");
  // A named pipe with no writer. A reader that opened it and waited for data would hang here, so
  // the test getting past this case shows that the pipe was refused at once.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  // A missing file fails at open and carries the system's message. The pipe, a character device
  // and a folder all open, but then fail the regular-file check with "cannot read" instead.
  const Case cases[] = {
      {dir.file("missing.json"), "cannot open test configuration " + dir.file("missing.json") +
                                     ": No such file or directory"},
      {fifo, "cannot read test configuration " + fifo + ": not a regular file"},
      {"/dev/zero", "cannot read test configuration /dev/zero: not a regular file"},
      {dir.path(), "cannot read test configuration " + dir.path() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    try {
      readTestConfig(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
  // A link to a regular file is read through.
  fs::create_symlink(dir.write("real.json", "[]"), dir.file("link.json"));
  EXPECT_EQ(readTestConfig(dir.file("link.json")), sdk::Json::array());
}

TEST(TestConfigTest, ReaderChecksNoShape) {
  testbed::ScratchDir dir("test_config");
  // Anything that parses as JSON is returned, an object or a bare string alike. Only the syntax
  // and the limits are checked.
  EXPECT_EQ(readTestConfig(dir.write("o.json", "{\"a\": 1}")), sdk::Json::parse("{\"a\": 1}"));
  EXPECT_EQ(readTestConfig(dir.write("s.json", "\"text\"")), "text");
}

TEST(TestConfigTest, OutputMayReplaceItsOwnInput) {
  testbed::ScratchDir dir("test_config");
  const std::string path = dir.write("config.json", R"([{"private_subnet_id":"subnet-b"}])");
  sdk::Json entries = readTestConfig(path);
  entries[0]["ec2_ip"] = "1.2.3.4";
  // The output overwrites the very file that was just read. The result must hold the old key first
  // and the added key after it.
  writeTestConfig(path, entries);
  EXPECT_EQ(
      testbed::readFile(path),
      "[\n  {\n    \"private_subnet_id\": \"subnet-b\",\n    \"ec2_ip\": \"1.2.3.4\"\n  }\n]\n");
  // Exactly one name in the folder: nothing besides the replaced file is left next to it.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(TestConfigTest, RelativePathIsTakenFromTheWorkingDirectory) {
  testbed::ScratchDir dir("test_config");
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is set back right after the write,
  // before anything else runs.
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
  // A folder in the target's place is refused; no temporary file is left.
  testbed::writeFile(dir.path() + "/taken/inside.txt", "keep");
  try {
    writeTestConfig(dir.path() + "/taken", entries);
    FAIL() << "a folder was replaced";
  } catch (const std::runtime_error& e) {
    // Only that the message names the target is checked; its wording is left to the writer.
    EXPECT_NE(std::string(e.what()).find("taken"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testbed::readFile(dir.path() + "/taken/inside.txt"), "keep");
  // A single entry in the scratch folder means that no temporary file survived the failed attempt.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
}

TEST(TestConfigTest, SymbolicLinksAreFollowedToTheFileThatTheyName) {
  testbed::ScratchDir dir("test_config");
  const sdk::Json entries = sdk::Json::parse(R"([{"a":"b"}])");
  const std::string text = "[\n  {\n    \"a\": \"b\"\n  }\n]\n";
  testbed::writeFile(dir.file("data/real.json"), "old");
  // A relative link to a relative link to the file, from another folder.
  fs::create_directories(dir.file("links"));
  // Link targets are resolved from the link's own folder. So out/out.json leads through
  // links/first.json to data/real.json.
  fs::create_symlink("../data/real.json", dir.file("links/first.json"));
  fs::create_directories(dir.file("out"));
  fs::create_symlink("../links/first.json", dir.file("out/out.json"));
  writeTestConfig(dir.file("out/out.json"), entries);
  // The text lands in the final file while both links stay links. The writer therefore resolved
  // the chain instead of putting a file in place of a link.
  EXPECT_EQ(testbed::readFile(dir.file("data/real.json")), text);
  EXPECT_TRUE(fs::is_symlink(dir.file("out/out.json")));
  EXPECT_TRUE(fs::is_symlink(dir.file("links/first.json")));
  // The folder of the real file also holds nothing but that file after the write.
  EXPECT_EQ(namesIn(dir.file("data")), std::vector<std::string>{"real.json"});
  // A link that names nothing yet: the file that it names is created.
  fs::create_symlink("made.json", dir.file("data/dangling.json"));
  writeTestConfig(dir.file("data/dangling.json"), entries);
  EXPECT_EQ(testbed::readFile(dir.file("data/made.json")), text);
  EXPECT_TRUE(fs::is_symlink(dir.file("data/dangling.json")));
  // A link into a folder that does not exist: nothing is made.
  fs::create_symlink("no/such/file.json", dir.file("data/broken.json"));
  // When the link leads into a missing folder, both the check and the write must fail, and neither
  // may create that folder.
  EXPECT_THROW(checkTestConfigWritable(dir.file("data/broken.json")), std::runtime_error);
  EXPECT_THROW(writeTestConfig(dir.file("data/broken.json"), entries), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.file("data/no")));
}

TEST(TestConfigTest, WhatIsNotARegularFileIsWrittenInPlace) {
  testbed::ScratchDir dir("test_config");
  const sdk::Json entries = sdk::Json::parse(R"([{"a":"b"}])");
  const std::string fifo = dir.file("pipe.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a pipe for writing blocks until a reader opens it, so the reader thread is started
  // before the check and the write.
  std::thread reader([&] { received = testbed::readFile(fifo); });
  checkTestConfigWritable(fifo);
  writeTestConfig(fifo, entries);
  // readFile in the thread ends when it reaches end of file, which comes only after the writer has
  // closed the pipe; join waits for that.
  reader.join();
  EXPECT_EQ(received, "[\n  {\n    \"a\": \"b\"\n  }\n]\n");
  // The pipe is still a pipe afterwards, and no regular file was put in its place.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"pipe.json"});
  // A device, also through a link.
  fs::create_symlink("/dev/null", dir.file("null.json"));
  checkTestConfigWritable(dir.file("null.json"));
  writeTestConfig(dir.file("null.json"), entries);
  EXPECT_TRUE(fs::is_symlink(dir.file("null.json")));
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
}

TEST(TestConfigTest, WritableCheckLeavesNothingAndNamesTheCause) {
  testbed::ScratchDir dir("test_config");
  testbed::writeFile(dir.file("folder/inside.txt"), "keep");
  const std::string existing = dir.write("existing.json", "old");
  // A file to create and a file to replace pass; nothing stays behind.
  checkTestConfigWritable(dir.file("new.json"));
  checkTestConfigWritable(existing);
  EXPECT_EQ(testbed::readFile(existing), "old");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"existing.json", "folder"}));
  struct Case {
    std::string path;
    std::string expected;
  };
  // The first three cases end with the system's error text for the path; the empty path has a
  // message of its own.
  const Case cases[] = {
      {dir.file("no/such/out.json"), dir.file("no/such/out.json") + ": No such file or directory"},
      {dir.file("folder"), dir.file("folder") + ": Is a directory"},
      {dir.file("existing.json/x"), dir.file("existing.json/x") + ": Not a directory"},
      {"", "cannot write a test configuration to an empty path"},
  };
  for (const auto& c : cases) {
    try {
      checkTestConfigWritable(c.path);
      ADD_FAILURE() << c.path << " passed";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      // Only the tail of the message is compared, as long as the expected text, so any prefix the
      // code adds is ignored. min keeps substr in range when the message is shorter than the
      // expected text.
      EXPECT_EQ(what.substr(what.size() - std::min(what.size(), c.expected.size())), c.expected)
          << what;
    }
  }
  // The failed checks left nothing behind either.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"existing.json", "folder"}));
}

TEST(TestConfigTest, PathsThatNameADescriptorOfTheProcess) {
  // Only /dev/stdout, /dev/stderr, and /dev/fd/N or /proc/self/fd/N with N made of digits are
  // expected to name a descriptor. A trailing slash, a sign, a letter, another process or a
  // ten-digit number all give nullopt, and so does /dev/stdin.
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/0", 0},
      {"/dev/fd/3", 3},
      {"/dev/fd/17", 17},
      {"/proc/self/fd/1", 1},
      {"/proc/self/fd/250", 250},
      // anything else is a path like any other
      {"/dev/stdin", std::nullopt},
      {"/dev/stdout/", std::nullopt},
      {"dev/stdout", std::nullopt},
      {"/dev/fd/", std::nullopt},
      {"/dev/fd/x", std::nullopt},
      {"/dev/fd/-1", std::nullopt},
      {"/dev/fd/3/", std::nullopt},
      {"/dev/fd/1234567890", std::nullopt},
      {"/proc/1/fd/1", std::nullopt},
      {"/dev/null", std::nullopt},
      {"out.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(namedDescriptor(path), expected) << path;
}

namespace {

// The writer's exact text for the one-entry document that the descriptor tests write.
const char* const kOneEntryText = "[\n  {\n    \"a\": \"b\"\n  }\n]\n";

// Everything that can still be read from `fd`, until its writers are gone.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  // read returns 0 only once every writing end is closed, so the caller must close its own copy
  // first. A failed read, returning -1, also ends the loop.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

}  // namespace

// A descriptor is written through as it stands: a file opened for appending keeps what it held
// and stays the same file, one opened for writing is written at its offset, and a socket (which
// cannot be opened by its name) gets the text.
TEST(TestConfigTest, ADescriptorIsWrittenThroughAsItStands) {
  testbed::ScratchDir dir("test_config");
  const sdk::Json entries = sdk::Json::parse(R"([{"a":"b"}])");
  // Both spellings of a descriptor path must behave the same; SCOPED_TRACE shows which spelling
  // failed.
  for (const char* form : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(form);
    const std::string appended = dir.write("appended.log", "earlier line\n");
    struct stat before;
    ASSERT_EQ(::stat(appended.c_str(), &before), 0);
    // With O_APPEND, the text must come after "earlier line\n" instead of replacing the file's
    // content.
    const int append = ::open(appended.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(append, 0);
    checkTestConfigWritable(form + std::to_string(append));
    writeTestConfig(form + std::to_string(append), entries);
    ::close(append);
    EXPECT_EQ(testbed::readFile(appended), std::string("earlier line\n") + kOneEntryText);
    struct stat after;
    ASSERT_EQ(::stat(appended.c_str(), &after), 0);
    // The same inode before and after shows that the file itself was written through the
    // descriptor, not swapped for a new file.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";

    const std::string offset = dir.write("offset.log", "0123456789");
    const int write = ::open(offset.c_str(), O_WRONLY | O_CLOEXEC);
    // This moves the descriptor's offset to 5. The text must therefore start right after "head:",
    // and at this length it covers the rest of "0123456789".
    ASSERT_EQ(::write(write, "head:", 5), 5);
    writeTestConfig(form + std::to_string(write), entries);
    ::close(write);
    EXPECT_EQ(testbed::readFile(offset), std::string("head:") + kOneEntryText);

    int ends[2];
    // A socket has no name that could be opened, so the writer can reach it only through the
    // descriptor itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    checkTestConfigWritable(form + std::to_string(ends[0]));
    // The writing end is closed right after the write, which lets drain reach end of file on the
    // other end.
    writeTestConfig(form + std::to_string(ends[0]), entries);
    ::close(ends[0]);
    EXPECT_EQ(drain(ends[1]), kOneEntryText);
    ::close(ends[1]);
  }
}

TEST(TestConfigTest, ADescriptorNotOpenForWritingIsRefused) {
  testbed::ScratchDir dir("test_config");
  const sdk::Json entries = sdk::Json::parse(R"([{"a":"b"}])");
  const std::string file = dir.write("read.only", "keep");
  const int readOnly = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  // Opened and closed at once, so this number is known to be closed when the cases use it.
  const int closed = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::close(closed), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/dev/fd/" + std::to_string(closed), "cannot write test configuration /dev/fd/" +
                                                std::to_string(closed) + ": descriptor " +
                                                std::to_string(closed) + " is not open"},
      {"/proc/self/fd/" + std::to_string(readOnly),
       "cannot write test configuration /proc/self/fd/" + std::to_string(readOnly) +
           ": descriptor " + std::to_string(readOnly) + " is not open for writing"},
  };
  for (const auto& c : cases) {
    // Each path is tried through both the check and the write, and both must fail with the same
    // message.
    for (const bool check : {true, false}) {
      try {
        check ? checkTestConfigWritable(c.path) : writeTestConfig(c.path, entries);
        ADD_FAILURE() << c.path << " passed";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
    }
  }
  ::close(readOnly);
  // The file that was open only for reading still holds its content.
  EXPECT_EQ(testbed::readFile(file), "keep");
}

// A held descriptor is the one the process had when it was held: a descriptor that the process
// opens later under the same number is not written to.
TEST(TestConfigTest, AHeldDescriptorIsTheOneOfItsMoment) {
  testbed::ScratchDir dir("test_config");
  const sdk::Json entries = sdk::Json::parse(R"([{"a":"b"}])");
  // Numbers far above what the tests open otherwise: a hold lasts for the process.
  constexpr int kHeldOpen = 900;
  constexpr int kHeldClosed = 901;
  const std::string first = dir.write("first.log", "");
  const std::string later = dir.write("later.log", "");
  const int firstFd = ::open(first.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int laterFd = ::open(later.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::dup2(firstFd, kHeldOpen), kHeldOpen);
  // fcntl with F_GETFD returns -1 for a number that is not open. 901 must start out closed, so
  // that its hold records a closed descriptor.
  ASSERT_EQ(::fcntl(kHeldClosed, F_GETFD), -1) << "descriptor 901 is open";

  // The holds record what each number refers to now: 900 refers to first.log, and 901 to nothing.
  holdNamedDescriptor("/dev/fd/900");
  holdNamedDescriptor("/dev/fd/901");
  // The numbers now name other files.
  ASSERT_EQ(::dup2(laterFd, kHeldOpen), kHeldOpen);
  ASSERT_EQ(::dup2(laterFd, kHeldClosed), kHeldClosed);

  // Any path that names the number uses the held descriptor.
  writeTestConfig("/proc/self/fd/900", entries);
  EXPECT_EQ(testbed::readFile(first), kOneEntryText);
  EXPECT_THROW(checkTestConfigWritable("/dev/fd/901"), std::runtime_error);
  try {
    writeTestConfig("/dev/fd/901", entries);
    ADD_FAILURE() << "a descriptor that was not open was written";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot write test configuration /dev/fd/901: descriptor 901 is not open");
  }
  // later.log stays empty, so neither write used what the numbers refer to now.
  EXPECT_EQ(testbed::readFile(later), "");
  // Closing 900 and 901 also drops the copies of laterFd that were made after the holds.
  for (const int fd : {firstFd, laterFd, kHeldOpen, kHeldClosed}) ::close(fd);
}
