// What the logger tree ("orvanta_benchkit" and its children) logs while a LogCapture lives, taken
// from a sink of its own: logger, level and message of every line, in order.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace testbed {

// The root logger of both programs; the libraries log through its children
// ("orvanta_benchkit.bin.lib.s3").
inline constexpr const char* kRootLogger = "orvanta_benchkit";

struct LogLine {
  std::string logger;
  std::string level;  // "info", "warning", "error", ...
  std::string message;
  bool operator==(const LogLine&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogLine& line);

LogLine info(std::string message, std::string logger = kRootLogger);
LogLine warning(std::string message, std::string logger = kRootLogger);
LogLine error(std::string message, std::string logger = kRootLogger);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged since the capture began (or was cleared), in order.
  std::vector<LogLine> lines() const;
  // The lines of one logger only.
  std::vector<LogLine> linesOf(const std::string& logger) const;
  // The lines after the first `mark` ones (mark: an earlier lines().size()).
  std::vector<LogLine> since(std::size_t mark) const;
  // The messages alone.
  std::vector<std::string> messages() const;
  // How many lines carry exactly `message`.
  int count(const std::string& message) const;
  // Every line as "<logger> <level>: <message>", one a line: for failure output, and to show
  // that a text never reached the log.
  std::string text() const;
  // Forgets what was captured so far.
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testbed
