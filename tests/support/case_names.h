// Readable test names for parameterised suites: each case is named after its own table row.
//
//   INSTANTIATE_TEST_SUITE_P(Aws, SigV4Suite, ::testing::ValuesIn(kCases),
//                            testbed::nameFrom(&SuiteCase::name));
//   INSTANTIATE_TEST_SUITE_P(Names, WaiterTest, ::testing::Values("A", "b-c"),
//                            testbed::nameFromValue());
//
// A test name holds only [A-Za-z0-9_]: every other character becomes "_". A name that is empty,
// or that an earlier row of the same instantiation already took (rows added later may collide
// once cleaned), gets "_<row index>" appended, so that every row keeps a test of its own.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace testbed {

// The test name of row `index` whose own name is `text`. GoogleTest asks for the names of one
// instantiation in row order, from index 0, before it asks for the next one's.
inline std::string caseName(std::string_view text, std::size_t index) {
  static std::set<std::string> taken;
  if (index == 0) taken.clear();
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (name.empty() || taken.count(name)) name += "_" + std::to_string(index);
  taken.insert(name);
  return name;
}

// Names each case after the field `field` of its row (a C string or a string).
template <class Row, class Field>
auto nameFrom(Field Row::*field) {
  return [field](const ::testing::TestParamInfo<Row>& info) {
    return caseName(std::string_view(info.param.*field), info.index);
  };
}

// Names each case after its parameter, which is a string.
inline auto nameFromValue() {
  return [](const auto& info) { return caseName(std::string_view(info.param), info.index); };
}

}  // namespace testbed
