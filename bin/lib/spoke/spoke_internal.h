// Helpers shared by the parts of the library spoke.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/json.h"

namespace spoke_internal {

// The library's logger, "orvanta_benchkit.bin.lib.spoke".
std::shared_ptr<spdlog::logger> log();
// A gateway name as it stands in a log line: the name, or "None" when there is none.
std::string nameText(const std::optional<std::string>& name);
// `value` (the member `key` of a summary) as text; throws std::invalid_argument when it is not.
std::string text(const sdk::Json& value, const char* key);
// `text` with the controller session id `CID` masked: no reason, error text or recorded
// failure shows it.
std::string withoutCid(const std::string& text, const std::string& CID);
// The same, nullopt for null.
std::optional<std::string> textOrNone(const sdk::Json& value, const char* key);

}  // namespace spoke_internal
