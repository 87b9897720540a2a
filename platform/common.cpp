/*
 * Builds one lazily created, never destroyed sink tree shared by every logger: a standard-error
 * console sink from the start and a file sink that initLogLocation adds or replaces. logger()
 * creates and registers each name once under the tree's mutex, each logger flushing after every
 * message, and an atexit hook flushes the sinks again at exit.
 */
#include "platform/common.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace toolshed {
namespace {

const char* const kRoot = "orvanta_benchkit";
const char* const kPattern = "%Y-%m-%d %H:%M:%S,%e %n %l: %v";

struct Tree {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::shared_ptr<spdlog::sinks::sink> file;
  std::string path;

  Tree() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_pattern(kPattern);
    console->set_level(spdlog::level::info);
    sinks->add_sink(console);
    // Registered once, when the tree is first built by the first logger() or Common call.
    std::atexit([] { Common::flush(); });
  }
};

Tree& tree() {
  static Tree* t = new Tree();  // never destroyed: loggers may be used during exit
  return *t;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& child) {
  Tree& t = tree();
  const std::string name = child.empty() ? kRoot : std::string(kRoot) + "." + child;
  std::lock_guard<std::mutex> lock(t.mu);
  // The lock keeps two threads from both registering the same name, which spdlog rejects with an
  // exception.
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, t.sinks);
  l->set_level(spdlog::level::info);
  // Flushing at trace level and above flushes after every message, so the file is complete at any
  // moment.
  l->flush_on(spdlog::level::trace);
  spdlog::register_logger(l);
  return l;
}

void Common::initLogLocation(const std::string& folder) {
  Tree& t = tree();
  const std::string path = folder + "/log/orvanta_benchkit.log";
  const std::filesystem::path logFolder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(logFolder, ec);
  // The folder's own failure is the cause; opening the file in it would only report it missing.
  if (ec) throw std::filesystem::filesystem_error("cannot create log folder", logFolder, ec);
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
  file->set_pattern(kPattern);
  file->set_level(spdlog::level::info);
  std::lock_guard<std::mutex> lock(t.mu);
  // The earlier file sink comes out first, so a second call for the same folder writes each line
  // once, not twice.
  if (t.file) t.sinks->remove_sink(t.file);
  t.file = file;
  t.path = path;
  t.sinks->add_sink(file);
}

void Common::logCommandOptions(const std::string& commandLine) { logger()->info(commandLine); }

std::string Common::remove_prefix(const std::string& text, const std::string& prefix) {
  if (text.compare(0, prefix.size(), prefix) == 0) return text.substr(prefix.size());
  return text;
}

void Common::flush() { tree().sinks->flush(); }

std::string Common::logPath() {
  Tree& t = tree();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.path;
}

}  // namespace toolshed
