// TestSubnetEntry lives with the test configuration's reader and writer in bin/core.
#pragma once

#include "bin/core/test_config.h"
