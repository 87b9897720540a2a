#include <gtest/gtest.h>

#include "bin/core/Globals.h"
#include "bin/core/LacunaError.h"

TEST(GlobalsTest, InitialValues) {
  EXPECT_EQ(Globals::TEST_CONFIG, "");
  EXPECT_FALSE(Globals::dry_run);
  EXPECT_EQ(Globals::VIRTUAL_NATGW, "nat-virtual");
}

TEST(GlobalsTest, FieldsAreWritableAndShared) {
  Globals::dry_run = true;
  Globals::TEST_CONFIG = "backup/test.config";
  EXPECT_TRUE(Globals::dry_run);
  EXPECT_EQ(Globals::TEST_CONFIG, "backup/test.config");
  Globals::dry_run = false;
  Globals::TEST_CONFIG = "";
}

TEST(GlobalsTest, VirtualMarkerIsAPrefixTest) {
  struct Case {
    std::string id;
    bool isVirtual;
  };
  const Case cases[] = {
      {"nat-virtual", true},
      {"nat-virtual-0a1b", true},
      {"nat-0123456789abcdef0", false},
      {"x-nat-virtual", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.rfind(Globals::VIRTUAL_NATGW, 0) == 0, c.isVirtual) << c.id;
  }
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
