#include "bin/core/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

// Reads `fd` to its end and closes it, also when reading fails.
std::string readAndClose(int fd, const std::string& what) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot read " + what);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

int openOrThrow(const std::string& path, int flags, const std::string& what) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + what);
  return fd;
}

}  // namespace

std::string readWholeFile(const std::string& path, const std::string& label) {
  return readAndClose(openOrThrow(path, 0, label + path), label + path);
}

std::string readWholeRegularFile(const std::string& path, const std::string& label) {
  // O_NONBLOCK: opening a named pipe does not wait for a writer. It changes nothing for the
  // regular file that alone is read.
  const int fd = openOrThrow(path, O_NONBLOCK, label + path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "cannot read " + label + path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("cannot read " + label + path + ": not a regular file");
  }
  return readAndClose(fd, label + path);
}
