/*
 * Checks how variable references are parsed, how flat token maps fold into nested values, and how
 * values are set and deleted along member paths. The tests are mostly tables: a row pairs an input
 * with its exact expected result, and the row's text or name is streamed so that a failure says
 * which row broke. The parts meet in the member path, a list of names: parsing a reference yields
 * one, and the assignment and deletion calls take one. Refusals are compared by their whole
 * message, so rewording an error breaks these tests too.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "script/limits.h"
#include "script/paths.h"
#include "script_values.h"

namespace vesk::eventing {

using script::AssignValuePath;
using script::BuildRuntimeTokens;
using script::ChatTokenForm;
using script::ChatTokenParts;
using script::DeleteValuePath;
using script::FlatTokenMap;
using script::IsChatArgumentToken;
using script::kMaxContainerEntries;
using script::kMaxValueDepth;
using script::ParseIndexedChatToken;
using script::ParsePrefixChatToken;
using script::ParseSuffixChatToken;
using script::ParseVariablePath;
using script::RuntimeTokenMap;
using script::ScriptValue;
using script::SetValuePath;
using script::VariablePath;
using script::VariableRefKind;

namespace {

using V = ScriptValue;
using Names = std::vector<std::string>;

using testing::Str;

// The start of the text picks the kind. A leading $ gives a token whose name keeps the $, a
// leading local. or global. is taken off the name, and other names are parameters. The prefix is
// matched with case, so "Local.x" is a parameter Local with the member x. Outer spaces are
// dropped, and FullName puts the prefix back.
TEST(VariablePathTest, Parses) {
  struct Case {
    std::string text;
    VariableRefKind kind;
    std::string name;
    Names path;
    std::string full_name;
  };
  const Case cases[] = {
      {"$player.name", VariableRefKind::kToken, "$player", {"name"}, "$player.name"},
      {"local.stats.kills.total",
       VariableRefKind::kLocal,
       "stats",
       {"kills", "total"},
       "local.stats.kills.total"},
      {"global.count", VariableRefKind::kGlobal, "count", {}, "global.count"},
      {"count", VariableRefKind::kParam, "count", {}, "count"},
      {"Count.x_1", VariableRefKind::kParam, "Count", {"x_1"}, "Count.x_1"},
      {"  $_a9  ", VariableRefKind::kToken, "$_a9", {}, "$_a9"},
      {"$2", VariableRefKind::kToken, "$2", {}, "$2"},
      {"$2-", VariableRefKind::kToken, "$2-", {}, "$2-"},
      {"$2+", VariableRefKind::kToken, "$2+", {}, "$2+"},
      {"$0", VariableRefKind::kToken, "$0", {}, "$0"},
      {"Local.x", VariableRefKind::kParam, "Local", {"x"}, "Local.x"},
  };
  for (const auto& c : cases) {
    Result<VariablePath> got = ParseVariablePath(c.text);
    // An ASSERT rather than an EXPECT, because the lines below read the parsed value, which a
    // failed result does not hold. The streamed error is evaluated only when the check fails.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
    EXPECT_EQ(got->FullName(), c.full_name) << c.text;
  }
}

// The root is judged before the members: "a-b.c" fails as an unsupported reference, while "a.b-c"
// gets past its root and fails on the member path. Numbered tokens take no members, so "$2.x" is a
// bad token name, not a bad path. "$0" parses but "$0-" and "$0+" do not, and a member may be
// neither empty nor start with a digit.
TEST(VariablePathTest, Refuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "variable reference is empty"},
      {" \t", "variable reference is empty"},
      {"$", R"(invalid token name "$")"},
      {"$0-", R"(invalid token name "$0-")"},
      {"$0+", R"(invalid token name "$0+")"},
      {"$2.x", R"(invalid token name "$2.x")"},
      {"$99999999999999999999", R"(invalid token name "$99999999999999999999")"},
      {"$a b", R"(invalid token name "$a b")"},
      {"$a.", R"(invalid member path in "$a.")"},
      {"local.", "local target name is required"},
      {"global.1x", "global target name is required"},
      {"local.1x", "local target name is required"},
      {"local.x..y", R"(invalid member path in "local.x..y")"},
      {"local.x.", R"(invalid member path in "local.x.")"},
      {"local.x.2", R"(invalid member path in "local.x.2")"},
      {"1abc", "variable reference 1abc is not supported; use $token, local., or global."},
      {"a-b.c", "variable reference a-b.c is not supported; use $token, local., or global."},
      {"a.b-c", R"(invalid member path in "a.b-c")"},
  };
  for (const auto& c : cases) {
    Result<VariablePath> got = ParseVariablePath(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

// A chat token is $ and digits, alone or followed by one - or +. The plain form allows zero and
// leading zeros, so "$01" gives 1, but the forms with a sign allow neither. A number must fit in
// int64_t: 9223372036854775807 is taken, and one more is no chat token at all instead of wrapping.
TEST(VariablePathTest, ChatArgumentTokens) {
  struct Case {
    std::string text;
    ChatTokenForm form;
    int64_t n;
  };
  const Case cases[] = {
      {"$0", ChatTokenForm::kIndexed, 0},
      {"$01", ChatTokenForm::kIndexed, 1},
      {" $3 ", ChatTokenForm::kIndexed, 3},
      {"$9223372036854775807", ChatTokenForm::kIndexed, INT64_MAX},
      {"$9223372036854775808", ChatTokenForm::kNone, 0},
      {"$2-", ChatTokenForm::kPrefix, 2},
      {"$10+", ChatTokenForm::kSuffix, 10},
      {"$0-", ChatTokenForm::kNone, 0},
      {"$01+", ChatTokenForm::kNone, 0},
      {"$9223372036854775808-", ChatTokenForm::kNone, 0},
      {"$2-+", ChatTokenForm::kNone, 0},
      {"$", ChatTokenForm::kNone, 0},
      {"$x1", ChatTokenForm::kNone, 0},
      {"2", ChatTokenForm::kNone, 0},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> indexed = ParseIndexedChatToken(c.text);
    std::optional<int64_t> prefix = ParsePrefixChatToken(c.text);
    std::optional<int64_t> suffix = ParseSuffixChatToken(c.text);
    EXPECT_EQ(indexed.has_value(), c.form == ChatTokenForm::kIndexed) << c.text;
    EXPECT_EQ(prefix.has_value(), c.form == ChatTokenForm::kPrefix) << c.text;
    EXPECT_EQ(suffix.has_value(), c.form == ChatTokenForm::kSuffix) << c.text;
    EXPECT_EQ(IsChatArgumentToken(c.text), c.form != ChatTokenForm::kNone) << c.text;
    // The three checks above let at most one form match, so the order here does not matter. For
    // kNone rows no number is found and the 0 in the table is not compared.
    std::optional<int64_t> n = indexed ? indexed : prefix ? prefix : suffix;
    if (n) {
      EXPECT_EQ(*n, c.n) << c.text;
    }
    Result<VariablePath> path = ParseVariablePath(c.text);
    // Rows of kNone are left out because ParseVariablePath may still accept them: "$x1" is no chat
    // argument but has the shape of an ordinary token name.
    if (c.form != ChatTokenForm::kNone) {
      ASSERT_TRUE(path.has_value()) << c.text;
      EXPECT_EQ(path->chat_form, c.form) << c.text;
      EXPECT_EQ(path->chat_n, c.n) << c.text;
    }
  }
}

// The presence of $1 decides the source. With it, the words are $1, $2 and so on up to the first
// missing number, each trimmed, and a blank one stays as an empty word so that later words keep
// their positions. Without it, $chat_content is split at runs of white space, where the no-break
// space (bytes C2 A0) counts as white space too.
TEST(ChatTokenPartsTest, Words) {
  struct Case {
    const char* name;
    FlatTokenMap tokens;
    Names words;
  };
  const Case cases[] = {
      {"no tokens", {}, {}},
      {"chat content split at white space",
       {{"$chat_content", "  hello \t big\xC2\xA0\xC2\xA0world  "}},
       {"hello", "big", "world"}},
      {"numbered tokens win", {{"$1", " a "}, {"$chat_content", "x y z"}}, {"a"}},
      {"numbered tokens stop at a gap", {{"$1", "a"}, {"$2", "b"}, {"$4", "d"}}, {"a", "b"}},
      {"a blank numbered token still counts", {{"$1", "  "}, {"$2", "b"}}, {"", "b"}},
      {"without $1 the content is used", {{"$2", "b"}, {"$chat_content", "x"}}, {"x"}},
      {"neither", {{"$player", "Ann"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatTokenParts(c.tokens).value(), c.words) << c.name;
}

// Each dotted key becomes a member path below its root token, so "$payload.a.b" and "$payload.a.c"
// share one object a. Where a root has both a plain text and members, the object wins and the text
// is lost, as "Ann" is here.
TEST(RuntimeTokensTest, FoldsDottedNames) {
  FlatTokenMap tokens = {
      {"$player", "Ann"},       {"$player.level", "7"},         {" $x ", " padded "},
      {"no_dollar", "ignored"}, {"$payload.a.b", "1"},          {"$payload.a.c", "2"},
      {"$payload.z", "3"},      {"$odd.", "empty member name"},
  };
  RuntimeTokenMap runtime = BuildRuntimeTokens(tokens);
  // Eight keys give four roots: $player, $x, $payload and $odd. The key without a $ is dropped.
  ASSERT_EQ(runtime.size(), 4u);
  EXPECT_EQ(runtime.at("$player").String(), R"({"level":"7"})");
  // Only the key is trimmed; the value keeps its spaces.
  EXPECT_EQ(runtime.at("$x").String(), " padded ");
  EXPECT_EQ(runtime.at("$payload").String(), R"({"a":{"b":"1","c":"2"},"z":"3"})");
  // A key ending in a dot is kept, with an empty member name, although ParseVariablePath refuses
  // such a reference.
  EXPECT_EQ(runtime.at("$odd").String(), R"({"":"empty member name"})");
  EXPECT_TRUE(runtime.at("$payload").Find("a")->Find("b")->IsString());
}

TEST(RuntimeTokensTest, ObjectWinsInEitherOrder) {
  // Keys are taken in byte order: a no-break space before the plain key makes it come after
  // the dotted one; trimmed, it names the same root.
  FlatTokenMap tokens = {{"$p.level", "7"}, {"\xC2\xA0$p", "plain"}};
  RuntimeTokenMap runtime = BuildRuntimeTokens(tokens);
  EXPECT_EQ(runtime.at("$p").String(), R"({"level":"7"})");
  // Here the plain key sorts first, being the start of the dotted one, so the object has to
  // replace a text that is already stored.
  RuntimeTokenMap other = BuildRuntimeTokens({{"$p", "plain"}, {"$p.level", "7"}});
  EXPECT_EQ(other.at("$p").String(), R"({"level":"7"})");
}

// Keys that would break a limit are skipped one by one, without an error and without harm to what
// was already built under the same root.
TEST(RuntimeTokensTest, SkipsKeysPastTheContainerLimits) {
  FlatTokenMap tokens;
  std::string deep = "$deep";
  // One ".m" for each allowed level, so this key nests exactly 64 objects under $deep. The key
  // with one more ".m" would have to turn the text at the bottom into a 65th object.
  for (int i = 0; i < kMaxValueDepth; ++i) deep += ".m";
  tokens[deep] = "64 levels";
  tokens[deep + ".m"] = "65 levels";
  // The loop runs to kMaxContainerEntries inclusive, which makes one key too many: k00000 to
  // k10000 are 10001 names. Padding to five digits makes byte order equal number order, so k10000
  // comes last and is the one left out.
  for (size_t i = 0; i <= kMaxContainerEntries; ++i) tokens[fmt::format("$wide.k{:05}", i)] = "v";
  tokens["$wide.k00000"] = "replaced";
  // A monotonic clock, so a change of the system time cannot upset the measurement. The generous
  // bound catches a build whose cost grows far faster than the number of keys.
  auto start = std::chrono::steady_clock::now();
  RuntimeTokenMap runtime = BuildRuntimeTokens(tokens);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(runtime.at("$deep").Depth(), kMaxValueDepth);
  const ScriptValue& wide = runtime.at("$wide");
  EXPECT_EQ(wide.Size(), kMaxContainerEntries);
  EXPECT_EQ(wide.Find("k00000")->Text(), "replaced");
  EXPECT_EQ(wide.Find(fmt::format("k{:05}", kMaxContainerEntries)), nullptr);
}

// AssignValuePath returns the new value and cannot refuse: a parent that is no object, such as the
// text or the number 1 here, is replaced by an object to make room for the path. With an empty
// path the result is the assigned value itself.
TEST(ValuePathTest, LenientAssignment) {
  V v = AssignValuePath(Names{"a", "b"}, Str("text"), Str("x"));
  EXPECT_EQ(v.String(), R"({"a":{"b":"x"}})");
  V through = AssignValuePath(Names{"a", "b"}, V::FromObject({{"a", V::FromNumber(1)}}), Str("x"));
  EXPECT_EQ(through.String(), R"({"a":{"b":"x"}})");
  EXPECT_EQ(AssignValuePath(Names{}, Str("old"), Str("new")).String(), "new");
}

// SetValuePath changes the value in place and reports through Status. Missing and null parents
// become objects, but a text, number or array in the way is refused instead of overwritten. The
// error names the member that could not be set: for the text "s" that is "a", for {"a":1} it is
// "b", since a itself was found.
TEST(ValuePathTest, StrictAssignment) {
  struct Case {
    const char* name;
    V current;
    Names members;
    std::string want;  // the text form after, or the error
    bool fails;
  };
  V nested = V::FromObject({{"a", V::FromObject({{"keep", V::FromBool(true)}})}});
  const Case cases[] = {
      {"missing parent creates objects", V(), {"a", "b"}, R"({"a":{"b":1}})", false},
      {"null parent likewise", V::Null(), {"a", "b"}, R"({"a":{"b":1}})", false},
      {"null member likewise",
       V::FromObject({{"a", V::Null()}}),
       {"a", "b"},
       R"({"a":{"b":1}})",
       false},
      {"existing objects keep their members",
       nested,
       {"a", "b"},
       R"({"a":{"b":1,"keep":true}})",
       false},
      {"string parent names the member to set",
       Str("s"),
       {"a", "b"},
       R"(cannot assign nested property "a" because the parent value is not an object)",
       true},
      {"number below an object",
       V::FromObject({{"a", V::FromNumber(1)}}),
       {"a", "b"},
       R"(cannot assign nested property "b" because the parent value is not an object)",
       true},
      {"array parent",
       V::FromArray({V::FromNumber(1)}),
       {"0"},
       R"(cannot assign nested property "0" because the parent value is not an object)",
       true},
      {"no members replaces", Str("old"), {}, "1", false},
  };
  for (const auto& c : cases) {
    // A copy, because SetValuePath writes to its argument and the row's own value is needed below
    // to show that a refusal changed nothing.
    V current = c.current;
    Status st = SetValuePath(c.members, current, V::FromNumber(1));
    EXPECT_EQ(!st.has_value(), c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(st.error().message(), c.want) << c.name;
      EXPECT_EQ(current.String(), c.current.String()) << c.name << ": unchanged";
    } else {
      EXPECT_EQ(current.String(), c.want) << c.name;
    }
  }
}

TEST(ValuePathTest, StrictAssignmentLimits) {
  // Nesting: 63 path objects holding a one-level object make 64 levels; one more is refused.
  Names path(kMaxValueDepth - 1, "m");
  V value;
  ASSERT_TRUE(SetValuePath(path, value, V::EmptyObject()).has_value());
  EXPECT_EQ(value.Depth(), kMaxValueDepth);
  // Kept to prove that the refused deeper assignment leaves no half-built path behind.
  V before = value;
  path.push_back("m");
  Status deeper = SetValuePath(path, value, V::EmptyObject());
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message(), "script exceeded the 64 level value nesting limit");
  EXPECT_EQ(value.String(), before.String());

  // A path far beyond the limit must give the same error as one that is a single level too long,
  // even when starting from an empty value.
  Names long_path(100000, "m");
  V fresh;
  Status too_long = SetValuePath(long_path, fresh, V::FromNumber(1));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "script exceeded the 64 level value nesting limit");

  // Entries: a full object takes no new member but may change one it has.
  V full = V::EmptyObject();
  for (size_t i = 0; i < kMaxContainerEntries; ++i) {
    ASSERT_TRUE(SetValuePath(Names{fmt::format("k{}", i)}, full, V::FromNumber(1)).has_value());
  }
  Status more = SetValuePath(Names{"extra"}, full, V::FromNumber(1));
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "script exceeded the 10000 entry container limit");
  EXPECT_TRUE(SetValuePath(Names{"k5"}, full, V::FromNumber(2)).has_value());
  EXPECT_EQ(full.Size(), kMaxContainerEntries);
  // The entry limit applies to the object that would receive the member, not just to the root:
  // holder itself has one entry, but its member full is at the limit.
  V holder = V::FromObject({{"full", full}});
  Status nested_more = SetValuePath(Names{"full", "extra"}, holder, V::FromNumber(1));
  ASSERT_FALSE(nested_more.has_value());
  EXPECT_EQ(nested_more.error().message(), "script exceeded the 10000 entry container limit");
}

// DeleteValuePath returns the result and leaves its argument alone, which is why every call here
// can start from the same v. A path that leads nowhere is no error: a missing name, a step into a
// number or text, or an empty path gives back an equal value.
TEST(ValuePathTest, Deletion) {
  V v = V::FromObject({{"a", V::FromObject({{"b", V::FromNumber(1)}, {"c", V::FromNumber(2)}})},
                       {"d", V::FromNumber(3)}});
  V shared = v;
  EXPECT_EQ(DeleteValuePath(Names{"a", "b"}, v).String(), R"({"a":{"c":2},"d":3})");
  EXPECT_EQ(DeleteValuePath(Names{"d"}, v).String(), R"({"a":{"b":1,"c":2}})");
  EXPECT_EQ(DeleteValuePath(Names{"missing"}, v).String(), v.String());
  EXPECT_EQ(DeleteValuePath(Names{"d", "x"}, v).String(), v.String());
  EXPECT_EQ(DeleteValuePath(Names{"a", "b", "c"}, v).String(), v.String());
  EXPECT_EQ(DeleteValuePath(Names{"x"}, Str("text")).String(), "text");
  EXPECT_EQ(DeleteValuePath(Names{}, v).String(), v.String());
  // A member that holds null still exists, so deleting it removes the name rather than leaving
  // null.
  EXPECT_EQ(DeleteValuePath(Names{"only"}, V::FromObject({{"only", V::Null()}})).String(), "{}");
  // The copy taken before the deletions is whole, so a result that shares parts with v must not
  // write through them.
  EXPECT_EQ(shared.String(), R"({"a":{"b":1,"c":2},"d":3})");
  // The walk finds a, an object without a member a, so nothing is deleted however long the rest of
  // the path is.
  EXPECT_EQ(DeleteValuePath(Names(100000, "a"), v).String(), v.String());
}

}  // namespace
}  // namespace vesk::eventing
