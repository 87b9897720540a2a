/*
 * Tests the test-instance launch request, the launch retry, the creation worker and the deletion
 * worker in three ways. The launch request is built in memory. The workers run against scripted
 * transports, which answer fixed XML per action and record every request. They also run against
 * the shared network bed, whose fault proxy counts requests per operation and injects error
 * replies. Bed tests derive from TestInstancesBed, which clears faults and recorded failures and
 * installs a RecordingClock, so each pause asked of sdk::clock() is kept and checked rather than
 * slept. Helpers build sites, run workers on their own threads through orvanta::runWorker, and
 * read back instances, interfaces and Elastic IPs to compare with what the workers logged and
 * wrote into their entries.
 */
#include "bin/probeyard/test_instances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bin/probeyard/instances.h"
#include "bin/probeyard/interfaces.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"
#include "clock/clock.h"
#include "sdk/session.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_bed.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/stops.h"
#include "tests/support/wire.h"

using namespace nettest;
using testbed::actionOf;
using testbed::LogCapture;
using testbed::xmlReply;
using namespace std::chrono_literals;
using sdk::Json;

namespace {

// The launch retry logs this line on each InvalidParameterValue refusal. It includes the last
// refusal, after which no pause follows. LaunchRetry counts it per case, so the "10 sec" in it has
// to keep matching kLaunchDelay.
const std::string kRetryLine =
    "  Instance profile orvanta-test-ec2-instance-profile is not ready, retry in 10 sec";
// Logged once for each lookup of the second interface's private address.
// SecondInterfaceAddressNeverSeen expects exactly kInf2LookupCalls of them when the address never
// turns up in the entry's private CIDR.
const std::string kWaiting = "  waiting for secondary interface private IP after attaching ...";

// A fake clock that also keeps every pause asked of it.
class RecordingClock : public sdk::FakeClock {
 public:
  // The pause is recorded under the lock before FakeClock handles it, because in
  // SixteenWorkersAtOnceOnOneClient many worker threads can pause at the same time.
  void sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.push_back(d);
    }
    FakeClock::sleep(d);
  }
  // Returns a copy made under the lock, so a test can slice it from a saved size, as LaunchRetry
  // does, while nothing else holds the mutex.
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

 private:
  // mutable so that the const pauses() can still lock it.
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// One IAM client for the whole process, made on the first call. The function-local static makes
// that construction happen once even when worker threads call it together. bed() is called first
// so the bed is set up before the session creates the client.
sdk::Client& iam() {
  static std::shared_ptr<sdk::Client> client = [] {
    bed();
    return sdk::Session::fromProfile(std::nullopt).client("iam", "us-east-1");
  }();
  return *client;
}

// Only --eip, --tag_resource and --dry_run are set here. Every other field keeps its DeployArgs
// default, and launchFields relies on that default giving InstanceType=t3.micro and the role check
// not applying.
DeployArgs deployArgs(bool eip, std::optional<std::string> tags = std::nullopt,
                      bool dryRun = false) {
  DeployArgs a;
  a.eip = eip;
  a.tag_resource = std::move(tags);
  a.dry_run = dryRun;
  return a;
}

// The requests of `op` that went through the fault proxy since its last reset, each as its
// "name=value" fields without Action and Version, sorted; the value of the SDK's idempotency
// token, which is new on every request, reads "<token>".
std::vector<std::vector<std::string>> proxyCalls(const std::string& op) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& body : bed().proxyBodies(op)) {
    std::vector<std::string> fields;
    for (const auto& [k, v] : testbed::requestFields(body)) {
      // ClientToken is new on every request, so it is masked. Otherwise two launches with the same
      // arguments could never compare equal.
      fields.push_back(k + "=" + (k == "ClientToken" ? "<token>" : v));
    }
    // Sorting removes the SDK's field order from the comparison. launchFields sorts its expected
    // list the same way, so the two vectors can be compared with ==.
    std::sort(fields.begin(), fields.end());
    out.push_back(fields);
  }
  return out;
}

// Runs `body` on its own thread as the deployment runs its workers.
void asWorker(const std::string& name, const std::function<void()>& body) {
  // The lambda captures `name` and `body` by reference. That holds because join() returns before
  // this function does. Going through runWorker matters: it is the runner that turns a stop into a
  // recorded failure, which FailedInterfaceCreationStopsTheWorkerOnly checks both with and without
  // it.
  std::thread t([&] { orvanta::runWorker(name, body); });
  t.join();
}

// A gateway subnet and a private subnet, with the two security groups and a key pair.
struct Site {
  std::string vpcId;
  std::string gwSubnet;
  std::string privateSubnet;
  // Written into the entry as private_subnet_cidr. The creation worker looks for the second
  // interface's address in this range, so a wrong value makes that lookup run out, as
  // SecondInterfaceAddressNeverSeen shows.
  std::string privateCidr;
  std::string sg;
  std::string sgPrivate;
  std::string keyName;
};

// Returns only the new group's id. siteIn puts the gateway subnet into each name, so the two natgw
// sites, which share the seeded VPC, do not try to create groups of the same name.
std::string makeGroup(const std::string& vpcId, const std::string& name) {
  return ec2()
      .call("CreateSecurityGroup", {{"GroupName", name}, {"Description", "test"}, {"VpcId", vpcId}})
      .at("GroupId");
}

Site siteIn(const std::string& vpcId, const std::string& gwSubnet, const std::string& privateSubnet,
            const std::string& privateCidr) {
  // The groups and the key name are filled in below, after the bed has created them.
  Site s{vpcId, gwSubnet, privateSubnet, privateCidr, "", "", ""};
  s.sg = makeGroup(vpcId, "orvanta-test-ec2-sg-" + gwSubnet);
  s.sgPrivate = makeGroup(vpcId, "orvanta-test-ec2-private-interface-sg-" + gwSubnet);
  s.keyName = "orvanta-test-ec2-key-pair-" + gwSubnet;
  // The key pair is created only so that the launch's KeyName names one that exists. The workers
  // are handed the name, never the key.
  ec2().call("CreateKeyPair", {{"KeyName", s.keyName}});
  return s;
}

// A site in a new VPC 10.<second>.0.0/16 whose subnets give no public address of their own.
Site freshSite(int second) {
  const std::string prefix = "10." + std::to_string(second) + ".";
  const TestVpc vpc = makeVpc(prefix + "0.0/16", {prefix + "1.0/24", prefix + "2.0/24"});
  // subnetIds keeps the order of the CIDRs passed to makeVpc, so index 0 is the gateway subnet and
  // index 1 the private one, which matches the CIDR given here.
  return siteIn(vpc.vpcId, vpc.subnetIds[0], vpc.subnetIds[1], prefix + "2.0/24");
}

// The natgw scenario's public subnet of `zone` (it gives instances a public address) and its
// first private subnet.
Site natgwSite(const std::string& zone, const std::string& privateCidr) {
  // Reads the zone's subnet ids from the bed's seeded scenario. The two natgw tests use different
  // zones, so their gateway subnets and the names derived from them differ.
  const Json& z = seeded().at("zones").at(zone);
  return siteIn(seeded().at("vpc_id"), z.at("public_subnet_id"), z.at("private_subnet_ids").at(0),
                privateCidr);
}

Json entryOf(const Site& s) {
  // The four keys an entry has before any run, with gw_private_ip null. The worker appends ec2_ip
  // and ec2_2nd_private_ip after them, and FirstDeploymentWithoutEipThenAgainThenRevert checks
  // that order through items().
  return {{"gw_subnet_id", s.gwSubnet},
          {"gw_private_ip", nullptr},
          {"private_subnet_id", s.privateSubnet},
          {"private_subnet_cidr", s.privateCidr}};
}

void deploy(const Site& s, const DeployArgs& args, Json& entry,
            const std::optional<std::string>& profile = std::nullopt) {
  // Runs createEc2 as a worker named after the gateway subnet, with no spoke gateway address.
  // `profile` goes in as instance_profile, which the worker uses unless a non-default --ec2_role
  // chooses the role's own profile.
  asWorker(s.gwSubnet, [&] {
    createEc2(ec2(), iam(), imageId(), s.gwSubnet, s.privateSubnet, std::nullopt, args, &entry,
              s.sg, s.sgPrivate, profile, s.keyName);
  });
}

void revert(const Site& s, const DeployArgs& args) {
  // The deletion worker is given only the gateway subnet. It finds the instance, its second
  // interface and any Elastic IP by itself.
  asWorker(s.gwSubnet, [&] { deleteEc2(ec2(), iam(), s.gwSubnet, args); });
}

std::vector<std::string> startingWith(const std::vector<std::string>& lines,
                                      const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // rfind starting at position 0 can only match at the start, so this keeps exactly the lines
    // that begin with `prefix`.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// The only test instance of the subnet that is not terminated.
std::string instanceIn(const std::string& subnet) {
  // getEc2 gives the subnet's test instance through insId. This helper throws when there is none,
  // so a test that expects an instance fails at the lookup rather than on an empty id later.
  const auto found = getEc2(ec2(), subnet);
  if (!found.insId) throw std::runtime_error("no test instance in " + subnet);
  return *found.insId;
}

std::string stateOf(const std::string& id) { return describeInstance(id).at("State").at("Name"); }

// The instance's interface in another subnet than `gwSubnet`.
Json secondInterfaceOf(const std::string& id, const std::string& gwSubnet) {
  // Returns null when every interface is in the gateway subnet. Tests assert is_null() first,
  // because at() on a null Json throws.
  const Json instance = describeInstance(id);
  for (const Json& ifc : instance.at("NetworkInterfaces")) {
    if (ifc.at("SubnetId") != gwSubnet) return ifc;
  }
  return nullptr;
}

Json primaryInterfaceOf(const std::string& id) {
  // The first listed interface is treated as the primary one. The Elastic IP association and the
  // interface tags are checked against it.
  return describeInstance(id).at("NetworkInterfaces").at(0);
}

std::vector<std::string> allocationIds() {
  std::vector<std::string> out;
  // Lists the allocation ids of every address in the account, not only this site's. Tests
  // therefore compare whole lists before and after, or count one allocation within the list.
  const Json reply = ec2().call("DescribeAddresses");
  for (const Json& a : reply.at("Addresses")) {
    out.push_back(a.at("AllocationId"));
  }
  return out;
}

bool interfaceExists(const std::string& id) {
  // The interface is found through a filter instead of naming its id. That way a deleted interface
  // gives an empty list rather than an error reply.
  return !ec2()
              .call("DescribeNetworkInterfaces",
                    {{"Filters", {{{"Name", "network-interface-id"}, {"Values", {id}}}}}})
              .at("NetworkInterfaces")
              .empty();
}

Json interfaceTags(const std::string& id) {
  // value() gives a null Json when the interface has no TagSet, so an untagged interface compares
  // unequal to any expected tag list instead of throwing.
  return ec2()
      .call("DescribeNetworkInterfaces", {{"NetworkInterfaceIds", {id}}})
      .at("NetworkInterfaces")
      .at(0)
      .value("TagSet", Json());
}

// The fields every launch of `s` sends, and `extra`, in the order proxyCalls gives them.
std::vector<std::string> launchFields(const Site& s, const std::vector<std::string>& extra) {
  // Every launch sends the site's first group as security group 1 and the Name tag as tag 1.
  // Callers pass the public-address flag and any further tags, tag 2 onward, as `extra`.
  std::vector<std::string> fields = {
      "ClientToken=<token>",
      "ImageId=" + imageId(),
      "InstanceType=t3.micro",
      "KeyName=" + s.keyName,
      "MaxCount=1",
      "MinCount=1",
      "NetworkInterface.1.DeviceIndex=0",
      "NetworkInterface.1.SecurityGroupId.1=" + s.sg,
      "NetworkInterface.1.SubnetId=" + s.gwSubnet,
      "TagSpecification.1.ResourceType=instance",
      "TagSpecification.1.Tag.1.Key=Name",
      "TagSpecification.1.Tag.1.Value=orvanta-test-ec2",
  };
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::sort(fields.begin(), fields.end());
  return fields;
}

// What the revert of instance `id` of `s`, with its interface `second`, logs before any Elastic IP.
std::vector<std::string> revertLines(const Site& s, const std::string& id, const Json& second) {
  // The four lines in order: detach, delete the interface, delete the instance, terminate it.
  // `second` has to be the interface as described before the revert, because its attachment id is
  // gone once the revert has run.
  return {
      "- Delete network interface attachment " +
          second.at("Attachment").at("AttachmentId").get<std::string>() + " in " + s.gwSubnet,
      "- Delete natwork interface " + second.at("NetworkInterfaceId").get<std::string>(),
      "- Delete orvanta-test-ec2 in " + s.gwSubnet,
      "  terminate " + id + " in " + s.gwSubnet,
  };
}

class TestInstancesBed : public ::testing::Test {
 protected:
  // Each bed test starts with no faults, request counts at zero and no recorded failures.
  void SetUp() override {
    bed().resetFaults();
    RunOutcome::reset();
  }
  // Failures recorded here are cleared so they cannot reach the next test.
  void TearDown() override { RunOutcome::reset(); }
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  // clock_ is declared before scoped_, so the clock exists when ScopedClock installs it. Members
  // are destroyed in reverse order, so the clock is uninstalled before it goes away.
  sdk::ScopedClock scoped_{clock_};
};

}  // namespace

// --- the launch request ---

TEST(LaunchRequest, KeysOrderAndPresence) {
  struct Case {
    std::string name;
    DeployArgs args;
    std::optional<std::string> sg;
    std::optional<std::string> profile;
    Json want;
  };
  // With --eip the launch asks for no public address. "team,net,env,ci" is read in pairs and gives
  // the tags team=net and env=ci after Name, as the second case expects.
  DeployArgs bigger = deployArgs(true, "team,net,env,ci");
  bigger.instance_type = "t3.small";
  const Json nameOnly = {
      {{"ResourceType", "instance"}, {"Tags", {{{"Key", "Name"}, {"Value", "orvanta-test-ec2"}}}}}};
  // Case one, without --eip, puts AssociatePublicIpAddress true before Groups and adds the
  // profile. Case two leaves out Groups and IamInstanceProfile when neither is given. Case three
  // shows Groups directly after SubnetId.
  const Case cases[] = {
      {"public address, group, profile", deployArgs(false), "sg-1", "prof",
       Json::parse(R"({"InstanceType":"t3.micro","MinCount":1,"MaxCount":1,"ImageId":"ami-1",
         "TagSpecifications":[{"ResourceType":"instance","Tags":[{"Key":"Name","Value":"orvanta-test-ec2"}]}],
         "NetworkInterfaces":[{"DeviceIndex":0,"SubnetId":"subnet-gw","AssociatePublicIpAddress":true,
           "Groups":["sg-1"]}],
         "IamInstanceProfile":{"Name":"prof"},"KeyName":"kp"})")},
      {"eip, no group, no profile, tags", bigger, std::nullopt, std::nullopt,
       Json::parse(R"({"InstanceType":"t3.small","MinCount":1,"MaxCount":1,"ImageId":"ami-1",
         "TagSpecifications":[{"ResourceType":"instance","Tags":[{"Key":"Name","Value":"orvanta-test-ec2"},
           {"Key":"team","Value":"net"},{"Key":"env","Value":"ci"}]}],
         "NetworkInterfaces":[{"DeviceIndex":0,"SubnetId":"subnet-gw"}],
         "KeyName":"kp"})")},
      {"eip with group", deployArgs(true), "sg-1", std::nullopt,
       Json::parse(R"({"InstanceType":"t3.micro","MinCount":1,"MaxCount":1,"ImageId":"ami-1",
         "TagSpecifications":[{"ResourceType":"instance","Tags":[{"Key":"Name","Value":"orvanta-test-ec2"}]}],
         "NetworkInterfaces":[{"DeviceIndex":0,"SubnetId":"subnet-gw","Groups":["sg-1"]}],
         "KeyName":"kp"})")},
  };
  for (const auto& c : cases) {
    const LaunchRequest got =
        launchRequest(c.args, "ami-1", "subnet-gw", c.sg, c.profile, std::string("kp"));
    // dump() keeps the order of the keys, so this compares the order too.
    EXPECT_EQ(got.dump(), c.want.dump()) << c.name;
  }
}

// --- the launch with retry, against literal replies ---

TEST(CreateEc2WithRetryScripted, RepliesThatGiveNoInstance) {
  struct Case {
    std::string name;
    std::string body;
  };
  // Each reply is an HTTP success, so no retry applies. No instance id can be read from any of
  // them, and each must give nullopt after a single request.
  const Case cases[] = {
      {"no Instances",
       "<RunInstancesResponse><reservationId>r-1</reservationId>"
       "</RunInstancesResponse>"},
      {"empty Instances",
       "<RunInstancesResponse><instancesSet></instancesSet>"
       "</RunInstancesResponse>"},
      {"no InstanceId",
       "<RunInstancesResponse><instancesSet><item><imageId>ami-1</imageId>"
       "</item></instancesSet></RunInstancesResponse>"},
  };
  for (const auto& c : cases) {
    // A new clock for each case, so sleeps() counts this case only and shows that nothing paused.
    auto clock = std::make_shared<sdk::FakeClock>();
    sdk::ScopedClock scoped(clock);
    auto transport = scripted({xmlReply(c.body)});
    // With oneAttempt each call makes one request, which is what the expected request count of 1
    // relies on.
    auto client = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    LogCapture log;
    ::testing::internal::CaptureStderr();
    const auto id =
        createEc2WithRetry(*client, launchRequest(deployArgs(false), "ami-1", "subnet-gw",
                                                  std::nullopt, std::nullopt, std::string("kp")));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(id, std::nullopt) << c.name;
    EXPECT_EQ(transport->requests().size(), 1u) << c.name;
    EXPECT_EQ(clock->sleeps(), 0) << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, "error") << c.name;
    // rfind at position 0 checks that the only line begins with the error marker. The rest of the
    // message is not fixed.
    EXPECT_EQ(lines[0].message.rfind("  **Error** ", 0), 0u) << c.name;
    EXPECT_NE(err.find("Traceback ("), std::string::npos) << c.name << ": " << err;
  }
}

// --- a found instance that is still booting, against literal replies ---

TEST(CreateEc2Scripted, PendingFoundInstanceIsAwaitedThenCompleted) {
  auto clock = std::make_shared<RecordingClock>();
  sdk::ScopedClock scoped(clock);
  RunOutcome::reset();
  // The instance boots while the worker runs: pending for the first two questions about it.
  std::atomic<int> statusAsks{0};
  std::atomic<int> describeAsks{0};
  // The instance always has both interfaces, the second one in subnet-p, so no interface is
  // created. Its public address appears only in records that are not pending.
  auto instanceXml = [](const std::string& state, bool publicIp) {
    return "<item><instanceId>i-p</instanceId><instanceState><code>0</code><name>" + state +
           "</name></instanceState>" + (publicIp ? "<ipAddress>198.51.100.9</ipAddress>" : "") +
           "<networkInterfaceSet><item><networkInterfaceId>eni-a</networkInterfaceId>"
           "<subnetId>subnet-gw</subnetId><privateIpAddress>10.0.1.5</privateIpAddress>"
           "</item><item><networkInterfaceId>eni-b</networkInterfaceId>"
           "<subnetId>subnet-p</subnetId><privateIpAddress>10.0.2.7</privateIpAddress>"
           "<attachment><attachmentId>eni-attach-b</attachmentId></attachment></item>"
           "</networkInterfaceSet><tagSet><item><key>Name</key><value>orvanta-test-ec2</value>"
           "</item></tagSet></item>";
  };
  auto transport = std::make_shared<testbed::ScriptedTransport>(
      [&](const sdk::HttpRequest& r) -> testbed::Reply {
        const std::string action = actionOf(r);
        if (action == "DescribeInstanceStatus") {
          // The first two status asks get an empty set and the later ones list i-p as ok. Traced
          // against the expected actions: the lookup's ask and the waiter's first ask come back
          // empty, and the waiter's second ask and the final ask find it ok.
          const bool ok = ++statusAsks > 2;
          return xmlReply(
              "<DescribeInstanceStatusResponse><instanceStatusSet>" +
              std::string(ok ? "<item><instanceId>i-p</instanceId><instanceStatus><status>ok"
                               "</status></instanceStatus></item>"
                             : "") +
              "</instanceStatusSet></DescribeInstanceStatusResponse>");
        }
        if (action == "DescribeInstances") {
          const bool pending = ++describeAsks <= 2;
          return xmlReply("<DescribeInstancesResponse><reservationSet><item><instancesSet>" +
                          instanceXml(pending ? "pending" : "running", !pending) +
                          "</instancesSet></item></reservationSet></DescribeInstancesResponse>");
        }
        // Any action the test does not plan for is answered with a 400 error naming it. An
        // unplanned call therefore shows in the recorded actions and ends the step.
        return xmlReply("<Response><Errors><Error><Code>Unexpected</Code><Message>" + action +
                            "</Message></Error></Errors></Response>",
                        400);
      });
  auto scriptedEc2 = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  sdk::Client& client = *scriptedEc2;
  Json entry = {{"gw_subnet_id", "subnet-gw"},
                {"private_subnet_id", "subnet-p"},
                {"private_subnet_cidr", "10.0.2.0/24"}};
  LogCapture log;
  asWorker("subnet-gw", [&] {
    // One client serves as both EC2 and IAM. With the default role the IAM side is never called,
    // so the script needs no IAM replies.
    createEc2(client, client, "ami-1", "subnet-gw", "subnet-p", std::nullopt, deployArgs(false),
              &entry, std::string("sg-1"), std::string("sg-2"), std::nullopt, std::string("kp"));
  });
  std::vector<std::string> actions;
  for (const auto& r : transport->requests()) actions.push_back(actionOf(r));
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "DescribeInstances",       // lookup: found, pending
                         "DescribeInstanceStatus",  // not listed yet
                         "DescribeInstances",       // its state: pending
                         "DescribeInstanceStatus",  // the waiter: not yet
                         "DescribeInstanceStatus",  // the waiter: ok
                         "DescribeInstanceStatus",  // listed now
                         "DescribeInstances",       // the current record, with its address
                         "DescribeInstances",       // the second address
                     }));
  // One waiter pause at the waiter's own default delay; nothing else paused.
  EXPECT_EQ(clock->pauses(), std::vector<std::chrono::milliseconds>{15s});
  // No "No ec2 ... found" line appears because the lookup found the instance. No interface lines
  // appear because it already had its second interface.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Create orvanta-test-ec2 in private subnet-p",
                                "- Created orvanta-test-ec2 in subnet-p",
                                "  public ip: 198.51.100.9", "  private subnet IP: 10.0.2.7"}));
  EXPECT_EQ(entry.value("ec2_ip", ""), "198.51.100.9");
  EXPECT_EQ(entry.value("ec2_2nd_private_ip", ""), "10.0.2.7");
  EXPECT_TRUE(RunOutcome::failures().empty());
}

TEST(CreateEc2Scripted, EipThatCannotBeAllocatedLeavesNoAddress) {
  auto clock = std::make_shared<RecordingClock>();
  sdk::ScopedClock scoped(clock);
  RunOutcome::reset();
  // A running instance without a public address, which already has its second interface.
  const std::string instance =
      "<DescribeInstancesResponse><reservationSet><item><instancesSet><item>"
      "<instanceId>i-q</instanceId><instanceState><code>16</code><name>running</name>"
      "</instanceState><networkInterfaceSet><item><networkInterfaceId>eni-a</networkInterfaceId>"
      "<subnetId>subnet-gw</subnetId><privateIpAddress>10.0.1.5</privateIpAddress></item>"
      "<item><networkInterfaceId>eni-b</networkInterfaceId><subnetId>subnet-p</subnetId>"
      "<privateIpAddress>10.0.2.7</privateIpAddress></item></networkInterfaceSet></item>"
      "</instancesSet></item></reservationSet></DescribeInstancesResponse>";
  auto transport = std::make_shared<testbed::ScriptedTransport>([&](const sdk::HttpRequest& r)
                                                                    -> testbed::Reply {
    const std::string action = actionOf(r);
    if (action == "DescribeInstanceStatus") {
      // The status set lists i-q, so the running instance counts as listed and the worker does not
      // wait for it.
      return xmlReply(
          "<DescribeInstanceStatusResponse><instanceStatusSet><item><instanceId>i-q</instanceId>"
          "</item></instanceStatusSet></DescribeInstanceStatusResponse>");
    }
    if (action == "DescribeInstances") return xmlReply(instance);
    if (action == "AllocateAddress") {
      // The reply carries no publicIp or allocationId. The worker takes that as a failed
      // allocation and logs the error line expected below.
      return xmlReply("<AllocateAddressResponse><domain>vpc</domain></AllocateAddressResponse>");
    }
    return xmlReply("<Response><Errors><Error><Code>Unexpected</Code><Message>" + action +
                        "</Message></Error></Errors></Response>",
                    400);
  });
  auto scriptedEc2 = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
  sdk::Client& client = *scriptedEc2;
  Json entry = {{"gw_subnet_id", "subnet-gw"},
                {"private_subnet_id", "subnet-p"},
                {"private_subnet_cidr", "10.0.2.0/24"}};
  LogCapture log;
  asWorker("subnet-gw", [&] {
    createEc2(client, client, "ami-1", "subnet-gw", "subnet-p", std::nullopt, deployArgs(true),
              &entry, std::string("sg-1"), std::string("sg-2"), std::nullopt, std::string("kp"));
  });
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Create orvanta-test-ec2 in private subnet-p",
                                      "- Allocate EIP", "  **Error** fail to allocate EIP",
                                      "- Created orvanta-test-ec2 in subnet-p",
                                      "  Failed to allocate and associate EIP to i-q"}));
  // kPublicIpPolls polls, each after a kPublicIpPollPause of 5 seconds, give the two pauses.
  EXPECT_EQ(clock->pauses(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  std::vector<std::string> actions;
  for (const auto& r : transport->requests()) actions.push_back(actionOf(r));
  // After the failed allocation come one describe and then one describe per poll, the same 1 + 2 +
  // 2 pattern that NoPublicAddressAfterThePolls counts on the bed.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"DescribeInstances", "DescribeInstanceStatus",
                                      "DescribeInstances", "AllocateAddress", "DescribeInstances",
                                      "DescribeInstances", "DescribeInstances"}));
  EXPECT_FALSE(entry.contains("ec2_ip"));
  EXPECT_FALSE(entry.contains("ec2_2nd_private_ip"));
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{"createEc2 subnet-gw failed at public address"});
  // Cleared here because this plain TEST has no fixture TearDown to do it.
  RunOutcome::reset();
}

// --- the creation worker against the bed ---

TEST_F(TestInstancesBed, FirstDeploymentWithoutEipThenAgainThenRevert) {
  // The natgw public subnet gives instances a public address, so without --eip the launch asks for
  // one and no Elastic IP is needed.
  const Site s = natgwSite("us-east-1a", "10.0.11.0/24");
  Json entry = entryOf(s);
  const DeployArgs args = deployArgs(false, "team,net");
  LogCapture log;
  deploy(s, args, entry);

  // The request as it reached the service.
  const auto runs = proxyCalls("RunInstances");
  ASSERT_EQ(runs.size(), 1u);
  // Without --eip the interface asks for a public address, and --tag_resource "team,net" becomes
  // tag 2 of the instance.
  EXPECT_EQ(runs[0], launchFields(s, {"NetworkInterface.1.AssociatePublicIpAddress=true",
                                      "TagSpecification.1.Tag.2.Key=team",
                                      "TagSpecification.1.Tag.2.Value=net"}));

  const std::string id = instanceIn(s.gwSubnet);
  const std::string ip = describeInstance(id).at("PublicIpAddress");
  const Json second = secondInterfaceOf(id, s.gwSubnet);
  ASSERT_FALSE(second.is_null());
  const std::string ip2 = second.at("PrivateIpAddress");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "- Create orvanta-test-ec2 in private " + s.privateSubnet,
                "  No ec2 with tag Name:orvanta-test-ec2 found in " + s.gwSubnet,
                "  Instance orvanta-test-ec2 " + id + " created in " + s.gwSubnet,
                "- Created orvanta-test-ec2 in " + s.privateSubnet,
                "  public ip: " + ip,
                "- Create network interface in " + s.privateSubnet + " with " + s.sgPrivate,
                "- Attach network interface to " + id,
                "  private subnet IP: " + ip2,
            }));
  // Both keys, in this order, after the entry's own.
  std::vector<std::string> keys;
  // Json keeps the order in which keys were inserted, so the worker's two keys have to come after
  // the entry's own four.
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"gw_subnet_id", "gw_private_ip", "private_subnet_id",
                                      "private_subnet_cidr", "ec2_ip", "ec2_2nd_private_ip"}));
  EXPECT_EQ(entry.at("ec2_ip"), ip);
  EXPECT_EQ(entry.at("ec2_2nd_private_ip"), ip2);
  EXPECT_EQ(bed().proxyRequests("AllocateAddress"), 0);
  // The new instance was awaited (the waiter's ask) before its status was read.
  EXPECT_EQ(bed().proxyRequests("DescribeInstanceStatus"), 2);
  // The new instance's primary interface gets the Name tag with "-network-interface" added,
  // followed by the --tag_resource tags.
  EXPECT_EQ(interfaceTags(primaryInterfaceOf(id).at("NetworkInterfaceId")),
            Json::parse(R"([{"Key":"Name","Value":"orvanta-test-ec2-network-interface"},
                            {"Key":"team","Value":"net"}])"));
  EXPECT_EQ(second.at("Groups").at(0).at("GroupId"), s.sgPrivate);
  EXPECT_TRUE(RunOutcome::failures().empty());
  // Neither the status waiter nor the public-address polls had to pause, because the bed reports a
  // new instance ok and gives its address at once.
  EXPECT_TRUE(clock_->pauses().empty());

  // Again over the complete fixture: nothing new, the same addresses.
  bed().resetFaults();
  log.clear();
  // A fresh entry, so the addresses checked below come from this second run and not from the
  // first.
  Json again = entryOf(s);
  deploy(s, args, again);
  EXPECT_EQ(bed().proxyRequests("RunInstances"), 0);
  EXPECT_EQ(bed().proxyRequests("CreateTags"), 0);
  EXPECT_EQ(bed().proxyRequests("CreateNetworkInterface"), 0);
  EXPECT_EQ(bed().proxyRequests("DescribeInstanceStatus"), 1);  // no status wait
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Create orvanta-test-ec2 in private " + s.privateSubnet,
                                "- Created orvanta-test-ec2 in " + s.privateSubnet,
                                "  public ip: " + ip,
                                "  private subnet IP: " + ip2,
                            }));
  EXPECT_EQ(again.at("ec2_ip"), ip);
  EXPECT_EQ(again.at("ec2_2nd_private_ip"), ip2);
  EXPECT_TRUE(RunOutcome::failures().empty());

  // A revert with --eip of this deployment made without it: the public address is no Elastic IP,
  // so there is nothing to release, and the instance goes all the same.
  const auto addressesBefore = allocationIds();
  bed().resetFaults();
  log.clear();
  revert(s, deployArgs(true));
  EXPECT_EQ(log.messages(), revertLines(s, id, second));
  // With --eip and a public address, the revert asks once whether that address is an Elastic IP.
  // Here it is not, so there is nothing to release.
  EXPECT_EQ(bed().proxyRequests("DescribeAddresses"), 1);
  EXPECT_EQ(bed().proxyRequests("ReleaseAddress"), 0);
  EXPECT_EQ(allocationIds(), addressesBefore);
  EXPECT_EQ(stateOf(id), "terminated");
  EXPECT_FALSE(interfaceExists(second.at("NetworkInterfaceId")));
  EXPECT_TRUE(RunOutcome::failures().empty());
}

TEST_F(TestInstancesBed, FirstDeploymentWithEipThenRevert) {
  const Site s = freshSite(120);
  Json entry = entryOf(s);
  LogCapture log;
  // The fresh subnet gives no public address, so with --eip the worker allocates an Elastic IP and
  // associates it.
  deploy(s, deployArgs(true), entry);

  const auto runs = proxyCalls("RunInstances");
  ASSERT_EQ(runs.size(), 1u);
  // With --eip and no --tag_resource, only the common fields are sent: no public-address flag and
  // no tag beyond Name.
  EXPECT_EQ(runs[0], launchFields(s, {}));

  const std::string id = instanceIn(s.gwSubnet);
  const std::string ip = describeInstance(id).at("PublicIpAddress");
  const Json address = ec2().call("DescribeAddresses", {{"PublicIps", {ip}}}).at("Addresses").at(0);
  const std::string alloc = address.at("AllocationId");
  // The Elastic IP sits on the primary interface, not on the second one in the private subnet.
  EXPECT_EQ(address.at("NetworkInterfaceId"), primaryInterfaceOf(id).at("NetworkInterfaceId"));
  const Json second = secondInterfaceOf(id, s.gwSubnet);
  ASSERT_FALSE(second.is_null());
  const std::string ip2 = second.at("PrivateIpAddress");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "- Create orvanta-test-ec2 in private " + s.privateSubnet,
                "  No ec2 with tag Name:orvanta-test-ec2 found in " + s.gwSubnet,
                "  Instance orvanta-test-ec2 " + id + " created in " + s.gwSubnet,
                "- Allocate EIP",
                "  allocated EIP " + ip + " " + alloc,
                "- Created orvanta-test-ec2 in " + s.privateSubnet,
                "  public ip: " + ip,
                "- Create network interface in " + s.privateSubnet + " with " + s.sgPrivate,
                "- Attach network interface to " + id,
                "  private subnet IP: " + ip2,
            }));
  EXPECT_EQ(entry.at("ec2_ip"), ip);
  EXPECT_EQ(entry.at("ec2_2nd_private_ip"), ip2);
  EXPECT_TRUE(RunOutcome::failures().empty());

  // The dry revert logs what the real one does and changes nothing.
  std::vector<std::string> wantRevert = revertLines(s, id, second);
  wantRevert.push_back("- Delete EIP " + ip + " " + alloc + " for " + id);
  // The dry run comes first. It leaves the fixture as it was, so the real revert that follows
  // still finds everything to remove.
  for (const bool dryRun : {true, false}) {
    bed().resetFaults();
    log.clear();
    revert(s, deployArgs(true, std::nullopt, dryRun));
    EXPECT_EQ(log.messages(), wantRevert) << dryRun;
    // Even a dry run reads the address once, because its log line names the allocation id.
    EXPECT_EQ(bed().proxyRequests("DescribeAddresses"), 1) << dryRun;
    for (const char* op : {"DetachNetworkInterface", "DeleteNetworkInterface", "TerminateInstances",
                           "ReleaseAddress"}) {
      EXPECT_EQ(bed().proxyRequests(op), dryRun ? 0 : 1) << op << " " << dryRun;
    }
    EXPECT_EQ(stateOf(id), dryRun ? "running" : "terminated");
    EXPECT_EQ(interfaceExists(second.at("NetworkInterfaceId")), dryRun);
    const auto allocs = allocationIds();
    EXPECT_EQ(std::count(allocs.begin(), allocs.end(), alloc), dryRun ? 1 : 0);
    EXPECT_TRUE(RunOutcome::failures().empty()) << dryRun;
  }
}

TEST_F(TestInstancesBed, EipOnASubnetThatGivesAddressesAllocatesNothing) {
  const Site s = natgwSite("us-east-1b", "10.0.12.0/24");
  Json entry = entryOf(s);
  LogCapture log;
  // On a subnet that gives public addresses the instance already has one, so --eip allocates
  // nothing and that address is written as ec2_ip.
  deploy(s, deployArgs(true), entry);
  const std::string id = instanceIn(s.gwSubnet);
  EXPECT_EQ(bed().proxyRequests("AllocateAddress"), 0);
  EXPECT_EQ(entry.at("ec2_ip"), describeInstance(id).at("PublicIpAddress"));
  EXPECT_TRUE(entry.contains("ec2_2nd_private_ip"));
  EXPECT_TRUE(RunOutcome::failures().empty());
  revert(s, deployArgs(false));
  EXPECT_EQ(stateOf(id), "terminated");
}

TEST_F(TestInstancesBed, RevertWithoutEipLeavesTheElasticIp) {
  const Site s = freshSite(121);
  Json entry = entryOf(s);
  deploy(s, deployArgs(true), entry);
  const std::string id = instanceIn(s.gwSubnet);
  const auto before = allocationIds();
  bed().resetFaults();
  LogCapture log;
  revert(s, deployArgs(false));
  // Without --eip the revert never looks at addresses, so the Elastic IP outlives the terminated
  // instance.
  EXPECT_EQ(bed().proxyRequests("DescribeAddresses"), 0);
  EXPECT_EQ(bed().proxyRequests("ReleaseAddress"), 0);
  EXPECT_EQ(allocationIds(), before);
  EXPECT_EQ(stateOf(id), "terminated");
  EXPECT_TRUE(startingWith(log.messages(), "- Delete EIP").empty());
  EXPECT_TRUE(RunOutcome::failures().empty());
  // The Elastic IP left behind is released by hand. It is found through the public address the
  // worker wrote as ec2_ip.
  ec2().call("ReleaseAddress",
             {{"AllocationId", ec2()
                                   .call("DescribeAddresses", {{"PublicIps", {entry.at("ec2_ip")}}})
                                   .at("Addresses")
                                   .at(0)
                                   .at("AllocationId")}});
}

TEST_F(TestInstancesBed, LaunchRetry) {
  struct Case {
    std::string name;
    std::vector<Json> faults;
    int wantCalls;
    int wantRetryLines;
    bool wantErrorLine;
    bool wantLaunched;
  };
  // Without "count" the fault answers every RunInstances. times() limits it to the first n calls.
  const Json ipv = {{"op", "RunInstances"}, {"kind", "error"}, {"code", "InvalidParameterValue"}};
  auto times = [](Json f, int n) {
    f["count"] = n;
    return f;
  };
  // Three refusals then success: 4 calls, 3 retry lines and 3 pauses of 10 s. Refused every time:
  // kLaunchCalls = 6 calls and 6 retry lines, but 5 pauses, since none follows the last call, and
  // the exception escapes. One refusal, then another code: 2 calls, 1 retry line and an error
  // line.
  const Case cases[] = {
      {"refused 3 times, then launched", {times(ipv, 3)}, 4, 3, false, true},
      {"refused every time", {ipv}, 6, 6, false, false},
      {"refused once, then another code",
       {times(ipv, 1),
        {{"op", "RunInstances"},
         {"kind", "error"},
         {"code", "InsufficientInstanceCapacity"},
         {"count", 1}}},
       2,
       1,
       true,
       false},
  };
  // A new second octet for each case, so every case launches into a VPC of its own.
  int second = 122;
  for (const auto& c : cases) {
    const Site s = freshSite(second++);
    bed().resetFaults();
    RunOutcome::reset();
    for (const auto& f : c.faults) bed().addFault(f);
    // Taken for each case, because clock_ lives for the whole test and earlier cases may already
    // have recorded pauses.
    const size_t pausesBefore = clock_->pauses().size();
    Json entry = entryOf(s);
    LogCapture log;
    ::testing::internal::CaptureStderr();
    deploy(s, deployArgs(false), entry);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto pauses = clock_->pauses();
    EXPECT_EQ(bed().proxyRequests("RunInstances"), c.wantCalls) << c.name;
    // Only the retry paused, 10 seconds before each further call.
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(pauses.begin() + pausesBefore, pauses.end()),
              std::vector<std::chrono::milliseconds>(c.wantCalls - 1, 10s))
        << c.name;
    EXPECT_EQ(log.count(kRetryLine), c.wantRetryLines) << c.name;
    const auto errors = startingWith(log.messages(), "  **Error** ");
    if (c.wantErrorLine) {
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(errors[0].rfind("  **Error** An error occurred (InsufficientInstanceCapacity) "
                                "when calling the RunInstances operation: ",
                                0),
                0u)
          << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << c.name;
    }
    const auto found = getEc2(ec2(), s.gwSubnet);
    EXPECT_EQ(found.insId.has_value(), c.wantLaunched) << c.name;
    EXPECT_EQ(entry.contains("ec2_ip"), c.wantLaunched) << c.name;
    EXPECT_EQ(entry.contains("ec2_2nd_private_ip"), c.wantLaunched) << c.name;
    if (c.wantLaunched) {
      EXPECT_TRUE(RunOutcome::failures().empty()) << c.name;
      revert(s, deployArgs(false));
    } else {
      // A launch that ends by running out of retries and one that ends on another error code both
      // record the same "failed at launch".
      EXPECT_EQ(RunOutcome::failures(),
                std::vector<std::string>{"createEc2 " + s.gwSubnet + " failed at launch"})
          << c.name;
      // With no instance launched, the worker never asks for a status.
      EXPECT_EQ(bed().proxyRequests("DescribeInstanceStatus"), 0) << c.name;
    }
    // Refused every time: the exception left the launch, and its trace was printed.
    EXPECT_EQ(err.find("InvalidParameterValueException") != std::string::npos,
              c.name == "refused every time")
        << c.name << ": " << err;
  }
}

TEST_F(TestInstancesBed, FoundInstanceThatIsStopped) {
  const Site s = freshSite(125);
  // launch() starts a test instance directly in the gateway subnet. It is then stopped so the
  // lookup finds a stopped one.
  const std::string id = launch(s.gwSubnet).at(0);
  stopInstance(id);
  bed().resetFaults();
  Json entry = entryOf(s);
  entry["ec2_ip"] = "192.0.2.1";  // from an earlier run; stays as it was
  LogCapture log;
  deploy(s, deployArgs(false), entry);
  // A stopped instance is neither started nor replaced, yet it still gets its second interface,
  // and ec2_2nd_private_ip is written below.
  EXPECT_EQ(stateOf(id), "stopped");
  const Json second = secondInterfaceOf(id, s.gwSubnet);
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "- Create orvanta-test-ec2 in private " + s.privateSubnet,
                "- Create network interface in " + s.privateSubnet + " with " + s.sgPrivate,
                "- Attach network interface to " + id,
                "  private subnet IP: " + second.at("PrivateIpAddress").get<std::string>(),
            }));
  EXPECT_EQ(entry.at("ec2_ip"), "192.0.2.1");
  EXPECT_EQ(entry.at("ec2_2nd_private_ip"), second.at("PrivateIpAddress"));
  EXPECT_EQ(bed().proxyRequests("RunInstances"), 0);
  EXPECT_EQ(bed().proxyRequests("DescribeInstanceStatus"), 1);  // a stopped instance is not awaited
  // The failure names the step and the instance's state, even though the second address was
  // written.
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{"createEc2 " + s.gwSubnet + " failed at instance status (" +
                                     id + " is stopped)"});
  // Terminated by hand, because no revert runs in this test.
  terminate({id});
}

TEST_F(TestInstancesBed, NoPublicAddressAfterThePolls) {
  const Site s = freshSite(126);
  // A found running instance with no public address. Without --eip the worker only polls for an
  // address that never comes.
  const std::string id = launch(s.gwSubnet).at(0);  // the subnet gives no public address
  bed().resetFaults();
  Json entry = entryOf(s);
  LogCapture log;
  deploy(s, deployArgs(false), entry);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Create orvanta-test-ec2 in private " + s.privateSubnet,
                                "- Created orvanta-test-ec2 in " + s.privateSubnet,
                                "  Failed to allocate public IP to " + id,
                            }));
  EXPECT_EQ(log.lines().back().level, "error");
  EXPECT_EQ(clock_->pauses(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  // Found, described, described again after no Elastic IP, then once per poll.
  EXPECT_EQ(bed().proxyRequests("DescribeInstances"), 1 + 2 + 2);
  EXPECT_EQ(bed().proxyRequests("AllocateAddress"), 0);
  EXPECT_EQ(bed().proxyRequests("CreateNetworkInterface"), 0);
  EXPECT_FALSE(entry.contains("ec2_ip"));
  EXPECT_FALSE(entry.contains("ec2_2nd_private_ip"));
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{"createEc2 " + s.gwSubnet + " failed at public address"});
  terminate({id});
}

TEST_F(TestInstancesBed, RoleCheck) {
  const Site s = freshSite(127);
  // A role with no instance profile, and one whose profile has the role's own name, for the cases
  // below.
  iam().call("CreateRole", {{"RoleName", "orvanta-role-bare"},
                            {"AssumeRolePolicyDocument", R"({"Version":"2012-10-17"})"}});
  iam().call("CreateRole", {{"RoleName", "orvanta-role-ok"},
                            {"AssumeRolePolicyDocument", R"({"Version":"2012-10-17"})"}});
  iam().call("CreateInstanceProfile", {{"InstanceProfileName", "orvanta-role-ok"}});
  iam().call("AddRoleToInstanceProfile",
             {{"InstanceProfileName", "orvanta-role-ok"}, {"RoleName", "orvanta-role-ok"}});
  struct Case {
    std::string name;
    std::string role;
    std::optional<Json> fault;
    std::string wantLine;  // the worker's first line
    bool wantTrace;
  };
  const Case cases[] = {
      // moto lists no profiles for a role it does not know; IAM answers NoSuchEntity.
      {"no such role", "orvanta-role-missing",
       Json{{"op", "ListInstanceProfilesForRole"},
            {"kind", "error"},
            {"code", "NoSuchEntity"},
            {"status", 404},
            {"count", 1}},
       "  **Error** role not found orvanta-role-missing", false},
      {"the service refuses", "orvanta-role-ok",
       Json{{"op", "ListInstanceProfilesForRole"},
            {"kind", "error"},
            {"code", "AccessDenied"},
            {"status", 403},
            {"count", 1}},
       "  **Error** An error occurred (AccessDenied) when calling the ListInstanceProfilesForRole "
       "operation: AccessDenied (test bed) (HTTP 403)",
       true},
      {"role without instance profile", "orvanta-role-bare", std::nullopt,
       "  **Error** no instance profile found for role orvanta-role-bare", false},
  };
  // The image is looked up once per process; done here, its request is not counted below, in
  // whatever order the tests run.
  imageId();
  for (const auto& c : cases) {
    bed().resetFaults();
    RunOutcome::reset();
    if (c.fault) bed().addFault(*c.fault);
    DeployArgs args = deployArgs(false);
    args.ec2_role = c.role;
    Json entry = entryOf(s);
    const Json before = entry;
    LogCapture log;
    ::testing::internal::CaptureStderr();
    deploy(s, args, entry);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, c.wantLine) << c.name;
    EXPECT_EQ(lines[0].level, "error") << c.name;
    EXPECT_EQ(err.find("Traceback (") != std::string::npos, c.wantTrace) << c.name << err;
    // Every role-check failure leaves the entry untouched.
    EXPECT_EQ(entry, before) << c.name;
    const auto requests = bed().stats().at("requests");
    // The only request through the proxy is the profile listing, so the role check comes before
    // any EC2 call, even the instance lookup.
    EXPECT_EQ(requests, (Json{{"ListInstanceProfilesForRole", 1}})) << c.name;
    EXPECT_EQ(RunOutcome::failures(),
              std::vector<std::string>{"createEc2 " + s.gwSubnet + " failed at role check"})
        << c.name;
  }

  // A role with an instance profile: the launch names the profile after the role.
  bed().resetFaults();
  RunOutcome::reset();
  DeployArgs args = deployArgs(false);
  args.ec2_role = "orvanta-role-ok";
  Json entry = entryOf(s);
  LogCapture log;
  // The profile passed in as instance_profile is set aside: the launch carries the role's name
  // instead.
  deploy(s, args, entry, std::string("orvanta-test-ec2-instance-profile"));
  EXPECT_EQ(log.messages().at(0), "- Assign role orvanta-role-ok to orvanta-test-ec2");
  const auto runs = proxyCalls("RunInstances");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::count(runs[0].begin(), runs[0].end(), "IamInstanceProfile.Name=orvanta-role-ok"),
            1);
  EXPECT_TRUE(entry.contains("ec2_2nd_private_ip"));
  EXPECT_TRUE(RunOutcome::failures().empty());
  revert(s, deployArgs(false));
}

TEST_F(TestInstancesBed, DefaultRoleLaunchesWithTheGivenProfile) {
  const Site s = freshSite(128);
  iam().call("CreateInstanceProfile",
             {{"InstanceProfileName", "orvanta-test-ec2-instance-profile"}});
  DeployArgs args = deployArgs(false);
  args.ec2_role = "default";
  Json entry = entryOf(s);
  deploy(s, args, entry, std::string("orvanta-test-ec2-instance-profile"));
  // value() with 0 covers the case where stats lists no such operation. The default role makes no
  // IAM request at all.
  EXPECT_EQ(bed().stats().at("requests").value("ListInstanceProfilesForRole", 0), 0);
  const auto runs = proxyCalls("RunInstances");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::count(runs[0].begin(), runs[0].end(),
                       "IamInstanceProfile.Name=orvanta-test-ec2-instance-profile"),
            1);
  EXPECT_TRUE(entry.contains("ec2_2nd_private_ip"));
  revert(s, deployArgs(false));
}

TEST_F(TestInstancesBed, DryRunWithoutInstanceLaunchesNothing) {
  const Site s = freshSite(129);
  Json entry = entryOf(s);
  const Json before = entry;
  LogCapture log;
  deploy(s, deployArgs(false, std::nullopt, true), entry);
  // In a dry run with no instance the worker stops after the lookup line: no launch, no interface
  // and no write to the entry.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Create orvanta-test-ec2 in private " + s.privateSubnet,
                                "  No ec2 with tag Name:orvanta-test-ec2 found in " + s.gwSubnet,
                            }));
  EXPECT_EQ(bed().proxyRequests("RunInstances"), 0);
  EXPECT_EQ(entry, before);
  EXPECT_TRUE(RunOutcome::failures().empty());
}

TEST_F(TestInstancesBed, SecondInterfaceAddressNeverSeen) {
  const Site s = freshSite(130);
  Json entry = entryOf(s);
  entry["private_subnet_cidr"] = "10.131.2.0/24";  // not where the interface goes
  LogCapture log;
  ::testing::internal::CaptureStderr();
  deploy(s, deployArgs(false), entry);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each lookup of the second address logs the waiting line, kInf2LookupCalls times in all, before
  // the error.
  EXPECT_EQ(log.count(kWaiting), kInf2LookupCalls);
  EXPECT_EQ(log.messages().back(), "  **Error** secondary interface private IP not fonud");
  EXPECT_NE(err.find("LacunaError"), std::string::npos) << err;
  // ec2_ip was written before the second-address step failed, so only ec2_2nd_private_ip is
  // missing.
  EXPECT_TRUE(entry.contains("ec2_ip"));
  EXPECT_FALSE(entry.contains("ec2_2nd_private_ip"));
  EXPECT_EQ(
      RunOutcome::failures(),
      std::vector<std::string>{"createEc2 " + s.gwSubnet + " failed at second interface address"});
  revert(s, deployArgs(false));
}

TEST_F(TestInstancesBed, FailedInterfaceCreationStopsTheWorkerOnly) {
  const Site s = freshSite(132);
  const Json fault = {{"op", "CreateNetworkInterface"},
                      {"kind", "error"},
                      {"code", "InvalidSubnetID.NotFound"},
                      {"count", 1}};
  bed().addFault(fault);
  Json entry = entryOf(s);
  LogCapture log;
  ::testing::internal::CaptureStderr();
  // The stop of the interface creation leaves the worker as it came: no failure of its own.
  const auto status = testbed::stopStatus([&] {
    // ec2() and iam() here are the bed's clients, the same ones deploy uses.
    createEc2(ec2(), iam(), imageId(), s.gwSubnet, s.privateSubnet, std::nullopt, deployArgs(false),
              &entry, s.sg, s.sgPrivate, std::nullopt, s.keyName);
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(RunOutcome::failures().empty());
  EXPECT_EQ(log.messages().back(), "  **Error** Failed to create natwork interface");
  EXPECT_TRUE(entry.contains("ec2_ip"));
  EXPECT_FALSE(entry.contains("ec2_2nd_private_ip"));
  EXPECT_EQ(bed().proxyRequests("DescribeInstances"), 1 + 1);  // no address lookup after the stop

  // Run as the deployment runs it, the worker's runner records the stop once, under its name.
  bed().resetFaults();
  bed().addFault(fault);
  Json again = entryOf(s);
  ::testing::internal::CaptureStderr();
  // This time through runWorker. The instance from the first part is found, so nothing is
  // launched, and the runner records the stop under the subnet's name.
  deploy(s, deployArgs(false), again);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bed().proxyRequests("RunInstances"), 0);
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{s.gwSubnet + " stopped in createNetworkfInterface"});
  // The revert also removes the instance left from the first part.
  revert(s, deployArgs(false));
}

TEST_F(TestInstancesBed, RevertThatCannotTerminate) {
  const Site s = freshSite(133);
  Json entry = entryOf(s);
  deploy(s, deployArgs(true), entry);
  const std::string id = instanceIn(s.gwSubnet);
  const auto before = allocationIds();
  bed().resetFaults();
  // Only the first TerminateInstances is refused, so the second revert below goes through.
  bed().addFault({{"op", "TerminateInstances"},
                  {"kind", "error"},
                  {"code", "OperationNotPermitted"},
                  {"count", 1}});
  LogCapture log;
  ::testing::internal::CaptureStderr();
  revert(s, deployArgs(true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OperationNotPermitted"), std::string::npos) << err;
  // The interface was already removed, but the termination failed, so the instance is still
  // running.
  EXPECT_EQ(stateOf(id), "running");
  EXPECT_EQ(allocationIds(), before);  // not released while the instance stays
  EXPECT_EQ(bed().proxyRequests("ReleaseAddress"), 0);
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{"deleteEc2 " + s.gwSubnet + " failed at termination"});
  RunOutcome::reset();
  // Without the fault the same revert terminates the instance and releases the address the first
  // revert kept.
  bed().resetFaults();
  revert(s, deployArgs(true));
  EXPECT_EQ(stateOf(id), "terminated");
  EXPECT_TRUE(RunOutcome::failures().empty());
}

TEST_F(TestInstancesBed, RevertOfAnEmptySubnetChangesNothing) {
  const Site s = freshSite(134);
  LogCapture log;
  revert(s, deployArgs(true));
  // Nothing is found, so only the two "not found" lines are logged, nothing is terminated and
  // nothing is recorded.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "  No ec2 with tag Name:orvanta-test-ec2 found in " + s.gwSubnet,
                                "- No attachment found",
                            }));
  EXPECT_EQ(bed().proxyRequests("TerminateInstances"), 0);
  EXPECT_TRUE(RunOutcome::failures().empty());
}

// --- steps that fail and what they leave, against literal replies ---

namespace {

// The replies of a small EC2 for one worker: `fail` names an operation answered with
// UnauthorizedOperation; an instance that DescribeInstances lists is "i-d" in `state`, with the
// public address 198.51.100.9 on its one interface in subnet-gw. DescribeInstanceStatus reports
// the status `status`; RunInstances gives "i-d".
std::shared_ptr<testbed::ScriptedTransport> smallEc2(const std::string& fail,
                                                     const std::string& state, bool listed,
                                                     const std::string& status) {
  // Captured by value because the transport lives on after smallEc2 returns, when its reference
  // parameters would be gone.
  return std::make_shared<testbed::ScriptedTransport>([=](const sdk::HttpRequest& r)
                                                          -> testbed::Reply {
    const std::string action = actionOf(r);
    // The refused operation gets a 403 UnauthorizedOperation, whatever else this transport would
    // answer for it.
    if (action == fail) {
      return xmlReply("<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>" +
                          action + "</Message></Error></Errors></Response>",
                      403);
    }
    if (action == "DescribeInstances") {
      const std::string instance =
          "<item><instanceId>i-d</instanceId><instanceState><code>0</code><name>" + state +
          "</name></instanceState><networkInterfaceSet><item><networkInterfaceId>eni-a"
          "</networkInterfaceId><subnetId>subnet-gw</subnetId><association><publicIp>"
          "198.51.100.9</publicIp></association></item></networkInterfaceSet></item>";
      // When the instance is not listed, the reservation set is empty and the creation worker goes
      // on to launch one.
      return xmlReply(
          "<DescribeInstancesResponse><reservationSet>" +
          (listed ? "<item><instancesSet>" + instance + "</instancesSet></item>" : std::string()) +
          "</reservationSet></DescribeInstancesResponse>");
    }
    if (action == "DescribeInstanceStatus") {
      return xmlReply(
          "<DescribeInstanceStatusResponse><instanceStatusSet><item><instanceId>i-d</instanceId>"
          "<instanceStatus><status>" +
          status +
          "</status></instanceStatus></item></instanceStatusSet>"
          "</DescribeInstanceStatusResponse>");
    }
    if (action == "RunInstances") {
      return xmlReply(
          "<RunInstancesResponse><instancesSet><item><instanceId>i-d</instanceId></item>"
          "</instancesSet></RunInstancesResponse>");
    }
    if (action == "DescribeAddresses") {
      return xmlReply(
          "<DescribeAddressesResponse><addressesSet><item><publicIp>198.51.100.9</publicIp>"
          "<allocationId>eipalloc-d</allocationId><domain>vpc</domain></item></addressesSet>"
          "</DescribeAddressesResponse>");
    }
    if (action == "TerminateInstances") {
      return xmlReply(
          "<TerminateInstancesResponse><instancesSet><item><instanceId>i-d</instanceId>"
          "</item></instancesSet></TerminateInstancesResponse>");
    }
    return xmlReply("<Response><Errors><Error><Code>Unexpected</Code><Message>" + action +
                        "</Message></Error></Errors></Response>",
                    400);
  });
}

}  // namespace

// Each failing step ends the worker where it stands: nothing after it is asked of the service,
// and the failure names the subnet and the step.
TEST(WorkerStepsScripted, AFailingStepEndsTheWorkerThere) {
  struct Case {
    std::string name;
    bool create;         // the creation worker, else the deletion worker with --eip
    std::string fail;    // operation refused
    std::string state;   // what DescribeInstances says of the instance
    bool listed;         // whether the lookup finds it
    std::string status;  // what DescribeInstanceStatus says
    std::vector<std::string> wantActions;  // in order; "DescribeInstanceStatus*40" for a waiter
    std::string wantFailure;
  };
  // The waiters' full runs as these cases expect them: 40 status asks, or 40 instance
  // descriptions.
  const std::vector<std::string> statusWait(40, "DescribeInstanceStatus");
  const std::vector<std::string> terminationWait(40, "DescribeInstances");
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The creation case ends after its status waiter gives up. The Elastic IP case ends before
  // termination. The termination case ends after its waiter gives up, before any release. Each
  // ends with exactly one recorded failure.
  const Case cases[] = {
      // A new instance is awaited until its status checks pass; a waiter that gives up leaves
      // it, and nothing more is done with it.
      {"status wait gives up", true, "", "pending", false, "initializing",
       join({"DescribeInstances", "RunInstances"}, statusWait),
       "createEc2 subnet-gw failed at status wait"},
      // Only "InvalidAddress.NotFound" means that there is nothing to release; any other
      // refusal ends the worker before the termination: the instance and its address stay.
      {"Elastic IP lookup refused",
       false,
       "DescribeAddresses",
       "running",
       true,
       "ok",
       {"DescribeInstances", "DescribeAddresses"},
       "deleteEc2 subnet-gw failed at Elastic IP lookup"},
      // A termination that is never seen to end releases nothing.
      {"termination wait gives up", false, "", "shutting-down", true, "ok",
       join({"DescribeInstances", "DescribeAddresses", "TerminateInstances"}, terminationWait),
       "deleteEc2 subnet-gw failed at termination wait"},
  };
  for (const auto& c : cases) {
    // A new clock for each case, so the 40-ask waiters take no real time and no pauses carry over
    // between cases.
    auto clock = std::make_shared<RecordingClock>();
    sdk::ScopedClock scoped(clock);
    RunOutcome::reset();
    auto transport = smallEc2(c.fail, c.state, c.listed, c.status);
    auto scriptedEc2 = testbed::scriptedClient("ec2", transport, testbed::oneAttempt());
    sdk::Client& client = *scriptedEc2;
    Json entry = {{"gw_subnet_id", "subnet-gw"},
                  {"private_subnet_id", "subnet-p"},
                  {"private_subnet_cidr", "10.0.2.0/24"}};
    const Json before = entry;
    LogCapture log;
    ::testing::internal::CaptureStderr();
    asWorker("subnet-gw", [&] {
      if (c.create) {
        createEc2(client, client, "ami-1", "subnet-gw", "subnet-p", std::nullopt, deployArgs(false),
                  &entry, std::string("sg-1"), std::string("sg-2"), std::nullopt,
                  std::string("kp"));
      } else {
        deleteEc2(client, client, "subnet-gw", deployArgs(true));
      }
    });
    ::testing::internal::GetCapturedStderr();
    std::vector<std::string> actions;
    for (const auto& r : transport->requests()) actions.push_back(actionOf(r));
    EXPECT_EQ(actions, c.wantActions) << c.name;
    // The deletion worker never touches the entry, so only the creation case could change it, and
    // it must not either.
    EXPECT_EQ(entry, before) << c.name;
    EXPECT_EQ(RunOutcome::failures(), std::vector<std::string>{c.wantFailure}) << c.name;
  }
  RunOutcome::reset();
}

// Overlapping runs can leave several test instances in one subnet: a deployment adds none to them,
// and a revert removes every one with what belongs to it.
TEST_F(TestInstancesBed, SeveralInstancesInOneSubnet) {
  const Site s = freshSite(135);
  std::vector<std::string> ids;
  std::vector<std::string> enis;
  // Two test instances in one subnet, each with a second interface attached at device index 1 in
  // the private subnet.
  for (int i = 0; i < 2; ++i) {
    ids.push_back(launch(s.gwSubnet).at(0));
    enis.push_back(ec2()
                       .call("CreateNetworkInterface",
                             {{"SubnetId", s.privateSubnet}, {"Groups", {s.sgPrivate}}})
                       .at("NetworkInterface")
                       .at("NetworkInterfaceId"));
    ec2().call(
        "AttachNetworkInterface",
        {{"DeviceIndex", 1}, {"InstanceId", ids.back()}, {"NetworkInterfaceId", enis.back()}});
  }
  const std::string alert =
      "  **Alert** More than one ec2 with tag Name:orvanta-test-ec2 found in " + s.gwSubnet;
  bed().resetFaults();
  Json entry = entryOf(s);
  const Json before = entry;
  LogCapture log;
  // The creation worker raises the alert and stops there: nothing is launched and nothing is
  // written.
  deploy(s, deployArgs(false), entry);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Create orvanta-test-ec2 in private " + s.privateSubnet, alert}));
  EXPECT_EQ(bed().proxyRequests("RunInstances"), 0);
  EXPECT_EQ(bed().proxyRequests("CreateNetworkInterface"), 0);
  EXPECT_EQ(entry, before);
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{"createEc2 " + s.gwSubnet +
                                     " failed at instance lookup (more than one test instance)"});

  RunOutcome::reset();
  bed().resetFaults();
  log.clear();
  revert(s, deployArgs(false));
  // The revert logs the alert once and then removes each instance with its interface, as the
  // counts below check.
  EXPECT_EQ(log.messages().at(0), alert);
  EXPECT_EQ(log.count(alert), 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(stateOf(ids[i]), "terminated") << ids[i];
    EXPECT_FALSE(interfaceExists(enis[i])) << enis[i];
    EXPECT_EQ(log.count("  terminate " + ids[i] + " in " + s.gwSubnet), 1) << log.text();
  }
  EXPECT_EQ(bed().proxyRequests("DetachNetworkInterface"), 2);
  EXPECT_EQ(bed().proxyRequests("TerminateInstances"), 2);
  EXPECT_TRUE(RunOutcome::failures().empty());
  EXPECT_TRUE(getEc2s(ec2(), s.gwSubnet, false).empty());
}

TEST_F(TestInstancesBed, SixteenWorkersAtOnceOnOneClient) {
  constexpr int kWorkers = 16;
  std::vector<std::string> cidrs;
  for (int i = 0; i < kWorkers; ++i) {
    cidrs.push_back("10.140." + std::to_string(i) + ".0/24");
    cidrs.push_back("10.140." + std::to_string(100 + i) + ".0/24");
  }
  const TestVpc vpc = makeVpc("10.140.0.0/16", cidrs);
  const std::string sg = makeGroup(vpc.vpcId, "orvanta-test-ec2-sg");
  const std::string sgPrivate = makeGroup(vpc.vpcId, "orvanta-test-ec2-private-interface-sg");
  std::vector<Json> entries;
  for (int i = 0; i < kWorkers; ++i) {
    entries.push_back({{"gw_subnet_id", vpc.subnetIds[2 * i]},
                       {"gw_private_ip", nullptr},
                       {"private_subnet_id", vpc.subnetIds[2 * i + 1]},
                       {"private_subnet_cidr", cidrs[2 * i + 1]}});
  }
  // Worker 5 gets a private CIDR outside the VPC. Only its second-address step fails, and the
  // other fifteen must not be affected.
  const int failing = 5;
  entries[failing]["private_subnet_cidr"] = "10.141.0.0/24";  // its address is never seen there

  const DeployArgs args = deployArgs(true, "team,net");
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    // i is captured by value and entries by reference. Each thread writes only its own entry, and
    // entries is not resized once the threads start.
    workers.emplace_back([&, i] {
      Json& e = entries[i];
      orvanta::runWorker(e.at("gw_subnet_id"), [&] {
        createEc2(ec2(), iam(), imageId(), e.at("gw_subnet_id"), e.at("private_subnet_id"),
                  std::nullopt, args, &e, sg, sgPrivate, std::nullopt, std::string("kp"));
      });
    });
  }
  ::testing::internal::CaptureStderr();
  for (auto& w : workers) w.join();
  ::testing::internal::GetCapturedStderr();

  // Exactly one launch per worker, even though all of them run at once through the same clients.
  EXPECT_EQ(bed().proxyRequests("RunInstances"), kWorkers);
  std::set<std::string> ips;
  for (int i = 0; i < kWorkers; ++i) {
    const std::string gw = entries[i].at("gw_subnet_id");
    const std::string id = instanceIn(gw);
    EXPECT_EQ(entries[i].at("ec2_ip"), describeInstance(id).at("PublicIpAddress")) << gw;
    ips.insert(entries[i].at("ec2_ip").get<std::string>());
    if (i == failing) {
      EXPECT_FALSE(entries[i].contains("ec2_2nd_private_ip")) << gw;
    } else {
      EXPECT_EQ(entries[i].at("ec2_2nd_private_ip"),
                secondInterfaceOf(id, gw).at("PrivateIpAddress"))
          << gw;
    }
  }
  // Sixteen distinct addresses: each worker got an Elastic IP of its own.
  EXPECT_EQ(ips.size(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(RunOutcome::failures(),
            std::vector<std::string>{"createEc2 " +
                                     entries[failing].at("gw_subnet_id").get<std::string>() +
                                     " failed at second interface address"});

  // And all of them removed again at once.
  RunOutcome::reset();
  const DeployArgs revertArgs = deployArgs(true);
  std::vector<std::thread> removers;
  for (int i = 0; i < kWorkers; ++i) {
    removers.emplace_back([&, i] {
      const std::string gw = entries[i].at("gw_subnet_id");
      orvanta::runWorker(gw, [&] { deleteEc2(ec2(), iam(), gw, revertArgs); });
    });
  }
  for (auto& r : removers) r.join();
  EXPECT_TRUE(RunOutcome::failures().empty());
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_FALSE(getEc2(ec2(), entries[i].at("gw_subnet_id")).insId) << i;
  }
  // No address that belonged to these instances is left, so every remover released its Elastic IP.
  const auto allocs = ec2().call("DescribeAddresses").at("Addresses");
  for (const Json& a : allocs) {
    EXPECT_EQ(ips.count(a.at("PublicIp").get<std::string>()), 0u) << a.dump();
  }
}
