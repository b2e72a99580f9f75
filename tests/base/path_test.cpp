/*
 * Checks path handling that works on the text alone: cleaning, joining, splitting and containment.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// A ".." with nothing left to cancel is kept in a relative path but dropped at the root, so "../a"
// stays and "/../a" becomes "/a".
TEST(PathTest, Clean) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "."},          {"a/b", "a/b"},        {"a//b/", "a/b"},          {"./a/./b", "a/b"},
      {"a/../b", "b"},    {"../a", "../a"},      {"/../a", "/a"},           {"/", "/"},
      {"a/b/../..", "."}, {"a/../../b", "../b"}, {"/a/b/c/../../d", "/a/d"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(JoinPath({"/root", "Pal", "Saved"}), "/root/Pal/Saved");
  // Empty parts add no slash, and the joined result is cleaned, as "/r" with "../x" shows.
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/r", "../x"}), "/x");
  EXPECT_EQ(DirPath("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(DirPath("c.txt"), ".");
  EXPECT_EQ(DirPath("/c"), "/");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath(""), ".");
  EXPECT_EQ(BasePath("/"), "/");
}

TEST(PathTest, Within) {
  EXPECT_TRUE(PathWithin("/r", "/r"));
  EXPECT_TRUE(PathWithin("/r", "/r/a/../b"));
  EXPECT_FALSE(PathWithin("/r", "/r/../s"));
  EXPECT_FALSE(PathWithin("/r", "/rx/a")) << "a sibling with the same prefix is outside";
  EXPECT_TRUE(PathWithin("/", "/anything"));
}

}  // namespace
}  // namespace vesk
