#include <gtest/gtest.h>

#include "bin/core/Globals.h"
#include "bin/core/LacunaError.h"

// What the bucket library makes of the dry-run switch, set in one module and read in another, is
// checked by the bucket tests (bin/lib/s3: DryRunLogsTheLinesOfARealRunAndSendsNothing and the
// other dry-run cases); the virtual NAT gateway marker is read only by NAT discovery.
TEST(GlobalsTest, InitialValues) {
  EXPECT_EQ(Globals::TEST_CONFIG, "");
  EXPECT_FALSE(Globals::dry_run);
  EXPECT_EQ(Globals::VIRTUAL_NATGW, "nat-virtual");
}

TEST(LacunaErrorTest, MessageIsExactlyTheRaisersText) {
  try {
    throw LacunaError("secondary interface private IP not fonud");
  } catch (const LacunaError& e) {
    EXPECT_STREQ(e.what(), "secondary interface private IP not fonud");
  }
}

TEST(LacunaErrorTest, CaughtByTheGeneralExceptionType) {
  bool caught = false;
  try {
    throw LacunaError("not yet");
  } catch (const std::exception& e) {
    caught = true;
    EXPECT_NE(dynamic_cast<const LacunaError*>(&e), nullptr);
  }
  EXPECT_TRUE(caught);
}
