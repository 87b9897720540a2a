/*
 * Loads each embedded service model through loadModel, takes its plan with planOf, and checks the
 * plan's metadata, operations, wire traits and member lookups against fixed expectations. A second
 * path compiles the model files in the source tree with compileModel and compares the result row
 * by row with the tables built into the library. writeTables is checked on small handmade JSON
 * models for byte escaping and extreme numbers. serviceCases is the shared list of services that
 * several tests walk. Further tests cover malformed JSON, unknown names, stripped documentation,
 * paginators and waiters, and loading from several threads at once.
 */
#include "sdk/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

#include "sdk/errors.h"
#include "sdk/model_tables.h"
#include "sdk/shape_plan.h"

namespace sdk {
namespace {

using detail::planOf;

// A model file of the source tree, as JSON.
Json modelFile(const std::string& name) {
  // Opened in binary mode so the text reaches the parser byte for byte; the path is the source
  // directory the build passes in, then sdk/models/ and the file name.
  std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/sdk/models/" + name, std::ios::binary);
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value; on a missing file the test is marked failed and whatever was read is still parsed.
  EXPECT_TRUE(in.is_open()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// One embedded service: the metadata texts its plan must report and the full set of operation
// names its model holds.
struct ServiceCase {
  std::string service;
  std::string protocol;
  std::string signingName;
  std::string apiVersion;
  std::vector<std::string> operations;
};

// Built once, on the first call, as a function-local static and returned by reference, so every
// test that walks it shares the same vector.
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
    const detail::ModelPlan& plan = planOf(*model);
    EXPECT_EQ(model->name, c.service);
    EXPECT_EQ(plan.service(), c.service);
    EXPECT_EQ(plan.protocol(), c.protocol);
    EXPECT_EQ(plan.signingName(), c.signingName);
    EXPECT_EQ(plan.apiVersion(), c.apiVersion);
    // Exactly the operations we call, no more.
    std::set<std::string> present;
    // Names are read from the raw operation rows rather than through the plan, so an operation the
    // model holds but the list lacks still shows up; comparing sets ignores row order.
    for (const auto& op : model->tables->operations) {
      present.insert(std::string(model->tables->text(op.name)));
    }
    EXPECT_EQ(present, std::set<std::string>(c.operations.begin(), c.operations.end()));
    // The plan must find each listed operation by name and give back a row carrying that same
    // name.
    for (const auto& op : c.operations) EXPECT_EQ(plan.operation(op).name, op);
  }
}

// The tables built into the library are what the model files in the source tree compile to:
// every row and every text, compared field by field (a stale or mis-written generated file, or
// a text the C++ literal did not carry over, fails here).
TEST(ModelTest, BuiltInTablesAreTheModelFilesCompiled) {
  // A Text means something only with the pool it points into, so each side is read through its own
  // table before the contents are compared.
  auto same = [](const detail::ModelTables& a, const detail::ModelTables& b, detail::Text x,
                 detail::Text y) { return a.text(x) == b.text(y); };
  for (const auto& c : serviceCases()) {
    SCOPED_TRACE(c.service);
    const detail::ModelTables& built = *loadModel(c.service)->tables;
    const detail::CompiledModel compiled =
        detail::compileModel(c.service, modelFile(c.service + ".service.json"));
    const detail::ModelTables fresh = compiled.tables();
    // EXPECT, not ASSERT, so a pool mismatch still lets the row checks below report which row
    // differs.
    EXPECT_EQ(built.pool, fresh.pool);
    // ASSERT on every count, because the loops below index both spans with the same i and would
    // read past the shorter one.
    ASSERT_EQ(built.shapes.size(), fresh.shapes.size());
    ASSERT_EQ(built.refs.size(), fresh.refs.size());
    ASSERT_EQ(built.required.size(), fresh.required.size());
    ASSERT_EQ(built.operations.size(), fresh.operations.size());
    for (std::size_t i = 0; i < built.shapes.size(); ++i) {
      const auto& a = built.shapes[i];
      const auto& b = fresh.shapes[i];
      SCOPED_TRACE(std::string(fresh.text(b.name)));
      EXPECT_TRUE(same(built, fresh, a.name, b.name) && same(built, fresh, a.typeName, b.typeName) &&
                  same(built, fresh, a.payload, b.payload));
      // std::tie bundles all the numeric fields into one tuple comparison, so one expectation
      // covers them and a failure prints both tuples.
      EXPECT_EQ(std::tie(a.type, a.percentEncoded, a.firstMember, a.memberCount, a.firstRequired,
                         a.requiredCount, a.element, a.key, a.value),
                std::tie(b.type, b.percentEncoded, b.firstMember, b.memberCount, b.firstRequired,
                         b.requiredCount, b.element, b.key, b.value));
    }
    for (std::size_t i = 0; i < built.refs.size(); ++i) {
      const auto& a = built.refs[i];
      const auto& b = fresh.refs[i];
      SCOPED_TRACE("reference " + std::to_string(i) + " " + std::string(fresh.text(b.name)));
      EXPECT_EQ(std::tie(a.shape, a.min, a.flags, a.location),
                std::tie(b.shape, b.min, b.flags, b.location));
      // Each pair of Texts is read through its own pool; the list covers every Text field of a
      // RefRow.
      for (auto [x, y] : {std::pair{a.name, b.name}, {a.locationName, b.locationName},
                          {a.refLocationName, b.refLocationName}, {a.xmlName, b.xmlName},
                          {a.ec2Name, b.ec2Name}, {a.queryName, b.queryName},
                          {a.timestampFormat, b.timestampFormat},
                          {a.resultWrapper, b.resultWrapper},
                          {a.xmlNamespaceUri, b.xmlNamespaceUri},
                          {a.xmlNamespacePrefix, b.xmlNamespacePrefix}}) {
        EXPECT_EQ(built.text(x), fresh.text(y));
      }
    }
    for (std::size_t i = 0; i < built.required.size(); ++i) {
      EXPECT_TRUE(same(built, fresh, built.required[i], fresh.required[i])) << i;
    }
    // input and output are row numbers into the references, so equal numbers here together with
    // equal reference rows above mean the same references.
    for (std::size_t i = 0; i < built.operations.size(); ++i) {
      const auto& a = built.operations[i];
      const auto& b = fresh.operations[i];
      EXPECT_TRUE(same(built, fresh, a.name, b.name) && same(built, fresh, a.method, b.method) &&
                  same(built, fresh, a.requestUri, b.requestUri))
          << fresh.text(b.name);
      EXPECT_EQ(std::tie(a.input, a.output), std::tie(b.input, b.output));
    }
    // The six metadata texts of the tables, compared by content.
    for (auto [x, y] : {std::pair{built.service, fresh.service}, {built.protocol, fresh.protocol},
                        {built.apiVersion, fresh.apiVersion},
                        {built.targetPrefix, fresh.targetPrefix},
                        {built.jsonVersion, fresh.jsonVersion},
                        {built.signingName, fresh.signingName}}) {
      EXPECT_EQ(built.text(x), fresh.text(y));
    }
  }
}

// What the protocols read from the plans, for members whose traits come from different places:
// the member reference, the shape, a flattened list's item, the model's metadata.
TEST(ModelTest, PlansResolveTheWireTraits) {
  // The names and traits one member must carry once resolved; an empty locationName means the
  // member has none of its own.
  struct Case {
    std::string service, shape, member;
    std::string xmlName, ec2Name, queryName, locationName;
    detail::Location location;
    bool flattened;
  };
  using L = detail::Location;
  // Traced example: DryRun has locationName "dryRun", which xmlName and queryName take unchanged,
  // while ec2Name capitalises it to "DryRun". For iam's RoleName, which has no locationName, every
  // wire name falls back to the member name.
  const std::vector<Case> cases = {
      // ec2: the locationName capitalised; queryName wins over it.
      {"ec2", "DescribeSubnetsRequest", "Filters", "Filter", "Filter", "Filter", "Filter",
       L::kBody, false},
      {"ec2", "DescribeSubnetsRequest", "DryRun", "dryRun", "DryRun", "dryRun", "dryRun", L::kBody,
       false},
      {"ec2", "Subnet", "Tags", "tagSet", "TagSet", "tagSet", "tagSet", L::kBody, false},
      {"ec2", "DescribeSecurityGroupsRequest", "GroupIds", "GroupId", "GroupId", "GroupId",
       "GroupId", L::kBody, false},
      // s3: HTTP locations, and a flattened list read from its item's element name.
      {"s3", "GetObjectRequest", "Bucket", "Bucket", "Bucket", "Bucket", "Bucket", L::kUri, false},
      {"s3", "GetObjectRequest", "Range", "Range", "Range", "Range", "Range", L::kHeader, false},
      {"s3", "GetObjectOutput", "Metadata", "x-amz-meta-", "X-amz-meta-", "x-amz-meta-",
       "x-amz-meta-", L::kHeaders, false},
      {"s3", "ListObjectsV2Output", "Contents", "Contents", "Contents", "Contents", "", L::kBody,
       true},
      {"s3", "ListObjectsV2Request", "Prefix", "prefix", "Prefix", "prefix", "prefix",
       L::kQueryString, false},
      {"iam", "CreateRoleRequest", "RoleName", "RoleName", "RoleName", "RoleName", "", L::kBody,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.shape + "." + c.member);
    // shape throws for an unknown shape, while member returns nullptr for an unknown member; the
    // ASSERT keeps the dereferences below from touching a null pointer.
    const detail::RefPlan* m = planOf(*loadModel(c.service)).shape(c.shape).member(c.member);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, c.member);
    EXPECT_EQ(m->xmlName, c.xmlName);
    EXPECT_EQ(m->ec2Name, c.ec2Name);
    EXPECT_EQ(m->queryName, c.queryName);
    EXPECT_EQ(m->locationName, c.locationName);
    EXPECT_EQ(m->location, c.location);
    EXPECT_EQ(m->flattened, c.flattened);
  }

  const detail::ModelPlan& s3 = planOf(*loadModel("s3"));
  EXPECT_EQ(s3.operation("PutObject").method, "PUT");
  EXPECT_EQ(s3.operation("PutObject").requestUri, "/{Bucket}/{Key+}");
  EXPECT_EQ(s3.operation("GetObject").output->shape->payload, "Body");
  const detail::RefPlan& config =
      *s3.shape("CreateBucketRequest").member("CreateBucketConfiguration");
  EXPECT_TRUE(config.hasXmlNamespace);
  EXPECT_EQ(config.xmlNamespaceUri, "http://s3.amazonaws.com/doc/2006-03-01/");
  // min is optional in the plan: Key carries a minimum of 1, and Bucket has none at all, which is
  // not the same as a minimum of 0.
  EXPECT_EQ(s3.shape("GetObjectRequest").member("Key")->min, 1);
  EXPECT_FALSE(s3.shape("GetObjectRequest").member("Bucket")->min.has_value());

  const detail::ModelPlan& ssm = planOf(*loadModel("ssm"));
  // The target prefix and JSON version come from the model's metadata, here for a json-protocol
  // service.
  EXPECT_EQ(ssm.targetPrefix(), "AmazonSSM");
  EXPECT_EQ(ssm.jsonVersion(), "1.1");
  const detail::ModelPlan& iam = planOf(*loadModel("iam"));
  // percentEncoded is a trait of the shape itself, true for one iam string shape and false for
  // another.
  EXPECT_TRUE(iam.shape("policyDocumentType").percentEncoded);
  EXPECT_FALSE(iam.shape("roleNameType").percentEncoded);
  // resultWrapper is read from the operation's output reference.
  EXPECT_EQ(iam.operation("GetRole").output->resultWrapper, "GetRoleResult");
  const detail::ModelPlan& ec2 = planOf(*loadModel("ec2"));
  // required holds member names in the order shown here, and is empty for a structure with no
  // required members.
  EXPECT_EQ(ec2.shape("DescribeSubnetsRequest").required.size(), 0u);
  EXPECT_EQ(ec2.shape("CreateSecurityGroupRequest").required,
            (std::vector<std::string>{"Description", "GroupName"}));
  EXPECT_TRUE(ec2.shape("RunInstancesRequest").member("ClientToken")->idempotencyToken);
  // The list's element reference keeps its own refLocationName, "item".
  EXPECT_EQ(ec2.shape("TagList").element->refLocationName, "item");
}

// Every member of every structure of the real models is found by its name, and a body member by
// its element name (through the chain of members read from elements of one name); names a
// structure does not have are not found, also when another structure has them.
TEST(ModelTest, EveryMemberIsFoundByItsNames) {
  for (const auto& c : serviceCases()) {
    SCOPED_TRACE(c.service);
    auto model = loadModel(c.service);
    const detail::ModelPlan& plan = planOf(*model);
    std::size_t checked = 0;
    // Every shape row of the tables is looked up in the plan by its name, so a shape the plan
    // cannot find throws and fails the test.
    for (const auto& row : model->tables->shapes) {
      const detail::ShapePlan& shape = plan.shape(model->tables->text(row.name));
      for (std::uint32_t i = 0; i < shape.members.size(); ++i) {
        const detail::RefPlan& m = shape.members[i];
        SCOPED_TRACE(shape.name + "." + std::string(m.name));
        // member must return the address of the stored member, not a copy.
        EXPECT_EQ(shape.member(m.name), &m);
        // A name with one extra character must miss, so a lookup cannot succeed on a mere prefix.
        EXPECT_EQ(shape.member(std::string(m.name) + "x"), nullptr);
        // Header, headers and status-code members are not body elements, so they are left out of
        // the element-name chain check.
        if (m.location == detail::Location::kHeader || m.location == detail::Location::kHeaders ||
            m.location == detail::Location::kStatusCode) {
          continue;
        }
        bool found = false;
        // firstWithXmlName gives the index of the first member with that element name; sameXmlName
        // links to the next such member, and kNone ends the chain. Every member visited must carry
        // the name, and member i must be among them.
        for (std::uint32_t j = shape.firstWithXmlName(m.xmlName); j != detail::RefPlan::kNone;
             j = shape.members[j].sameXmlName) {
          EXPECT_EQ(shape.members[j].xmlName, m.xmlName);
          found = found || j == i;
        }
        EXPECT_TRUE(found);
        ++checked;
      }
      // "Key" is a member of many structures (Tag's, S3's objects): the others do not have it.
      const bool hasKey = std::any_of(shape.members.begin(), shape.members.end(),
                                      [](const detail::RefPlan& m) { return m.name == "Key"; });
      EXPECT_EQ(shape.member("Key") != nullptr, hasKey) << shape.name;
    }
    // Guards against a service whose loop checked no member at all.
    EXPECT_GT(checked, 0u);
  }
  // TagList is a list: its element's structure has Key, yet the list itself has no such member,
  // and the element's refLocationName is not a member element name.
  const detail::ShapePlan& list = planOf(*loadModel("ec2")).shape("TagList");
  EXPECT_EQ(list.member("Key"), nullptr);
  EXPECT_EQ(list.firstWithXmlName("item"), detail::RefPlan::kNone);
}

// A model given as JSON is compiled when first used; one the compiler cannot make sense of is
// an sdk::Error naming what is wrong, not a crash or a plan with holes.
TEST(ModelTest, MalformedModelsAreRefused) {
  // A valid metadata fragment shared by the cases, so each one fails for its own reason only.
  const std::string meta = R"("metadata":{"protocol":"query","apiVersion":"1"})";
  struct Case {
    std::string name, model, message;
  };
  // Each case pairs a broken model with a piece of the error text it must produce.
  // 18446744073709551615 exceeds the largest value a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"no shapes", "{" + meta + R"(,"operations":{}})", "lacks shapes"},
      {"not an object", "[]", "lacks metadata"},
      {"unknown shape", "{" + meta + R"(,"operations":{"Op":{"input":{"shape":"Missing"}}},
        "shapes":{}})", "Unknown shape Missing"},
      {"member without shape", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{}}}}})", "names no shape"},
      {"list without member", "{" + meta + R"(,"operations":{},"shapes":{"L":{"type":"list"}}})",
       "Shape L of demo lacks member"},
      {"locationName not text", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{"shape":"T","locationName":3}}},
                  "T":{"type":"string"}}})", "locationName is not a string"},
      {"min not whole", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{"shape":"T"}}},
                  "T":{"type":"string","min":1.5}}})", "min is not a whole number"},
      {"min beyond a long", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{"shape":"T"}}},
                  "T":{"type":"long","min":18446744073709551615}}})", "min is not a whole number"},
      {"flattened not a flag", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{"shape":"L"}}},
                  "L":{"type":"list","member":{"shape":"T"},"flattened":"yes"},
                  "T":{"type":"string"}}})", "flattened is not true or false"},
      // A reference reads the shape it names, which may come later in the model.
      {"shape not an object, named before it comes", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{"shape":"T"}}},"T":5}})",
       "Shape T of demo is not an object"},
      {"type not text, named before it comes", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{"shape":"T"}}},"T":{"type":3}}})",
       "type is not a string"},
      {"flattened list without member, named before it comes", "{" + meta + R"(,"operations":{},
        "shapes":{"S":{"type":"structure","members":{"A":{"shape":"L"}}},
                  "L":{"type":"list","flattened":true}}})", "Shape L of demo lacks member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand with the name "demo", which is why the messages read "of demo"; its plan is
    // compiled from the given JSON by planOf.
    ServiceModel model;
    model.name = "demo";
    model.service = Json::parse(c.model);
    try {
      // planOf must throw; if it returns, the case fails, and an exception other than Error
      // escapes the catch and also fails the test.
      planOf(model);
      ADD_FAILURE() << "compiled";
    } catch (const Error& e) {
      // A substring match, so the message may carry more context around the expected words.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Texts of any bytes reach the generated C++ as literals that give back the same bytes: quotes,
// backslashes, "?" (trigraphs), control bytes and UTF-8 are escaped, an octal escape never runs on
// into a following digit.
TEST(ModelTest, GeneratedLiteralsCarryEveryByte) {
  // The literal is split after "\x01" because a hexadecimal escape takes every hex digit that
  // follows it: written together, "\x017" would be a single escape.
  const std::string name = "a\"b\\c?d\n\x01" "7\xc3\xa9";
  Json model = Json::parse(R"({"metadata":{"protocol":"json"},"operations":{},"shapes":{}})");
  // The byte string becomes a shape name, so it lands in the pool that writeTables turns into a
  // literal.
  model["shapes"][name] = {{"type", "string"}};
  std::string out;
  detail::writeTables(detail::compileModel("demo", model), "kDemo", out);
  // Quote and backslash are backslash-escaped, "?" and the newline become octal escapes, the 0x01
  // byte becomes the three-digit \001 so the 7 after it stays a separate character, and the two
  // high bytes become octal escapes. The pool then continues with the type, service and protocol
  // texts.
  EXPECT_NE(out.find(R"("a\"b\\c\077d\012\0017\303\251stringdemojson")"), std::string::npos) << out;
}

// Every number of a row is a C++ literal of its type: the lowest minimum a long can have is no
// literal of its own (its digits without the sign do not fit), so it is written as a sum.
TEST(ModelTest, GeneratedRowsHoldTheExtremeMinimums) {
  // S refers to both shapes, so two reference rows carry the two extreme minimums of a signed
  // 64-bit integer.
  Json model = Json::parse(R"({"metadata":{"protocol":"json"},"operations":{},"shapes":{
      "S":{"type":"structure","members":{"A":{"shape":"Low"},"B":{"shape":"High"}}},
      "Low":{"type":"long","min":-9223372036854775808},
      "High":{"type":"long","min":9223372036854775807}}})");
  const detail::CompiledModel compiled = detail::compileModel("demo", model);
  std::string out;
  detail::writeTables(compiled, "kDemo", out);
  // In C++, -9223372036854775808 is a minus applied to 9223372036854775808, which does not fit in
  // a signed 64-bit integer, so the plain form must not appear anywhere in the output.
  EXPECT_EQ(out.find("-9223372036854775808"), std::string::npos) << out;
  EXPECT_NE(out.find("(-9223372036854775807-1)"), std::string::npos) << out;
  // The commas show that the largest minimum is written directly as one field among the row's
  // numbers.
  EXPECT_NE(out.find(",9223372036854775807,"), std::string::npos) << out;
}

TEST(ModelTest, DocumentationIsStripped) {
  // A std::function that captures itself by reference, so the lambda can call itself on nested
  // values.
  std::function<int(const Json&)> countDocs = [&](const Json& v) {
    int n = 0;
    if (v.is_object()) {
      for (const auto& [k, child] : v.items()) {
        // The bool adds 1 for each documentation key, and the recursion adds every such key found
        // beneath it.
        n += (k == "documentation" || k == "documentationUrl") + countDocs(child);
      }
    } else if (v.is_array()) {
      for (const auto& child : v) n += countDocs(child);
    }
    return n;
  };
  for (const auto& c : serviceCases()) {
    // The service model, its paginators and its waiters are all checked for every service.
    for (const char* part : {".service.json", ".paginators.json", ".waiters.json"}) {
      EXPECT_EQ(countDocs(modelFile(c.service + part)), 0) << c.service << part;
    }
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
    // Both must be objects before contains and items are used on them.
    ASSERT_TRUE(model->paginators.get().is_object());
    ASSERT_TRUE(model->waiters.get().is_object());
    for (const auto& p : c.paginators) EXPECT_TRUE(model->paginators.contains(p)) << p;
    for (const auto& w : c.waiters) EXPECT_TRUE(model->waiters.contains(w)) << w;
    // Nothing refers to an operation the model no longer has.
    const detail::ModelPlan& plan = planOf(*model);
    // Paginators are keyed by operation name, while each waiter names its operation in its
    // "operation" field; plan.operation throws for an unknown name, so not throwing means the
    // operation was kept.
    for (const auto& [name, p] : model->paginators.get().items()) {
      EXPECT_NO_THROW(plan.operation(name));
    }
    for (const auto& [name, w] : model->waiters.get().items()) {
      EXPECT_NO_THROW(plan.operation(w.at("operation").get<std::string>())) << name;
    }
  }
  auto ec2 = loadModel("ec2");
  // Spot values copied from the model files, to show that the trimmed files keep each waiter's and
  // paginator's fields intact.
  const Json& ok = ec2->waiters.at("InstanceStatusOk");
  EXPECT_EQ(ok.at("operation"), "DescribeInstanceStatus");
  EXPECT_EQ(ok.at("delay"), 15);
  EXPECT_EQ(ok.at("maxAttempts"), 40);
  EXPECT_EQ(ec2->paginators.at("DescribeSubnets").at("output_token"), "NextToken");
  EXPECT_EQ(ec2->paginators.at("DescribeSubnets").at("result_key"), "Subnets");
}

TEST(ModelTest, UnknownNamesThrow) {
  // No model is embedded for this name, so loadModel throws Error.
  EXPECT_THROW(loadModel("lambda"), Error);
  const detail::ModelPlan& plan = planOf(*loadModel("ec2"));
  EXPECT_THROW(plan.shape("NoSuchShape"), Error);
  try {
    plan.operation("DescribeVolumes");
    ADD_FAILURE() << "found";
  } catch (const Error& e) {
    // The exact message: the operation name, then the service name.
    EXPECT_EQ(std::string(e.what()), "Unknown operation DescribeVolumes of service ec2");
  }
}

// Eight threads call loadModel at once; each writes only its own slot of seen, and every thread is
// joined before any slot is read.
TEST(ModelTest, LoadedOnceAndSharedAcrossThreads) {
  std::vector<std::shared_ptr<const ServiceModel>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = loadModel("iam"); });
  }
  for (auto& t : threads) t.join();
  // One shared instance across all threads, and a later call from this thread still returns that
  // same instance.
  for (const auto& m : seen) EXPECT_EQ(m.get(), seen.front().get());
  EXPECT_EQ(loadModel("iam").get(), seen.front().get());
}

}  // namespace
}  // namespace sdk
