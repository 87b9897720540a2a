/*
 * Splits the user's comma-separated tag text into items and appends them to a tag list as
 * Key/Value records, two items at a time. nameTagList starts a fresh array with the Name record
 * and hands it to populateTags, so Name always comes first.
 */
#include "bin/probeyard/tags.h"

#include <stdexcept>
#include <vector>

void populateTags(TagList& data, const std::string& rt_tags) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    // With no comma left, comma is npos and comma - start is huge, so substr takes the rest of the
    // text; "a,,b" gives "a", "" and "b".
    const auto comma = rt_tags.find(',', start);
    items.push_back(rt_tags.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (size_t i = 0; i < items.size(); i += 2) {
    if (i + 1 == items.size()) {
      // The complete pairs stay appended; the key without a value is an error of the caller.
      throw std::out_of_range("tag key \"" + items[i] + "\" has no value");
    }
    data.push_back({{"Key", items[i]}, {"Value", items[i + 1]}});
  }
}

TagList nameTagList(const std::string& name, const std::optional<std::string>& tag_resource) {
  TagList tags = TagList::array();
  tags.push_back({{"Key", "Name"}, {"Value", name}});
  if (tag_resource) populateTags(tags, *tag_resource);
  return tags;
}
