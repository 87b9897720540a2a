#include "bin/probeyard/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/common.h"
#include "sdk/json.h"

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// Closes the descriptor on every path out of writePrivateKeyFile.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void writePrivateKeyFile(const std::string& path, const std::string& text) {
  // O_NONBLOCK: a FIFO at the path fails below instead of blocking the open; it changes nothing
  // for a regular file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
               0600));
  if (fd.get() < 0) fail(errno, "cannot open the key file", path);
  // Only a regular file may hold a private key: not a device, a FIFO or a socket.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot open the key file", path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "the key file is not a regular file:", path);
  // A file that was there already keeps its old mode through open(); set it before writing.
  if (::fchmod(fd.get(), 0600) != 0) fail(errno, "cannot restrict the mode of the key file", path);

  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write the key file", path);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) fail(errno, "cannot write the key file", path);
}

void getPemKeyFromSSM(sdk::Client& ssm_client, const std::string& pemkey, const DeployArgs& args) {
  auto log = toolshed::logger();
  log->info("- Download pem key {} from SSM", pemkey);

  const sdk::Json reply =
      ssm_client.call("GetParameter", {{"Name", pemkey}, {"WithDecryption", true}});
  const std::string value = reply.at("Parameter").at("Value").get<std::string>();

  if (!args.key_name) throw std::invalid_argument("no key name to write the key file to");
  writePrivateKeyFile(*args.key_name, value);
}
