#include "sdk/protocol.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/scripted_transport.h"

namespace sdk {
namespace {

std::string header(const HttpRequest& r, const std::string& name) {
  return findHeader(r.headers, name).value_or("<absent>");
}

// --- requests ----------------------------------------------------------------------------------

struct RequestCase {
  std::string name;
  std::string service;
  std::string operation;
  std::string params;  // JSON
  Endpoint endpoint;
  std::string method;
  std::string url;
  std::string body;
  Headers headers;  // must be present with these values
};

const Endpoint kEc2{"https://ec2.us-east-1.amazonaws.com"};
const Endpoint kIam{"https://iam.amazonaws.com"};
const Endpoint kSts{"https://sts.eu-west-1.amazonaws.com"};
const Endpoint kSsm{"https://ssm.eu-west-1.amazonaws.com"};
const Endpoint kS3{"https://s3.eu-west-1.amazonaws.com"};
const Endpoint kS3Path{"http://127.0.0.1:5000", true};
const Headers kForm{{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};

const std::vector<RequestCase>& requestCases() {
  static const std::vector<RequestCase> cases = {
      {"ec2 filters and ids", "ec2", "DescribeSubnets",
       R"({"Filters":[{"Name":"vpc-id","Values":["vpc-1"]},{"Name":"tag:Name","Values":["a b","c"]}],
           "SubnetIds":["subnet-1"]})",
       kEc2, "POST", "https://ec2.us-east-1.amazonaws.com/",
       "Action=DescribeSubnets&Version=2016-11-15&Filter.1.Name=vpc-id&Filter.1.Value.1=vpc-1&"
       "Filter.2.Name=tag%3AName&Filter.2.Value.1=a%20b&Filter.2.Value.2=c&SubnetId.1=subnet-1",
       kForm},
      {"ec2 nested lists and structures", "ec2", "RunInstances",
       R"({"ImageId":"ami-1","MinCount":1,"MaxCount":1,"InstanceType":"t3.micro","KeyName":"k",
           "ClientToken":"tok",
           "TagSpecifications":[{"ResourceType":"instance","Tags":[{"Key":"Name","Value":"web 1"}]}],
           "NetworkInterfaces":[{"DeviceIndex":0,"SubnetId":"subnet-1","Groups":["sg-1","sg-2"],
                                 "AssociatePublicIpAddress":true}],
           "IamInstanceProfile":{"Name":"prof"}})",
       kEc2, "POST", "https://ec2.us-east-1.amazonaws.com/",
       "Action=RunInstances&Version=2016-11-15&ImageId=ami-1&MinCount=1&MaxCount=1&"
       "InstanceType=t3.micro&KeyName=k&ClientToken=tok&TagSpecification.1.ResourceType=instance&"
       "TagSpecification.1.Tag.1.Key=Name&TagSpecification.1.Tag.1.Value=web%201&"
       "NetworkInterface.1.DeviceIndex=0&NetworkInterface.1.SubnetId=subnet-1&"
       "NetworkInterface.1.SecurityGroupId.1=sg-1&NetworkInterface.1.SecurityGroupId.2=sg-2&"
       "NetworkInterface.1.AssociatePublicIpAddress=true&IamInstanceProfile.Name=prof",
       kForm},
      {"ec2 value with & and = stays one value", "ec2", "CreateTags",
       R"({"Resources":["i-1"],"Tags":[{"Key":"k","Value":"a&b=c"}]})", kEc2, "POST",
       "https://ec2.us-east-1.amazonaws.com/",
       "Action=CreateTags&Version=2016-11-15&ResourceId.1=i-1&Tag.1.Key=k&Tag.1.Value=a%26b%3Dc",
       kForm},
      {"ec2 empty list sends nothing", "ec2", "DescribeInstances", R"({"InstanceIds":[]})", kEc2,
       "POST", "https://ec2.us-east-1.amazonaws.com/",
       "Action=DescribeInstances&Version=2016-11-15", kForm},
      {"ec2 queryName wins over locationName", "ec2", "RunInstances",
       R"({"ImageId":"ami-1","MinCount":1,"MaxCount":1,"ClientToken":"t",
           "NetworkInterfaces":[{"DeviceIndex":0,"PrivateIpAddresses":[{"PrivateIpAddress":"10.0.0.5","Primary":true}]}]})",
       kEc2, "POST", "https://ec2.us-east-1.amazonaws.com/",
       "Action=RunInstances&Version=2016-11-15&ImageId=ami-1&MinCount=1&MaxCount=1&ClientToken=t&"
       "NetworkInterface.1.DeviceIndex=0&NetworkInterface.1.PrivateIpAddresses.1.PrivateIpAddress="
       "10.0.0.5&NetworkInterface.1.PrivateIpAddresses.1.Primary=true",
       kForm},
      {"iam member lists", "iam", "CreateRole",
       R"({"RoleName":"r1","AssumeRolePolicyDocument":"{\"Version\":\"2012-10-17\"}","Path":"/svc/",
           "Tags":[{"Key":"team","Value":"x y"}]})",
       kIam, "POST", "https://iam.amazonaws.com/",
       "Action=CreateRole&Version=2010-05-08&RoleName=r1&AssumeRolePolicyDocument=%7B%22Version%22%"
       "3A%222012-10-17%22%7D&Path=%2Fsvc%2F&Tags.member.1.Key=team&Tags.member.1.Value=x%20y",
       kForm},
      {"iam scope and marker", "iam", "ListPolicies",
       R"({"Scope":"Local","Marker":"m+1/=","OnlyAttached":true,"MaxItems":50})", kIam, "POST",
       "https://iam.amazonaws.com/",
       "Action=ListPolicies&Version=2010-05-08&Scope=Local&Marker=m%2B1%2F%3D&OnlyAttached=true&"
       "MaxItems=50",
       kForm},
      {"iam empty list is sent empty", "iam", "CreateRole",
       R"({"RoleName":"r1","AssumeRolePolicyDocument":"{}","Tags":[]})", kIam, "POST",
       "https://iam.amazonaws.com/",
       "Action=CreateRole&Version=2010-05-08&RoleName=r1&AssumeRolePolicyDocument=%7B%7D&Tags=",
       kForm},
      {"sts assume role", "sts", "AssumeRole",
       R"({"RoleArn":"arn:aws:iam::123456789012:role/r1","RoleSessionName":"s1","DurationSeconds":900})",
       kSts, "POST", "https://sts.eu-west-1.amazonaws.com/",
       "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fr1&"
       "RoleSessionName=s1&DurationSeconds=900",
       kForm},
      {"sts no parameters", "sts", "GetCallerIdentity", "{}", kSts, "POST",
       "https://sts.eu-west-1.amazonaws.com/", "Action=GetCallerIdentity&Version=2011-06-15",
       kForm},
      {"ssm json body",
       "ssm",
       "GetParameter",
       R"({"Name":"/app/db","WithDecryption":true})",
       kSsm,
       "POST",
       "https://ssm.eu-west-1.amazonaws.com/",
       R"({"Name":"/app/db","WithDecryption":true})",
       {{"X-Amz-Target", "AmazonSSM.GetParameter"},
        {"Content-Type", "application/x-amz-json-1.1"}}},
      {"ssm lists and numbers",
       "ssm",
       "GetParametersByPath",
       R"({"Path":"/app/","Recursive":true,"MaxResults":10,
           "ParameterFilters":[{"Key":"Type","Values":["SecureString"]}]})",
       kSsm,
       "POST",
       "https://ssm.eu-west-1.amazonaws.com/",
       R"({"Path":"/app/","Recursive":true,"MaxResults":10,"ParameterFilters":[{"Key":"Type","Values":["SecureString"]}]})",
       {{"X-Amz-Target", "AmazonSSM.GetParametersByPath"}}},
      {"s3 put, virtual host, key with spaces and unicode",
       "s3",
       "PutObject",
       R"({"Bucket":"bucket-1","Key":"dir/my file ü.txt","Body":"hello","ContentType":"text/plain",
           "Metadata":{"owner":"me"}})",
       kS3,
       "PUT",
       "https://bucket-1.s3.eu-west-1.amazonaws.com/dir/my%20file%20%C3%BC.txt",
       "hello",
       {{"Content-Type", "text/plain"}, {"x-amz-meta-owner", "me"}}},
      {"s3 put, path style",
       "s3",
       "PutObject",
       R"({"Bucket":"b1","Key":"dir/my file ü.txt","Body":"hello"})",
       kS3Path,
       "PUT",
       "http://127.0.0.1:5000/b1/dir/my%20file%20%C3%BC.txt",
       "hello",
       {}},
      {"s3 key keeps slashes, encodes the rest",
       "s3",
       "GetObject",
       R"({"Bucket":"b1","Key":"a+b/c~d&e=f"})",
       kS3Path,
       "GET",
       "http://127.0.0.1:5000/b1/a%2Bb/c~d%26e%3Df",
       "",
       {}},
      {"s3 list, virtual host",
       "s3",
       "ListObjectsV2",
       R"({"Bucket":"bucket-1","Prefix":"logs/2024 01/","ContinuationToken":"abc+/=","MaxKeys":100})",
       kS3,
       "GET",
       "https://bucket-1.s3.eu-west-1.amazonaws.com/?list-type=2&prefix=logs%2F2024%2001%2F&"
       "continuation-token=abc%2B%2F%3D&max-keys=100",
       "",
       {}},
      {"s3 list, path style",
       "s3",
       "ListObjectsV2",
       R"({"Bucket":"b1","Prefix":"a"})",
       kS3Path,
       "GET",
       "http://127.0.0.1:5000/b1?list-type=2&prefix=a",
       "",
       {}},
      {"s3 dotted bucket over https goes path style",
       "s3",
       "HeadBucket",
       R"({"Bucket":"my.bucket"})",
       kS3,
       "HEAD",
       "https://s3.eu-west-1.amazonaws.com/my.bucket",
       "",
       {}},
      {"s3 head, virtual host",
       "s3",
       "HeadBucket",
       R"({"Bucket":"bucket-1"})",
       kS3,
       "HEAD",
       "https://bucket-1.s3.eu-west-1.amazonaws.com/",
       "",
       {}},
      {"s3 name too short for a host goes path style",
       "s3",
       "HeadBucket",
       R"({"Bucket":"b1"})",
       kS3,
       "HEAD",
       "https://s3.eu-west-1.amazonaws.com/b1",
       "",
       {}},
      {"s3 dotted bucket over http stays virtual",
       "s3",
       "HeadBucket",
       R"({"Bucket":"my.bucket"})",
       Endpoint{"http://s3.example.test:8080"},
       "HEAD",
       "http://my.bucket.s3.example.test:8080/",
       "",
       {}},
      {"s3 delete",
       "s3",
       "DeleteObject",
       R"({"Bucket":"b1","Key":"k 1"})",
       kS3Path,
       "DELETE",
       "http://127.0.0.1:5000/b1/k%201",
       "",
       {}},
      {"s3 create bucket with configuration",
       "s3",
       "CreateBucket",
       R"({"Bucket":"b1","CreateBucketConfiguration":{"LocationConstraint":"eu-west-1"}})",
       kS3Path,
       "PUT",
       "http://127.0.0.1:5000/b1",
       R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>)",
       {}},
      {"s3 create bucket without configuration",
       "s3",
       "CreateBucket",
       R"({"Bucket":"bucket-1"})",
       kS3,
       "PUT",
       "https://bucket-1.s3.eu-west-1.amazonaws.com/",
       "",
       {}},
  };
  return cases;
}

TEST(ProtocolRequestTest, SerialisesExactly) {
  for (const auto& c : requestCases()) {
    SCOPED_TRACE(c.name);
    auto model = loadModel(c.service);
    HttpRequest r = serializeRequest(*model, c.operation, Json::parse(c.params), c.endpoint);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.bodyFile.has_value());
    for (const auto& [name, value] : c.headers) EXPECT_EQ(header(r, name), value) << name;
  }
}

TEST(ProtocolRequestTest, TimestampsInEachProtocolsFormat) {
  // The same instant goes out as each protocol and location wants it.
  auto s3 = loadModel("s3");
  HttpRequest get = serializeRequest(*s3, "GetObject",
                                     {{"Bucket", "b1"},
                                      {"Key", "k"},
                                      {"IfModifiedSince", "2024-01-02T03:04:05Z"},
                                      {"ResponseExpires", "2024-01-02T04:04:05+01:00"}},
                                     kS3Path);
  EXPECT_EQ(header(get, "If-Modified-Since"), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(
      get.url,
      "http://127.0.0.1:5000/b1/k?response-expires=Tue%2C%2002%20Jan%202024%2003%3A04%3A05%20GMT");

  // Epoch seconds are taken too.
  HttpRequest epoch = serializeRequest(
      *s3, "GetObject", {{"Bucket", "b1"}, {"Key", "k"}, {"IfModifiedSince", 1704164645}}, kS3Path);
  EXPECT_EQ(header(epoch, "If-Modified-Since"), "Tue, 02 Jan 2024 03:04:05 GMT");
}

TEST(ProtocolRequestTest, IdempotencyTokenIsMadeUpWhenLeftOut) {
  auto ec2 = loadModel("ec2");
  Json params = {{"ImageId", "ami-1"}, {"MinCount", 1}, {"MaxCount", 1}};
  HttpRequest a = serializeRequest(*ec2, "RunInstances", params, kEc2);
  HttpRequest b = serializeRequest(*ec2, "RunInstances", params, kEc2);
  std::regex token(
      "ClientToken=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(a.body, ma, token)) << a.body;
  ASSERT_TRUE(std::regex_search(b.body, mb, token)) << b.body;
  EXPECT_NE(ma[1].str(), mb[1].str());
}

struct InvalidCase {
  std::string name;
  std::string service;
  std::string operation;
  std::string params;
  std::string message;  // part of the error text
};

TEST(ProtocolRequestTest, RejectsInputThatDoesNotFitTheShape) {
  const std::vector<InvalidCase> cases = {
      {"unknown top-level member", "ec2", "DescribeSubnets", R"({"SubnetID":["s"]})",
       "Unknown parameter in input: \"SubnetID\""},
      {"unknown nested member", "ec2", "DescribeSubnets", R"({"Filters":[{"Nme":"x"}]})",
       "Unknown parameter in Filters[0]: \"Nme\""},
      {"missing required member", "ec2", "CreateTags", R"({"Resources":["i-1"]})",
       "Missing required parameter in input: \"Tags\""},
      {"missing required nested member", "iam", "CreateRole",
       R"({"RoleName":"r","AssumeRolePolicyDocument":"{}","Tags":[{"Key":"k"}]})",
       "Missing required parameter in Tags[0]: \"Value\""},
      {"null counts as missing", "ssm", "GetParameter", R"({"Name":null})",
       "Missing required parameter in input: \"Name\""},
      {"string expected", "ssm", "GetParameter", R"({"Name":5})",
       "Invalid type for parameter Name"},
      {"list expected", "ec2", "DescribeSubnets", R"({"SubnetIds":"subnet-1"})",
       "Invalid type for parameter SubnetIds"},
      {"integer expected", "ec2", "RunInstances",
       R"({"ImageId":"ami-1","MinCount":"1","MaxCount":1})", "Invalid type for parameter MinCount"},
      {"boolean expected", "ssm", "GetParameter", R"({"Name":"n","WithDecryption":"true"})",
       "Invalid type for parameter WithDecryption"},
      {"below the modelled minimum", "s3", "GetObject", R"({"Bucket":"b","Key":""})",
       "Invalid length for parameter Key"},
      {"not a timestamp", "s3", "GetObject",
       R"({"Bucket":"b","Key":"k","IfModifiedSince":"yesterday"})",
       "Invalid timestamp for parameter IfModifiedSince"},
      {"input must be an object", "sts", "AssumeRole", R"(["x"])", "input must be an object"},
      {"no parameters taken", "sts", "GetCallerIdentity", R"({"X":1})",
       "Unknown parameter in input: \"X\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = loadModel(c.service);
    try {
      serializeRequest(*model, c.operation, Json::parse(c.params), Endpoint{"https://x"});
      ADD_FAILURE() << "no error";
    } catch (const ClientError& e) {
      ADD_FAILURE() << "a ClientError: " << e.what();
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_NE(what.find(c.operation), std::string::npos) << what;
    }
  }
}

// --- replies -----------------------------------------------------------------------------------

using testbed::httpResponse;

// Records are compared whatever their key order.
void expectRecord(const Json& actual, const std::string& expected) {
  EXPECT_EQ(nlohmann::json::parse(actual.dump()), nlohmann::json::parse(expected))
      << actual.dump(1);
}

struct ReplyCase {
  std::string name;
  std::string service;
  std::string operation;
  std::string body;
  std::string record;
};

const std::vector<ReplyCase>& replyCases() {
  static const std::vector<ReplyCase> cases = {
      {"ec2 one subnet is still a list", "ec2", "DescribeSubnets",
       R"XML(<?xml version="1.0" encoding="UTF-8"?>
<DescribeSubnetsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>7a62c49f-347e-4fc4-9331-6e8eEXAMPLE</requestId>
    <subnetSet>
        <item>
            <subnetId>subnet-9d4a7b6c</subnetId>
            <state>available</state>
            <vpcId>vpc-1a2b3c4d</vpcId>
            <cidrBlock>10.0.1.0/24</cidrBlock>
            <ipv6CidrBlockAssociationSet/>
            <availableIpAddressCount>251</availableIpAddressCount>
            <availabilityZone>us-east-1a</availabilityZone>
            <defaultForAz>false</defaultForAz>
            <mapPublicIpOnLaunch>true</mapPublicIpOnLaunch>
            <tagSet>
                <item>
                    <key>Name</key>
                    <value>public-a</value>
                </item>
            </tagSet>
        </item>
    </subnetSet>
</DescribeSubnetsResponse>)XML",
       R"({
 "Subnets": [
  {
   "AvailabilityZone": "us-east-1a",
   "AvailableIpAddressCount": 251,
   "CidrBlock": "10.0.1.0/24",
   "DefaultForAz": false,
   "Ipv6CidrBlockAssociationSet": [],
   "MapPublicIpOnLaunch": true,
   "State": "available",
   "SubnetId": "subnet-9d4a7b6c",
   "Tags": [
    {
     "Key": "Name",
     "Value": "public-a"
    }
   ],
   "VpcId": "vpc-1a2b3c4d"
  }
 ]
})"},
      {"ec2 NAT gateway addresses", "ec2", "DescribeNatGateways",
       R"XML(<DescribeNatGatewaysResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>bfed02c6-dae9-47c0-86a2-EXAMPLE</requestId>
    <natGatewaySet>
        <item>
            <createTime>2019-11-25T14:00:55.416Z</createTime>
            <natGatewayAddressSet>
                <item>
                    <allocationId>eipalloc-1</allocationId>
                    <networkInterfaceId>eni-1</networkInterfaceId>
                    <privateIp>10.0.0.5</privateIp>
                    <publicIp>203.0.113.5</publicIp>
                    <isPrimary>true</isPrimary>
                    <status>succeeded</status>
                </item>
            </natGatewayAddressSet>
            <natGatewayId>nat-1</natGatewayId>
            <state>available</state>
            <subnetId>subnet-1</subnetId>
            <vpcId>vpc-1</vpcId>
            <connectivityType>public</connectivityType>
            <tagSet/>
        </item>
    </natGatewaySet>
</DescribeNatGatewaysResponse>)XML",
       R"({
 "NatGateways": [
  {
   "ConnectivityType": "public",
   "CreateTime": "2019-11-25T14:00:55.416Z",
   "NatGatewayAddresses": [
    {
     "AllocationId": "eipalloc-1",
     "IsPrimary": true,
     "NetworkInterfaceId": "eni-1",
     "PrivateIp": "10.0.0.5",
     "PublicIp": "203.0.113.5",
     "Status": "succeeded"
    }
   ],
   "NatGatewayId": "nat-1",
   "State": "available",
   "SubnetId": "subnet-1",
   "Tags": [],
   "VpcId": "vpc-1"
  }
 ]
})"},
      {"ec2 reservations, instances, interfaces with association", "ec2", "DescribeInstances",
       R"XML(<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>8f7724cf-496f-496e-8fe3-EXAMPLE</requestId>
  <reservationSet>
    <item>
      <reservationId>r-1</reservationId>
      <ownerId>123456789012</ownerId>
      <groupSet/>
      <instancesSet>
        <item>
          <instanceId>i-1</instanceId>
          <imageId>ami-1</imageId>
          <instanceState><code>16</code><name>running</name></instanceState>
          <privateIpAddress>10.0.1.10</privateIpAddress>
          <ipAddress>203.0.113.10</ipAddress>
          <launchTime>2024-01-02T03:04:05.000Z</launchTime>
          <subnetId>subnet-1</subnetId>
          <vpcId>vpc-1</vpcId>
          <sourceDestCheck>false</sourceDestCheck>
          <groupSet><item><groupId>sg-1</groupId><groupName>web</groupName></item></groupSet>
          <networkInterfaceSet>
            <item>
              <networkInterfaceId>eni-1</networkInterfaceId>
              <subnetId>subnet-1</subnetId>
              <privateIpAddress>10.0.1.10</privateIpAddress>
              <attachment>
                <attachmentId>eni-attach-1</attachmentId>
                <deviceIndex>0</deviceIndex>
                <status>attached</status>
                <attachTime>2024-01-02T03:04:05Z</attachTime>
                <deleteOnTermination>true</deleteOnTermination>
              </attachment>
              <association>
                <publicIp>203.0.113.10</publicIp>
                <publicDnsName>ec2-203-0-113-10.compute-1.amazonaws.com</publicDnsName>
                <ipOwnerId>amazon</ipOwnerId>
              </association>
              <privateIpAddressesSet>
                <item>
                  <privateIpAddress>10.0.1.10</privateIpAddress>
                  <primary>true</primary>
                  <association><publicIp>203.0.113.10</publicIp><ipOwnerId>amazon</ipOwnerId></association>
                </item>
              </privateIpAddressesSet>
            </item>
            <item>
              <networkInterfaceId>eni-2</networkInterfaceId>
              <subnetId>subnet-2</subnetId>
              <privateIpAddress>10.0.2.10</privateIpAddress>
              <attachment><deviceIndex>1</deviceIndex><status>attached</status></attachment>
            </item>
          </networkInterfaceSet>
          <tagSet><item><key>Name</key><value>a&amp;b=c</value></item></tagSet>
        </item>
      </instancesSet>
    </item>
  </reservationSet>
</DescribeInstancesResponse>)XML",
       R"({
 "Reservations": [
  {
   "Groups": [],
   "Instances": [
    {
     "ImageId": "ami-1",
     "InstanceId": "i-1",
     "LaunchTime": "2024-01-02T03:04:05.000Z",
     "NetworkInterfaces": [
      {
       "Association": {
        "IpOwnerId": "amazon",
        "PublicDnsName": "ec2-203-0-113-10.compute-1.amazonaws.com",
        "PublicIp": "203.0.113.10"
       },
       "Attachment": {
        "AttachTime": "2024-01-02T03:04:05.000Z",
        "AttachmentId": "eni-attach-1",
        "DeleteOnTermination": true,
        "DeviceIndex": 0,
        "Status": "attached"
       },
       "NetworkInterfaceId": "eni-1",
       "PrivateIpAddress": "10.0.1.10",
       "PrivateIpAddresses": [
        {
         "Association": {
          "IpOwnerId": "amazon",
          "PublicIp": "203.0.113.10"
         },
         "Primary": true,
         "PrivateIpAddress": "10.0.1.10"
        }
       ],
       "SubnetId": "subnet-1"
      },
      {
       "Attachment": {
        "DeviceIndex": 1,
        "Status": "attached"
       },
       "NetworkInterfaceId": "eni-2",
       "PrivateIpAddress": "10.0.2.10",
       "SubnetId": "subnet-2"
      }
     ],
     "PrivateIpAddress": "10.0.1.10",
     "PublicIpAddress": "203.0.113.10",
     "SecurityGroups": [
      {
       "GroupId": "sg-1",
       "GroupName": "web"
      }
     ],
     "SourceDestCheck": false,
     "State": {
      "Code": 16,
      "Name": "running"
     },
     "SubnetId": "subnet-1",
     "Tags": [
      {
       "Key": "Name",
       "Value": "a&b=c"
      }
     ],
     "VpcId": "vpc-1"
    }
   ],
   "OwnerId": "123456789012",
   "ReservationId": "r-1"
  }
 ]
})"},
      {"query IsTruncated and Marker", "iam", "ListPolicies",
       R"XML(<ListPoliciesResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/">
  <ListPoliciesResult>
    <IsTruncated>true</IsTruncated>
    <Marker>AAIEXAMPLE/marker+2==</Marker>
    <Policies>
      <member>
        <PolicyName>ExamplePolicy</PolicyName>
        <DefaultVersionId>v1</DefaultVersionId>
        <PolicyId>AGPACKCEVSQ6C2EXAMPLE</PolicyId>
        <Path>/</Path>
        <Arn>arn:aws:iam::123456789012:policy/ExamplePolicy</Arn>
        <AttachmentCount>2</AttachmentCount>
        <IsAttachable>true</IsAttachable>
        <CreateDate>2012-05-09T16:27:11Z</CreateDate>
        <UpdateDate>2012-05-09T16:27:11.123456Z</UpdateDate>
      </member>
    </Policies>
  </ListPoliciesResult>
  <ResponseMetadata>
    <RequestId>7a62c49f-347e-4fc4-9331-6e8eEXAMPLE</RequestId>
  </ResponseMetadata>
</ListPoliciesResponse>)XML",
       R"({
 "IsTruncated": true,
 "Marker": "AAIEXAMPLE/marker+2==",
 "Policies": [
  {
   "Arn": "arn:aws:iam::123456789012:policy/ExamplePolicy",
   "AttachmentCount": 2,
   "CreateDate": "2012-05-09T16:27:11.000Z",
   "DefaultVersionId": "v1",
   "IsAttachable": true,
   "Path": "/",
   "PolicyId": "AGPACKCEVSQ6C2EXAMPLE",
   "PolicyName": "ExamplePolicy",
   "UpdateDate": "2012-05-09T16:27:11.123Z"
  }
 ]
})"},
      {"query instance profile with roles", "iam", "GetInstanceProfile",
       R"XML(<GetInstanceProfileResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/">
  <GetInstanceProfileResult>
    <InstanceProfile>
      <InstanceProfileId>AIPAD5ARO2C5EXAMPLE3G</InstanceProfileId>
      <Roles>
        <member>
          <Path>/application_abc/component_xyz/</Path>
          <Arn>arn:aws:iam::123456789012:role/application_abc/component_xyz/S3Access</Arn>
          <RoleName>S3Access</RoleName>
          <AssumeRolePolicyDocument>%7B%22Version%22%3A%222012-10-17%22%7D</AssumeRolePolicyDocument>
          <CreateDate>2012-05-09T15:45:35Z</CreateDate>
          <RoleId>AROACVYKSVTSZFEXAMPLE</RoleId>
        </member>
      </Roles>
      <InstanceProfileName>Webserver</InstanceProfileName>
      <Path>/application_abc/component_xyz/</Path>
      <Arn>arn:aws:iam::123456789012:instance-profile/application_abc/component_xyz/Webserver</Arn>
      <CreateDate>2012-05-09T16:11:10Z</CreateDate>
    </InstanceProfile>
  </GetInstanceProfileResult>
  <ResponseMetadata>
    <RequestId>37289fda-99f2-11e1-a4c3-27EXAMPLE804</RequestId>
  </ResponseMetadata>
</GetInstanceProfileResponse>)XML",
       R"({
 "InstanceProfile": {
  "Arn": "arn:aws:iam::123456789012:instance-profile/application_abc/component_xyz/Webserver",
  "CreateDate": "2012-05-09T16:11:10.000Z",
  "InstanceProfileId": "AIPAD5ARO2C5EXAMPLE3G",
  "InstanceProfileName": "Webserver",
  "Path": "/application_abc/component_xyz/",
  "Roles": [
   {
    "Arn": "arn:aws:iam::123456789012:role/application_abc/component_xyz/S3Access",
    "AssumeRolePolicyDocument": "{\"Version\":\"2012-10-17\"}",
    "CreateDate": "2012-05-09T15:45:35.000Z",
    "Path": "/application_abc/component_xyz/",
    "RoleId": "AROACVYKSVTSZFEXAMPLE",
    "RoleName": "S3Access"
   }
  ]
 }
})"},
      {"query credentials, offset timestamp in UTC", "sts", "AssumeRole",
       R"XML(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <AssumedRoleUser>
      <Arn>arn:aws:sts::123456789012:assumed-role/demo/s1</Arn>
      <AssumedRoleId>ARO123EXAMPLE123:s1</AssumedRoleId>
    </AssumedRoleUser>
    <Credentials>
      <AccessKeyId>ASIAIOSFODNN7EXAMPLE</AccessKeyId>
      <SecretAccessKey>wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY</SecretAccessKey>
      <SessionToken>AQoDYXdzEPT//////////wEXAMPLE</SessionToken>
      <Expiration>2024-01-02T04:04:05+01:00</Expiration>
    </Credentials>
    <PackedPolicySize>6</PackedPolicySize>
  </AssumeRoleResult>
  <ResponseMetadata>
    <RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId>
  </ResponseMetadata>
</AssumeRoleResponse>)XML",
       R"({
 "AssumedRoleUser": {
  "Arn": "arn:aws:sts::123456789012:assumed-role/demo/s1",
  "AssumedRoleId": "ARO123EXAMPLE123:s1"
 },
 "Credentials": {
  "AccessKeyId": "ASIAIOSFODNN7EXAMPLE",
  "Expiration": "2024-01-02T03:04:05.000Z",
  "SecretAccessKey": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY",
  "SessionToken": "AQoDYXdzEPT//////////wEXAMPLE"
 },
 "PackedPolicySize": 6
})"},
      {"rest-xml contents, prefixes and token", "s3", "ListObjectsV2",
       R"XML(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bucket-1</Name>
  <Prefix>logs/</Prefix>
  <NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>
  <KeyCount>2</KeyCount>
  <MaxKeys>2</MaxKeys>
  <Delimiter>/</Delimiter>
  <IsTruncated>true</IsTruncated>
  <Contents>
    <Key>logs/a.txt</Key>
    <LastModified>2024-01-02T03:04:05.000Z</LastModified>
    <ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag>
    <Size>434234</Size>
    <StorageClass>STANDARD</StorageClass>
  </Contents>
  <Contents>
    <Key>logs/b c.txt</Key>
    <LastModified>2024-01-03T03:04:05.000Z</LastModified>
    <ETag>&quot;0b2cf535f27731c974343645a3985328&quot;</ETag>
    <Size>0</Size>
    <StorageClass>STANDARD</StorageClass>
  </Contents>
  <CommonPrefixes><Prefix>logs/2024/</Prefix></CommonPrefixes>
</ListBucketResult>)XML",
       R"({
 "CommonPrefixes": [
  {
   "Prefix": "logs/2024/"
  }
 ],
 "Contents": [
  {
   "ETag": "\"9b2cf535f27731c974343645a3985328\"",
   "Key": "logs/a.txt",
   "LastModified": "2024-01-02T03:04:05.000Z",
   "Size": 434234,
   "StorageClass": "STANDARD"
  },
  {
   "ETag": "\"0b2cf535f27731c974343645a3985328\"",
   "Key": "logs/b c.txt",
   "LastModified": "2024-01-03T03:04:05.000Z",
   "Size": 0,
   "StorageClass": "STANDARD"
  }
 ],
 "Delimiter": "/",
 "IsTruncated": true,
 "KeyCount": 2,
 "MaxKeys": 2,
 "Name": "bucket-1",
 "NextContinuationToken": "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=",
 "Prefix": "logs/"
})"},

      {"ec2 empty set is an empty list", "ec2", "DescribeSubnets",
       R"XML(<DescribeSubnetsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r-1</requestId>
  <subnetSet/>
</DescribeSubnetsResponse>)XML",
       R"({"Subnets":[]})"},
      {"ec2 empty set written with blanks", "ec2", "DescribeSubnets",
       R"XML(<DescribeSubnetsResponse><subnetSet>
       </subnetSet><nextToken>tok-2</nextToken></DescribeSubnetsResponse>)XML",
       R"({"Subnets":[],"NextToken":"tok-2"})"},
      {"ec2 boolean result", "ec2", "DeleteSecurityGroup",
       R"XML(<DeleteSecurityGroupResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <return>true</return>
  <groupId>sg-1</groupId>
</DeleteSecurityGroupResponse>)XML",
       R"({"Return":true,"GroupId":"sg-1"})"},
      {"query operation without output members", "iam", "DeleteRole",
       R"XML(<DeleteRoleResponse><ResponseMetadata><RequestId>x</RequestId></ResponseMetadata></DeleteRoleResponse>)XML",
       R"({})"},
      {"query caller identity", "sts", "GetCallerIdentity",
       R"XML(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <GetCallerIdentityResult>
    <Arn>arn:aws:iam::123456789012:user/Alice</Arn>
    <UserId>AIDACKCEVSQ6C2EXAMPLE</UserId>
    <Account>123456789012</Account>
  </GetCallerIdentityResult>
  <ResponseMetadata><RequestId>01234567-89ab-cdef-0123-456789abcdef</RequestId></ResponseMetadata>
</GetCallerIdentityResponse>)XML",
       R"({"Arn":"arn:aws:iam::123456789012:user/Alice","UserId":"AIDACKCEVSQ6C2EXAMPLE",
           "Account":"123456789012"})"},
      {"rest-xml one object is still a list", "s3", "ListObjectsV2",
       R"XML(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>bucket-1</Name>
<KeyCount>1</KeyCount><IsTruncated>false</IsTruncated>
<Contents><Key>only</Key><Size>3</Size><LastModified>2024-01-02T03:04:05Z</LastModified></Contents>
</ListBucketResult>)XML",
       R"({"Name":"bucket-1","KeyCount":1,"IsTruncated":false,
           "Contents":[{"Key":"only","Size":3,"LastModified":"2024-01-02T03:04:05.000Z"}]})"},
      {"rest-xml no objects, no list", "s3", "ListObjectsV2",
       R"XML(<ListBucketResult><Name>bucket-1</Name><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>)XML",
       R"({"Name":"bucket-1","KeyCount":0,"IsTruncated":false})"},
      {"json parameter with epoch timestamp", "ssm", "GetParameter",
       R"({"Parameter":{"ARN":"arn:aws:ssm:eu-west-1:123456789012:parameter/app/db","DataType":"text",
           "LastModifiedDate":1.704164645123E9,"Name":"/app/db","Type":"SecureString",
           "Value":"s3cr&t","Version":3}})",
       R"({"Parameter":{"ARN":"arn:aws:ssm:eu-west-1:123456789012:parameter/app/db",
           "DataType":"text","LastModifiedDate":"2024-01-02T03:04:05.123Z","Name":"/app/db",
           "Type":"SecureString","Value":"s3cr&t","Version":3}})"},
      {"json list and token; unknown fields dropped", "ssm", "GetParametersByPath",
       R"({"NextToken":"AAE=","Parameters":[{"Name":"/app/a","Value":"1","Version":1,"Extra":"x"}]})",
       R"({"NextToken":"AAE=","Parameters":[{"Name":"/app/a","Value":"1","Version":1}]})"},
      {"json empty list stays a list", "ssm", "GetParametersByPath", R"({"Parameters":[]})",
       R"({"Parameters":[]})"},
      {"json empty body", "ssm", "PutParameter", "", R"({})"},
  };
  return cases;
}

TEST(ProtocolReplyTest, ParsesIntoTheOutputShape) {
  for (const auto& c : replyCases()) {
    SCOPED_TRACE(c.name);
    auto model = loadModel(c.service);
    expectRecord(parseResponse(*model, c.operation, httpResponse(200, c.body)), c.record);
  }
}

TEST(ProtocolReplyTest, RestXmlHeadersAndPayload) {
  auto s3 = loadModel("s3");
  Headers headers = {{"x-amz-request-id", "4442587FB7D0A2F9"},
                     {"ETag", "\"9b2cf535f27731c974343645a3985328\""},
                     {"Content-Length", "11"},
                     {"Content-Type", "text/plain"},
                     {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
                     {"x-amz-meta-owner", "me"},
                     {"X-Amz-Meta-Team", "ops"},
                     {"accept-ranges", "bytes"}};
  HttpResponse r = httpResponse(200, "hello world", headers);
  expectRecord(parseResponse(*s3, "GetObject", r), R"({
    "Body": "hello world",
    "ETag": "\"9b2cf535f27731c974343645a3985328\"",
    "ContentLength": 11,
    "ContentType": "text/plain",
    "LastModified": "2024-01-02T03:04:05.000Z",
    "Metadata": {"owner": "me", "Team": "ops"},
    "AcceptRanges": "bytes"})");

  // A body that went to a file is not repeated in the record.
  r.bodyFile = "/tmp/somewhere";
  r.body.clear();
  Json record = parseResponse(*s3, "GetObject", r);
  EXPECT_FALSE(record.contains("Body"));
  EXPECT_EQ(record.at("ContentLength"), 11);

  expectRecord(parseResponse(*s3, "HeadBucket",
                             httpResponse(200, "", {{"x-amz-bucket-region", "eu-west-1"}})),
               R"({"BucketRegion":"eu-west-1"})");
  expectRecord(
      parseResponse(*s3, "PutObject",
                    httpResponse(200, "", {{"ETag", "\"abc\""}, {"x-amz-version-id", "v1"}})),
      R"({"ETag":"\"abc\"","VersionId":"v1"})");
  expectRecord(
      parseResponse(*s3, "CreateBucket", httpResponse(200, "", {{"Location", "/bucket-1"}})),
      R"({"Location":"/bucket-1"})");
  expectRecord(parseResponse(*s3, "DeleteObject", httpResponse(204, "")), R"({})");
}

TEST(ProtocolReplyTest, BodiesThatDoNotParseThrow) {
  struct Case {
    std::string service, operation, body;
  };
  const std::vector<Case> cases = {
      {"ec2", "DescribeSubnets", "<DescribeSubnetsResponse><subnetSet>"},
      {"iam", "ListPolicies", "not xml"},
      {"ssm", "GetParameter", "{\"Parameter\":"},
      {"s3", "ListObjectsV2", "<ListBucketResult>"},
      {"ec2", "DescribeSubnets",
       "<DescribeSubnetsResponse><subnetSet><item><availableIpAddressCount>many"
       "</availableIpAddressCount></item></subnetSet></DescribeSubnetsResponse>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto model = loadModel(c.service);
    EXPECT_THROW(parseResponse(*model, c.operation, httpResponse(200, c.body)), Error);
  }
}

// --- model features the five services barely use, on small hand-made models --------------------

ServiceModel demoModel(const std::string& text) {
  ServiceModel m;
  m.name = "demo";
  m.service = Json::parse(text);
  return m;
}

const char* const kQueryDemo = R"({
  "metadata": {"apiVersion": "2020-01-01", "protocol": "query", "endpointPrefix": "demo"},
  "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/"},
                        "input": {"shape": "OpInput"},
                        "output": {"shape": "OpOutput", "resultWrapper": "OpResult"}}},
  "shapes": {
    "OpInput": {"type": "structure", "members": {
      "Attrs": {"shape": "AttrMap"}, "FlatAttrs": {"shape": "FlatMap"},
      "Names": {"shape": "FlatNames", "locationName": "Name"}, "Items": {"shape": "NamedList"},
      "When": {"shape": "Stamp"}, "Data": {"shape": "Bytes"}, "Ratio": {"shape": "Dbl"}}},
    "OpOutput": {"type": "structure", "members": {
      "Attrs": {"shape": "AttrMap"}, "FlatAttrs": {"shape": "FlatMap"}, "Names": {"shape": "FlatNames"},
      "Data": {"shape": "Bytes"}, "When": {"shape": "Stamp"}, "Ratio": {"shape": "Dbl"},
      "Kind": {"shape": "Str", "xmlAttribute": true, "locationName": "kind"}}},
    "AttrMap": {"type": "map", "key": {"shape": "Str", "locationName": "Name"},
                "value": {"shape": "Str", "locationName": "Value"}},
    "FlatMap": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Str"}, "flattened": true},
    "FlatNames": {"type": "list", "member": {"shape": "Str", "locationName": "Item"}, "flattened": true},
    "NamedList": {"type": "list", "member": {"shape": "Str", "locationName": "Entry"}},
    "Stamp": {"type": "timestamp"}, "Bytes": {"type": "blob"}, "Dbl": {"type": "double"},
    "Str": {"type": "string"}}})";

const char* const kJsonDemo = R"({
  "metadata": {"apiVersion": "2020-01-01", "protocol": "json", "jsonVersion": "1.0",
               "targetPrefix": "Demo_20200101", "endpointPrefix": "demo"},
  "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/"},
                        "input": {"shape": "In"}, "output": {"shape": "Out"}}},
  "shapes": {
    "In": {"type": "structure", "members": {"When": {"shape": "Stamp"}, "Iso": {"shape": "IsoStamp"},
                                            "Data": {"shape": "Bytes"}, "Tags": {"shape": "TagMap"}}},
    "Out": {"type": "structure", "members": {"When": {"shape": "Stamp"}, "Data": {"shape": "Bytes"},
                                             "Tags": {"shape": "TagMap"}}},
    "Stamp": {"type": "timestamp"}, "IsoStamp": {"type": "timestamp", "timestampFormat": "iso8601"},
    "Bytes": {"type": "blob"}, "TagMap": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Str"}},
    "Str": {"type": "string"}}})";

const char* const kRestXmlDemo = R"({
  "metadata": {"apiVersion": "2020-01-01", "protocol": "rest-xml", "endpointPrefix": "demo"},
  "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/things/{Id}?mode=full"},
                        "input": {"shape": "In", "locationName": "OpRequest",
                                  "xmlNamespace": {"uri": "urn:demo"}},
                        "output": {"shape": "Out"}}},
  "shapes": {
    "In": {"type": "structure", "required": ["Id"], "members": {
      "Id": {"shape": "Str", "location": "uri", "locationName": "Id"},
      "Filter": {"shape": "StrList", "location": "querystring", "locationName": "filter"},
      "Extra": {"shape": "QMap", "location": "querystring"},
      "Tags": {"shape": "StrList", "location": "header", "locationName": "x-demo-tags"},
      "Since": {"shape": "Stamp", "location": "header", "locationName": "x-demo-since"},
      "Name": {"shape": "Str"}, "Kind": {"shape": "Str", "xmlAttribute": true, "locationName": "kind"},
      "Values": {"shape": "IntList"}, "Labels": {"shape": "LabelMap"}}},
    "Out": {"type": "structure", "members": {
      "Tags": {"shape": "StrList", "location": "header", "locationName": "x-demo-tags"},
      "Code": {"shape": "Int", "location": "statusCode"}, "Name": {"shape": "Str"},
      "Values": {"shape": "IntList"}, "Labels": {"shape": "LabelMap"},
      "Kind": {"shape": "Str", "xmlAttribute": true, "locationName": "kind"}}},
    "StrList": {"type": "list", "member": {"shape": "Str"}},
    "IntList": {"type": "list", "member": {"shape": "Int", "locationName": "V"}},
    "QMap": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Str"}},
    "LabelMap": {"type": "map", "key": {"shape": "Str", "locationName": "K"},
                 "value": {"shape": "Str", "locationName": "V"}},
    "Stamp": {"type": "timestamp"}, "Str": {"type": "string"}, "Int": {"type": "integer"}}})";

TEST(ProtocolModelFeaturesTest, QueryMapsFlattenedListsBlobsAndTimestamps) {
  ServiceModel m = demoModel(kQueryDemo);
  HttpRequest r = serializeRequest(m, "Op", Json::parse(R"({
      "Attrs": {"a": "1", "b c": "2"}, "FlatAttrs": {"k": "v"}, "Names": ["x", "y"],
      "Items": ["p"], "When": "2024-01-02T03:04:05Z", "Data": "hi!", "Ratio": 0.5})"),
                                   Endpoint{"https://demo.test"});
  EXPECT_EQ(r.body,
            "Action=Op&Version=2020-01-01&Attrs.entry.1.Name=a&Attrs.entry.1.Value=1&"
            "Attrs.entry.2.Name=b%20c&Attrs.entry.2.Value=2&FlatAttrs.1.key=k&FlatAttrs.1.value=v&"
            "Item.1=x&Item.2=y&Items.Entry.1=p&When=2024-01-02T03%3A04%3A05Z&Data=aGkh&Ratio=0.5");

  Json record = parseResponse(m, "Op", httpResponse(200, R"XML(<OpResponse><OpResult kind="big">
    <Attrs><entry><Name>a</Name><Value>1</Value></entry></Attrs>
    <FlatAttrs><key>k</key><value>v</value></FlatAttrs>
    <FlatAttrs><key>k2</key><value>v2</value></FlatAttrs>
    <Item>x</Item><Item>y</Item>
    <Data>aGkh</Data><When>2024-01-02T03:04:05Z</When><Ratio>0.5</Ratio>
  </OpResult></OpResponse>)XML"));
  expectRecord(record, R"({"Attrs": {"a": "1"}, "FlatAttrs": {"k": "v", "k2": "v2"},
                           "Names": ["x", "y"], "Data": "hi!", "When": "2024-01-02T03:04:05.000Z",
                           "Ratio": 0.5, "Kind": "big"})");
}

TEST(ProtocolModelFeaturesTest, JsonTimestampsBlobsAndMaps) {
  ServiceModel m = demoModel(kJsonDemo);
  HttpRequest r = serializeRequest(m, "Op", Json::parse(R"({
      "When": "2024-01-02T03:04:05Z", "Iso": "2024-01-02T04:04:05+01:00", "Data": "hi!",
      "Tags": {"a": "b"}})"),
                                   Endpoint{"https://demo.test"});
  EXPECT_EQ(r.body,
            R"({"When":1704164645,"Iso":"2024-01-02T03:04:05Z","Data":"aGkh","Tags":{"a":"b"}})");
  EXPECT_EQ(findHeader(r.headers, "X-Amz-Target"), "Demo_20200101.Op");
  EXPECT_EQ(findHeader(r.headers, "Content-Type"), "application/x-amz-json-1.0");
  expectRecord(
      parseResponse(m, "Op",
                    httpResponse(200, R"({"When":1704164645,"Data":"aGkh","Tags":{"a":"b"}})")),
      R"({"When": "2024-01-02T03:04:05.000Z", "Data": "hi!", "Tags": {"a": "b"}})");
}

TEST(ProtocolModelFeaturesTest, RestXmlQueryListsHeaderListsAndXmlBodies) {
  ServiceModel m = demoModel(kRestXmlDemo);
  HttpRequest r = serializeRequest(m, "Op", Json::parse(R"({
      "Id": "a/b c", "Filter": ["x", "y z"], "Extra": {"k": "v"}, "Tags": ["t1", "t,2"],
      "Since": "2024-01-02T03:04:05Z", "Name": "n&m", "Kind": "big", "Values": [1, 2],
      "Labels": {"a": "b"}})"),
                                   Endpoint{"https://demo.test"});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://demo.test/things/a%2Fb%20c?mode=full&filter=x&filter=y%20z&k=v");
  EXPECT_EQ(findHeader(r.headers, "x-demo-tags"), "t1,\"t,2\"");
  EXPECT_EQ(findHeader(r.headers, "x-demo-since"), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(
      r.body,
      R"(<OpRequest xmlns="urn:demo" kind="big"><Name>n&amp;m</Name><Values><V>1</V><V>2</V></Values><Labels><entry><K>a</K><V>b</V></entry></Labels></OpRequest>)");

  Json record = parseResponse(
      m, "Op",
      httpResponse(
          201,
          R"XML(<OpResponse kind="big"><Name>n&amp;m</Name><Values><V>1</V><V>2</V></Values><Labels><entry><K>a</K><V>b</V></entry></Labels></OpResponse>)XML",
          {{"X-Demo-Tags", "t1, t2"}}));
  expectRecord(record, R"({"Tags": ["t1", "t2"], "Code": 201, "Name": "n&m", "Values": [1, 2],
                           "Labels": {"a": "b"}, "Kind": "big"})");
}

// Traits the services here barely use: every place a rest-xml member can travel, namespaces with
// and without a prefix, flattened lists and maps, and the HTTP defaults of an operation.
const char* const kRestXmlTraitsDemo = R"({
  "metadata": {"apiVersion": "2020-01-01", "protocol": "rest-xml", "endpointPrefix": "demo"},
  "operations": {
    "Put": {"name": "Put", "http": {"method": "PUT", "requestUri": "/{Bucket}/cfg"},
            "input": {"shape": "PutIn"}, "output": {"shape": "PutOut"}},
    "Plain": {"name": "Plain", "http": {},
              "input": {"shape": "PlainIn", "locationName": "PlainRequest",
                        "xmlNamespace": {"prefix": "p", "uri": "urn:plain"}},
              "output": {"shape": "PlainOut", "locationName": "PlainResult"}},
    "Broken": {"name": "Broken", "http": {"method": "POST", "requestUri": "/"},
               "input": {"shape": "BrokenIn"}}},
  "shapes": {
    "PutIn": {"type": "structure", "required": ["Bucket"], "payload": "Config", "members": {
      "Bucket": {"shape": "Str", "location": "uri", "locationName": "Bucket"},
      "Doc": {"shape": "Str", "location": "header", "locationName": "x-demo-doc", "jsonvalue": true},
      "Labels": {"shape": "StrList", "location": "header", "locationName": "x-demo-labels"},
      "Counts": {"shape": "IntList", "location": "header", "locationName": "x-demo-counts"},
      "Empty": {"shape": "StrList", "location": "header", "locationName": "x-demo-empty"},
      "Until": {"shape": "IsoStamp", "location": "header", "locationName": "x-demo-until"},
      "Sum": {"shape": "Bytes", "location": "header", "locationName": "x-demo-sum"},
      "On": {"shape": "Bool", "location": "header", "locationName": "x-demo-on"},
      "Meta": {"shape": "StrMap", "location": "headers", "locationName": "x-demo-meta-"},
      "When": {"shape": "Stamp", "location": "querystring", "locationName": "when"},
      "Max": {"shape": "Int", "location": "querystring", "locationName": "max"},
      "Config": {"shape": "Config", "locationName": "d:Cfg",
                 "xmlNamespace": {"prefix": "d", "uri": "urn:demo"}}}},
    "PutOut": {"type": "structure", "payload": "Config", "members": {
      "Config": {"shape": "Config", "locationName": "Cfg"},
      "Labels": {"shape": "StrList", "location": "header", "locationName": "x-demo-labels"}}},
    "Config": {"type": "structure", "members": {
      "Id": {"shape": "Str", "xmlAttribute": true, "locationName": "id"},
      "Rules": {"shape": "FlatRules", "locationName": "Rule"},
      "Owner": {"shape": "Owner", "xmlNamespace": "urn:owner"},
      "Sizes": {"shape": "IntList"},
      "Created": {"shape": "Stamp"},
      "Data": {"shape": "Bytes"}}},
    "Owner": {"type": "structure", "members": {"Name": {"shape": "Str"}}},
    "PlainIn": {"type": "structure", "members": {
      "Trace": {"shape": "Str", "location": "header", "locationName": "x-demo-trace"},
      "Name": {"shape": "Str", "locationName": "name"},
      "Pairs": {"shape": "FlatPairs"},
      "Owners": {"shape": "OwnerList"},
      "Created": {"shape": "Stamp"}}},
    "PlainOut": {"type": "structure", "members": {
      "Count": {"shape": "Int", "location": "header", "locationName": "x-demo-count"},
      "Expires": {"shape": "Stamp", "location": "header", "locationName": "Expires"},
      "Meta": {"shape": "StrMap", "location": "headers", "locationName": "X-Demo-Meta-"},
      "Code": {"shape": "Int", "location": "statusCode"},
      "Kind": {"shape": "Str", "xmlAttribute": true, "locationName": "kind"},
      "Name": {"shape": "Str", "locationName": "name"},
      "Rules": {"shape": "FlatRules", "locationName": "Rule"},
      "Pairs": {"shape": "FlatPairs"},
      "Owners": {"shape": "OwnerList"},
      "Ready": {"shape": "Bool"},
      "Ratio": {"shape": "Dbl"}}},
    "BrokenIn": {"type": "structure", "payload": "Missing", "members": {"Name": {"shape": "Str"}}},
    "StrList": {"type": "list", "member": {"shape": "Str"}},
    "IntList": {"type": "list", "member": {"shape": "Int"}},
    "FlatRules": {"type": "list", "member": {"shape": "Str"}, "flattened": true},
    "OwnerList": {"type": "list", "member": {"shape": "Owner", "locationName": "Owner"}},
    "FlatPairs": {"type": "map", "key": {"shape": "Str", "locationName": "k"},
                  "value": {"shape": "Str", "locationName": "v"}, "flattened": true},
    "StrMap": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Str"}},
    "Stamp": {"type": "timestamp"}, "IsoStamp": {"type": "timestamp", "timestampFormat": "iso8601"},
    "Bytes": {"type": "blob"}, "Bool": {"type": "boolean"}, "Dbl": {"type": "double"},
    "Str": {"type": "string"}, "Int": {"type": "integer"}}})";

TEST(ProtocolModelFeaturesTest, RestXmlRequestTraits) {
  ServiceModel m = demoModel(kRestXmlTraitsDemo);
  struct Case {
    std::string name, operation, params;
    std::string method, url, body;
    Headers headers;                  // must be present with these values
    std::vector<std::string> absent;  // headers that must not be sent
  };
  const std::vector<Case> cases = {
      {"every header form, query values and a namespaced payload",
       "Put",
       R"({"Bucket": "b1", "Doc": "{\"a\":1}", "Labels": ["a", "b,c", "say \"hi\"", "d"],
           "Counts": [1, 2], "Empty": [], "Until": "2024-01-02T04:04:05+01:00", "Sum": "hi!",
           "On": false, "Meta": {"owner": "me", "team": "ops"}, "When": "2024-01-02T03:04:05Z",
           "Max": 7,
           "Config": {"Id": "c1", "Rules": ["r1", "r2"], "Owner": {"Name": "me"},
                      "Sizes": [3, 4], "Created": 1704164645, "Data": "hi!"}})",
       "PUT",
       "https://demo.test/b1/cfg?when=2024-01-02T03%3A04%3A05Z&max=7",
       R"(<d:Cfg xmlns:d="urn:demo" id="c1"><Rule>r1</Rule><Rule>r2</Rule>)"
       R"(<Owner xmlns="urn:owner"><Name>me</Name></Owner><Sizes><member>3</member>)"
       R"(<member>4</member></Sizes><Created>2024-01-02T03:04:05Z</Created><Data>aGkh</Data></d:Cfg>)",
       {{"x-demo-doc", "IntcImFcIjoxfSI="},
        {"x-demo-labels", R"(a,"b,c","say \"hi\"",d)"},
        {"x-demo-counts", "1,2"},
        {"x-demo-until", "2024-01-02T03:04:05Z"},
        {"x-demo-sum", "aGkh"},
        {"x-demo-on", "false"},
        {"x-demo-meta-owner", "me"},
        {"x-demo-meta-team", "ops"}},
       {"x-demo-empty"}},
      {"no payload member given: no body",
       "Put",
       R"({"Bucket": "b1"})",
       "PUT",
       "https://demo.test/b1/cfg",
       "",
       {},
       {"x-demo-doc", "x-demo-labels"}},
      {"the protocol's defaults, a prefixed namespace, flattened map, member lists",
       "Plain",
       R"({"Trace": "t1", "Name": "n", "Pairs": {"a": "1", "b": "2"},
           "Owners": [{"Name": "x"}, {"Name": "y"}], "Created": "2024-01-02T03:04:05Z"})",
       "GET",
       "https://demo.test/",
       R"(<PlainRequest xmlns:p="urn:plain"><name>n</name><Pairs><k>a</k><v>1</v></Pairs>)"
       R"(<Pairs><k>b</k><v>2</v></Pairs><Owners><Owner><Name>x</Name></Owner><Owner><Name>y</Name>)"
       R"(</Owner></Owners><Created>2024-01-02T03:04:05Z</Created></PlainRequest>)",
       {{"x-demo-trace", "t1"}},
       {}},
      {"only header members: no body",
       "Plain",
       R"({"Trace": "t1"})",
       "GET",
       "https://demo.test/",
       "",
       {{"x-demo-trace", "t1"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r =
        serializeRequest(m, c.operation, Json::parse(c.params), Endpoint{"https://demo.test"});
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(header(r, name), value) << name;
    for (const auto& name : c.absent) EXPECT_EQ(header(r, name), "<absent>") << name;
  }
}

TEST(ProtocolModelFeaturesTest, RestXmlPayloadNamingNoMemberIsAnError) {
  ServiceModel m = demoModel(kRestXmlTraitsDemo);
  try {
    serializeRequest(m, "Broken", Json::parse(R"({"Name": "n"})"), Endpoint{"https://demo.test"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Shape BrokenIn has no member Missing");
  }
}

TEST(ProtocolModelFeaturesTest, RestXmlReplyTraits) {
  ServiceModel m = demoModel(kRestXmlTraitsDemo);
  struct Case {
    std::string name, operation;
    HttpResponse response;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"headers, status, attribute, prefixed elements, flattened list and map", "Plain",
       httpResponse(202,
                    R"XML(<x:PlainResult xmlns:x="urn:plain" kind="big"><x:name>n</x:name>
  <x:Rule>r1</x:Rule><x:Pairs><x:k>a</x:k><x:v>1</x:v></x:Pairs><x:Rule>r2</x:Rule>
  <x:Pairs><x:k>b</x:k><x:v>2</x:v></x:Pairs>
  <x:Owners><x:Owner><x:Name>o1</x:Name></x:Owner></x:Owners>
  <x:Ready>true</x:Ready><x:Ratio>0.25</x:Ratio></x:PlainResult>)XML",
                    {{"x-demo-count", "12"},
                     {"Expires", "Tue, 02 Jan 2024 03:04:05 GMT"},
                     {"x-demo-meta-Owner", "me"},
                     {"X-DEMO-META-team", "ops"},
                     {"x-demo-other", "no"}}),
       R"({"Count": 12, "Expires": "2024-01-02T03:04:05.000Z",
           "Meta": {"Owner": "me", "team": "ops"}, "Code": 202, "Kind": "big", "Name": "n",
           "Rules": ["r1", "r2"], "Pairs": {"a": "1", "b": "2"}, "Owners": [{"Name": "o1"}],
           "Ready": true, "Ratio": 0.25})"},
      {"an Expires that is no date is left out; no body, no body members", "Plain",
       httpResponse(200, " \n", {{"Expires", "never"}}), R"({"Meta": {}, "Code": 200})"},
      {"a structure payload read from its own root; header list split and trimmed", "Put",
       httpResponse(200,
                    R"XML(<Cfg xmlns="urn:demo" id="c9"><Rule>a</Rule><Owner><Name>me</Name></Owner>
  <Sizes><member>1</member></Sizes><Data>aGkh</Data></Cfg>)XML",
                    {{"x-demo-labels", "a, b ,c"}}),
       R"({"Labels": ["a", "b", "c"],
           "Config": {"Id": "c9", "Rules": ["a"], "Owner": {"Name": "me"}, "Sizes": [1],
                      "Data": "hi!"}})"},
      {"an empty payload body", "Put", httpResponse(200, ""), R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecord(parseResponse(m, c.operation, c.response), c.record);
  }
}

TEST(ProtocolModelFeaturesTest, RestXmlReplyRootMustMatch) {
  ServiceModel m = demoModel(kRestXmlTraitsDemo);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plain", "The reply to Plain is a Other document, not PlainResult"},
      {"Put", "The reply to Put is a Other document, not Cfg"},
  };
  for (const auto& [operation, message] : cases) {
    SCOPED_TRACE(operation);
    try {
      parseResponse(m, operation, httpResponse(200, "<Other/>"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ProtocolModelFeaturesTest, UnsupportedProtocolIsAnError) {
  ServiceModel m = demoModel(R"({
    "metadata": {"apiVersion": "2020-01-01", "protocol": "rest-json", "endpointPrefix": "demo"},
    "operations": {"Op": {"name": "Op", "http": {"method": "GET", "requestUri": "/"}}},
    "shapes": {}})");
  try {
    serializeRequest(m, "Op", Json::object(), Endpoint{"https://demo.test"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unsupported protocol rest-json of service demo");
  }
}

// The json protocol: wire names, nested values, and the JSON type each reply member must have.
const char* const kJsonTypesDemo = R"({
  "metadata": {"apiVersion": "2020-01-01", "protocol": "json", "targetPrefix": "Demo",
               "endpointPrefix": "demo"},
  "operations": {"Op": {"name": "Op", "input": {"shape": "Rec"}, "output": {"shape": "Rec"}}},
  "shapes": {
    "Rec": {"type": "structure", "members": {
      "Name": {"shape": "Str", "locationName": "name"}, "Count": {"shape": "Int"},
      "Ratio": {"shape": "Dbl"}, "On": {"shape": "Bool"}, "When": {"shape": "Stamp"},
      "Data": {"shape": "Bytes"}, "Items": {"shape": "RecList"}, "Tags": {"shape": "StrMap"},
      "Groups": {"shape": "RecMap"}, "Any": {"shape": "Doc"}, "Letter": {"shape": "Chr"}}},
    "RecList": {"type": "list", "member": {"shape": "Rec"}},
    "StrMap": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Str"}},
    "RecMap": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Rec"}},
    "Str": {"type": "string"}, "Chr": {"type": "character"}, "Int": {"type": "long"},
    "Dbl": {"type": "float"}, "Bool": {"type": "boolean"}, "Stamp": {"type": "timestamp"},
    "Bytes": {"type": "blob"}, "Doc": {"type": "document"}}})";

TEST(ProtocolModelFeaturesTest, JsonWireNamesAndNesting) {
  ServiceModel m = demoModel(kJsonTypesDemo);
  HttpRequest r = serializeRequest(m, "Op", Json::parse(R"({
      "Name": "n", "Items": [{"Name": "a", "When": "2024-01-02T03:04:05Z", "Data": "hi!"}],
      "Groups": {"g": {"Name": "b", "Tags": {"k": "v"}}}, "Count": 3, "Letter": "x"})"),
                                   Endpoint{"https://demo.test"});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://demo.test/");
  EXPECT_EQ(r.body, R"({"name":"n","Items":[{"name":"a","When":1704164645,"Data":"aGkh"}],)"
                    R"("Groups":{"g":{"name":"b","Tags":{"k":"v"}}},"Count":3,"Letter":"x"})");
  EXPECT_EQ(findHeader(r.headers, "X-Amz-Target"), "Demo.Op");
  EXPECT_EQ(findHeader(r.headers, "Content-Type"), "application/x-amz-json-1.0");

  expectRecord(parseResponse(m, "Op", httpResponse(200, R"({
      "name": "n", "Name": "not the wire name", "Count": null, "Extra": [1],
      "Items": [null, {"name": "a", "When": 1704164645, "Data": "aGkh", "Any": 5}],
      "Tags": {"k": null, "l": "v"}, "Groups": {"g": {"Ratio": 1, "On": false, "When": ""}},
      "Letter": "x"})")),
               R"({"Name": "n", "Items": [null, {"Name": "a", "When": "2024-01-02T03:04:05.000Z",
                   "Data": "hi!", "Any": 5}], "Tags": {"k": null, "l": "v"},
                   "Groups": {"g": {"Ratio": 1, "On": false, "When": ""}}, "Letter": "x"})");
}

// Members that name the same wire member each read it, as the shape each has.
TEST(ProtocolModelFeaturesTest, JsonMembersSharingAWireNameEachReadIt) {
  ServiceModel m = demoModel(R"({
    "metadata": {"apiVersion": "2020-01-01", "protocol": "json", "targetPrefix": "Demo"},
    "operations": {"Op": {"name": "Op", "output": {"shape": "Out"}}},
    "shapes": {
      "Out": {"type": "structure", "members": {
        "When": {"shape": "Stamp", "locationName": "t"}, "Seconds": {"shape": "Dbl", "locationName": "t"},
        "Name": {"shape": "Str"}, "Label": {"shape": "Str", "locationName": "Name"},
        "Data": {"shape": "Bytes", "locationName": "d"}, "Text": {"shape": "Str", "locationName": "d"}}},
      "Stamp": {"type": "timestamp"}, "Dbl": {"type": "double"}, "Str": {"type": "string"},
      "Bytes": {"type": "blob"}}})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t": 1704164645})", R"({"When": "2024-01-02T03:04:05.000Z", "Seconds": 1704164645})"},
      {R"({"Name": "n"})", R"({"Name": "n", "Label": "n"})"},
      {R"({"d": "aGkh"})", R"({"Data": "hi!", "Text": "aGkh"})"},
  };
  for (const auto& [body, record] : cases) {
    SCOPED_TRACE(body);
    expectRecord(parseResponse(m, "Op", httpResponse(200, body)), record);
  }
}

TEST(ProtocolModelFeaturesTest, JsonReplyMembersOfTheWrongTypeAreErrors) {
  ServiceModel m = demoModel(kJsonTypesDemo);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "Reply member Rec (Rec) is not an object"},
      {R"({"name": 1})", "Reply member Name (Str) is not a string"},
      {R"({"Letter": true})", "Reply member Letter (Chr) is not a string"},
      {R"({"Count": 1.5})", "Reply member Count (Int) is not an integer"},
      {R"({"Ratio": "0.5"})", "Reply member Ratio (Dbl) is not a number"},
      {R"({"On": "true"})", "Reply member On (Bool) is not a boolean"},
      {R"({"When": true})", "Reply member When (Stamp) is not a time stamp"},
      {R"({"When": "soon"})", "Reply member When (Stamp) is not a time stamp: \"soon\""},
      {R"({"Data": 5})", "Reply member Data (Bytes) is not base64 text"},
      {R"({"Data": "a!b"})", "Invalid base64 text in reply"},
      {R"({"Any": {"a": 1}})", "Reply member Any (Doc) is not a scalar"},
      {R"({"Items": {}})", "Reply member Items (RecList) is not an array"},
      {R"({"Items": [{}, 3]})", "Reply member Items[1] (Rec) is not an object"},
      {R"({"Items": [{"Items": [{"name": []}]}]})",
       "Reply member Items[0].Items[0].Name (Str) is not a string"},
      {R"({"Tags": []})", "Reply member Tags (StrMap) is not an object"},
      {R"({"Tags": {"a.b": 1}})", "Reply member Tags.a.b (Str) is not a string"},
      {R"({"Groups": {"g": {"Tags": {"": 2}}}})",
       "Reply member Groups.g.Tags. (Str) is not a string"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    try {
      parseResponse(m, "Op", httpResponse(200, body));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// --- errors ------------------------------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::string service;
  std::string operation;
  HttpResponse response;
  std::string code;
  std::string message;
  std::string requestId;
};

const std::vector<ErrorCase>& errorCases() {
  static const std::vector<ErrorCase> cases = {
      {"ec2", "ec2", "DeleteSecurityGroup",
       httpResponse(400, R"XML(<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>InvalidGroup.NotFound</Code><Message>The security group 'sg-1' does not exist</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</RequestID></Response>)XML"),
       "InvalidGroup.NotFound", "The security group 'sg-1' does not exist",
       "ea966190-f9aa-478e-9ede-example"},
      {"ec2 duplicate key pair", "ec2", "CreateKeyPair",
       httpResponse(
           400,
           R"XML(<Response><Errors><Error><Code>InvalidKeyPair.Duplicate</Code><Message>The keypair 'k1' already exists.</Message></Error></Errors><RequestID>c0ffee</RequestID></Response>)XML"),
       "InvalidKeyPair.Duplicate", "The keypair 'k1' already exists.", "c0ffee"},
      {"query", "iam", "CreateRole",
       httpResponse(409, R"XML(<ErrorResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/">
  <Error>
    <Type>Sender</Type>
    <Code>EntityAlreadyExists</Code>
    <Message>Role with name r1 already exists.</Message>
  </Error>
  <RequestId>4a4d2b5c-1111-2222-3333-example</RequestId>
</ErrorResponse>)XML"),
       "EntityAlreadyExists", "Role with name r1 already exists.",
       "4a4d2b5c-1111-2222-3333-example"},
      {"query sts", "sts", "AssumeRole",
       httpResponse(
           403,
           R"XML(<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message></Error><RequestId>sts-1</RequestId></ErrorResponse>)XML"),
       "AccessDenied", "not allowed", "sts-1"},
      {"json __type and header request id", "ssm", "GetParameter",
       httpResponse(400, R"({"__type":"ParameterNotFound","message":""})",
                    {{"x-amzn-RequestId", "5b1d-ssm"}}),
       "ParameterNotFound", "", "5b1d-ssm"},
      {"json prefixed type and Message", "ssm", "GetParameter",
       httpResponse(
           400, R"({"__type":"com.amazonaws.ssm#ParameterNotFound","Message":"no such parameter"})",
           {{"X-Amzn-RequestId", "r2"}}),
       "ParameterNotFound", "no such parameter", "r2"},
      {"json code from the header, suffix stripped", "ssm", "PutParameter",
       httpResponse(
           400, R"({"message":"Rate exceeded"})",
           {{"x-amzn-ErrorType",
             "ThrottlingException:http://internal.amazon.com/coral/com.amazon.coral.service/"},
            {"x-amzn-RequestId", "r3"}}),
       "ThrottlingException", "Rate exceeded", "r3"},
      {"json body that is not JSON", "ssm", "GetParameter",
       httpResponse(400, "Bad things happened"), "400", "Bad things happened", ""},
      {"rest-xml", "s3", "GetObject", httpResponse(404, R"XML(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>a.txt</Key><RequestId>4442587FB7D0A2F9</RequestId><HostId>host</HostId></Error>)XML"),
       "NoSuchKey", "The specified key does not exist.", "4442587FB7D0A2F9"},
      {"rest-xml request id from the header", "s3", "CreateBucket",
       httpResponse(409,
                    "<Error><Code>BucketAlreadyOwnedByYou</Code><Message>mine</Message></Error>",
                    {{"x-amz-request-id", "hdr-1"}}),
       "BucketAlreadyOwnedByYou", "mine", "hdr-1"},
      {"rest-xml HEAD without body", "s3", "HeadBucket",
       httpResponse(404, "", {{"x-amz-request-id", "head-1"}}), "404", "Not Found", "head-1"},
      {"rest-xml HEAD forbidden", "s3", "HeadBucket", httpResponse(403, ""), "403", "Forbidden",
       ""},
      {"5xx with an empty body", "ec2", "DescribeInstances", httpResponse(503, ""), "503",
       "Service Unavailable", ""},
      {"5xx with an HTML page", "iam", "GetRole",
       httpResponse(502, "<html><body><b>Http/1.1 Bad Gateway</b></body></html>"), "502",
       "Bad Gateway", ""},
      {"query body that is not an error document", "ec2", "DescribeVpcs",
       httpResponse(400, "oops", {{"x-amzn-RequestId", "r9"}}), "400", "Bad Request", "r9"},
  };
  return cases;
}

TEST(ProtocolErrorTest, CodeMessageStatusRequestIdAndOperation) {
  for (const auto& c : errorCases()) {
    SCOPED_TRACE(c.name);
    auto model = loadModel(c.service);
    ClientError e = parseError(*model, c.operation, c.response);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.httpStatus(), c.response.status);
    EXPECT_EQ(e.requestId(), c.requestId);
    EXPECT_EQ(e.operation(), c.operation);
    EXPECT_NE(std::string(e.what()).find(c.code), std::string::npos);
  }
}

}  // namespace
}  // namespace sdk
