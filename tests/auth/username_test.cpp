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

TEST(PasswordRulesTest, Validate) {
  struct Case {
    std::string password;
    std::string want;
  } cases[] = {
      {"Abcdefgh1", "password must be at least 10 characters"},  // 9 bytes, all classes
      {"", "password must be at least 10 characters"},
      {"Abcdefgh12", ""},
      {"abcdefgh12", "password must include at least one upper-case letter"},  // 10 bytes
      {"ABCDEFGH12", "password must include at least one lower-case letter"},
      {"Abcdefghij", "password must include at least one numeric character"},
      // Nine characters, ten bytes: long enough. "\u00c9" is no upper-case letter here.
      {"\u00c9bcdefgh1", "password must include at least one upper-case letter"},
      {"Abcdefgh\u00e91", ""},
      {"ABCDEFG\u00e912", "password must include at least one lower-case letter"},
      // Fullwidth digit one: no digit.
      {"Abcdefgh\uff11", "password must include at least one numeric character"},
      // Not trimmed: blanks count toward the length.
      {"  Abcdef1 ", ""},
      {"  Abcd1  ", "password must be at least 10 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidatePassword(c.password), c.want) << c.password;
}

}  // namespace
}  // namespace vesk::auth
