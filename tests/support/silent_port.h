// Ports on 127.0.0.1 for tests of what a client does when nobody answers.
#pragma once

namespace testbed {

// A port that accepts connections (the kernel queues them) and never answers, while the object
// lives.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket listening with `backlog` on a port of 127.0.0.1 that the kernel picks, which goes to
// `port`; throws std::runtime_error when it cannot listen. The caller closes it.
int listenLoopback(int backlog, int& port);

// A port where nothing listens: connections to it are refused.
int closedPort();

}  // namespace testbed
