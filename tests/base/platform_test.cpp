/*
 * Checks that platform names are read regardless of case and surrounding blanks, and written in
 * one fixed form.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(PlatformTest, NamesReadBack) {
  struct Case {
    std::string name;
    Platform platform;
  };
  const Case cases[] = {
      {"windows", Platform::kWindows}, {"  Windows \t", Platform::kWindows},
      {"WINDOWS", Platform::kWindows}, {"linux", Platform::kLinux},
      {" Linux", Platform::kLinux},    {"", Platform::kOther},
      {"windowsx", Platform::kOther},  {"darwin", Platform::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePlatform(c.name), c.platform) << c.name;
  // The names others read, byte for byte.
  EXPECT_EQ(PlatformName(Platform::kWindows), "windows");
  EXPECT_EQ(PlatformName(Platform::kLinux), "linux");
  EXPECT_EQ(PlatformName(Platform::kOther), "");
  // Holds on any build machine: an unlisted platform has the empty name, which reads back as
  // kOther.
  EXPECT_EQ(ParsePlatform(PlatformName(CurrentPlatform())), CurrentPlatform());
}

}  // namespace
}  // namespace vesk
