// What the benchmark programs share: the EC2 client they measure, a transport answering every
// request with one canned reply, a helper for filling in canned reply text, and the loopback HTTP
// server's socket plumbing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "sdk/client.h"
#include "sdk/credentials.h"
#include "sdk/model.h"

namespace bench {

// The request id of every canned EC2 reply.
inline const char* const kRequestId = "7a62c49f-347e-4fc4-9331-6e8eEXAMPLE";

// The opening of a DescribeSubnets reply, up to where its subnets go.
inline std::string describeSubnetsHead() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<DescribeSubnetsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n"
             "    <requestId>") +
         kRequestId + "</requestId>\n    <subnetSet>";
}

// Replaces every `from` in `s` with `to`.
inline void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// An EC2 client in us-east-1 on `transport`, with fixed credentials.
inline std::shared_ptr<sdk::Client> ec2Client(
    std::shared_ptr<sdk::HttpTransport> transport, const sdk::ClientOptions& options = {},
    sdk::ResolvedEndpoint endpoint = {"https://ec2.us-east-1.amazonaws.com", "us-east-1", false}) {
  return std::make_shared<sdk::Client>(
      sdk::loadModel("ec2"), sdk::staticCredentials({"AKIDEXAMPLE", "bench-secret", "", {}}),
      std::move(endpoint), "us-east-1", std::move(transport), options);
}

// Answers every request with a copy of the same 200 reply.
class CannedTransport : public sdk::HttpTransport {
 public:
  CannedTransport(std::string body, sdk::Headers headers) {
    reply_.status = 200;
    reply_.headers = std::move(headers);
    reply_.body = std::move(body);
  }
  sdk::HttpResponse send(const sdk::HttpRequest&, const sdk::HttpOptions&) override {
    return reply_;
  }

 private:
  sdk::HttpResponse reply_;
};

// A listening socket on 127.0.0.1 at a free port (`port`); exits the program when it cannot.
inline int listenOnLoopback(int backlog, int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, backlog) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return listener;
}

// Sends all of `size` bytes; false when the connection fails first.
inline bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads from `fd` into `received` until it holds a whole request head (or the peer stops).
// Returns the head's length, blank line included, and sets `length` to its Content-Length (0
// when it has none).
inline std::size_t readHead(int fd, std::string& received, std::size_t& length) {
  char buffer[65536];
  while (received.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    if (auto at = received.find(name); at != std::string::npos) {
      length = std::strtoul(received.c_str() + at + 16, nullptr, 10);
    }
  }
  return received.find("\r\n\r\n") + 4;
}

}  // namespace bench
