#include "bin/core/test_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bin/core/whole_file.h"

namespace {

std::string systemError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Writes all of `text` to `fd`; false with errno set on failure.
bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// A new, empty file beside `target` that no other process could have made or pointed elsewhere
// (O_EXCL refuses an existing name, a symbolic link included). Returns its descriptor and sets
// `tmpPath`; throws when none can be made.
int createSibling(const std::filesystem::path& target, std::string& tmpPath) {
  std::random_device random;
  int err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::ostringstream name;
    name << "." << target.filename().string() << ".tmp-" << ::getpid() << "-" << std::hex
         << random() << random();
    const std::filesystem::path candidate = target.parent_path() / name.str();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tmpPath = candidate.string();
      return fd;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  throw std::runtime_error(systemError("cannot create a temporary file for", target.string(), err));
}

}  // namespace

sdk::Json readTestConfig(const std::string& path) {
  return sdk::Json::parse(readWholeFile(path, "test configuration "));
}

std::string testConfigText(const sdk::Json& entries) {
  return entries.dump(2, ' ', /*ensure_ascii=*/true);
}

void writeTestConfig(const std::string& path, const sdk::Json& entries) {
  const std::string text = testConfigText(entries) + "\n";
  const std::filesystem::path target(path);
  std::string tmpPath;
  const int fd = createSibling(target, tmpPath);
  int err = 0;
  const char* failed = nullptr;
  if (!writeAll(fd, text)) {
    err = errno;
    failed = "cannot write test configuration";
  } else if (::fsync(fd) != 0) {
    err = errno;
    failed = "cannot write test configuration";
  }
  if (::close(fd) != 0 && failed == nullptr) {
    err = errno;
    failed = "cannot write test configuration";
  }
  if (failed == nullptr && std::rename(tmpPath.c_str(), path.c_str()) != 0) {
    err = errno;
    failed = "cannot replace test configuration";
  }
  if (failed != nullptr) {
    ::unlink(tmpPath.c_str());
    throw std::runtime_error(systemError(failed, path, err));
  }
}
