// Router addresses of subnet blocks, and the blocks that have none.
#include "bin/core/ipv4.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(RouterAddress, IsTheNetworkAddressPlusOne) {
  const struct {
    const char* cidr;
    const char* want;
  } cases[] = {
      {"10.0.1.0/24", "10.0.1.1"},     {"10.0.1.16/28", "10.0.1.17"},
      {"10.4.13.16/28", "10.4.13.17"}, {"172.31.255.0/24", "172.31.255.1"},
      {"10.0.0.255/32", "10.0.1.0"},   {"0.0.0.0/0", "0.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(routerAddress(c.cidr), c.want) << c.cidr;
}

TEST(RouterAddress, RefusesWhatIsNotANetwork) {
  for (const char* cidr : {"10.0.1.1/24", "10.0.1.0", "10.0.1.0/", "10.0.1.0/33", "10.0.1/24",
                           "x/24", "10.0.1.0/2a", "", "255.255.255.255/32"}) {
    EXPECT_THROW(routerAddress(cidr), std::invalid_argument) << cidr;
  }
}

}  // namespace
