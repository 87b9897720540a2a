// Logging set-up and small helpers shared by both programs.
//
// Every logger is part of the tree "orvanta_benchkit": the programs log through the root, the
// libraries through children named after their module path ("orvanta_benchkit.bin.lib.s3").
// All of them share one console sink (standard error) and, once initLogLocation has run, one
// file sink. Lines are written whole even when many threads log at once, and every line is
// flushed as it is written, so the file is complete at any exit path.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace toolshed {

class Common {
 public:
  Common() = delete;

  // From now on, info and above of the whole logger tree also go to
  // `folder` + "/log/orvanta_benchkit.log" (folders created when missing, file appended to).
  // Throws std::filesystem::filesystem_error naming the log folder and the cause when the
  // folder cannot be created, and an exception derived from std::exception when the file cannot be opened.
  static void initLogLocation(const std::string& folder);

  // Records the command line of the run in the log.
  static void logCommandOptions(const std::string& commandLine);

  // `text` without the leading `prefix`; `text` unchanged when it does not begin with it.
  static std::string remove_prefix(const std::string& text, const std::string& prefix);

  // Writes out everything logged so far. Runs by itself at process exit.
  static void flush();

  // The path of the current log file, empty before initLogLocation.
  static std::string logPath();
};

// The root logger "orvanta_benchkit" (name empty) or a child "orvanta_benchkit.<name>".
std::shared_ptr<spdlog::logger> logger(const std::string& child = "");

}  // namespace toolshed
