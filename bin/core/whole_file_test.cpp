/*
 * Tests readWholeFile. A file longer than one read buffer, holding a NUL and a high byte, must
 * come back byte for byte. Failures must carry the errno value and a message built from "cannot
 * open" or "cannot read", the label, the path and the system's text.
 */
#include "bin/core/whole_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "tests/support/files.h"

namespace {

TEST(WholeFileTest, ReadsEveryByte) {
  testbed::ScratchDir dir("whole_file");
  // Longer than one read, with a NUL and bytes above 0x7F.
  std::string content(20000, 'x');
  // A NUL would cut a C string short, and 0xFF lies above 0x7F. Getting both back shows that the
  // content is kept as raw bytes.
  content[3] = '\0';
  content[19999] = '\xff';
  EXPECT_EQ(readWholeFile(dir.write("big.bin", content)), content);
  EXPECT_EQ(readWholeFile(dir.write("empty.txt", "")), "");
}

TEST(WholeFileTest, FailuresNameThePathAndTheCause) {
  testbed::ScratchDir dir("whole_file");
  struct Case {
    std::string path;
    std::string label;
    int code;
    std::string text;
  };
  // A folder opens but fails on read with EISDIR, so its message says "cannot read" rather than
  // "cannot open".
  const Case cases[] = {
      {dir.file("missing.json"), "", ENOENT, "cannot open " + dir.file("missing.json")},
      {dir.file("missing.json"), "history ", ENOENT,
       "cannot open history " + dir.file("missing.json")},
      {dir.path(), "test configuration ", EISDIR, "cannot read test configuration " + dir.path()},
  };
  for (const Case& c : cases) {
    try {
      readWholeFile(c.path, c.label);
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code) << c.path;
      EXPECT_EQ(std::string(e.what()), c.text + ": " + std::generic_category().message(c.code));
    }
  }
}

}  // namespace
