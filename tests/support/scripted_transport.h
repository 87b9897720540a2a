// The one fake HTTP transport of the tests: answers from a script of literal replies, then from
// a function or another transport, and keeps every request with what it was sent with.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/client.h"
#include "sdk/http.h"

namespace testbed {

// One answer of the transport: an HTTP reply, or a failure below HTTP (sdk::TransportError).
struct Reply {
  Reply() = default;
  // Not explicit: a responder may answer with an sdk::HttpResponse.
  Reply(sdk::HttpResponse response)
      : status(response.status),
        headers(std::move(response.headers)),
        body(std::move(response.body)) {}

  int status = 200;
  sdk::Headers headers;
  std::string body;
  // Set: no HTTP answer; the send throws sdk::TransportError with this text.
  std::optional<std::string> transportError;
  bool timedOut = false;
};

// An HTTP reply with `status`, `body` and `headers`, as a transport returns it.
sdk::HttpResponse httpResponse(int status, std::string body = "", sdk::Headers headers = {});
// An HTTP answer with `status` and `body`.
Reply http(int status, std::string body, sdk::Headers headers = {});
// An answer with an XML body ("Content-Type: text/xml"), as the Query, EC2 and S3 services send.
Reply xmlReply(std::string body, int status = 200);
// No HTTP answer: a refused connection, or a time-out.
Reply connectionFailure(bool timedOut = false);

// What the transport was sent, and what it answered.
struct Sent {
  sdk::HttpRequest request;
  sdk::HttpOptions options;
  std::string streamedBody;  // the content of request.bodyFile at sending, when it has one
  std::chrono::system_clock::time_point at;  // sdk::clock() at sending
  int status = 0;                            // 0: no HTTP answer
  std::string responseBody;                  // "" when it went to options.responseFile
};

class ScriptedTransport : public sdk::HttpTransport {
 public:
  using Responder = std::function<Reply(const sdk::HttpRequest&)>;

  // Answers with `replies` in order, one a request. Past the script a request is answered by
  // the responder or passed on (respondWith, passTo), or else throws std::logic_error naming it.
  explicit ScriptedTransport(std::vector<Reply> replies = {});
  // Answers every request with `responder(request)`.
  explicit ScriptedTransport(Responder responder);

  // Appends replies to the script.
  void add(Reply reply);
  void script(std::vector<Reply> replies);
  // What answers once the script is used up: a function (run outside the transport's lock, so it
  // may block or send itself), or another transport (e.g. sdk::defaultTransport() to the bed).
  void respondWith(Responder responder);
  void passTo(std::shared_ptr<sdk::HttpTransport> inner);
  // Runs after each request is recorded, before it is answered (e.g. to move a fake clock).
  void onSend(std::function<void()> hook);

  // Like the real transport, a 2xx body goes to HttpOptions::responseFile when one is asked for.
  sdk::HttpResponse send(const sdk::HttpRequest& request, const sdk::HttpOptions& options) override;

  // Everything sent so far, in order; the requests alone; their number.
  std::vector<Sent> sent() const;
  std::vector<sdk::HttpRequest> requests() const;
  size_t count() const;
  // Forgets what was sent (the script stays).
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  Responder responder_;
  std::shared_ptr<sdk::HttpTransport> inner_;
  std::function<void()> onSend_;
  std::vector<Sent> sent_;
};

// The operations of the requests sent so far (testbed::operationOf), in order.
std::vector<std::string> operations(const ScriptedTransport& transport);
// The first request of `operation` sent so far; fails the test when there is none.
std::optional<Sent> firstOf(const ScriptedTransport& transport, const std::string& operation);

// A client of `service` (a model name: "ec2", "s3", ...) that talks only to `transport`, with
// fixed dummy credentials, region us-east-1 and the endpoint "http://aws.scripted.test" (path
// style, as a custom endpoint).
std::shared_ptr<sdk::Client> scriptedClient(const std::string& service,
                                            std::shared_ptr<sdk::HttpTransport> transport,
                                            sdk::ClientOptions options = {});

// Client options with one attempt per call: a scripted failure is not retried.
sdk::ClientOptions oneAttempt();

}  // namespace testbed
