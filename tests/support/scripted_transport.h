// Fake HTTP transports that answer from a script of literal replies, or from a function, and
// keep every request.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sdk/http.h"

namespace testbed {

class ScriptedTransport : public sdk::HttpTransport {
 public:
  // `replies` are given in order, one a request. When they are used up, a request is answered
  // with `afterScript`, or, without one, throws std::runtime_error naming the URL.
  explicit ScriptedTransport(std::vector<sdk::HttpResponse> replies = {},
                             std::optional<sdk::HttpResponse> afterScript = std::nullopt);

  // Appends a reply to the script.
  void add(sdk::HttpResponse reply);
  sdk::HttpResponse send(const sdk::HttpRequest& request, const sdk::HttpOptions&) override;
  // Every request sent so far, in order.
  std::vector<sdk::HttpRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::deque<sdk::HttpResponse> replies_;
  std::optional<sdk::HttpResponse> afterScript_;
  std::vector<sdk::HttpRequest> requests_;
};

// Answers every request with `answer(request)` and keeps every request with its options. The
// answer runs outside the transport's lock, so it may block or call back.
class AnsweringTransport : public sdk::HttpTransport {
 public:
  using Answer = std::function<sdk::HttpResponse(const sdk::HttpRequest&)>;
  explicit AnsweringTransport(Answer answer) : answer_(std::move(answer)) {}

  sdk::HttpResponse send(const sdk::HttpRequest& request, const sdk::HttpOptions& options) override;
  // Every request sent so far, in order, and the options each was sent with.
  std::vector<sdk::HttpRequest> requests() const;
  std::vector<sdk::HttpOptions> options() const;

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<sdk::HttpRequest> requests_;
  std::vector<sdk::HttpOptions> options_;
};

}  // namespace testbed
