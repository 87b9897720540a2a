#include "sdk/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "sdk/errors.h"

namespace sdk {
namespace {

struct ServiceCase {
  std::string service;
  std::string protocol;
  std::string signingName;
  std::string apiVersion;
  std::vector<std::string> operations;
};

const std::vector<ServiceCase>& serviceCases() {
  static const std::vector<ServiceCase> cases = {
      {"ec2",
       "ec2",
       "ec2",
       "2016-11-15",
       {"DescribeImages",
        "DescribeSubnets",
        "DescribeSecurityGroups",
        "CreateSecurityGroup",
        "AuthorizeSecurityGroupIngress",
        "DeleteSecurityGroup",
        "DescribeInstances",
        "DescribeInstanceStatus",
        "RunInstances",
        "CreateTags",
        "TerminateInstances",
        "CreateNetworkInterface",
        "AttachNetworkInterface",
        "DetachNetworkInterface",
        "DeleteNetworkInterface",
        "DescribeNetworkInterfaces",
        "AllocateAddress",
        "AssociateAddress",
        "DescribeAddresses",
        "ReleaseAddress",
        "DescribeKeyPairs",
        "CreateKeyPair",
        "DeleteKeyPair",
        "DescribeNatGateways",
        "DescribeRouteTables",
        "DescribeVpcs"}},
      {"iam",
       "query",
       "iam",
       "2010-05-08",
       {"CreatePolicy", "CreateRole", "AttachRolePolicy", "CreateInstanceProfile",
        "AddRoleToInstanceProfile", "RemoveRoleFromInstanceProfile", "DeleteInstanceProfile",
        "GetInstanceProfile", "ListPolicies", "DetachRolePolicy", "DeletePolicy", "DeleteRole",
        "ListInstanceProfilesForRole", "ListAttachedRolePolicies", "GetRole"}},
      {"sts", "query", "sts", "2011-06-15", {"AssumeRole", "GetCallerIdentity"}},
      {"ssm", "json", "ssm", "2014-11-06", {"GetParameter", "GetParametersByPath", "PutParameter"}},
      {"s3",
       "rest-xml",
       "s3",
       "2006-03-01",
       {"PutObject", "GetObject", "ListObjectsV2", "DeleteObject", "CreateBucket", "HeadBucket"}},
  };
  return cases;
}

TEST(ModelTest, EveryServiceHasItsProtocolSigningNameAndOperations) {
  for (const auto& c : serviceCases()) {
    SCOPED_TRACE(c.service);
    auto model = loadModel(c.service);
    EXPECT_EQ(model->name, c.service);
    EXPECT_EQ(model->protocol(), c.protocol);
    EXPECT_EQ(model->signingName(), c.signingName);
    EXPECT_EQ(model->metadata().at("apiVersion"), c.apiVersion);
    // Exactly the operations we call, no more.
    std::set<std::string> present;
    for (const auto& [name, op] : model->service.at("operations").items()) present.insert(name);
    EXPECT_EQ(present, std::set<std::string>(c.operations.begin(), c.operations.end()));
    for (const auto& op : c.operations) {
      EXPECT_EQ(model->operation(op).at("name"), op);
    }
  }
}

// Every shape reference in a trimmed model must resolve: the generator keeps all that the kept
// operations reach.
TEST(ModelTest, EveryShapeReferenceResolves) {
  for (const auto& c : serviceCases()) {
    SCOPED_TRACE(c.service);
    auto model = loadModel(c.service);
    std::vector<std::string> refs;
    for (const auto& [name, op] : model->service.at("operations").items()) {
      for (const char* key : {"input", "output"}) {
        if (op.contains(key)) refs.push_back(op.at(key).at("shape"));
      }
      for (const auto& err : op.value("errors", Json::array())) refs.push_back(err.at("shape"));
    }
    for (const auto& [name, shape] : model->service.at("shapes").items()) {
      const Json members = shape.value("members", Json::object());
      for (const auto& [member, ref] : members.items()) {
        refs.push_back(ref.at("shape"));
      }
      for (const char* key : {"member", "key", "value"}) {
        if (shape.contains(key)) refs.push_back(shape.at(key).at("shape"));
      }
    }
    EXPECT_FALSE(refs.empty());
    for (const auto& ref : refs) EXPECT_NO_THROW(model->shape(ref)) << ref;
  }
}

TEST(ModelTest, DocumentationIsStripped) {
  std::function<int(const Json&)> countDocs = [&](const Json& v) {
    int n = 0;
    if (v.is_object()) {
      for (const auto& [k, child] : v.items()) {
        n += (k == "documentation" || k == "documentationUrl") + countDocs(child);
      }
    } else if (v.is_array()) {
      for (const auto& child : v) n += countDocs(child);
    }
    return n;
  };
  for (const auto& c : serviceCases()) {
    auto model = loadModel(c.service);
    EXPECT_EQ(countDocs(model->service), 0) << c.service;
  }
}

TEST(ModelTest, PaginatorsAndWaitersOfKeptOperations) {
  struct Case {
    std::string service;
    std::vector<std::string> paginators;
    std::vector<std::string> waiters;
  };
  const std::vector<Case> cases = {
      {"ec2",
       {"DescribeSubnets", "DescribeInstances", "DescribeNatGateways", "DescribeImages"},
       {"InstanceStatusOk", "InstanceTerminated", "InstanceRunning"}},
      {"iam",
       {"ListPolicies", "ListAttachedRolePolicies"},
       {"RoleExists", "InstanceProfileExists"}},
      {"ssm", {"GetParametersByPath"}, {}},
      {"s3", {"ListObjectsV2"}, {"BucketExists", "BucketNotExists"}},
      {"sts", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto model = loadModel(c.service);
    ASSERT_TRUE(model->paginators.is_object());
    ASSERT_TRUE(model->waiters.is_object());
    for (const auto& p : c.paginators) EXPECT_TRUE(model->paginators.contains(p)) << p;
    for (const auto& w : c.waiters) EXPECT_TRUE(model->waiters.contains(w)) << w;
    // Nothing refers to an operation the model no longer has.
    for (const auto& [name, p] : model->paginators.items()) EXPECT_NO_THROW(model->operation(name));
    for (const auto& [name, w] : model->waiters.items()) {
      EXPECT_NO_THROW(model->operation(w.at("operation").get<std::string>())) << name;
    }
  }
  auto ec2 = loadModel("ec2");
  const Json& ok = ec2->waiters.at("InstanceStatusOk");
  EXPECT_EQ(ok.at("operation"), "DescribeInstanceStatus");
  EXPECT_EQ(ok.at("delay"), 15);
  EXPECT_EQ(ok.at("maxAttempts"), 40);
  EXPECT_EQ(ec2->paginators.at("DescribeSubnets").at("output_token"), "NextToken");
  EXPECT_EQ(ec2->paginators.at("DescribeSubnets").at("result_key"), "Subnets");
}

TEST(ModelTest, UnknownNamesThrow) {
  EXPECT_THROW(loadModel("lambda"), Error);
  auto model = loadModel("ec2");
  EXPECT_THROW(model->operation("DescribeVolumes"), Error);
  EXPECT_THROW(model->shape("NoSuchShape"), Error);
  try {
    model->operation("DescribeVolumes");
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("DescribeVolumes"), std::string::npos);
  }
}

TEST(ModelTest, LoadedOnceAndSharedAcrossThreads) {
  std::vector<std::shared_ptr<const ServiceModel>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = loadModel("iam"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m.get(), seen.front().get());
  EXPECT_EQ(loadModel("iam").get(), seen.front().get());
}

}  // namespace
}  // namespace sdk
