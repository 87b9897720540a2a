#include "bin/core/test_config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bin/core/whole_file.h"

namespace {

std::string systemError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Writes all of `text` to `fd`, waiting while a descriptor that does not block is full; false
// with errno set on failure.
bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);  // a closed reader wakes it too: the next write then fails
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// A new, empty file beside `target` that no other process could have made or pointed elsewhere
// (O_EXCL refuses an existing name, a symbolic link included). Returns its descriptor and sets
// `tmpPath`; throws naming `shown` (the path as the caller gave it) when none can be made.
int createSibling(const std::filesystem::path& target, const std::string& shown,
                  std::string& tmpPath) {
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
  throw std::runtime_error(systemError("cannot create a temporary file for", shown, err));
}

// Builds the document like the library's own reader, and refuses on the way what the writer
// could not give back as it was read, naming the entry (counted from 1) and the key.
class CheckedReader {
 public:
  using Json = sdk::Json;
  CheckedReader(const std::string& path, Json& result) : path_(path), dom_(result) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    value();
    if (text.find_first_of(".eE") == std::string::npos) {
      fail("the integer " + text + " is beyond the 64-bit range");
    }
    return dom_.number_float(v, text);
  }
  bool string(Json::string_t& v) { return value() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(Json::string_t& k) {
    if (depth_ == 2) key_ = k;
    return dom_.key(k);
  }
  bool end_object() {
    close();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    close();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw std::runtime_error("test configuration " + path_ + " is not valid JSON: " + e.what());
  }

 private:
  // A value begins at the current depth; at depth 1 it is the next entry.
  bool value() {
    if (depth_ == 1) {
      ++entry_;
      key_.reset();
    }
    return true;
  }
  bool open() {
    value();
    if (++depth_ > kTestConfigMaxDepth) {
      fail("arrays and objects nest deeper than " + std::to_string(kTestConfigMaxDepth) +
           " levels");
    }
    return true;
  }
  void close() { --depth_; }

  [[noreturn]] void fail(const std::string& what) const {
    std::string where = "test configuration " + path_;
    if (entry_ > 0) where += ", entry " + std::to_string(entry_);
    if (key_ && depth_ >= 2) where += ", key \"" + *key_ + "\"";
    throw std::runtime_error(where + ": " + what);
  }

  std::string path_;
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::size_t entry_ = 0;
  std::optional<std::string> key_;
};

}  // namespace

sdk::Json readTestConfig(const std::string& path) {
  const std::string text = readWholeRegularFile(path, "test configuration ");
  sdk::Json result;
  CheckedReader reader(path, result);
  sdk::Json::sax_parse(text, &reader);
  return result;
}

std::string testConfigText(const sdk::Json& entries) {
  return entries.dump(2, ' ', /*ensure_ascii=*/true);
}

namespace {

// A descriptor that holdNamedDescriptor took hold of: its duplicate, or -1 and the reason
// (EBADF: it was not open).
struct Held {
  int fd;
  int error;
};

std::mutex heldMutex;
std::map<int, Held>& heldDescriptors() {
  static std::map<int, Held> held;
  return held;
}

// Above the standard descriptors, so that a duplicate never stands in for one of them.
constexpr int kFirstDuplicate = 3;

// A new duplicate, open for writing, of descriptor `number` that `path` names: of the one held
// for it, else of the descriptor as it is now. Throws naming `path` when it is not open or not
// open for writing.
int writableDescriptor(const std::string& path, int number) {
  int source = number;
  int error = 0;
  {
    const std::lock_guard<std::mutex> lock(heldMutex);
    const auto it = heldDescriptors().find(number);
    if (it != heldDescriptors().end()) {
      source = it->second.fd;
      error = it->second.error;
    }
  }
  const int fd = source >= 0 ? ::fcntl(source, F_DUPFD_CLOEXEC, kFirstDuplicate) : -1;
  const std::string descriptor = "descriptor " + std::to_string(number);
  if (fd < 0) {
    if (source >= 0) error = errno;
    if (error == EBADF) {
      throw std::runtime_error("cannot write test configuration " + path + ": " + descriptor +
                               " is not open");
    }
    throw std::runtime_error(systemError("cannot write test configuration", path, error));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    ::close(fd);
    throw std::runtime_error("cannot write test configuration " + path + ": " + descriptor +
                             " is not open for writing");
  }
  return fd;
}

// Writes `text` through descriptor `number` that `path` names, as the descriptor stands.
void writeThroughDescriptor(const std::string& path, int number, const std::string& text) {
  const int fd = writableDescriptor(path, number);
  int err = writeAll(fd, text) ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw std::runtime_error(systemError("cannot write test configuration", path, err));
}

// Where writeTestConfig puts the text for `path`: replaced as a file (`replace`, the file that
// `path` names in the end through any symbolic links) or written into in place.
struct OutputTarget {
  bool replace;
  std::string path;
};

OutputTarget outputTarget(const std::string& path) {
  if (path.empty()) throw std::runtime_error("cannot write a test configuration to an empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      throw std::runtime_error(systemError("cannot write test configuration", path, EISDIR));
    }
    if (!S_ISREG(st.st_mode)) return {false, path};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return {true, path};
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) throw std::runtime_error(systemError("cannot resolve", path, errno));
    return {true, real.get()};
  }
  if (errno != ENOENT) {
    throw std::runtime_error(systemError("cannot write test configuration", path, errno));
  }
  // Nothing there yet, or a link that names nothing yet: that name is the file to create.
  std::filesystem::path target(path);
  for (int hops = 0; ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
    if (hops == 40) throw std::runtime_error(systemError("cannot resolve", path, ELOOP));
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) throw std::runtime_error(systemError("cannot resolve", path, ec.value()));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return {true, target.string()};
}

// Writes `text` into the existing non-regular file `path` (a pipe, a device).
void writeInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(systemError("cannot open test configuration", path, errno));
  int err = writeAll(fd, text) ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw std::runtime_error(systemError("cannot write test configuration", path, err));
}

// Writes `text` to a new file beside `target` and renames it over `target`; errors name `shown`.
void replaceFile(const std::string& target, const std::string& shown, const std::string& text) {
  std::string tmpPath;
  const int fd = createSibling(target, shown, tmpPath);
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
  if (failed == nullptr && std::rename(tmpPath.c_str(), target.c_str()) != 0) {
    err = errno;
    failed = "cannot replace test configuration";
  }
  if (failed != nullptr) {
    ::unlink(tmpPath.c_str());
    throw std::runtime_error(systemError(failed, shown, err));
  }
}

}  // namespace

std::optional<int> namedDescriptor(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string prefix = folder;
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string number = path.substr(prefix.size());
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoi(number);
  }
  return std::nullopt;
}

void holdNamedDescriptor(const std::string& path) {
  const std::optional<int> number = namedDescriptor(path);
  if (!number) return;
  const std::lock_guard<std::mutex> lock(heldMutex);
  if (heldDescriptors().count(*number) != 0) return;
  const int fd = ::fcntl(*number, F_DUPFD_CLOEXEC, kFirstDuplicate);
  heldDescriptors()[*number] = {fd, fd < 0 ? errno : 0};
}

void writeTestConfig(const std::string& path, const sdk::Json& entries) {
  const std::string text = testConfigText(entries) + "\n";
  if (const std::optional<int> number = namedDescriptor(path)) {
    writeThroughDescriptor(path, *number, text);
    return;
  }
  const OutputTarget target = outputTarget(path);
  if (target.replace) {
    replaceFile(target.path, path, text);
  } else {
    writeInPlace(target.path, text);
  }
}

void checkTestConfigWritable(const std::string& path) {
  if (const std::optional<int> number = namedDescriptor(path)) {
    ::close(writableDescriptor(path, *number));
    return;
  }
  const OutputTarget target = outputTarget(path);
  if (!target.replace) {
    if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
      throw std::runtime_error(systemError("cannot write test configuration", path, errno));
    }
    return;
  }
  std::string tmpPath;
  ::close(createSibling(target.path, path, tmpPath));
  ::unlink(tmpPath.c_str());
}
