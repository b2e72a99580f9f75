/*
 * Checks that permission to mention someone comes from the grant attached to a script value and
 * not from the value's text. Ids are merged into trimmed, duplicate-free lists, and grants are
 * gathered over a list of values. A separate check decides which texts pass as Discord ids.
 */
#include <gtest/gtest.h>

#include <memory>

#include "script/mentions.h"
#include "script_values.h"

namespace vesk::eventing {

using script::CollectMentionGrants;
using script::DiscordMentionGrant;
using script::IsDiscordSnowflake;
using script::MergeDiscordMentionGrants;
using script::MergeMentionIDs;
using script::ScriptValue;

namespace {

using Ids = std::vector<std::string>;

TEST(ScriptMentionsTest, MergeIDs) {
  struct Case {
    Ids first;
    Ids second;
    Ids want;
  };
  // Ids are trimmed before they are compared, blanks are dropped, and the first occurrence fixes
  // the place: "a" stays ahead of "A", which also shows that case counts.
  const Case cases[] = {
      {{}, {}, {}},
      {{" 1 ", "2"}, {"2", "3 "}, {"1", "2", "3"}},
      {{"", "  ", "a"}, {"A", "a"}, {"a", "A"}},
      {{"x", "x"}, {}, {"x"}},
      {{}, {"\t9\n"}, {"9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeMentionIDs(c.first, c.second), c.want);
}

using testing::Grant;

TEST(ScriptMentionsTest, CollectInValueOrder) {
  const ScriptValue values[] = {
      ScriptValue::FromString("<@&r>", Grant({}, {"r"})),
      ScriptValue::FromString("plain"),
      ScriptValue::FromNumber(1),
      ScriptValue::FromString("<@u>", Grant({"u"}, {})),
      ScriptValue::FromString("@here", Grant({}, {}, true)),
      ScriptValue::FromString("<@u2><@u>", Grant({"u2", "u"}, {"r"})),
  };
  // u arrives with the fourth value and u2 only with the last, so the repeated u adds nothing and
  // keeps its lead.
  DiscordMentionGrant got = CollectMentionGrants(values);
  EXPECT_EQ(got.user_ids, (Ids{"u", "u2"}));
  EXPECT_EQ(got.role_ids, (Ids{"r"}));
  EXPECT_TRUE(got.everyone);
  EXPECT_FALSE(got.replied_user);

  EXPECT_TRUE(CollectMentionGrants({}).IsEmpty());
  // The text "@everyone" alone grants nothing.
  const ScriptValue plain[] = {ScriptValue::FromString("@everyone"), ScriptValue::Null()};
  EXPECT_TRUE(CollectMentionGrants(plain).IsEmpty());

  DiscordMentionGrant replied;
  replied.replied_user = true;
  DiscordMentionGrant merged = MergeDiscordMentionGrants(DiscordMentionGrant{}, replied);
  EXPECT_TRUE(merged.replied_user);
  EXPECT_FALSE(merged.IsEmpty());
}

TEST(ScriptMentionsTest, Snowflakes) {
  struct Case {
    std::string text;
    bool want;
  };
  // Length and digits decide, not the numeric range: twenty nines pass although they exceed 64
  // bits. The samples with a sign, letter, inner space or foreign digit are 18 or 19 bytes long,
  // so their length cannot be what refuses them.
  const Case cases[] = {
      {std::string(16, '1'), false},
      {std::string(17, '1'), true},
      {std::string(18, '1'), true},
      {std::string(20, '9'), true},
      {std::string(21, '1'), false},
      {"  123456789012345678  ", true},
      {"+12345678901234567", false},
      {"-12345678901234567", false},
      {"1234567890 12345678", false},
      {"12345678901234567a", false},
      {"12345678901234567\xD9\xA1", false},  // an Arabic-Indic digit
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDiscordSnowflake(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vesk::eventing
