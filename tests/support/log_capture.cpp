#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "platform/common.h"
#include "tests/support/files.h"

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

// Keeps each line as one JSON record appended to a file of its own with one write, so that the
// lines a forked child logs before it exits (a death test) are captured as well.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Sink() {
    char tmpl[] = "/tmp/orvanta-log-capture-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    if (fd_ < 0) throw std::runtime_error("cannot make a log capture file");
    path_ = tmpl;
    ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the log capture file " + path_);
  }
  ~Sink() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> out;
    std::stringstream records(readFile(path_));
    for (std::string record; std::getline(records, record);) {
      const auto j = nlohmann::json::parse(record);
      out.push_back({j.at(0).get<std::string>(), j.at(1).get<std::string>(),
                     j.at(2).get<std::string>()});
    }
    return out;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("cannot clear " + path_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    const std::string record =
        nlohmann::json::array({std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(level.data(), level.size()),
                               std::string(msg.payload.data(), msg.payload.size())})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n";
    for (size_t done = 0; done < record.size();) {
      const ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_ = -1;
  std::string path_;
};

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> treeSinks() {
  auto sinks = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(
      toolshed::logger()->sinks().front());
  if (!sinks) throw std::logic_error("the logger tree has no distributing sink");
  return sinks;
}

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { treeSinks()->add_sink(sink_); }

LogCapture::~LogCapture() { treeSinks()->remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

std::vector<LogLine> LogCapture::linesOf(const std::string& logger) const {
  std::vector<LogLine> out;
  for (auto& l : lines()) {
    if (l.logger == logger) out.push_back(std::move(l));
  }
  return out;
}

std::vector<LogLine> LogCapture::since(std::size_t mark) const {
  auto all = lines();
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
