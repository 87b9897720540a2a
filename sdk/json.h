// Records exchanged with the services are JSON values in the services' own shapes. Key order is
// kept as the service (or the caller) gave it.
#pragma once

#include <nlohmann/json.hpp>

namespace sdk {
using Json = nlohmann::ordered_json;
}  // namespace sdk
