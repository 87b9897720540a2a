// One entry of a test configuration: a JSON object ("gw_subnet_id", "private_subnet_id",
// "private_subnet_cidr", ...) whose keys keep their insertion order when the list is written back.
#pragma once

#include "sdk/json.h"

using TestSubnetEntry = sdk::Json;
