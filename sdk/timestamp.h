// Time stamps as the services and the shared files write them, and as requests carry them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sdk/json.h"

namespace sdk {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Reads ISO-8601 ("2024-01-02T03:04:05Z", fractions, "+hh:mm" offsets, a date alone), RFC 822
// ("Tue, 02 Jan 2024 03:04:05 GMT") and epoch seconds given as text. Nothing for text that is
// none of these, for fields out of range ("T99:99:99") and for years outside 0001-9999.
std::optional<TimePoint> parseTimestampText(const std::string& text);
// Reads an input value: text as above, or a JSON number of epoch seconds.
std::optional<TimePoint> parseTimestampValue(const Json& value);

// How a reply's timestamp is handed to callers: "2024-01-02T03:04:05.000Z" (UTC, milliseconds).
std::string formatIsoMillis(TimePoint t);
// Normalises a timestamp from a reply ("" stays ""). Throws sdk::Error for text that does not
// read as a time.
std::string normaliseTimestamp(const std::string& text);

// Request formats: "iso8601" -> "2024-01-02T03:04:05Z" (".ffffff" only when there is a fraction),
// "rfc822" -> "Tue, 02 Jan 2024 03:04:05 GMT", "unixtimestamp" -> "1704164645".
std::string formatTimestamp(TimePoint t, const std::string& format);
// The serialised form of an input timestamp as a JSON value (a number for unixTimestamp).
Json timestampForJson(TimePoint t, const std::string& format);

}  // namespace sdk
