/*
 * Tests the logging set-up and remove_prefix against real files in a scratch folder per test: that
 * folders are made, runs append, child loggers and levels show as expected, a folder that cannot
 * be made reports its own error, concurrent lines stay whole, every line reaches the file without
 * a flush or through a stop, and a console that cannot take a line loses only that line.
 */
#include "platform/common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/stop.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using testbed::readFile;

// Splits text on line ends, without a final empty element for a trailing newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Each test works in a fresh folder of its own.
class CommonTest : public ::testing::Test {
 protected:
  testbed::ScratchDir dir_{"common_test", testbed::ScratchDir::workIn};
};

}  // namespace

TEST(RemovePrefixTest, Table) {
  struct Case {
    std::string text, prefix, want;
  };
  // The last case has a prefix longer than the text, which compares unequal, so the text stays as
  // it is.
  const Case cases[] = {
      {"./backup/log/orvanta_benchkit.log", "./", "backup/log/orvanta_benchkit.log"},
      {"base/a/b.txt", "base/", "a/b.txt"},
      {"base/", "base/", ""},
      {"other/a.txt", "base/", "other/a.txt"},  // no prefix: unchanged
      {"a", "", "a"},
      {"ba", "bab", "ba"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolshed::Common::remove_prefix(c.text, c.prefix), c.want) << c.text;
  }
}

TEST_F(CommonTest, CreatesFoldersAndAppendsToTheLogFile) {
  toolshed::Common::initLogLocation("backup/deep");
  const std::string path = "backup/deep/log/orvanta_benchkit.log";
  EXPECT_EQ(toolshed::Common::logPath(), path);
  toolshed::logger()->info("- first run");
  toolshed::logger("bin.lib.s3")->warn("  **Alert** from a child");
  // Debug is below the info level that loggers and the file sink are set to, so four lines are
  // expected, not five.
  toolshed::logger()->debug("not written: below info");
  toolshed::Common::logCommandOptions("probeyard --backup_folder backup/deep");
  // Calling again replaces the file sink on the same path; the old one no longer writes, so
  // nothing is doubled.
  toolshed::Common::initLogLocation("backup/deep");  // a second run appends
  toolshed::logger()->error("  **Error** second run");
  toolshed::Common::flush();

  const auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), 4u) << readFile(path);
  EXPECT_NE(got[0].find("orvanta_benchkit info: - first run"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("orvanta_benchkit.bin.lib.s3 warning:   **Alert** from a child"),
            std::string::npos)
      << got[1];
  EXPECT_NE(got[2].find("probeyard --backup_folder backup/deep"), std::string::npos);
  EXPECT_NE(got[3].find("error:   **Error** second run"), std::string::npos);
}

TEST_F(CommonTest, AFolderThatCannotBeMadeIsReportedWithItsOwnCause) {
  // A file where the log folder belongs. The error is that of making the folder, and names it.
  testbed::writeFile("taken/log", "a file");
  // With a file at taken/log, create_directories fails with not_a_directory, and that file must be
  // left as it was.
  try {
    toolshed::Common::initLogLocation("taken");
    FAIL() << "a log was set up below a file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
    EXPECT_EQ(e.path1(), "taken/log");
    EXPECT_EQ(std::string(e.what()),
              "filesystem error: cannot create log folder: Not a directory [taken/log]");
  }
  EXPECT_EQ(readFile("taken/log"), "a file");
}

TEST_F(CommonTest, ManyThreadsWriteOnlyWholeLines) {
  toolshed::Common::initLogLocation("threads");
  constexpr int kThreads = 16;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto log = toolshed::logger(t % 2 ? "bin.probeyard" : "");
      // Sixteen threads get the letters 'a' to 'p', which the regex class [a-p] matches; odd and
      // even threads alternate between the child and the root logger.
      const std::string padding(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log->info("T{} L{} {} END", t, i, padding);
    });
  }
  for (auto& th : threads) th.join();
  toolshed::Common::flush();

  const std::regex whole(R"(^.* info: T(\d+) L(\d+) ([a-p])+ END$)");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines(readFile("threads/log/orvanta_benchkit.log"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(line.find(std::string(200, static_cast<char>('a' + t))) != std::string::npos, true);
    seen.insert({t, std::stoi(m[2])});
  }
  // Every one of the 16 × 300 = 4800 thread and line pairs must appear, so no line was lost or
  // split.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(CommonTest, StopThroughMainLeavesTheLastLinesInTheLog) {
  // runMain must return the status passed to stopWithStatus, here 1, and the line logged just
  // before must be in the file.
  const int status = orvanta::runMain([] {
    toolshed::Common::initLogLocation("stopped");
    toolshed::logger()->error("  **Error** last words");
    orvanta::stopWithStatus(1);
    return 0;
  });
  EXPECT_EQ(status, 1);
  EXPECT_NE(readFile("stopped/log/orvanta_benchkit.log").find("**Error** last words"),
            std::string::npos);
}

// Every line is in the file as soon as it is logged: nothing is lost however the process ends.
TEST_F(CommonTest, EveryLineIsInTheFileWithoutAFlush) {
  toolshed::Common::initLogLocation("unflushed");
  for (int i = 0; i < 100; ++i) {
    toolshed::logger("bin.lib.aws")->info("line {}", i);
    // Read straight after each call, with no flush, the file must already hold i + 1 lines.
    ASSERT_EQ(lines(readFile("unflushed/log/orvanta_benchkit.log")).size(),
              static_cast<size_t>(i + 1));
  }
}

// With SIGPIPE ignored (as the programs ignore it), a console that cannot take a line (its
// reader went away, or a pipe that does not block is full) loses that line only: nothing is
// thrown, nothing waits or spins, and the log file keeps every line.
TEST_F(CommonTest, AConsoleThatCannotTakeALineLosesOnlyThatLine) {
  struct Console {
    const char* name;
    bool closeReader;  // else: a non-blocking pipe, filled up, whose reader never reads
  };
  const Console consoles[] = {{"reader gone", true}, {"full pipe", false}};
  // Ignoring SIGPIPE makes a write to a pipe without a reader fail with an error instead of ending
  // the process.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  for (const Console& c : consoles) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | (c.closeReader ? 0 : O_NONBLOCK)), 0);
    if (c.closeReader) {
      ::close(ends[0]);
    } else {
      const std::string block(4096, 'x');
      // Writes until the non-blocking pipe is full and write stops returning a positive count.
      while (::write(ends[1], block.data(), block.size()) > 0) {
      }
    }
    const std::string folder = std::string("console ") + c.name;
    // The log folder is set up before standard error moves into the pipe; the saved descriptor
    // puts it back after the timing.
    toolshed::Common::initLogLocation(folder);
    ::dup2(ends[1], STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) toolshed::logger("bin.lib.nat")->info("line {}", i);
    toolshed::Common::flush();
    const auto took = std::chrono::steady_clock::now() - start;
    ::dup2(savedStderr, STDERR_FILENO);
    // Clears the error flag that the failed writes may have left on the stderr stream, so later
    // output in the run is not affected.
    std::clearerr(stderr);
    ::close(ends[1]);
    if (!c.closeReader) ::close(ends[0]);
    // Five seconds bounds the 50 lines, so a console that waits or retries would fail here.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    const std::vector<std::string> logged = lines(readFile(folder + "/log/orvanta_benchkit.log"));
    ASSERT_EQ(logged.size(), 50u) << c.name;
    EXPECT_NE(logged.back().find("line 49"), std::string::npos) << logged.back();
  }
  ::close(savedStderr);
  std::signal(SIGPIPE, previous);
}
