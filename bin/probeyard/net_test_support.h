// Test helpers shared by the tests of the deployer's network operations: one test bed per test
// process, an EC2 client for it, captured log lines, and a scripted transport for wire-text tests.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/common.h"
#include "sdk/client.h"
#include "sdk/config.h"
#include "sdk/credentials.h"
#include "sdk/http.h"
#include "sdk/model.h"
#include "sdk/session.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/process_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/wire.h"

namespace nettest {

// The "natgw" bed, started on first use and stopped after the last test of the process
// (testbed::ProcessBed). Its environment is exported, so clients made
// from the default chain talk to its fault proxy.
inline testbed::ProcessBed& processBed() {
  return testbed::ProcessBed::of("natgw", testbed::ProcessBed::Env::exported);
}
inline testbed::ProcessBed& kProcessBed = processBed();

inline testbed::Bed& bed() { return processBed().bed(); }

inline const nlohmann::json& seeded() { return bed().state().at("seeded").at("natgw"); }

// One EC2 client for the bed, shared by every test (and every thread) of the process.
inline sdk::Client& ec2() {
  static std::shared_ptr<sdk::Client> client = [] {
    bed();
    return sdk::Session::fromProfile(std::nullopt).client("ec2", "us-east-1");
  }();
  return *client;
}

// Number of requests of `op` that reached the fault proxy since its last reset.
inline int proxyCount(const std::string& op) {
  const auto stats = bed().stats();
  const auto& requests = stats.at("requests");
  return requests.contains(op) ? requests.at(op).get<int>() : 0;
}

// HTTPS request to the echo fake's control paths.
inline sdk::Json echoControl(const std::string& method, const std::string& path,
                             const std::string& body = "") {
  sdk::HttpRequest request;
  request.method = method;
  request.url = bed().echoEndpoint() + path;
  request.body = body;
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  sdk::HttpOptions options;
  options.caBundle = bed().caBundle();
  const auto response = sdk::defaultTransport()->send(request, options);
  if (response.status != 200) {
    throw std::runtime_error("echo control " + path + ": HTTP " + std::to_string(response.status));
  }
  return sdk::Json::parse(response.body);
}
inline void setEchoMode(const std::string& mode) {
  echoControl("POST", "/__bed/mode", sdk::Json{{"mode", mode}}.dump());
}
inline int echoRequests() {
  const auto stats = echoControl("GET", "/__bed/stats");
  int total = 0;
  for (const auto& [key, value] : stats.at("requests").items()) {
    if (key.rfind("GET /", 0) == 0 && key.find("__bed") == std::string::npos) {
      total += value.get<int>();
    }
  }
  return total;
}

// One EC2 request straight to moto for what the deployer itself never asks (creating VPCs and
// subnets, stopping instances): form fields in, reply XML out. moto does not check signatures.
inline std::string motoCall(const std::string& action,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
    return out;
  };
  sdk::HttpRequest request;
  request.method = "POST";
  request.url = bed().motoEndpoint() + "/";
  request.body = "Action=" + action + "&Version=2016-11-15";
  for (const auto& [k, v] : fields) request.body += "&" + encode(k) + "=" + encode(v);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Authorization",
                      "AWS4-HMAC-SHA256 Credential=testing/20240101/us-east-1/ec2/aws4_request, "
                      "SignedHeaders=host, Signature=0"}};
  const auto response = sdk::defaultTransport()->send(request, {});
  if (response.status != 200) {
    throw std::runtime_error(action + " at moto: HTTP " + std::to_string(response.status) + " " +
                             response.body);
  }
  return response.body;
}

// The text of the first <tag>...</tag> of `xml`.
inline std::string xmlValue(const std::string& xml, const std::string& tag) {
  const auto start = xml.find("<" + tag + ">");
  if (start == std::string::npos) throw std::runtime_error("no " + tag + " in " + xml);
  const auto from = start + tag.size() + 2;
  return xml.substr(from, xml.find("</" + tag + ">", from) - from);
}

// A new VPC of the bed's account with one subnet per given CIDR (all in us-east-1a).
struct TestVpc {
  std::string vpcId;
  std::vector<std::string> subnetIds;
};
inline TestVpc makeVpc(const std::string& cidr, const std::vector<std::string>& subnetCidrs) {
  TestVpc out;
  out.vpcId = xmlValue(motoCall("CreateVpc", {{"CidrBlock", cidr}}), "vpcId");
  for (const auto& s : subnetCidrs) {
    out.subnetIds.push_back(xmlValue(
        motoCall("CreateSubnet",
                 {{"VpcId", out.vpcId}, {"CidrBlock", s}, {"AvailabilityZone", "us-east-1a"}}),
        "subnetId"));
  }
  return out;
}

inline void stopInstance(const std::string& id) {
  motoCall("StopInstances", {{"InstanceId.1", id}});
}

inline std::string imageId() {
  static const std::string id =
      ec2().call("DescribeImages", {{"Owners", {"amazon"}}}).at("Images").at(0).at("ImageId");
  return id;
}

// Launches `count` instances named `name` in `subnetId` with one request (one reservation).
inline std::vector<std::string> launch(const std::string& subnetId, int count = 1,
                                       const std::string& name = "orvanta-test-ec2") {
  const sdk::Json reply = ec2().call(
      "RunInstances",
      {{"ImageId", imageId()},
       {"InstanceType", "t3.micro"},
       {"MinCount", count},
       {"MaxCount", count},
       {"SubnetId", subnetId},
       {"TagSpecifications",
        {{{"ResourceType", "instance"}, {"Tags", {{{"Key", "Name"}, {"Value", name}}}}}}}});
  std::vector<std::string> ids;
  for (const auto& i : reply.at("Instances")) ids.push_back(i.at("InstanceId"));
  return ids;
}

inline void terminate(const std::vector<std::string>& ids) {
  ec2().call("TerminateInstances", {{"InstanceIds", ids}});
}

inline sdk::Json describeInstance(const std::string& id) {
  return ec2()
      .call("DescribeInstances", {{"InstanceIds", {id}}})
      .at("Reservations")
      .at(0)
      .at("Instances")
      .at(0);
}

// Captures what the logger tree writes, as (level, text) pairs, while it lives.
class LogCapture {
 public:
  struct Line {
    std::string level;
    std::string text;
  };
  LogCapture() : sink_(std::make_shared<Sink>()) { dist()->add_sink(sink_); }
  ~LogCapture() { dist()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(sink_->linesMu);
    return sink_->lines;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text);
    return out;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines()) n += l.text == text;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(sink_->linesMu);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex linesMu;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lock(linesMu);
      lines.push_back({std::string(spdlog::level::to_string_view(msg.level).data(),
                                   spdlog::level::to_string_view(msg.level).size()),
                       std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> dist() {
    return std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(
        toolshed::logger()->sinks().front());
  }
  std::shared_ptr<Sink> sink_;
};

// A transport that answers from a script of literal replies and records every request; past the
// end of the script it answers HTTP 500 "ScriptEnded".
class ScriptedTransport : public testbed::ScriptedTransport {
 public:
  explicit ScriptedTransport(std::vector<sdk::HttpResponse> replies)
      : testbed::ScriptedTransport(
            std::move(replies),
            sdk::HttpResponse{500,
                              {},
                              "<Response><Errors><Error><Code>ScriptEnded</Code>"
                              "<Message>no more replies</Message></Error></Errors>"
                              "</Response>",
                              std::nullopt}) {}
};

inline sdk::HttpResponse xmlReply(const std::string& body, int status = 200) {
  return {status, {{"Content-Type", "text/xml;charset=UTF-8"}}, body, std::nullopt};
}

// An EC2 client that talks only to `transport`.
inline std::shared_ptr<sdk::Client> scriptedEc2(std::shared_ptr<ScriptedTransport> transport) {
  sdk::ClientOptions options;
  options.maxAttempts = 1;
  return std::make_shared<sdk::Client>(
      sdk::loadModel("ec2"), sdk::staticCredentials({"AKIDSCRIPTED", "scripted-secret", "", {}}),
      sdk::ResolvedEndpoint{"http://127.0.0.1:9", "us-east-1", true}, "us-east-1", transport,
      options);
}

using testbed::actionOf;
using testbed::formFields;

// The fields of `body` without Action and Version, as "name=value" lines in order.
inline std::vector<std::string> requestFields(const sdk::HttpRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : formFields(r.body)) {
    if (k != "Action" && k != "Version") out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace nettest
