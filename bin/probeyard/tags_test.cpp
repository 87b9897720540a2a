#include "bin/probeyard/tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(const TagList& tags) {
  Pairs out;
  for (const auto& t : tags) {
    EXPECT_EQ(t.size(), 2u) << t.dump();
    EXPECT_EQ(t.begin().key(), "Key") << t.dump();  // "Key" first, "Value" second
    out.emplace_back(t.at("Key").get<std::string>(), t.at("Value").get<std::string>());
  }
  return out;
}

// The tag list of every create call of the deployer: its Name tag, and whether the user's pairs
// of --tag_resource follow it.
struct ResourceRow {
  const char* resource;
  const char* nameTag;
  bool userPairs;
};

const ResourceRow kResources[] = {
    {"instance security group", "orvanta-test-ec2-sg", true},
    {"private-interface security group", "orvanta-test-ec2-private-interface-sg", true},
    {"key pair", "orvanta-test-ec2-key-pair", true},
    {"IAM policy", "orvanta-test-ec2", false},
    {"instance profile", "orvanta-test-ec2", false},
    {"test instance", "orvanta-test-ec2", true},
    {"Elastic IP", "orvanta-test-ec2-eip", true},
    {"interfaces of a new instance", "orvanta-test-ec2-network-interface", true},
    {"second network interface", "orvanta-test-ec2-network-interface", true},
};

TEST(TagTable, NameTagFirstThenTheUserPairsWhereTheResourceTakesThem) {
  const std::string userText = "team,probe,cost-center,42";
  for (const auto& row : kResources) {
    SCOPED_TRACE(row.resource);
    const std::optional<std::string> given =
        row.userPairs ? std::optional<std::string>(userText) : std::nullopt;

    Pairs expected = {{"Name", row.nameTag}};
    if (row.userPairs) {
      expected.emplace_back("team", "probe");
      expected.emplace_back("cost-center", "42");
    }
    EXPECT_EQ(pairsOf(nameTagList(row.nameTag, given)), expected);
    // Without --tag_resource every list holds the Name tag alone.
    EXPECT_EQ(pairsOf(nameTagList(row.nameTag, std::nullopt)), (Pairs{{"Name", row.nameTag}}));
  }
}

struct TextCase {
  const char* name;
  std::string text;
  Pairs appended;
};

class TagText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TagText, ItemsAreTakenExactlyAsWritten) {
  TagList data = TagList::array();
  data.push_back({{"Key", "Name"}, {"Value", "orvanta-test-ec2-key-pair"}});

  populateTags(data, GetParam().text);

  Pairs expected = {{"Name", "orvanta-test-ec2-key-pair"}};
  expected.insert(expected.end(), GetParam().appended.begin(), GetParam().appended.end());
  EXPECT_EQ(pairsOf(data), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, TagText,
    ::testing::Values(
        TextCase{"FourItemsTwoPairs", "k1,v1,k2,v2", {{"k1", "v1"}, {"k2", "v2"}}},
        TextCase{"BlankAfterCommaStays",
                 "owner, qa team, tier,gold",
                 {{"owner", " qa team"}, {" tier", "gold"}}},
        TextCase{"TwoCommasGiveAnEmptyValue", "empty,,next,x", {{"empty", ""}, {"next", "x"}}},
        TextCase{"EmptyKey", ",value", {{"", "value"}}},
        TextCase{"UserNameTagIsASecondRecord", "Name,mine", {{"Name", "mine"}}},
        TextCase{"NothingTrimmedOrUnquoted", "\"quoted\",'single'", {{"\"quoted\"", "'single'"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TagLists, ExtendsTheListItIsGivenInPlace) {
  TagList request = {
      {"TagSpecifications",
       TagList::array({{{"ResourceType", "key-pair"},
                        {"Tags", TagList::array({{{"Key", "Name"}, {"Value", "n"}}})}}})}};
  populateTags(request["TagSpecifications"][0]["Tags"], "a,b");
  EXPECT_EQ(pairsOf(request["TagSpecifications"][0]["Tags"]), (Pairs{{"Name", "n"}, {"a", "b"}}));
  EXPECT_EQ(request["TagSpecifications"][0]["ResourceType"], "key-pair");
}

TEST(TagLists, OddItemCountKeepsTheCompletePairsThenFails) {
  TagList data = TagList::array({{{"Key", "Name"}, {"Value", "n"}}});
  EXPECT_THROW(populateTags(data, "a,b,c"), std::out_of_range);
  EXPECT_EQ(pairsOf(data), (Pairs{{"Name", "n"}, {"a", "b"}}));

  // An empty text is one item: a key without a value.
  TagList empty = TagList::array({{{"Key", "Name"}, {"Value", "n"}}});
  EXPECT_THROW(populateTags(empty, ""), std::out_of_range);
  EXPECT_EQ(pairsOf(empty), (Pairs{{"Name", "n"}}));
}

}  // namespace
