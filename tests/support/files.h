// Files, folders and environment variables for the life of a test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

// The whole content of `path` ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);
// Writes `text` as the whole content of `path`, making its parent folders first.
void writeFile(const std::filesystem::path& path, const std::string& text);

// A fresh folder below the system's temporary folder, removed with all it holds when the object
// goes. `prefix` starts its name. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  // Writes `content` to `relative` below the folder (making its folders); returns the full path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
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
