/*
 * Gives the process-wide settings their start: no test configuration, no dry run.
 */
#include "bin/core/Globals.h"

std::string Globals::TEST_CONFIG = "";
bool Globals::dry_run = false;
const std::string Globals::VIRTUAL_NATGW = "nat-virtual";
