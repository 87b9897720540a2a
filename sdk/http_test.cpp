/*
 * Tests the HTTP layer: the header lookup and replace helpers, then the default transport against
 * servers run on 127.0.0.1. TestServer is a threaded keep-alive HTTP/1.1 server. It records each
 * request, every raw byte and the number of connections, and answers with a Canned reply chosen by
 * a per-test handler. For TLS, a forked `openssl s_server` or an in-process OpenSSL server takes
 * its place. Tests send through defaultTransport() and then read the server's records. Several
 * failure cases end by checking that a fresh request to a new server still gets its answer.
 */
#include "sdk/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "sdk/json.h"
#include "sdk/session.h"
#include "tests/support/files.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/silent_port.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// A small HTTP/1.1 server on 127.0.0.1 with keep-alive, enough to watch what the transport sends
// and how many connections it opens.

struct Received {
  // The first two whitespace-separated words of the request line; target keeps any
  // percent-encoding and query exactly as sent.
  std::string method;
  std::string target;
  // Headers in wire order, each name in the case it was sent; a value loses only its leading
  // spaces and a trailing CR.
  Headers headers;
  // Exactly Content-Length bytes, or empty when that header is absent, so a chunked body is not
  // read into it.
  std::string body;
};

// One reply to one request. A default Canned is status 200 with no extra headers and an empty
// body, sent with Content-Length: 0.
struct Canned {
  int status = 200;
  Headers headers;
  std::string body;
  // Waited after the request is recorded and before any reply byte goes out; if the server stops
  // meanwhile, the worker returns without answering.
  std::chrono::milliseconds delay{0};
  // When set, these bytes go out as they stand in place of the answer built from the fields
  // above, and the connection is then held open for `holdOpen` before it is closed.
  std::optional<std::string> raw = std::nullopt;
  std::chrono::milliseconds holdOpen{0};
  // When not zero, the answer's body goes out one byte at a time with this pause between bytes.
  std::chrono::milliseconds perByte{0};
  // When set, these bytes follow the answer after `afterDelay`, on the connection that stays open
  // for the next request (a stale or extra answer).
  std::optional<std::string> after = std::nullopt;
  std::chrono::milliseconds afterDelay{0};
};

// The next connection to the listening socket `listenFd`, or -1 when none came within 20 ms (so
// that a server's loop sees its stop flag).
int acceptSoon(int listenFd) {
  // Polls only 20 ms so a server's loop re-checks its stop flag at least that often; a failed
  // accept also gives -1, which callers skip like a time-out.
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 20) <= 0) return -1;
  return ::accept(listenFd, nullptr, nullptr);
}

// Accepts on one thread and serves each connection on a thread of its own until the peer closes or
// the server stops. Workers and their sockets are kept until destruction, so connections() counts
// every connection ever accepted, not only the open ones.
class TestServer {
 public:
  using Handler = std::function<Canned(const Received&)>;

  // port_ is handed to listenLoopback with a backlog of 128 and later read by url(); the listener
  // exists before the acceptor thread starts.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = testbed::listenLoopback(128, port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Order matters: the acceptor is joined first so no worker is added during teardown, shutdown
  // wakes workers blocked in recv or send, and notify_all wakes those waiting in a delay or pause,
  // so each sees stop_ and returns before its join.
  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    ::close(listenFd_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  // Tests of connection reuse compare this with the number of calls made.
  int connections() const { return connections_; }
  // Replies that could not be sent whole because the client closed the connection first.
  int cutShort() const { return cutShort_; }
  // Returns a copy taken under the lock, so a test can read it while workers keep appending.
  std::vector<Received> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Every byte received so far, on any connection, as it came.
  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  // connections_ is raised before the worker starts, so any request seen in requests() already has
  // its connection counted.
  void acceptLoop() {
    while (!stop_) {
      const int fd = acceptSoon(listenFd_);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(fd);
      // open_ and workers_ only grow, and only here, under the same lock the destructor takes to
      // walk open_.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  static std::string lowerCase(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Serves one connection in a loop: read the head up to the blank line, then exactly
  // Content-Length body bytes, record the request, build and send the reply, and go round for the
  // next request on the same fd. Bytes after one request stay in buffer and start the next.
  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    // Appends one recv's worth to this connection's buffer and, under the lock, to the shared raw
    // log; false on close or error, which ends this worker.
    auto fill = [&]() {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu_);
      bytes_.append(chunk, static_cast<size_t>(n));
      return true;
    };
    while (!stop_) {
      size_t end;
      // A head split across several reads is waited for whole before parsing.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      Received req;
      std::istringstream head(buffer.substr(0, end));
      // Drops the head and its 4-byte blank line, so buffer now begins at the body.
      buffer.erase(0, end + 4);
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> req.method >> req.target;
      size_t length = 0;
      while (std::getline(head, line)) {
        // getline splits at LF only, so the CR of each CRLF is stripped here; lines without a
        // colon are skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // The name is matched case-insensitively; if Content-Length repeats, the last value wins.
        if (lowerCase(name) == "content-length") length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      while (buffer.size() < length) {
        if (!fill()) return;
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      // The handler runs only after the request is recorded, so requests() shows it even when the
      // reply is delayed or never sent.
      Canned out = handler_(req);
      if (out.delay > 0ms) {
        std::unique_lock<std::mutex> lock(mu_);
        // Waits on the condition variable instead of sleeping, so destruction need not sit out a
        // long delay such as 5000 ms.
        wake_.wait_for(lock, out.delay, [this] { return stop_.load(); });
        if (stop_) return;
      }
      std::string reply;
      if (out.raw) {
        reply = *out.raw;
      } else {
        // The reason phrase is the same for every status. Content-Length always follows the
        // handler's headers and matches body even for HEAD, where the body itself is left out.
        reply = "HTTP/1.1 " + std::to_string(out.status) + " Whatever\r\n";
        for (const auto& [k, v] : out.headers) reply += k + ": " + v + "\r\n";
        reply += "Content-Length: " + std::to_string(out.body.size()) + "\r\n\r\n";
        if (req.method != "HEAD") reply += out.body;
      }
      size_t sent = 0;
      const size_t bodyStart = reply.find("\r\n\r\n") + 4;
      while (sent < reply.size()) {
        // With perByte set, the head goes out in one send and then each body byte alone, with a
        // pause after each; otherwise the whole remainder is offered at once and the loop repeats
        // after a partial send. Example: a 16-byte body takes 1 + 16 sends and 16 pauses, the last
        // after the final byte.
        size_t chunk = out.perByte > 0ms && sent >= bodyStart ? 1 : reply.size() - sent;
        if (out.perByte > 0ms && sent < bodyStart) chunk = bodyStart - sent;
        ssize_t n = ::send(fd, reply.data() + sent, chunk, MSG_NOSIGNAL);
        // A failed send means the client hung up before taking the whole reply; MSG_NOSIGNAL makes
        // that an error return rather than a SIGPIPE that would end the test process.
        if (n <= 0) {
          ++cutShort_;
          return;
        }
        sent += static_cast<size_t>(n);
        // A true from pause means the server is stopping, so the worker quits mid-body.
        if (out.perByte > 0ms && sent > bodyStart && pause(out.perByte)) return;
      }
      // After a raw reply and its holdOpen wait, the worker stops reading this connection, so no
      // later request on it is answered.
      if (out.raw) {
        pause(out.holdOpen);
        return;
      }
      // The extra bytes go out unasked while the connection sits idle, then the loop waits for the
      // next request; a client that reuses the connection would find them waiting as if they were
      // its next answer.
      if (out.after) {
        if (pause(out.afterDelay)) return;
        if (::send(fd, out.after->data(), out.after->size(), MSG_NOSIGNAL) <= 0) return;
      }
    }
  }

  // Waits `d` or until the server stops; true when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait_for(lock, d, [this] { return stop_.load(); });
    return stop_;
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  // Read without the lock by every loop and written only by the destructor.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> cutShort_{0};
  std::thread acceptor_;
  // Guards open_, workers_, requests_ and bytes_, and is the mutex wake_ waits with; mutable so
  // the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<Received> requests_;
  std::string bytes_;
};

using testbed::readFile;

// Names of the headers the server saw, in order.
std::vector<std::string> namesOf(const Headers& h) {
  // Duplicates are kept, so a name sent twice appears twice and the ordered search below can step
  // past the first.
  std::vector<std::string> out;
  for (const auto& [k, v] : h) out.push_back(k);
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(HttpHeaders, FindIsCaseInsensitiveAndTakesTheFirst) {
  // Two entries differ only in case: findHeader must return the first one's value, and a name not
  // present gives nullopt rather than an empty string.
  Headers h = {{"Content-Type", "a"}, {"X-Amz-Date", "b"}, {"content-type", "c"}};
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"Content-Type", "a"},
      {"CONTENT-TYPE", "a"},
      {"x-amz-date", "b"},
      {"Host", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findHeader(h, c.name), c.want) << c.name;
}

// In the third case both A and a match: the first is replaced in place and the later one removed,
// leaving B and C in their order. The last case shows an empty value is still added as a header.
TEST(HttpHeaders, SetReplacesEveryMatchInPlaceOrAppends) {
  struct Case {
    Headers before;
    std::string name, value;
    Headers after;
  } cases[] = {
      {{}, "Host", "h", {{"Host", "h"}}},
      {{{"A", "1"}, {"B", "2"}}, "a", "9", {{"A", "9"}, {"B", "2"}}},
      {{{"A", "1"}, {"B", "2"}, {"a", "3"}, {"C", "4"}},
       "A",
       "x",
       {{"A", "x"}, {"B", "2"}, {"C", "4"}}},
      {{{"A", "1"}}, "B", "", {{"A", "1"}, {"B", ""}}},
  };
  for (auto& c : cases) {
    setHeader(c.before, c.name, c.value);
    EXPECT_EQ(c.before, c.after) << c.name;
  }
}

TEST(CurlTransport, SendsMethodHeadersAndBodyAsGiven) {
  TestServer server([](const Received&) { return Canned{}; });
  struct Case {
    std::string method;
    std::string body;
    Headers headers;
    bool expectLength;
  } cases[] = {
      {"GET", "", {{"X-B", "2"}, {"X-A", "1"}, {"X-C", "3"}}, false},
      {"DELETE", "", {{"X-A", "1"}}, false},
      {"HEAD", "", {}, false},
      {"POST",
       "Action=DescribeVpcs&Version=2016-11-15",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"X-Amz-Date", "d"}},
       true},
      {"POST", "{}", {{"X-Amz-Target", "AmazonSSM.GetParameter"}}, true},
      {"POST", "", {}, true},
      {"PUT", "hello", {{"X-Amz-Content-Sha256", "abc"}}, true},
  };
  // One transport and one server serve every case, so each send must add exactly one recorded
  // request; seen keeps the running total.
  auto transport = defaultTransport();
  size_t seen = 0;
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    // The target carries an encoded slash and an encoded space and must reach the server byte for
    // byte, neither decoded nor re-encoded.
    req.url = server.url("/path/a%2Fb?x=1&y=%20");
    req.headers = c.headers;
    req.body = c.body;
    HttpResponse resp = transport->send(req, {});
    EXPECT_EQ(resp.status, 200) << c.method;

    auto got = server.requests();
    ASSERT_EQ(got.size(), ++seen);
    const Received& r = got.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/path/a%2Fb?x=1&y=%20");
    EXPECT_EQ(r.body, c.body) << c.method;
    // The caller's headers arrive, in the caller's order.
    std::vector<std::string> names = namesOf(r.headers);
    // from moves just past each name found, so a caller's header that only appears before the
    // previous one fails as reordered. Headers the transport adds may sit in between: for Host,
    // X-B, X-A, X-C the searches find positions 1, 2 and 3.
    size_t from = 0;
    for (const auto& [k, v] : c.headers) {
      auto at = std::find(names.begin() + static_cast<long>(from), names.end(), k);
      ASSERT_NE(at, names.end()) << c.method << " lost or reordered " << k;
      EXPECT_EQ(findHeader(r.headers, k), v);
      from = static_cast<size_t>(at - names.begin()) + 1;
    }
    // Nothing that would change what was signed: no Content-Type of curl's own, no Expect.
    EXPECT_EQ(findHeader(r.headers, "Content-Type"), findHeader(c.headers, "Content-Type"))
        << c.method;
    EXPECT_FALSE(findHeader(r.headers, "Expect")) << c.method;
    EXPECT_FALSE(findHeader(r.headers, "Transfer-Encoding")) << c.method;
    // An empty POST must still carry Content-Length: 0, while GET, DELETE and HEAD carry none.
    if (c.expectLength) {
      EXPECT_EQ(findHeader(r.headers, "Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_FALSE(findHeader(r.headers, "Content-Length")) << c.method;
    }
  }
}

// Repeated names and their case must come back as the server sent them; headers the server adds,
// such as Content-Length, are filtered out before comparing.
TEST(CurlTransport, ReturnsStatusHeadersInOrderAndBody) {
  TestServer server([](const Received&) {
    return Canned{418,
                  {{"X-One", "1"}, {"x-amzn-RequestId", "req-7"}, {"X-One", "again"}},
                  "<Error><Code>Teapot</Code></Error>"};
  });
  HttpRequest req;
  req.url = server.url("/");
  HttpResponse resp = defaultTransport()->send(req, {});
  EXPECT_EQ(resp.status, 418);
  EXPECT_EQ(resp.body, "<Error><Code>Teapot</Code></Error>");
  EXPECT_FALSE(resp.bodyFile);
  Headers ours;
  for (const auto& h : resp.headers) {
    if (h.first == "X-One" || h.first == "x-amzn-RequestId") ours.push_back(h);
  }
  Headers want = {{"X-One", "1"}, {"x-amzn-RequestId", "req-7"}, {"X-One", "again"}};
  EXPECT_EQ(ours, want);
  // 34 is the byte length of the XML body; asking in lower case for a header sent as
  // Content-Length shows lookups on the response ignore case too.
  EXPECT_EQ(findHeader(resp.headers, "content-length"), "34");
}

// Just over 3 MiB of decimal lines must arrive exactly, with Content-Length set to the file's
// size, no Expect header, and the in-memory body ignored because a file is named.
TEST(CurlTransport, StreamsTheBodyFromAFile) {
  testbed::ScratchDir dir("http_test");
  std::string content;
  // Builds at least 3 * 1024 * 1024 + 17 bytes of numbered lines.
  for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += std::to_string(i) + "\n";
  {
    std::ofstream out(dir.file("upload.bin"), std::ios::binary);
    out << content;
  }
  TestServer server([](const Received&) { return Canned{}; });
  HttpRequest req;
  req.method = "PUT";
  req.url = server.url("/bucket/key");
  req.headers = {{"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}};
  req.body = "ignored when a file is named";
  req.bodyFile = dir.file("upload.bin");
  EXPECT_EQ(defaultTransport()->send(req, {}).status, 200);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(findHeader(got[0].headers, "Content-Length"), std::to_string(content.size()));
  EXPECT_FALSE(findHeader(got[0].headers, "Expect"));
  EXPECT_TRUE(got[0].body == content) << "body of " << got[0].body.size() << " bytes differs";
}

// The file is missing, so send must throw and the server must have recorded no request;
// EXPECT_THROW with Error also passes for any type derived from it.
TEST(CurlTransport, MissingBodyFileIsAnErrorBeforeAnythingIsSent) {
  TestServer server([](const Received&) { return Canned{}; });
  HttpRequest req;
  req.method = "PUT";
  req.url = server.url("/k");
  req.bodyFile = "/nonexistent/dir/file";
  EXPECT_THROW(defaultTransport()->send(req, {}), Error);
  EXPECT_TRUE(server.requests().empty());
}

// Each case must fail with Error but not TransportError. The message must name the method, the URL
// without its query and the header, quote no part of the value, and no connection may be opened at
// all.
TEST(CurlTransport, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
  TestServer server([](const Received&) { return Canned{}; });
  // where is built from the URL without its query, so the expected text also proves the signature
  // parameter is left out of the message.
  const std::string where = "GET " + server.url("/x") + ": ";
  struct Case {
    const char* name;
    Headers headers;
    std::string says;
  };
  const Case cases[] = {
      {"CR LF in a value",
       {{"X-Amz-Security-Token", "SECRET-tok\r\nx-injected: yes"}},
       "Invalid header value for " + where + "X-Amz-Security-Token holds a line break"},
      {"LF alone in a value",
       {{"X-Amz-Security-Token", "SECRET-tok\nx-injected: yes"}},
       "Invalid header value for " + where + "X-Amz-Security-Token holds a line break"},
      {"CR alone in a value",
       {{"X-Amz-Security-Token", "SECRET-tok\rx-injected: yes"}},
       "Invalid header value for " + where + "X-Amz-Security-Token holds a line break"},
      {"a line break in the last of several headers",
       {{"X-Amz-Date", "20240102T030405Z"},
        {"X-aws-ec2-metadata-token", "SECRET-tok\r\nx-injected: yes"}},
       "Invalid header value for " + where + "X-aws-ec2-metadata-token holds a line break"},
      {"CR LF in a name",
       {{"X-A\r\nx-injected", "yes"}},
       "Invalid header name for " + where + "it holds a line break"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = server.url("/x?X-Amz-Signature=SECRETSIG");
    req.headers = c.headers;
    try {
      defaultTransport()->send(req, {});
      // Reaching here means send returned, so the header went out.
      ADD_FAILURE() << c.name << ": sent";
    } catch (const TransportError& e) {
      ADD_FAILURE() << c.name
                    << ": a transport error, which a caller would try again: " << e.what();
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, c.says) << c.name;
      for (const char* secret : {"SECRET", "injected"}) {
        EXPECT_EQ(what.find(secret), std::string::npos) << c.name << " quotes " << secret;
      }
    }
  }
  // Zero connections shows the check runs before connecting, not merely before the headers are
  // written.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(server.bytes(), "");

  // The same server records what does reach it.
  HttpRequest clean;
  clean.url = server.url("/x");
  clean.headers = {{"X-Amz-Security-Token", "tok"}};
  EXPECT_EQ(defaultTransport()->send(clean, {}).status, 200);
  EXPECT_NE(server.bytes().find("\r\nX-Amz-Security-Token: tok\r\n"), std::string::npos)
      << server.bytes();
}

// A session token goes into a header at signing, after the request's own headers were checked:
// one with a line break, from the environment or from the instance's role, must not reach the
// wire either.
TEST(CurlTransport, ASessionTokenWithALineBreakNeverReachesTheWire) {
  // Every request that reaches this server gets a well-formed DescribeVpcs reply, so a case can
  // fail only through the token check.
  TestServer server([](const Received&) {
    return Canned{200,
                  {{"Content-Type", "text/xml"}},
                  R"(<DescribeVpcsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">)"
                  R"(<requestId>r1</requestId><vpcSet/></DescribeVpcsResponse>)"};
  });
  const std::string imds = "http://imds.test";
  // The instance metadata service (scripted) hands out a role whose token is `token`; every
  // other request goes to the listening server through the real transport.
  auto transportFor = [&](const std::string& token) {
    return std::make_shared<testbed::ScriptedTransport>(
        [=](const HttpRequest& r) -> testbed::Reply {
          // rfind starting at position 0 tests whether the URL begins with imds.
          if (r.url.rfind(imds, 0) != 0) return defaultTransport()->send(r, {});
          if (r.method == "PUT") return testbed::http(200, "T");
          if (r.url.ends_with("/security-credentials/")) return testbed::http(200, "box");
          return testbed::http(200, Json{{"Code", "Success"},
                                         {"AccessKeyId", "ASIAINSTANCE"},
                                         {"SecretAccessKey", "instance-secret"},
                                         {"Token", token},
                                         {"Expiration", "2099-01-01T00:00:00Z"}}
                                        .dump());
        });
  };
  // Points the client at the local server and the scripted metadata endpoint, and names credential
  // and config files that do not exist, so keys come only from the environment or the instance
  // role.
  const std::map<std::string, std::string> base = {
      {"AWS_ENDPOINT_URL", server.url("")},
      {"AWS_REGION", "us-east-1"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
      {"AWS_CONFIG_FILE", "/nonexistent/config"},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string imdsToken;
    bool sent;
  };
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "ASIAENV"},
                                                   {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
  // Adds the access key pair to a case's variables; insert keeps any entry the case already set.
  auto with = [&](std::map<std::string, std::string> vars) {
    vars.insert(keys.begin(), keys.end());
    return vars;
  };
  const std::string injected = "SECRET-tok\r\nx-injected: yes";
  // The instance-role cases set no variables, so their keys and token come from the scripted
  // metadata service.
  const Case cases[] = {
      {"AWS_SESSION_TOKEN without a line break", with({{"AWS_SESSION_TOKEN", "tok"}}), "", true},
      {"CR LF in AWS_SESSION_TOKEN", with({{"AWS_SESSION_TOKEN", injected}}), "", false},
      {"LF in AWS_SESSION_TOKEN", with({{"AWS_SESSION_TOKEN", "SECRET-tok\nx-injected: yes"}}), "",
       false},
      {"CR LF in AWS_SECURITY_TOKEN", with({{"AWS_SECURITY_TOKEN", injected}}), "", false},
      {"instance role token without a line break", {}, "tok", true},
      {"CR LF in the instance role's token", {}, injected, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars = base;
    vars.insert(c.env.begin(), c.env.end());
    auto transport = transportFor(c.imdsToken);
    const size_t before = server.requests().size();
    // A fresh transport and client per case keep credentials from one case out of the next.
    auto ec2 = Session::fromProfile(std::nullopt, mapEnvironment(vars), transport)
                   .client("ec2", std::nullopt, testbed::oneAttempt());
    try {
      ec2->call("DescribeVpcs");
      EXPECT_TRUE(c.sent) << c.name << ": sent";
    } catch (const ClientError& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_FALSE(c.sent) << c.name << ": " << what;
      // Whichever source held the token, it is written as X-Amz-Security-Token, so each refused
      // case names that header and the POST URL.
      EXPECT_NE(what.find("Invalid header value for POST " + server.url("/") +
                          ": X-Amz-Security-Token holds a line break"),
                std::string::npos)
          << c.name << ": " << what;
      for (const char* secret : {"SECRET", "injected", "secret"}) {
        EXPECT_EQ(what.find(secret), std::string::npos) << c.name << " quotes " << secret;
      }
    }
    const auto got = server.requests();
    // Counted from this case's start: one new request when sent, none when refused.
    ASSERT_EQ(got.size(), before + (c.sent ? 1 : 0)) << c.name;
    if (c.sent) {
      EXPECT_EQ(findHeader(got.back().headers, "X-Amz-Security-Token"), "tok") << c.name;
    }
  }
  // The whole raw log is searched, so no refused token reached the server in any form.
  EXPECT_EQ(server.bytes().find("injected"), std::string::npos) << server.bytes();
}

// 200 and 206 bodies, even an empty one, go to responseFile and leave body empty; 404 and 500
// bodies stay in memory and no file is created.
TEST(CurlTransport, WritesOnlySuccessfulBodiesToTheResponseFile) {
  struct Case {
    int status;
    std::string body;
    bool toFile;
  } cases[] = {
      {200, "the object's content", true},
      {200, "", true},
      {206, "part", true},
      {404, "<Error><Code>NoSuchKey</Code></Error>", false},
      {500, "oops", false},
  };
  for (const auto& c : cases) {
    // A fresh directory and server per case, so a file left by one case cannot satisfy the next.
    testbed::ScratchDir dir("http_test");
    TestServer server([&](const Received&) { return Canned{c.status, {}, c.body}; });
    HttpRequest req;
    req.url = server.url("/bucket/key");
    HttpOptions options;
    options.responseFile = dir.file("out");
    HttpResponse resp = defaultTransport()->send(req, options);
    EXPECT_EQ(resp.status, c.status);
    if (c.toFile) {
      EXPECT_EQ(resp.bodyFile, dir.file("out"));
      EXPECT_EQ(resp.body, "");
      EXPECT_EQ(readFile(dir.file("out")), c.body);
    } else {
      EXPECT_FALSE(resp.bodyFile);
      EXPECT_EQ(resp.body, c.body);
      EXPECT_FALSE(fs::exists(dir.file("out"))) << c.status;
    }
  }
}

// Sends `req` and expects it to end in a time-out (a TransportError that says so); how long
// the call took, none when it did not time out.
std::optional<std::chrono::steady_clock::duration> sendExpectingTimeOut(const HttpRequest& req,
                                                                        const HttpOptions& options) {
  auto start = std::chrono::steady_clock::now();
  try {
    defaultTransport()->send(req, options);
    ADD_FAILURE() << "no time-out";
    return std::nullopt;
  } catch (const TransportError& e) {
    // A TransportError that is not a time-out still returns the elapsed time, with the failed
    // expectation recorded; any other exception leaves this function.
    EXPECT_TRUE(e.timedOut()) << e.what();
  }
  return std::chrono::steady_clock::now() - start;
}

// The reply is held 5000 ms. A 300 ms total bound must end the call between 250 and 2000 ms, the
// lower edge showing it waited rather than failing at once.
TEST(CurlTransport, TotalTimeOutEndsTheCallInTime) {
  TestServer server([](const Received&) { return Canned{200, {}, "late", 5000ms}; });
  HttpRequest req;
  req.url = server.url("/slow");
  HttpOptions options;
  options.totalTimeout = 300ms;
  auto took = sendExpectingTimeOut(req, options);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 250ms);
  EXPECT_LT(*took, 2000ms);
}

// The URL's port comes from closedPort; the refusal must be a non-time-out TransportError that
// names the host but drops the query carrying the token and signature.
TEST(CurlTransport, RefusedConnectionIsATransportErrorWithoutTheQuery) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(testbed::closedPort()) +
            "/key?X-Amz-Security-Token=SECRETTOKEN&X-Amz-Signature=SECRETSIG";
  try {
    defaultTransport()->send(req, {});
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_FALSE(e.timedOut());
    std::string what = e.what();
    EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
    EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
  }
}

// Twenty calls alternating GET and POST through one transport must all share a single connection.
TEST(CurlTransport, ReusesTheConnectionAcrossCalls) {
  TestServer server([](const Received&) { return Canned{200, {}, "ok"}; });
  auto transport = defaultTransport();
  for (int i = 0; i < 20; ++i) {
    HttpRequest req;
    req.method = i % 2 ? "POST" : "GET";
    req.body = i % 2 ? "x=1" : "";
    req.url = server.url("/" + std::to_string(i));
    ASSERT_EQ(transport->send(req, {}).body, "ok");
  }
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(CurlTransport, ManyThreadsOpenNoMoreConnectionsThanThreads) {
  // Each reply echoes its target, so an answer paired with the wrong request is caught; exceptions
  // are swallowed and show up only as a lower count in good.
  TestServer server([](const Received& r) { return Canned{200, {}, r.target}; });
  auto transport = defaultTransport();
  constexpr int kThreads = 32, kCalls = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        HttpRequest req;
        req.url = server.url("/" + std::to_string(t) + "/" + std::to_string(i));
        try {
          HttpResponse resp = transport->send(req, {});
          if (resp.status == 200 &&
              resp.body == "/" + std::to_string(t) + "/" + std::to_string(i)) {
            ++good;
          }
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kCalls);
  EXPECT_GE(server.connections(), 1);
  // Connections may be fewer than threads but never more, so each thread holds at most one at a
  // time.
  EXPECT_LE(server.connections(), kThreads);
}

using testbed::ScopedEnv;

TEST(CurlTransport, LoopbackIsReachedDirectlyWhateverProxyIsSet) {
  TestServer server([](const Received&) { return Canned{200, {}, "direct"}; });
  ScopedEnv env;
  std::string deadProxy = "http://127.0.0.1:" + std::to_string(testbed::closedPort());
  env.set("http_proxy", deadProxy);
  env.set("HTTPS_PROXY", deadProxy);
  env.set("ALL_PROXY", deadProxy);
  env.set("no_proxy", "example.invalid");
  HttpRequest req;
  req.url = server.url("/");
  EXPECT_EQ(defaultTransport()->send(req, {}).body, "direct");
}

// ---------------------------------------------------------------------------------------------
// TLS against `openssl s_server` with a certificate made for this test.

// Makes a self-signed certificate for 127.0.0.1 and its key.
void makeCertificate(const std::string& cert, const std::string& key) {
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
      " -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

// Runs openssl s_server in a child process; with -www it answers each request with a page of its
// own, and -naccept 20 limits how many connections it takes.
class TlsServer {
 public:
  explicit TlsServer(const testbed::ScratchDir& dir) {
    cert_ = dir.file("cert.pem");
    std::string key = dir.file("key.pem");
    makeCertificate(cert_, key);
    port_ = testbed::closedPort();
    std::string accept = "127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    // In the child, all three standard streams go to /dev/null and the process becomes s_server;
    // _exit(127) runs only if exec fails and skips the parent's destructors and atexit handlers.
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert_.c_str(),
               "-key", key.c_str(), "-www", "-naccept", "20", nullptr);
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      // Up to 200 tries 20 ms apart, about 4 s, each with a throwaway connection; the first
      // connect that succeeds shows s_server is listening.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("openssl s_server did not start");
  }
  ~TlsServer() {
    // SIGTERM then waitpid, so the child neither outlives the test nor lingers as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& cert() const { return cert_; }

 private:
  std::string cert_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The order checks that trust does not leak: a system-only call fails, a call naming the bundle
// succeeds, and a second system-only call on the same transport must fail again.
TEST(CurlTransport, VerifiesCertificatesAndTrustsTheExtraCaBundle) {
  testbed::ScratchDir dir("http_test");
  TlsServer server(dir);
  auto transport = defaultTransport();
  HttpRequest req;
  req.url = server.url();

  auto fails = [&](const HttpOptions& options) {
    try {
      transport->send(req, options);
      return false;
    } catch (const TransportError& e) {
      // A certificate failure must be reported as a TransportError but never as a time-out.
      EXPECT_FALSE(e.timedOut()) << e.what();
      return true;
    }
  };
  HttpOptions systemOnly;
  HttpOptions withBundle;
  withBundle.caBundle = server.cert();
  HttpOptions missingBundle;
  missingBundle.caBundle = dir.file("no-such-bundle.pem");

  EXPECT_TRUE(fails(systemOnly)) << "a self-signed certificate was accepted";
  EXPECT_EQ(transport->send(req, withBundle).status, 200);
  // What was trusted with the bundle stays with the bundle: no reuse of a connection or TLS
  // session for a call that does not name it.
  EXPECT_TRUE(fails(systemOnly)) << "trust leaked from a call with the CA bundle";
  EXPECT_TRUE(fails(missingBundle));
}

}  // namespace
}  // namespace sdk

namespace sdk {
namespace {

// ---------------------------------------------------------------------------------------------
// Answers that break HTTP or the client's bounds.

// Whether the transport still works after a failure: the next request gets its answer.
void expectTheNextRequestWorks(const std::string& what) {
  // A separate server on its own port, so this checks the transport's shared state rather than the
  // connection that failed.
  TestServer healthy([](const Received&) { return Canned{200, {}, "fine"}; });
  HttpRequest req;
  req.url = healthy.url("/after");
  HttpResponse resp = defaultTransport()->send(req, {});
  EXPECT_EQ(resp.status, 200) << what;
  EXPECT_EQ(resp.body, "fine") << what;
}

// Each answer must raise Error but not TransportError, which callers would retry, and must leave
// the transport able to serve a fresh request.
TEST(CurlTransport, BrokenOrOversizedAnswersFailAtOnceWithAnSdkError) {
  struct Case {
    const char* name;
    Canned answer;
    std::size_t maxBodyBytes;
    const char* says;
    bool errorBodyWhole = false;  // no bound of its own on an error body
  };
  const std::string big(5000, 'b');
  // In the chunked case 1388 is hex for 5000, the length of big, so the chunk is well-formed and
  // only its size breaks the 1000-byte bound. Canned's positional fields here are status, headers,
  // body, delay, raw and holdOpen.
  const Case cases[] = {
      {"two different Content-Length headers",
       Canned{200, {}, "", 0ms,
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", 0ms},
       1000, "Content-Length"},
      {"announced body past the bound", Canned{200, {}, big}, 1000, "larger than the 1000 bytes"},
      {"chunked body past the bound",
       Canned{200, {}, "", 0ms,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big +
                  "\r\n0\r\n\r\n",
              0ms},
       1000, "larger than the 1000 bytes"},
      {"error body read whole past the bound", Canned{500, {}, big}, 1000,
       "larger than the 1000 bytes", true},
  };
  for (const Case& c : cases) {
    TestServer server([&](const Received&) { return c.answer; });
    HttpRequest req;
    req.url = server.url("/x");
    HttpOptions options;
    options.maxBodyBytes = c.maxBodyBytes;
    // The last case lifts the error-body bound, so maxBodyBytes alone must stop the 5000-byte 500
    // body.
    if (c.errorBodyWhole) options.maxErrorBodyBytes = std::nullopt;
    try {
      defaultTransport()->send(req, options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TransportError& e) {
      ADD_FAILURE() << c.name << ": a transport error, which would be retried: " << e.what();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
    expectTheNextRequestWorks(c.name);
  }
}

TEST(CurlTransport, ABodyWithinTheBoundIsReadWhole) {
  const std::string body(4096, 'a');
  TestServer server([&](const Received&) { return Canned{200, {}, body}; });
  HttpRequest req;
  req.url = server.url("/x");
  HttpOptions options;
  // A body exactly as large as the bound, 4096 of 4096, must be accepted whole, so the bound is
  // inclusive.
  options.maxBodyBytes = body.size();
  EXPECT_EQ(defaultTransport()->send(req, options).body, body);
}

TEST(CurlTransport, TheStallRuleEndsATransferThatStopsMoving) {
  // Headers, then nothing while the connection stays open.
  TestServer server([](const Received&) {
    // Headers promise 100 bytes and none come. With no total bound, only the 1 s stall rule can
    // end the call, well before the 10 s the server holds the connection.
    return Canned{200, {}, "", 0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 10000ms};
  });
  HttpRequest req;
  req.url = server.url("/stalled");
  HttpOptions options;
  options.totalTimeout = 0ms;
  options.stallTimeout = std::chrono::seconds(1);
  auto took = sendExpectingTimeOut(req, options);
  ASSERT_TRUE(took);
  EXPECT_LT(*took, 5000ms);
  expectTheNextRequestWorks("after a stall");
}

TEST(CurlTransport, ASlowButMovingTransferOutlastsTheTotalBoundOnlyUnderTheStallRule) {
  // 16 bytes at 80 ms each: about 1.3 s, steadily moving.
  const std::string body = "0123456789abcdef";
  // 16 bytes at 80 ms each take about 1.3 s with a byte every 80 ms, so the 1 s stall rule never
  // fires, while a 500 ms total bound ends the call after about six bytes.
  TestServer server([&](const Received&) {
    Canned c{200, {}, body};
    c.perByte = 80ms;
    return c;
  });
  HttpRequest req;
  req.url = server.url("/slow");
  HttpOptions streamed;
  streamed.totalTimeout = 0ms;
  streamed.stallTimeout = std::chrono::seconds(1);
  EXPECT_EQ(defaultTransport()->send(req, streamed).body, body);

  HttpOptions bounded;
  bounded.totalTimeout = 500ms;
  EXPECT_TRUE(sendExpectingTimeOut(req, bounded));
}

}  // namespace
}  // namespace sdk

namespace sdk {
namespace {

// ---------------------------------------------------------------------------------------------
// Kept-alive connections and error bodies.

TEST(CurlTransport, AConnectionWithBytesWaitingIsNeverReused) {
  // The first answer is followed, while the connection is idle, by a whole stale answer.
  std::atomic<int> served{0};
  // Only the first reply is followed 50 ms later by a whole stale answer; the 200 ms sleep lets
  // those bytes arrive before the next call picks a connection. The second call must open a new
  // connection and read i-0002, and the third reuses it, giving two.
  TestServer server([&](const Received&) {
    Canned c{200, {}, "i-000" + std::to_string(++served)};
    if (served == 1) {
      c.after = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ni-STALE";
      c.afterDelay = 50ms;
    }
    return c;
  });
  auto transport = defaultTransport();
  HttpRequest req;
  req.url = server.url("/describe");
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(transport->send(req, {}).body);
    std::this_thread::sleep_for(200ms);  // the stale bytes arrive while the connection is idle
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"i-0001", "i-0002", "i-0003"}));
  EXPECT_EQ(server.connections(), 2);  // the spoilt one was dropped, the new one kept
}

// An HTTPS server on 127.0.0.1, one connection at a time, that answers the n-th request with
// "i-000n" and follows the first answer, while the connection is idle, with `stale`.
class StaleTlsServer {
 public:
  // Serves one connection at a time on a single thread, so a second connection waits in the
  // backlog until the first ends; answered_ counts across connections, so numbering goes on after
  // a reconnect.
  StaleTlsServer(const std::string& cert, const std::string& key, std::string stale)
      : stale_(std::move(stale)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Certificate and key must both load, or construction throws before the listener or thread
    // exists.
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot set up the TLS server");
    }
    listenFd_ = testbed::listenLoopback(16, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~StaleTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }

 private:
  // A failed handshake frees and closes that connection, but it still counts in connections().
  void run() {
    while (!stop_) {
      const int fd = acceptSoon(listenFd_);
      if (fd < 0) continue;
      ++connections_;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl, fd);
      SSL_free(ssl);
      ::close(fd);
    }
  }
  void serve(SSL* ssl, int fd) {
    std::string buffer;
    char chunk[4096];
    while (!stop_) {
      while (buffer.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // SSL_pending covers bytes already decrypted inside OpenSSL, which poll cannot see;
        // without it a request that came in the same record as earlier data would not be read
        // until more bytes arrived.
        if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 20) <= 0) {
          if (stop_) return;
          continue;
        }
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      // Only the head is consumed; the requests here carry no body.
      buffer.erase(0, buffer.find("\r\n\r\n") + 4);
      const std::string body = "i-000" + std::to_string(++answered_);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) return;
      // The stale answer is a whole HTTP reply, written 50 ms after the first real answer as a
      // separate TLS write.
      if (answered_ == 1) {
        std::this_thread::sleep_for(50ms);
        if (SSL_write(ssl, stale_.data(), static_cast<int>(stale_.size())) <= 0) return;
      }
    }
  }

  std::string stale_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  // Touched only by the server thread, so it needs no atomic.
  int answered_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The stale reply now arrives inside TLS records. Each call takes defaultTransport() anew, and the
// count of 2 still holds, so those calls share one connection.
TEST(CurlTransport, AConnectionWithBytesWaitingIsNeverReusedOverTls) {
  testbed::ScratchDir dir("http_test");
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  makeCertificate(cert, key);
  StaleTlsServer server(cert, key, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ni-STALE");
  HttpRequest req;
  req.url = server.url();
  HttpOptions options;
  options.caBundle = cert;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(defaultTransport()->send(req, options).body);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"i-0001", "i-0002", "i-0003"}));
  EXPECT_EQ(server.connections(), 2);
}

// Error statuses keep only a bounded prefix: the 50 MB 500 keeps 64 KiB and the client then hangs
// up, which the server sees as a failed send. A 200, or an error with the bound lifted, is read
// whole.
TEST(CurlTransport, AnErrorBodyIsKeptOnlyUpToItsBound) {
  struct Case {
    const char* name;
    int status;
    std::size_t size;
    std::size_t kept;
    bool cutShort;  // the client hangs up before the server has sent the whole body
    bool unbounded = false;  // the caller asks for error bodies whole
  };
  const Case cases[] = {
      // 50 MB is more than the loopback's socket buffers hold: the server's sending fails only
      // when the client stops reading and closes the connection.
      {"a 50 MB error document", 500, std::size_t{50} << 20, std::size_t{64} << 10, true},
      {"an error document within the bound", 403, 1000, 1000, false},
      {"a success is read whole", 200, 100000, 100000, false},
      {"an error body read whole when no bound is asked for", 500, 100000, 100000, false, true},
  };
  for (const Case& c : cases) {
    const std::string body(c.size, 'e');
    TestServer server([&](const Received&) { return Canned{c.status, {}, body}; });
    HttpRequest req;
    req.url = server.url("/x");
    HttpOptions options;
    if (c.unbounded) options.maxErrorBodyBytes = std::nullopt;
    HttpResponse resp = defaultTransport()->send(req, options);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, body.substr(0, c.kept)) << c.name;
    // Capacity under twice what was kept, or 4096, shows the buffer never grew toward the full
    // size; for the 50 MB case that is under 128 KiB.
    EXPECT_LT(resp.body.capacity(), std::max<std::size_t>(c.kept * 2, 4096)) << c.name;
    if (c.cutShort) {
      // The server sees the hang-up only when a send fails, which may come well after the client
      // stopped reading; the wait is capped at 120 s.
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (server.cutShort() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_EQ(server.cutShort(), c.cutShort ? 1 : 0) << c.name;
    expectTheNextRequestWorks(c.name);
  }
}

// A bundle that is missing, or that holds no PEM certificate, must fail as a TransportError whose
// message names the file.
TEST(CurlTransport, AMissingCaBundleIsNamed) {
  testbed::ScratchDir dir("http_test");
  TlsServer server(dir);
  // A readable file with text but no certificate in it.
  const std::string empty = dir.write("empty.pem", "no certificate here\n");
  struct Case {
    std::string bundle;
    std::string says;
  } cases[] = {
      {dir.file("no-such-bundle.pem"),
       "cannot open the CA bundle " + dir.file("no-such-bundle.pem")},
      {empty, "the CA bundle " + empty + " holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = server.url();
    HttpOptions options;
    options.caBundle = c.bundle;
    try {
      defaultTransport()->send(req, options);
      ADD_FAILURE() << c.bundle << ": no error";
    } catch (const TransportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sdk
