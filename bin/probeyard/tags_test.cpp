/*
 * Tests the tag-list helpers by comparing whole serialised lists and decoded Key/Value pairs. It
 * has table cases for nameTagList and a parameterised suite for how populateTags splits text. One
 * test checks that populateTags extends a nested list in place, and another checks the partial
 * result left before the odd-count exception.
 */
#include "bin/probeyard/tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/case_names.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns each record into a (Key, Value) pair. It also checks that each record has exactly two
// members, so a stray member fails the calling test as well.
Pairs pairsOf(const TagList& tags) {
  Pairs out;
  for (const auto& t : tags) {
    EXPECT_EQ(t.size(), 2u) << t.dump();
    EXPECT_EQ(t.begin().key(), "Key") << t.dump();  // "Key" first, "Value" second
    out.emplace_back(t.at("Key").get<std::string>(), t.at("Value").get<std::string>());
  }
  return out;
}

// Which Name tag each created resource carries, and whether the user's pairs follow it, is checked
// on the resources themselves by the operation tests: security_groups_test (both groups),
// key_pair_test, iam_chain_test (policy and instance profile: the Name tag alone), eip_test and
// interfaces_test (the second interface).
struct ListCase {
  const char* name;
  const char* nameTag;
  std::optional<std::string> tagResource;
  const char* wire;  // the list as it is sent: members in this order
};

// Comparing dump() output also checks member order: the Name record comes first, then the user's
// pairs in order. A user "Name" pair stays a separate record and does not replace the first one.
TEST(TagLists, NameTagFirstThenTheUserPairsInTheirOrder) {
  const ListCase cases[] = {
      {"no --tag_resource", "orvanta-test-ec2", std::nullopt,
       R"([{"Key":"Name","Value":"orvanta-test-ec2"}])"},
      {"two pairs", "orvanta-test-ec2-sg", "team,probe,cost-center,42",
       R"([{"Key":"Name","Value":"orvanta-test-ec2-sg"},{"Key":"team","Value":"probe"},)"
       R"({"Key":"cost-center","Value":"42"}])"},
      {"a user Name pair is one more record", "orvanta-test-ec2-eip", "Name,mine",
       R"([{"Key":"Name","Value":"orvanta-test-ec2-eip"},{"Key":"Name","Value":"mine"}])"},
      {"nothing trimmed", "orvanta-test-ec2-network-interface", " a , b ",
       R"([{"Key":"Name","Value":"orvanta-test-ec2-network-interface"},)"
       R"({"Key":" a ","Value":" b "}])"},
  };
  // The case name is streamed into each failure, so a mismatch shows which list went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(nameTagList(c.nameTag, c.tagResource).dump(), c.wire) << c.name;
  }
}

struct TextCase {
  const char* name;
  std::string text;
  Pairs appended;
};

class TagText : public ::testing::TestWithParam<TextCase> {};

// Each case starts from a one-record list, so the expected pairs are that Name record followed by
// the case's own pairs. For example, "empty,,next,x" splits into four items, giving ("empty","")
// and ("next","x").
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
    testbed::nameFrom(&TextCase::name));

// The argument is a reference into a nested request. The test shows that populateTags appends to
// that very array and leaves the sibling ResourceType untouched.
TEST(TagLists, ExtendsTheListItIsGivenInPlace) {
  TagList request = {
      {"TagSpecifications",
       TagList::array({{{"ResourceType", "key-pair"},
                        {"Tags", TagList::array({{{"Key", "Name"}, {"Value", "n"}}})}}})}};
  populateTags(request["TagSpecifications"][0]["Tags"], "a,b");
  EXPECT_EQ(pairsOf(request["TagSpecifications"][0]["Tags"]), (Pairs{{"Name", "n"}, {"a", "b"}}));
  EXPECT_EQ(request["TagSpecifications"][0]["ResourceType"], "key-pair");
}

// "a,b,c" has three items: the pair (a,b) is appended before the lone "c" throws, so the list ends
// as Name followed by (a,b).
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
