// The loopback rules: host names for outgoing plain http/ws (the shared table every caller
// runs) and numeric peer addresses.
#include "base/loopback.h"

#include <gtest/gtest.h>

#include "support/loopback_cases.h"

namespace vesk {
namespace {

TEST(LoopbackTest, HostTable) {
  for (const auto& c : testing::LoopbackHostCases()) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
  }
}

// An address read from a socket has one standard form; anything else is not an address.
TEST(LoopbackTest, AddressesInTheirStandardFormOnly) {
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.255", true}, {"::1", true},
      {"::ffff:127.3.2.1", true}, {"128.0.0.1", false},      {"::ffff:10.0.0.1", false},
      {"127.1", false},           {"127.000.0.1", false},    {"0x7f.0.0.1", false},
      {"[::1]", false},           {"localhost", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace vesk
