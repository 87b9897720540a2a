/*
 * Fakes an sdk::HttpTransport for tests. send records each request in sent_ under mu_ and then
 * picks its answer: the next scripted Reply, else the inner transport, else the responder, else a
 * std::logic_error. The hook, responder and inner transport are copied under the lock and run
 * outside it, so they may block or call send again. The free helpers build Replies, read the
 * record and make clients wired to such a transport.
 */
#include "tests/support/scripted_transport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "clock/clock.h"
#include "sdk/credentials.h"
#include "sdk/model.h"
#include "tests/support/files.h"
#include "tests/support/wire.h"

namespace testbed {

sdk::HttpResponse httpResponse(int status, std::string body, sdk::Headers headers) {
  sdk::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

Reply http(int status, std::string body, sdk::Headers headers) {
  return httpResponse(status, std::move(body), std::move(headers));
}

Reply xmlReply(std::string body, int status) {
  return http(status, std::move(body), {{"Content-Type", "text/xml"}});
}

// Status 0 matches Sent's "no HTTP answer"; send throws sdk::TransportError from transportError
// before recording any response.
Reply connectionFailure(bool timedOut) {
  Reply r;
  r.status = 0;
  r.transportError = timedOut ? "operation timed out" : "connection refused";
  r.timedOut = timedOut;
  return r;
}

// Replies are moved into the deque front to back, so the first one answers the first request.
ScriptedTransport::ScriptedTransport(std::vector<Reply> replies)
    : script_(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end())) {}

ScriptedTransport::ScriptedTransport(Responder responder) : responder_(std::move(responder)) {}

void ScriptedTransport::add(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(reply));
}

void ScriptedTransport::script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

void ScriptedTransport::respondWith(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

void ScriptedTransport::passTo(std::shared_ptr<sdk::HttpTransport> inner) {
  std::lock_guard<std::mutex> lock(mu_);
  inner_ = std::move(inner);
}

void ScriptedTransport::onSend(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  onSend_ = std::move(hook);
}

sdk::HttpResponse ScriptedTransport::send(const sdk::HttpRequest& request,
                                          const sdk::HttpOptions& options) {
  std::optional<Reply> scripted;
  Responder responder;
  std::shared_ptr<sdk::HttpTransport> inner;
  std::function<void()> hook;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The record starts with status 0 and an empty responseBody, which record() fills in once an
    // HTTP answer exists. The body file is read at sending, so later changes to it do not show in
    // streamedBody.
    Sent s{request, options, "", sdk::clock()->now(), 0, ""};
    if (request.bodyFile) s.streamedBody = readFile(*request.bodyFile);
    // This slot is found again by record() after the lock has been released in between.
    index = sent_.size();
    sent_.push_back(std::move(s));
    if (!script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    } else {
      // Copies are taken under the lock, so a respondWith or passTo during this send does not
      // change its answer mid-call.
      responder = responder_;
      inner = inner_;
    }
    hook = onSend_;
  }
  if (hook) hook();

  // The bounds check skips the write when clear() has emptied sent_ in the meantime.
  auto record = [&](const sdk::HttpResponse& response) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index < sent_.size()) {
      sent_[index].status = response.status;
      sent_[index].responseBody = response.body;
    }
  };

  // With no scripted reply the inner transport wins over a responder when both are set. Its
  // response goes back untouched, because the inner transport receives the options and handles
  // responseFile itself.
  if (!scripted && inner) {
    sdk::HttpResponse response = inner->send(request, options);
    record(response);
    return response;
  }
  Reply reply;
  if (scripted) {
    reply = std::move(*scripted);
  } else if (responder) {
    reply = responder(request);
  } else {
    throw std::logic_error("unscripted request " + request.method + " " + request.url);
  }
  // Thrown before record(), so this request's Sent keeps status 0.
  if (reply.transportError) throw sdk::TransportError(*reply.transportError, reply.timedOut);

  sdk::HttpResponse response{reply.status, std::move(reply.headers), std::move(reply.body),
                             std::nullopt};
  record(response);
  // Only a 2xx body moves to the file. A 404 with responseFile set, for example, keeps its body in
  // response.body.
  if (options.responseFile && response.status >= 200 && response.status < 300) {
    writeFile(*options.responseFile, response.body);
    response.body.clear();
    response.bodyFile = options.responseFile;
  }
  return response;
}

std::vector<Sent> ScriptedTransport::sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

std::vector<sdk::HttpRequest> ScriptedTransport::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<sdk::HttpRequest> out;
  for (const auto& s : sent_) out.push_back(s.request);
  return out;
}

size_t ScriptedTransport::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_.size();
}

void ScriptedTransport::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
}

std::vector<std::string> operations(const ScriptedTransport& transport) {
  std::vector<std::string> out;
  for (const auto& s : transport.sent()) out.push_back(operationOf(s.request));
  return out;
}

std::optional<Sent> firstOf(const ScriptedTransport& transport, const std::string& operation) {
  for (auto& s : transport.sent()) {
    if (operationOf(s.request) == operation) return s;
  }
  // ADD_FAILURE marks the test failed but lets it run on, so callers must check for nullopt.
  ADD_FAILURE() << "no " << operation << " request was sent";
  return std::nullopt;
}

std::shared_ptr<sdk::Client> scriptedClient(const std::string& service,
                                            std::shared_ptr<sdk::HttpTransport> transport,
                                            sdk::ClientOptions options) {
  return std::make_shared<sdk::Client>(
      sdk::loadModel(service),
      sdk::staticCredentials({"AKIDSCRIPTED", "not-a-secret", "", std::nullopt}),
      sdk::ResolvedEndpoint{"http://aws.scripted.test", "us-east-1", true}, "us-east-1",
      std::move(transport), options);
}

sdk::ClientOptions oneAttempt() {
  sdk::ClientOptions options;
  options.maxAttempts = 1;
  return options;
}

}  // namespace testbed
