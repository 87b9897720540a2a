#include "tests/support/silent_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testbed {
namespace {

// A socket bound to a port of 127.0.0.1 that the kernel picks; returns the port.
int bindLoopback(int fd) {
  // The address is zeroed, so sin_port is 0 and bind lets the kernel choose; getsockname then
  // reads the chosen port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // On failure the socket is closed here, since the caller never receives it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

}  // namespace

int listenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  port = bindLoopback(fd);
  if (::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

SilentPort::SilentPort() { fd_ = listenLoopback(16, port_); }

SilentPort::~SilentPort() { ::close(fd_); }

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int port = bindLoopback(fd);
  ::close(fd);
  return port;
}

}  // namespace testbed
