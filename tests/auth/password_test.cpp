/*
 * Pins how passwords are hashed and checked: new hashes are made in one bcrypt form, older ones
 * still verify, and input that cannot be hashed or parsed yields an error or a plain false.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

namespace vesk::auth {
namespace {

TEST(PasswordTest, HashesAtCostTenAndVerifies) {
  auto hash = HashPassword("s3cret pass");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  // The 7-byte prefix holds the variant and the cost; 22 characters of salt and 31 of digest
  // follow, so 7 + 22 + 31 = 60.
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "s3cret pass"));
  EXPECT_FALSE(CheckPassword(*hash, "s3cret pass "));  // never trimmed
  EXPECT_FALSE(CheckPassword(*hash, ""));
}

TEST(PasswordTest, RefusesPasswordsOverSeventyTwoBytes) {
  auto r = HashPassword(std::string(73, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsError(r.error(), kPasswordTooLong));
  EXPECT_EQ(r.error().message(), "bcrypt: password length exceeds 72 bytes");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would be
  // just "a", which tests nothing.
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)).has_value());
}

TEST(PasswordTest, VerifiesTwoAHashes) {
  // Published bcrypt test vectors in the "$2a$" form that older data holds.
  struct Case {
    const char* password;
    const char* hash;
  } cases[] = {
      {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
      {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
      {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(CheckPassword(c.hash, c.password)) << c.password;
    EXPECT_FALSE(CheckPassword(c.hash, "wrong")) << c.password;
  }
}

TEST(PasswordTest, MalformedHashNeverMatches) {
  for (const char* bad : {"", "plain", "$2a$10$short", "$1$abc$def", "*0"}) {
    // An empty hash with an empty password, and "plain" against itself below, would match if the
    // check ever fell back to comparing text.
    EXPECT_FALSE(CheckPassword(bad, "")) << bad;
    EXPECT_FALSE(CheckPassword(bad, "plain")) << bad;
  }
}

}  // namespace
}  // namespace vesk::auth
