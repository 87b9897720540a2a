// Every operation the programs use, against moto through the test bed's fault proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "clock/clock.h"
#include "sdk/errors.h"
#include "sdk/session.h"
#include "tests/support/bed_fixture.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using sdk::Json;

namespace {

// One bed serves the whole suite: it is started once, and its settings are exported to the
// environment, so sessions built from the default profile reach it. Faults are cleared before each
// test, so one test's injected failures cannot leak into the next.
class SdkBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A raw static pointer owned by the suite; TearDownTestSuite deletes it and sets it back to
    // null.
    bed_ = new testbed::Bed("natgw");
    // Exported before any test runs, since every client here comes from Session::fromProfile with
    // no profile named.
    bed_->exportEnv();
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override { bed_->resetFaults(); }

  static sdk::Session session() { return sdk::Session::fromProfile(std::nullopt); }
  static std::shared_ptr<sdk::Client> client(const std::string& service) {
    // Every service client in these tests uses the same fixed region, except the S3 clients, which
    // are built without one.
    return session().client(service, "us-east-1");
  }
  // Read from the bed's seeded state on each call; at() throws if the seed lacks the entry, which
  // fails the test.
  static std::string vpcId() { return bed_->state().at("seeded").at("natgw").at("vpc_id"); }

  // Runs `fn` and returns the code of the ClientError it throws ("" when it does not throw).
  template <class Fn>
  static std::string errorCode(Fn&& fn) {
    // Exceptions other than ClientError propagate and fail the test. The empty result lets callers
    // compare with "" to tell that a call did not fail.
    try {
      fn();
    } catch (const sdk::ClientError& e) {
      return e.code();
    }
    return "";
  }

  static testbed::Bed* bed_;
};

testbed::Bed* SdkBed::bed_ = nullptr;

// Takes the first x86_64 image for the given owner. at(0) throws on an empty list, so the test
// fails instead of launching with no image.
std::string firstImageId(sdk::Client& ec2) {
  const Json images = ec2.call("DescribeImages", {{"Owners", {"amazon"}},
                                                  {"Filters", {{{"Name", "architecture"},
                                                                {"Values", {"x86_64"}}}}}});
  return images.at("Images").at(0).at("ImageId");
}

}  // namespace

TEST_F(SdkBed, Ec2NetworkReadsSeeScenario) {
  auto ec2 = client("ec2");
  const Json subnets =
      ec2->call("DescribeSubnets", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpcId()}}}}}});
  ASSERT_TRUE(subnets.at("Subnets").is_array());
  // The seeded VPC is expected to hold at least seven subnets, and the filter must confine every
  // returned subnet to that VPC.
  EXPECT_GE(subnets.at("Subnets").size(), 7u);
  for (const auto& s : subnets.at("Subnets")) EXPECT_EQ(s.at("VpcId"), vpcId());

  const Json one = ec2->call("DescribeSubnets",
                             {{"SubnetIds", {subnets.at("Subnets").at(0).at("SubnetId")}}});
  ASSERT_EQ(one.at("Subnets").size(), 1u);  // one element is still a list

  const Json nat = ec2->call("DescribeNatGateways",
                             {{"Filter", {{{"Name", "vpc-id"}, {"Values", {vpcId()}}}}}});
  int publicAvailable = 0;
  for (const auto& g : nat.at("NatGateways")) {
    // A missing ConnectivityType is read as public, so gateways from a server that leaves the
    // field out are still counted.
    if (g.value("ConnectivityType", "public") == "public" && g.at("State") == "available") {
      ++publicAvailable;
      EXPECT_TRUE(g.at("NatGatewayAddresses").is_array());
      EXPECT_TRUE(g.at("NatGatewayAddresses").at(0).contains("PublicIp"));
    }
  }
  // Exactly three available public gateways, each with at least one address that carries a public
  // IP.
  EXPECT_EQ(publicAvailable, 3);

  const Json routes = ec2->call("DescribeRouteTables",
                                {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpcId()}}}}}});
  int viaNat = 0;
  for (const auto& rt : routes.at("RouteTables"))
    for (const auto& r : rt.at("Routes"))
      if (r.contains("NatGatewayId")) ++viaNat;
  // At least three routes across the VPC's tables must point at a NAT gateway.
  EXPECT_GE(viaNat, 3);
}

TEST_F(SdkBed, SecurityGroupLifecycleAndNotFound) {
  auto ec2 = client("ec2");
  const Json created =
      ec2->call("CreateSecurityGroup",
                {{"Description", "Orvanta test ec2"},
                 {"GroupName", "sdk-itest-sg"},
                 {"VpcId", vpcId()},
                 {"TagSpecifications",
                  {{{"ResourceType", "security-group"},
                    {"Tags", {{{"Key", "Name"}, {"Value", "a&b=c d"}}}}}}}});
  // Every step below acts on this group id.
  const std::string id = created.at("GroupId");
  ec2->call("AuthorizeSecurityGroupIngress",
            {{"GroupId", id},
             {"IpPermissions",
              {{{"IpProtocol", "tcp"},
                {"FromPort", 22},
                {"ToPort", 22},
                {"IpRanges", {{{"CidrIp", "203.0.113.7/32"},
                               {"Description", "SSH access from the workflow engine"}}}}}}}});
  const Json found = ec2->call(
      "DescribeSecurityGroups",
      {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpcId()}}},
                    {{"Name", "group-name"}, {"Values", {"sdk-itest-sg"}}}}}});
  ASSERT_EQ(found.at("SecurityGroups").size(), 1u);
  const Json& g = found.at("SecurityGroups").at(0);
  EXPECT_EQ(g.at("GroupId"), id);
  // A tag value with '&' and '=' arrives as one value.
  EXPECT_EQ(g.at("Tags").at(0).at("Value"), "a&b=c d");
  // The ingress rule round-trips with its CIDR range.
  EXPECT_EQ(g.at("IpPermissions").at(0).at("IpRanges").at(0).at("CidrIp"), "203.0.113.7/32");
  ec2->call("DeleteSecurityGroup", {{"GroupId", id}});
  // A second delete of the same group must fail with the not-found code, which shows that the
  // first delete really removed it.
  EXPECT_EQ(errorCode([&] { ec2->call("DeleteSecurityGroup", {{"GroupId", id}}); }),
            "InvalidGroup.NotFound");
}

TEST_F(SdkBed, KeyPairsAndDuplicate) {
  auto ec2 = client("ec2");
  const Json key = ec2->call("CreateKeyPair", {{"KeyName", "sdk-itest-key"},
                                               {"KeyType", "rsa"},
                                               {"KeyFormat", "pem"}});
  // Key material is returned only on creation and must be a PEM private key.
  EXPECT_NE(key.at("KeyMaterial").get<std::string>().find("PRIVATE KEY"), std::string::npos);
  // Reusing the name fails with the duplicate code, even with the type and format left out.
  EXPECT_EQ(errorCode([&] { ec2->call("CreateKeyPair", {{"KeyName", "sdk-itest-key"}}); }),
            "InvalidKeyPair.Duplicate");
  const Json listed = ec2->call(
      "DescribeKeyPairs",
      {{"Filters", {{{"Name", "key-name"}, {"Values", {"sdk-itest-key"}}}}}, {"IncludePublicKey", true}});
  ASSERT_EQ(listed.at("KeyPairs").size(), 1u);
  // Asking with IncludePublicKey set must still yield the pair's id.
  EXPECT_FALSE(listed.at("KeyPairs").at(0).at("KeyPairId").get<std::string>().empty());
  ec2->call("DeleteKeyPair", {{"KeyName", "sdk-itest-key"}});
  // After the delete, the same filter finds no key pairs.
  EXPECT_EQ(ec2->call("DescribeKeyPairs", {{"Filters", {{{"Name", "key-name"}, {"Values", {"sdk-itest-key"}}}}}})
                .at("KeyPairs")
                .size(),
            0u);
}

TEST_F(SdkBed, InstancesInterfacesAddressesAndWaiters) {
  auto ec2 = client("ec2");
  const std::string subnet = bed_->state().at("seeded").at("natgw").at("zones").at("us-east-1a").at(
      "public_subnet_id");
  const std::string privateSubnet =
      bed_->state().at("seeded").at("natgw").at("zones").at("us-east-1a").at(
      "private_subnet_ids").at(0);
  // One instance, launched with a public IP on device 0 in the zone's public subnet and tagged
  // with a name at launch.
  const Json run = ec2->call(
      "RunInstances",
      {{"ImageId", firstImageId(*ec2)},
       {"InstanceType", "t3.micro"},
       {"MinCount", 1},
       {"MaxCount", 1},
       {"NetworkInterfaces", {{{"DeviceIndex", 0}, {"SubnetId", subnet}, {"AssociatePublicIpAddress", true}}}},
       {"TagSpecifications", {{{"ResourceType", "instance"},
                               {"Tags", {{{"Key", "Name"}, {"Value", "sdk-itest"}}}}}}}});
  const std::string id = run.at("Instances").at(0).at("InstanceId");
  // A tag added after launch, whose value holds '&' and '=', checked below alongside the launch
  // tag.
  ec2->call("CreateTags", {{"Resources", {id}}, {"Tags", {{{"Key", "Owner"}, {"Value", "x&y=z"}}}}});

  // The waiters run under a fake clock, so their pauses between polls cost no real time; it is
  // installed only around the wait calls.
  auto fast = std::make_shared<sdk::FakeClock>();
  {
    sdk::ScopedClock scoped(fast);
    ec2->wait("instance_status_ok", {{"InstanceIds", {id}}});
  }
  const Json status = ec2->call("DescribeInstanceStatus", {{"InstanceIds", {id}}});
  EXPECT_EQ(status.at("InstanceStatuses").at(0).at("InstanceStatus").at("Status"), "ok");

  const Json eni = ec2->call("CreateNetworkInterface",
                             {{"Description", "Orvanta test ec2"},
                              {"SubnetId", privateSubnet},
                              {"TagSpecifications",
                               {{{"ResourceType", "network-interface"},
                                 {"Tags", {{{"Key", "Name"}, {"Value", "sdk-itest-eni"}}}}}}}});
  const std::string eniId = eni.at("NetworkInterface").at("NetworkInterfaceId");
  // Attaching at device index 1 keeps the launch interface at 0.
  const Json attach = ec2->call("AttachNetworkInterface",
                                {{"DeviceIndex", 1}, {"InstanceId", id}, {"NetworkInterfaceId", eniId}});
  const std::string attachmentId = attach.at("AttachmentId");

  const Json described = ec2->call("DescribeInstances", {{"InstanceIds", {id}}});
  const Json& inst = described.at("Reservations").at(0).at("Instances").at(0);
  std::set<std::string> subnets;
  for (const auto& ni : inst.at("NetworkInterfaces")) subnets.insert(ni.at("SubnetId"));
  // The instance must then show interfaces in both the public and the private subnet.
  EXPECT_EQ(subnets, (std::set<std::string>{subnet, privateSubnet}));
  bool tagged = false;
  for (const auto& t : inst.at("Tags")) tagged |= t.at("Key") == "Owner" && t.at("Value") == "x&y=z";
  EXPECT_TRUE(tagged);

  // After the detach, the interface must report status available, and only then is it deleted.
  ec2->call("DetachNetworkInterface", {{"AttachmentId", attachmentId}});
  const Json available = ec2->call(
      "DescribeNetworkInterfaces", {{"Filters", {{{"Name", "tag:Name"}, {"Values", {"sdk-itest-eni"}}},
                                                 {{"Name", "status"}, {"Values", {"available"}}}}}});
  ASSERT_EQ(available.at("NetworkInterfaces").size(), 1u);
  ec2->call("DeleteNetworkInterface", {{"NetworkInterfaceId", eniId}});

  const Json eip = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  const std::string allocationId = eip.at("AllocationId");
  // inst was read while both interfaces were attached; index 0 is taken as the launch interface to
  // receive the address.
  const std::string primaryEni = inst.at("NetworkInterfaces").at(0).at("NetworkInterfaceId");
  ec2->call("AssociateAddress", {{"AllocationId", allocationId}, {"NetworkInterfaceId", primaryEni}});
  const Json addresses = ec2->call("DescribeAddresses", {{"PublicIps", {eip.at("PublicIp")}}});
  EXPECT_EQ(addresses.at("Addresses").at(0).at("AllocationId"), allocationId);

  // Terminated and waited on before the address is released, so the release does not act on an
  // address still associated with a running instance.
  ec2->call("TerminateInstances", {{"InstanceIds", {id}}});
  {
    sdk::ScopedClock scoped(fast);
    ec2->wait("instance_terminated", {{"InstanceIds", {id}}});
  }
  ec2->call("ReleaseAddress", {{"AllocationId", allocationId}});
  // A second release of the same allocation must fail; only the fact of an error is checked, not
  // its code.
  EXPECT_NE(errorCode([&] { ec2->call("ReleaseAddress", {{"AllocationId", allocationId}}); }), "");
}

TEST_F(SdkBed, IamChainAndErrors) {
  auto iam = client("iam");
  const std::string doc =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":"*"}]})";
  const Json policy = iam->call("CreatePolicy", {{"PolicyName", "sdk-itest-policy"},
                                                 {"PolicyDocument", doc},
                                                 {"Tags", {{{"Key", "Name"}, {"Value", "sdk-itest"}}}}});
  const std::string arn = policy.at("Policy").at("Arn");
  // Creating a policy under an existing name fails with the already-exists code.
  EXPECT_EQ(errorCode([&] {
              iam->call("CreatePolicy", {{"PolicyName", "sdk-itest-policy"}, {"PolicyDocument", doc}});
            }),
            "EntityAlreadyExists");
  const std::string trust =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"ec2.amazonaws.com"},"Action":"sts:AssumeRole"}]})";
  iam->call("CreateRole", {{"RoleName", "sdk-itest-role"}, {"AssumeRolePolicyDocument", trust}});
  iam->call("AttachRolePolicy", {{"RoleName", "sdk-itest-role"}, {"PolicyArn", arn}});
  iam->call("CreateInstanceProfile", {{"InstanceProfileName", "sdk-itest-profile"}});
  // With the role in the instance profile, GetInstanceProfile and ListInstanceProfilesForRole must
  // agree from both sides.
  iam->call("AddRoleToInstanceProfile",
            {{"InstanceProfileName", "sdk-itest-profile"}, {"RoleName", "sdk-itest-role"}});
  const Json profile = iam->call("GetInstanceProfile", {{"InstanceProfileName", "sdk-itest-profile"}});
  ASSERT_EQ(profile.at("InstanceProfile").at("Roles").size(), 1u);
  EXPECT_EQ(profile.at("InstanceProfile").at("Roles").at(0).at("RoleName"), "sdk-itest-role");
  const Json forRole = iam->call("ListInstanceProfilesForRole", {{"RoleName", "sdk-itest-role"}});
  EXPECT_EQ(forRole.at("InstanceProfiles").at(0).at("InstanceProfileName"), "sdk-itest-profile");

  // A listing of local, attached-only policies must include this one now that it is attached to
  // the role.
  const Json listed = iam->call("ListPolicies", {{"Scope", "Local"},
                                                 {"OnlyAttached", true},
                                                 {"PolicyUsageFilter", "PermissionsPolicy"}});
  bool seen = false;
  for (const auto& p : listed.at("Policies")) seen |= p.at("PolicyName") == "sdk-itest-policy";
  EXPECT_TRUE(seen);

  // Teardown runs in dependency order: the role leaves the profile before the profile is deleted,
  // and the policy is detached before either the policy or the role is deleted.
  iam->call("RemoveRoleFromInstanceProfile",
            {{"InstanceProfileName", "sdk-itest-profile"}, {"RoleName", "sdk-itest-role"}});
  iam->call("DeleteInstanceProfile", {{"InstanceProfileName", "sdk-itest-profile"}});
  iam->call("DetachRolePolicy", {{"RoleName", "sdk-itest-role"}, {"PolicyArn", arn}});
  iam->call("DeletePolicy", {{"PolicyArn", arn}});
  iam->call("DeleteRole", {{"RoleName", "sdk-itest-role"}});
  // Once deleted, the profile lookup fails with NoSuchEntity.
  EXPECT_EQ(errorCode([&] { iam->call("GetInstanceProfile", {{"InstanceProfileName", "sdk-itest-profile"}}); }),
            "NoSuchEntity");
}

TEST_F(SdkBed, StsAndSsm) {
  auto sts = client("sts");
  const Json me = sts->call("GetCallerIdentity");
  EXPECT_FALSE(me.at("Account").get<std::string>().empty());
  // The session name given here must reappear in the assumed-role ARN, and the returned secret
  // must not be empty.
  const Json assumed = sts->call("AssumeRole", {{"RoleArn", "arn:aws:iam::123456789012:role/x"},
                                                {"RoleSessionName", "Orvanta_Workflow"}});
  EXPECT_FALSE(assumed.at("Credentials").at("SecretAccessKey").get<std::string>().empty());
  EXPECT_NE(assumed.at("AssumedRoleUser").at("Arn").get<std::string>().find("Orvanta_Workflow"),
            std::string::npos);

  auto ssm = client("ssm");
  // A SecureString value holding a line break, '&', '=' and '%' must come back unchanged when read
  // with decryption.
  ssm->call("PutParameter", {{"Name", "/orvanta/workflow/secrets/k1"},
                             {"Value", "line1\nline2 & = %"},
                             {"Type", "SecureString"}});
  const Json p = ssm->call("GetParameter", {{"Name", "/orvanta/workflow/secrets/k1"}, {"WithDecryption", true}});
  EXPECT_EQ(p.at("Parameter").at("Value"), "line1\nline2 & = %");
  // Exactly one parameter sits under the path.
  const Json byPath = ssm->call("GetParametersByPath", {{"Path", "/orvanta/workflow/secrets"}});
  EXPECT_EQ(byPath.at("Parameters").size(), 1u);
  EXPECT_EQ(errorCode([&] { ssm->call("GetParameter", {{"Name", "/orvanta/missing"}}); }),
            "ParameterNotFound");
}

TEST_F(SdkBed, S3ObjectsAndTransfers) {
  auto s3 = session().client("s3");  // no region, like the programs' bucket client
  const std::string bucket = bed_->state().at("seeded").at("natgw").at("bucket");
  // The key holds slash-separated parts, spaces and a non-ASCII character, so key encoding in the
  // request is exercised.
  const std::string key = "backups/vpc-1/dir with space/ü.txt";
  s3->call("PutObject", {{"Bucket", bucket}, {"Key", key}, {"Body", "hello & = world"}});
  EXPECT_EQ(s3->call("GetObject", {{"Bucket", bucket}, {"Key", key}}).at("Body"), "hello & = world");

  const testbed::ScratchDir dir("sdk-itest");
  // 300003 bytes, uploaded and downloaded again, then compared whole.
  s3->uploadFile(dir.write("up.bin", std::string(300000, 'x') + "end"), bucket, "t/up.bin");
  s3->downloadFile(bucket, "t/up.bin", dir.file("down.bin"));
  EXPECT_EQ(testbed::readFile(dir.file("down.bin")), std::string(300000, 'x') + "end");
  // Only up.bin and down.bin may remain in the scratch directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            2);  // no temp left

  for (int i = 0; i < 5; ++i)
    s3->call("PutObject", {{"Bucket", bucket}, {"Key", "pages/" + std::to_string(i)}, {"Body", "x"}});
  // With MaxKeys 2 over the five keys under pages/, the pager must yield three pages holding 2, 2
  // and 1 objects; a page without Contents counts as zero.
  auto pages = s3->pages("ListObjectsV2", {{"Bucket", bucket}, {"Prefix", "pages/"}, {"MaxKeys", 2}});
  int pageCount = 0, objects = 0;
  while (auto page = pages.next()) {
    ++pageCount;
    objects += static_cast<int>(page->value("Contents", Json::array()).size());
  }
  EXPECT_EQ(pageCount, 3);
  EXPECT_EQ(objects, 5);

  // Dot segments are part of an S3 key, not a path to tidy up.
  const std::string dotted = "dots/a/./b/../c.txt";
  s3->call("PutObject", {{"Bucket", bucket}, {"Key", dotted}, {"Body", "dotted"}});
  const Json dots = s3->call("ListObjectsV2", {{"Bucket", bucket}, {"Prefix", "dots/"}});
  ASSERT_EQ(dots.at("Contents").size(), 1u);
  // Both the listing and GetObject must return the key with its dot segments intact.
  EXPECT_EQ(dots.at("Contents").at(0).at("Key"), dotted);
  EXPECT_EQ(s3->call("GetObject", {{"Bucket", bucket}, {"Key", dotted}}).at("Body"), "dotted");

  s3->call("DeleteObject", {{"Bucket", bucket}, {"Key", key}});
  // After the delete, GetObject fails with NoSuchKey.
  EXPECT_EQ(errorCode([&] { s3->call("GetObject", {{"Bucket", bucket}, {"Key", key}}); }), "NoSuchKey");
  // A failed download throws ClientError and leaves no file at the target path.
  EXPECT_THROW(s3->downloadFile(bucket, "missing", dir.file("missing")), sdk::ClientError);
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST_F(SdkBed, ListedKeysComeBackExactlyAndCanBeDeletedAsListed) {
  auto s3 = session().client("s3");
  const std::string bucket = bed_->state().at("seeded").at("natgw").at("bucket");
  // Bytes an XML reader changes or cannot carry, and the characters URL encoding uses itself.
  // (A line feed is left out: the bed's server cannot store a key holding one.)
  const std::vector<std::string> keys = {"odd/mid\rdle", "odd/cr\r", "odd/tab\tand\x01" "ctl",
                                         "odd/a b+c%2Bd%", "odd/\xC3\xBC/sub dir/x"};
  for (const auto& key : keys) {
    s3->call("PutObject", {{"Bucket", bucket}, {"Key", key}, {"Body", "x"}});
  }
  const Json listing =
      s3->call("ListObjectsV2", {{"Bucket", bucket}, {"Prefix", "odd/"}, {"Delimiter", "/"}});
  std::set<std::string> listed;
  for (const auto& entry : listing.value("Contents", Json::array())) listed.insert(entry.at("Key"));
  std::set<std::string> prefixes;
  for (const auto& entry : listing.value("CommonPrefixes", Json::array())) {
    prefixes.insert(entry.at("Prefix"));
  }
  // So the contents must equal every key but the last, each byte for byte as stored, carriage
  // returns, tab, control byte, '+' and '%' included.
  EXPECT_EQ(listed, (std::set<std::string>(keys.begin(), keys.end() - 1)));
  EXPECT_EQ(prefixes, (std::set<std::string>{"odd/\xC3\xBC/"}));
  // The listing must echo back the prefix and delimiter it was asked with.
  EXPECT_EQ(listing.at("Prefix"), "odd/");
  EXPECT_EQ(listing.at("Delimiter"), "/");

  // Deleting what the listing returned leaves nothing behind.
  for (const auto& page : s3->paginate("ListObjectsV2", {{"Bucket", bucket}, {"Prefix", "odd/"}})) {
    for (const auto& entry : page.value("Contents", Json::array())) {
      // Each key is passed back exactly as listed. Without the delimiter, the deeper key is listed
      // and deleted too.
      s3->call("DeleteObject", {{"Bucket", bucket}, {"Key", entry.at("Key")}});
    }
  }
  // After the deletes, the listing carries no Contents field at all.
  EXPECT_FALSE(s3->call("ListObjectsV2", {{"Bucket", bucket}, {"Prefix", "odd/"}})
                   .contains("Contents"));
}

TEST_F(SdkBed, ThrottlingIsRetriedUntilItSucceeds) {
  auto fake = std::make_shared<sdk::FakeClock>();
  sdk::ScopedClock scoped(fake);
  auto ec2 = client("ec2");
  // The proxy throttles the first two DescribeVpcs requests, so the client must keep retrying
  // until the third one passes.
  bed_->addFault({{"op", "DescribeVpcs"}, {"kind", "throttle"}, {"count", 2}});
  const Json vpcs = ec2->call("DescribeVpcs");
  EXPECT_FALSE(vpcs.at("Vpcs").empty());
  EXPECT_EQ(bed_->proxyRequests("DescribeVpcs"), 3);
  // Two back-off sleeps, one per throttled attempt, counted on the fake clock so they take no real
  // time.
  EXPECT_EQ(fake->sleeps(), 2);
}

TEST_F(SdkBed, NonRetryableErrorFailsAtOnce) {
  auto fake = std::make_shared<sdk::FakeClock>();
  sdk::ScopedClock scoped(fake);
  auto ec2 = client("ec2");
  // Five faults are armed, but the code is not retried, so exactly one request reaches the proxy
  // and no sleep is taken.
  bed_->addFault({{"op", "DescribeVpcs"}, {"kind", "error"}, {"code", "UnauthorizedOperation"},
                  {"status", 403}, {"count", 5}});
  EXPECT_EQ(errorCode([&] { ec2->call("DescribeVpcs"); }), "UnauthorizedOperation");
  EXPECT_EQ(bed_->proxyRequests("DescribeVpcs"), 1);
  EXPECT_EQ(fake->sleeps(), 0);
}

TEST_F(SdkBed, DroppedConnectionIsRetried) {
  auto fake = std::make_shared<sdk::FakeClock>();
  sdk::ScopedClock scoped(fake);
  auto ec2 = client("ec2");
  // A single dropped connection is retried, so the proxy sees two requests.
  bed_->failOnce({{"op", "DescribeVpcs"}, {"kind", "drop"}});
  EXPECT_FALSE(ec2->call("DescribeVpcs").at("Vpcs").empty());
  EXPECT_EQ(bed_->proxyRequests("DescribeVpcs"), 2);
}

TEST_F(SdkBed, HungEndpointEndsAtTheTimeout) {
  sdk::ClientOptions options;
  options.totalTimeout = std::chrono::milliseconds(1500);
  // A 1.5 s total budget with a single attempt, so the hung request must end at the budget rather
  // than being retried.
  options.maxAttempts = 1;
  auto ec2 = session().client("ec2", "us-east-1", options);
  bed_->failOnce({{"op", "DescribeVpcs"}, {"kind", "hang"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ec2->call("DescribeVpcs"), sdk::Error);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited on the hang rather than failing early.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST_F(SdkBed, ThirtyTwoThreadsShareOneClientAndItsConnections) {
  auto ec2 = client("ec2");
  ec2->call("DescribeVpcs");  // warm up
  // Counted after the warm-up call, so the connection it opened is not charged to the threads.
  const int before = bed_->stats().at("connections");
  constexpr int kThreads = 32;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          // Errors are swallowed inside the thread, since an exception leaving a std::thread
          // function ends the program; a failure shows up only as a lower ok count.
          if (ec2->call("DescribeSubnets", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpcId()}}}}}})
                  .at("Subnets")
                  .size() >= 7)
            ++ok;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 160 calls, 32 threads times 5, must succeed.
  EXPECT_EQ(ok.load(), kThreads * 5);
  const int opened = bed_->stats().at("connections").get<int>() - before;
  // At most one new connection per thread across 160 calls, so connections are pooled and reused
  // between calls.
  EXPECT_LE(opened, kThreads);
}
