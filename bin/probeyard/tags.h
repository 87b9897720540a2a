// Tag lists: arrays of {"Key": ..., "Value": ...} records, as the AWS services take "Tags".
#pragma once

#include <optional>
#include <string>

#include "sdk/json.h"

using TagList = sdk::Json;  // a JSON array of {"Key","Value"} objects

// Appends the user's pairs of `rt_tags` (keys and values alternating, separated by ",", nothing
// trimmed) to `data`, in order. `rt_tags` holds an even number of items (checked at start-up);
// with an odd number the complete pairs are appended and std::out_of_range is thrown for the
// last key, which has no value.
void populateTags(TagList& data, const std::string& rt_tags);

// A tag list that starts with the Name tag `name`, followed by the user's pairs when
// `tag_resource` is given.
TagList nameTagList(const std::string& name, const std::optional<std::string>& tag_resource);
