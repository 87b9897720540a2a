// Files, scratch folders and environment variables for the life of a test.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

// The whole content of `path` ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);
// Writes `text` as the whole content of `path`, making its parent folders first. Throws
// std::runtime_error when it cannot.
void writeFile(const std::filesystem::path& path, const std::string& text);
// Every regular file below `root`, as paths relative to it (links are not followed); none when
// `root` does not exist.
std::set<std::string> filesBelow(const std::filesystem::path& root);
// The permission bits of `path` (0600 for a private key file).
unsigned modeOf(const std::filesystem::path& path);

// A fresh folder below the system's temporary folder, removed with all it holds when the object
// goes. `prefix` starts its name. Asked to, it is also the working directory while the object
// lives (the previous one is restored), and the run log is set up outside it, so that what a
// test lists below the folder holds no log. Throws std::runtime_error when it cannot be made.
class ScratchDir {
 public:
  enum Use {
    files,          // a folder, nothing more
    workIn,         // also the working directory
    workInWithLog,  // also the working directory, with the run log set up (logFile())
  };
  explicit ScratchDir(const std::string& prefix, Use use = files);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path() const { return path_.string(); }
  // The full path of `relative` below the folder (nothing is made).
  std::string file(const std::string& relative) const { return (path_ / relative).string(); }
  // Writes `content` to `relative` below the folder (making its folders); returns the full path.
  std::string write(const std::string& relative, const std::string& content) const;
  // The run log file (workInWithLog).
  std::filesystem::path logFile() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// Sets environment variables of the process and puts the old values (or their absence) back,
// last set first, when the object goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testbed
