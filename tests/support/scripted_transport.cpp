#include "tests/support/scripted_transport.h"

#include <stdexcept>
#include <utility>

namespace testbed {

ScriptedTransport::ScriptedTransport(std::vector<sdk::HttpResponse> replies,
                                     std::optional<sdk::HttpResponse> afterScript)
    : replies_(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end())),
      afterScript_(std::move(afterScript)) {}

void ScriptedTransport::add(sdk::HttpResponse reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(std::move(reply));
}

sdk::HttpResponse ScriptedTransport::send(const sdk::HttpRequest& request,
                                          const sdk::HttpOptions&) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(request);
  if (replies_.empty()) {
    if (afterScript_) return *afterScript_;
    throw std::runtime_error("unexpected request: " + request.url);
  }
  sdk::HttpResponse r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

std::vector<sdk::HttpRequest> ScriptedTransport::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

sdk::HttpResponse AnsweringTransport::send(const sdk::HttpRequest& request,
                                           const sdk::HttpOptions& options) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    options_.push_back(options);
  }
  return answer_(request);
}

std::vector<sdk::HttpRequest> AnsweringTransport::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<sdk::HttpOptions> AnsweringTransport::options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}

}  // namespace testbed
