#include "auth/username.h"

#include <gtest/gtest.h>

namespace vesk::auth {
namespace {

TEST(UsernameTest, Normalize) {
  EXPECT_EQ(NormalizeUsername("  Alice "), "alice");
  EXPECT_EQ(NormalizeUsername("\tBOB\n"), "bob");
  EXPECT_EQ(NormalizeUsername("ÉLODIE"), "élodie");  // capitals outside ASCII are lowered too
  EXPECT_EQ(NormalizeUsername(""), "");
}

TEST(UsernameTest, Validate) {
  const std::string kChars =
      "username may contain only letters, numbers, underscore, dash, and dot";
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"alice", ""},
      {"  Al.ice_-9  ", ""},
      {"", "username is required"},
      {"   ", "username is required"},
      {"al ice", kChars},
      {"al@ice", kChars},
      {"élodie", kChars},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateUsername(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vesk::auth
