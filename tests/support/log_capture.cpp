/*
 * Captures log lines by adding a sink of its own to the distributing sink at the front of the root
 * logger's sinks, and removing it on destruction. The sink copies logger name, level and raw
 * message of each line into a vector guarded by base_sink's mutex. Every query takes a copy
 * through lines() under that lock and then filters, counts or formats the copy.
 */
#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/common.h"

namespace testbed {

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << line.logger << " " << line.level << ": \"" << line.message << "\"";
}

LogLine info(std::string message, std::string logger) {
  return {std::move(logger), "info", std::move(message)};
}
LogLine warning(std::string message, std::string logger) {
  return {std::move(logger), "warning", std::move(message)};
}
LogLine error(std::string message, std::string logger) {
  return {std::move(logger), "error", std::move(message)};
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink::log already holds mutex_ when it calls this, so no lock is taken here; the payload
  // is the message alone, without the pattern's time or level.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(level.data(), level.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  // Lines are kept only in memory, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> treeSinks() {
  // Only the root logger's first sink is checked; unless it is a dist_sink_mt the capture cannot
  // attach and std::logic_error is thrown.
  auto sinks =
      std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(toolshed::logger()->sinks().front());
  if (!sinks) throw std::logic_error("the logger tree has no distributing sink");
  return sinks;
}

}  // namespace

// Lines logged before construction or after destruction are not seen; two live captures each
// receive every line.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { treeSinks()->add_sink(sink_); }

LogCapture::~LogCapture() { treeSinks()->remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

std::vector<LogLine> LogCapture::linesOf(const std::string& logger) const {
  std::vector<LogLine> out;
  // lines() returns a copy, so moving out of its elements leaves the sink's stored lines intact.
  for (auto& l : lines()) {
    if (l.logger == logger) out.push_back(std::move(l));
  }
  return out;
}

std::vector<LogLine> LogCapture::since(std::size_t mark) const {
  auto all = lines();
  // A mark past the end is clamped: with 3 lines, mark 5 leaves none and mark 1 leaves the last
  // two.
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())));
  return all;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& l : lines()) out.push_back(std::move(l.message));
  return out;
}

int LogCapture::count(const std::string& message) const {
  int n = 0;
  // The comparison yields 1 for each exact match and 0 otherwise.
  for (const auto& l : lines()) n += l.message == message;
  return n;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l.logger + " " + l.level + ": " + l.message + "\n";
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace testbed
