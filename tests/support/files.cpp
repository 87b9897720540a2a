/*
 * Implements the file helpers and two scope guards. ScratchDir makes a temporary folder, may make
 * it the working directory and point the run log at a sibling folder, and undoes both on
 * destruction. ScopedEnv saves each variable's earlier value before overwriting it and restores
 * them in reverse order.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/common.h"

namespace fs = std::filesystem;

namespace testbed {

std::string readFile(const fs::path& path) {
  // A file that cannot be opened leaves nothing to copy, so the result is "" with no error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // flush() returns the stream, so a failed open or write shows up here through its failbit.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // recursive_directory_iterator does not descend into linked folders by default, and is_symlink
    // drops links to files.
    if (e.is_regular_file() && !e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

unsigned modeOf(const fs::path& path) {
  // The 0777 mask keeps the owner, group and other bits and drops setuid, setgid and sticky.
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

ScratchDir::ScratchDir(const std::string& prefix, Use use) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why tmpl is then taken as root_.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder " + tmpl);
  root_ = tmpl;
  // For the working uses the folder is root_/work, so the logs at root_/logs stay outside what
  // filesBelow(path()) lists.
  path_ = use == files ? root_ : root_ / "work";
  fs::create_directories(path_);
  if (use == files) return;
  previous_ = fs::current_path();
  fs::current_path(path_);
  if (use == workInWithLog) toolshed::Common::initLogLocation((root_ / "logs").string());
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // previous_ is set only for the working uses; errors go into ec so the destructor never throws.
  if (!previous_.empty()) fs::current_path(previous_, ec);
  fs::remove_all(root_, ec);
}

std::string ScratchDir::write(const std::string& relative, const std::string& content) const {
  const fs::path p = path_ / relative;
  writeFile(p, content);
  return p.string();
}

fs::path ScratchDir::logFile() const { return root_ / "logs" / "log" / "orvanta_benchkit.log"; }

void ScopedEnv::set(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  // Setting one name twice saves two entries; restoring last first ends with the value from before
  // the first set.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace testbed
