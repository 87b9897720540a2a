// The tests of the deployer's network operations against the test bed: one "natgw" bed per test
// process, an EC2 client for it, the echo fake's controls, and EC2 objects made straight at moto.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"
#include "sdk/http.h"
#include "sdk/session.h"
#include "sdk/sigv4.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/process_bed.h"
#include "tests/support/scripted_transport.h"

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

// Options of a deployment with `tags` as --tag_resource and --dry_run as `dryRun`.
inline DeployArgs argsWith(std::optional<std::string> tags, bool dryRun = false) {
  DeployArgs a;
  a.tag_resource = std::move(tags);
  a.dry_run = dryRun;
  return a;
}

// One EC2 client for the bed, shared by every test (and every thread) of the process.
inline sdk::Client& ec2() {
  static std::shared_ptr<sdk::Client> client = [] {
    bed();
    return sdk::Session::fromProfile(std::nullopt).client("ec2", "us-east-1");
  }();
  return *client;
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
  sdk::HttpRequest request;
  request.method = "POST";
  request.url = bed().motoEndpoint() + "/";
  request.body = "Action=" + action + "&Version=2016-11-15";
  for (const auto& [k, v] : fields) {
    request.body += "&" + sdk::uriEncode(k) + "=" + sdk::uriEncode(v);
  }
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

// Answers from `replies`, then with HTTP 500 "ScriptEnded" in EC2's error format.
inline std::shared_ptr<testbed::ScriptedTransport> scripted(std::vector<testbed::Reply> replies) {
  auto transport = std::make_shared<testbed::ScriptedTransport>(std::move(replies));
  transport->respondWith([](const sdk::HttpRequest&) {
    return testbed::xmlReply(
        "<Response><Errors><Error><Code>ScriptEnded</Code><Message>no more replies</Message>"
        "</Error></Errors></Response>",
        500);
  });
  return transport;
}

}  // namespace nettest
