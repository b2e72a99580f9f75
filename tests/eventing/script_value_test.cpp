/*
 * Tests the value type that scripts compute with: its text and JSON forms, truth, equality,
 * lookup, updates and memory accounting. Much of the behaviour rests on the text form, which
 * equality compares and which a global keeps for an object or array. Copies share their blocks,
 * and an update by path copies what is shared but changes in place what has one holder; several
 * tests compare addresses to prove which of the two happened. Blocks made while a
 * ScriptMemoryScope is open are charged to its budget, so the order of scopes and values matters
 * in that test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "eventing/stored_globals.h"
#include "script/limits.h"
#include "script/paths.h"
#include "script/value.h"
#include "script/value_json.h"
#include "script_values.h"
#include "support/time_scale.h"

namespace vesk::eventing {

using script::DeleteValuePath;
using script::DiscordMentionGrant;
using script::Equals;
using script::GetStructuredValue;
using script::GlobalFormOf;
using script::KindName;
using script::kMaxScriptTextBytes;
using script::ObjectBuilder;
using script::ScriptMemoryBudget;
using script::ScriptMemoryScope;
using script::ScriptObjectEntry;
using script::ScriptValue;
using script::SetValuePath;
using script::SupportsGlobalPersistence;
using script::ToInterface;

namespace {

using V = ScriptValue;

using testing::Arr;
using testing::Num;
using testing::Obj;
using testing::Str;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ScriptValueTest, StringFromParts) {
  // The empty part in the middle must add nothing and must not end the joining early.
  const std::string_view short_parts[] = {"ab", "", "cd"};
  V small = V::FromStringParts(short_parts);
  EXPECT_EQ(small.Text(), "abcd");
  const std::string long_part(20, 'x');
  // Makes 21 bytes against the 4 above, so that joining is tried on a short and on a longer text.
  const std::string_view long_parts[] = {long_part, "!"};
  EXPECT_EQ(V::FromStringParts(long_parts).Text(), long_part + "!");
  EXPECT_EQ(V::FromStringParts({}).Text(), "");
  EXPECT_TRUE(V::FromStringParts({}).IsString());

  DiscordMentionGrant grant;
  grant.everyone = true;
  V granted = V::FromStringParts(short_parts, std::make_shared<const DiscordMentionGrant>(grant));
  EXPECT_EQ(granted.Text(), "abcd");
  // Stops the test before the next line reads through a null pointer.
  ASSERT_NE(granted.Mentions(), nullptr);
  EXPECT_TRUE(granted.Mentions()->everyone);
  V empty_grant = V::FromStringParts(short_parts, std::make_shared<const DiscordMentionGrant>());
  EXPECT_EQ(empty_grant.Mentions(), nullptr);
}

TEST(ScriptValueTest, TextForms) {
  struct Case {
    const char* name;
    V value;
    std::string want;
  };
  const Case cases[] = {
      {"integer", Num(3), "3"},
      {"fraction", Num(2.5), "2.5"},
      {"shortest digits", Num(0.1 + 0.2), "0.30000000000000004"},
      {"1e21 in full", Num(1e21), "1000000000000000000000"},
      {"large integral", Num(123456789012345678e3), "123456789012345680000"},
      {"1e-7 without exponent", Num(1e-7), "0.0000001"},
      {"negative", Num(-42), "-42"},
      {"negative zero", Num(-0.0), "-0"},
      {"NaN", Num(kNaN), "NaN"},
      {"+Inf", Num(kInf), "+Inf"},
      {"-Inf", Num(-kInf), "-Inf"},
      {"true", V::FromBool(true), "true"},
      {"false", V::FromBool(false), "false"},
      {"null", V::Null(), ""},
      {"zero value", V(), ""},
      {"string kept as is", Str("a<b>&c\xff"), "a<b>&c\xff"},
      {"long string", Str(std::string(40, 'x')), std::string(40, 'x')},
      {"empty object", V::EmptyObject(), "{}"},
      {"empty array", V::EmptyArray(), "[]"},
      {"keys sorted by bytes", Obj({{"\xC3\xA9", Num(3)}, {"a", Num(2)}, {"B", Num(1)}}),
       "{\"B\":1,\"a\":2,\"\xC3\xA9\":3}"},
      {"html characters escaped in JSON", Obj({{"t", Str("<>&")}}),
       R"({"t":"\u003c\u003e\u0026"})"},
      {"1e21 with exponent in JSON", Obj({{"x", Num(1e21)}}), R"({"x":1e+21})"},
      {"1e-7 with exponent in JSON", Arr({Num(1e-7)}), "[1e-7]"},
      {"negative zero in JSON", Arr({Num(-0.0)}), "[-0]"},
      {"invalid UTF-8 and separators in JSON", Arr({Str("a\xff\xE2\x80\xA8")}),
       R"(["a\ufffd\u2028"])"},
      {"null and nested members",
       Obj({{"n", V::Null()}, {"l", Arr({V::FromBool(true), Str("s"), V::EmptyObject()})}}),
       R"({"l":[true,"s",{}],"n":null})"},
      {"NaN inside gives the empty text", Obj({{"a", Num(1)}, {"b", Num(kNaN)}}), ""},
      {"infinity inside gives the empty text", Arr({Num(kInf)}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.String(), c.want) << c.name;
}

TEST(ScriptValueTest, RepeatedObjectNameKeepsTheLast) {
  // The later a replaces the earlier one instead of standing beside it, so three entries given
  // make a size of 2.
  V v = Obj({{"a", Num(1)}, {"b", Num(2)}, {"a", Num(3)}});
  EXPECT_EQ(v.String(), R"({"a":3,"b":2})");
  EXPECT_EQ(v.Size(), 2u);
}

TEST(ScriptValueTest, JSONTextStopsAtTheTextLimit) {
  // ["xxx..."]: the quotes and brackets take 4 bytes.
  V fits = Arr({Str(std::string(kMaxScriptTextBytes - 4, 'x'))});
  // The limit is inclusive: a text of exactly that many bytes is still written.
  EXPECT_EQ(fits.String().size(), kMaxScriptTextBytes);
  V over = Arr({Str(std::string(kMaxScriptTextBytes - 3, 'x'))});
  // One byte too many gives no text at all, not one cut short, which would be broken JSON.
  EXPECT_EQ(over.String(), "");
  // Escapes count as written: each quote takes two bytes.
  V quotes = Arr({Str(std::string((kMaxScriptTextBytes - 4) / 2, '"'))});
  // The limit less 4 divides evenly by two, so these quotes fill the text to the last byte; the
  // one more below passes it by two.
  EXPECT_EQ(quotes.String().size(), kMaxScriptTextBytes);
  V more = Arr({Str(std::string((kMaxScriptTextBytes - 4) / 2 + 1, '"'))});
  EXPECT_EQ(more.String(), "");
}

TEST(ScriptValueTest, SharedSubObjectsPrintAsEmptyAtOnce) {
  // Each level holds the level below twice: the JSON text doubles with every level.
  V v = Obj({{"leaf", Str("some text")}});
  // After 30 rounds there are 31 objects in memory, but the leaf would appear 2^30 times in the
  // text. Depth counts levels, not copies: 1 for the leaf's object and 1 for each round.
  for (int i = 0; i < 30; ++i) v = Obj({{"a", v}, {"b", v}});
  EXPECT_EQ(v.Depth(), 31);
  auto start = std::chrono::steady_clock::now();
  // The writer has to give up once it passes the text limit; writing out everything and measuring
  // afterwards would fail the time check below.
  EXPECT_EQ(v.String(), "");
  // Both sides give the empty text, so they compare equal, and the comparison too must avoid
  // walking the whole expansion.
  EXPECT_TRUE(*Equals(v, v));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            vesk::testing::Scaled(std::chrono::seconds(2)));
}

TEST(ScriptValueTest, Truthiness) {
  struct Case {
    const char* name;
    V value;
    bool truthy;
    // Kept apart from truth because the two disagree: false and 0 are falsy without being empty,
    // and so is the zero value, though null is both.
    bool empty;
  };
  // Text is judged by whether it holds anything but white space, Unicode spaces included, so "0"
  // and "false" are true. NaN is true as well, since just the two zeros are false among numbers. A
  // container is judged by its count, so an array holding one null is true.
  const Case cases[] = {
      {"true", V::FromBool(true), true, false},
      {"false", V::FromBool(false), false, false},
      {"number", Num(2), true, false},
      {"zero", Num(0), false, false},
      {"negative zero", Num(-0.0), false, false},
      {"NaN", Num(kNaN), true, false},
      {"string 0", Str("0"), true, false},
      {"string false", Str("false"), true, false},
      {"spaces", Str(" \t\xC2\xA0\xE3\x80\x80"), false, true},
      {"empty string", Str(""), false, true},
      {"null", V::Null(), false, true},
      {"zero value", V(), false, false},
      {"empty object", V::EmptyObject(), false, true},
      {"object", Obj({{"a", V::Null()}}), true, false},
      {"empty array", V::EmptyArray(), false, true},
      {"array", Arr({V::Null()}), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.Truthy(), c.truthy) << c.name;
    EXPECT_EQ(c.value.IsEmpty(), c.empty) << c.name;
  }
}

TEST(ScriptValueTest, LooseEquality) {
  struct Case {
    const char* name;
    V left;
    V right;
    bool equal;
  };
  // With a boolean on either side the truths are compared, otherwise the text forms. So "0"
  // differs from false, being a true text, while 0 equals it; 1 equals "1" but not "1.0"; and -0
  // differs from 0 because it is written "-0". Two objects holding NaN are equal even with
  // different names, as both have the empty text.
  const Case cases[] = {
      {"0 and false", Num(0), V::FromBool(false), true},
      {"string 0 and false", Str("0"), V::FromBool(false), false},
      {"string and true", Str("x"), V::FromBool(true), true},
      {"null and empty string", V::Null(), Str(""), true},
      {"zero value and null", V(), V::Null(), true},
      {"1 and string 1", Num(1), Str("1"), true},
      {"1 and string 1.0", Num(1), Str("1.0"), false},
      {"negative zero and zero", Num(-0.0), Num(0), false},
      {"NaN and NaN", Num(kNaN), Num(kNaN), true},
      {"NaN and string NaN", Num(kNaN), Str("NaN"), true},
      {"equal numbers", Num(0.5), Num(0.5), true},
      {"different numbers", Num(0.5), Num(0.25), false},
      {"objects in any order", Obj({{"a", Num(1)}, {"b", Num(2)}}),
       Obj({{"b", Num(2)}, {"a", Num(1)}}), true},
      {"object and its JSON text", Obj({{"a", Num(1)}}), Str(R"({"a":1})"), true},
      {"objects holding NaN", Obj({{"a", Num(kNaN)}}), Obj({{"b", Num(kNaN)}}), true},
      {"empty object and true", V::EmptyObject(), V::FromBool(true), false},
      {"strings by bytes", Str("abc"), Str("abd"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*Equals(c.left, c.right), c.equal) << c.name;
    // Equality must not depend on which side a script writes first.
    EXPECT_EQ(*Equals(c.right, c.left), c.equal) << c.name << " (swapped)";
  }
}

TEST(ScriptValueTest, MentionGrantTravelsWithoutShowing) {
  auto grant = std::make_shared<DiscordMentionGrant>();
  grant->user_ids = {"123"};
  V granted = V::FromString("<@123>", grant);
  V plain = Str("<@123>");
  ASSERT_NE(granted.Mentions(), nullptr);
  EXPECT_EQ(granted.Mentions()->user_ids, std::vector<std::string>{"123"});
  EXPECT_EQ(plain.Mentions(), nullptr);
  // Text, truth and equality ignore the grant, so a script cannot tell the two values apart by
  // them.
  EXPECT_EQ(granted.String(), plain.String());
  EXPECT_EQ(granted.Truthy(), plain.Truthy());
  EXPECT_TRUE(*Equals(granted, plain));
  V copy = granted;
  // The same pointer: a copy shares the grant, it does not clone it.
  EXPECT_EQ(copy.Mentions(), granted.Mentions());

  // An empty grant is never attached.
  EXPECT_TRUE(DiscordMentionGrant{}.IsEmpty());
  EXPECT_EQ(V::FromString("x", std::make_shared<DiscordMentionGrant>()).Mentions(), nullptr);
  DiscordMentionGrant everyone;
  everyone.everyone = true;
  EXPECT_FALSE(everyone.IsEmpty());
}

TEST(ScriptValueTest, StructuredLookup) {
  V array = Arr({Str("a"), Str("b"), Str("c")});
  V object = Obj({{"name", Str("Ann")}, {"1", Str("one")}});
  struct Case {
    const char* name;
    V container;
    V key;
    std::string want;  // text form; null reads as ""
    // Needed beside the text, since null and the empty string both read as "".
    bool want_null;
  };
  // For an array the key must be a whole number from 0 up to the count less one, and text is
  // trimmed and may carry a plus sign: " 2 " gives c, while 3 is the first index outside. 1e21
  // must give null and not wrap round into some valid index. For an object the key is taken as
  // trimmed text, so the number 1 finds the member named "1". A miss is null, never an error, as
  // is a lookup in something that is no container.
  const Case cases[] = {
      {"array by number", array, Num(1), "b", false},
      {"array by text with spaces", array, Str(" 2 "), "c", false},
      {"array by signed text", array, Str("+0"), "a", false},
      {"array fraction", array, Str("1.5"), "", true},
      {"array negative", array, Str("-1"), "", true},
      {"array index equal to count", array, Num(3), "", true},
      {"array index past int64", array, Num(1e21), "", true},
      {"array by word", array, Str("x"), "", true},
      {"object by trimmed name", object, Str(" name "), "Ann", false},
      {"object by number text", object, Num(1), "one", false},
      {"object missing member", object, Str("other"), "", true},
      {"string container", Str("abc"), Num(0), "", true},
      {"null container", V::Null(), Str("a"), "", true},
  };
  for (const auto& c : cases) {
    V got = GetStructuredValue(c.container, c.key);
    EXPECT_EQ(got.IsNull(), c.want_null) << c.name;
    EXPECT_EQ(got.String(), c.want) << c.name;
  }
}

TEST(ScriptValueTest, GlobalConversions) {
  struct Case {
    const char* name;
    V value;
    // False for objects and arrays, though the conversion below still accepts them and stores
    // their JSON text. A caller that wants to refuse them has to ask first.
    bool persistable;
    std::string kind;
    V read_back;
  };
  const Case cases[] = {
      {"number", Num(2.5), true, "number", Num(2.5)},
      {"boolean", V::FromBool(true), true, "boolean", V::FromBool(true)},
      {"string", Str("hi"), true, "string", Str("hi")},
      {"null reads back as the empty string", V::Null(), true, "string", Str("")},
      {"object", Obj({{"a", Num(1)}}), false, "string", Str(R"({"a":1})")},
      {"array", Arr({Num(1)}), false, "string", Str("[1]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportsGlobalPersistence(c.value), c.persistable) << c.name;
    db::EventScriptGlobalValue global = GlobalValueFromScriptValue("counter", c.value);
    EXPECT_EQ(global.name, "counter") << c.name;
    EXPECT_EQ(global.kind, c.kind) << c.name;
    V back = ScriptValueFromGlobal(global);
    // The text alone would not show that a stored null returns as a string, since both read as "".
    EXPECT_EQ(back.kind(), c.read_back.kind()) << c.name;
    EXPECT_EQ(back.String(), c.read_back.String()) << c.name;
    // The language's own account of what a global keeps agrees with the store's round trip.
    V kept = GlobalFormOf(c.value);
    EXPECT_EQ(kept.kind(), c.read_back.kind()) << c.name;
    EXPECT_EQ(kept.String(), c.read_back.String()) << c.name;
  }
  db::EventScriptGlobalValue number = GlobalValueFromScriptValue("n", Num(-0.0));
  // -0.0 equals 0 in this comparison, so the sign needs the check of its own that follows.
  EXPECT_EQ(number.number_value, 0);
  EXPECT_TRUE(std::signbit(number.number_value));
  db::EventScriptGlobalValue odd;
  odd.kind = "weird";
  odd.string_value = "text";
  // A stored kind that is not recognised is read as a string from string_value.
  EXPECT_TRUE(ScriptValueFromGlobal(odd).IsString());
}

TEST(ScriptValueTest, CopiesShareAndUpdatesCopyOnWrite) {
  // The name is 20 bytes long so that its text should sit in a block of its own; a short text held
  // inside the value would have another address in each copy, and the sharing could not be seen.
  V original = Obj({{"stats", Obj({{"kills", Num(1)}, {"name", Str(std::string(20, 'n'))}})}});
  V shared = original;
  const std::vector<std::string> path = {"stats", "kills"};
  // Both the outer object and stats are reached from original as well, so the update has to copy
  // each of them on the way down to kills.
  ASSERT_TRUE(SetValuePath(path, shared, Num(2)).has_value());
  EXPECT_EQ(original.String(), R"({"stats":{"kills":1,"name":"nnnnnnnnnnnnnnnnnnnn"}})");
  EXPECT_EQ(shared.String(), R"({"stats":{"kills":2,"name":"nnnnnnnnnnnnnnnnnnnn"}})");
  // The untouched member is still shared, not copied.
  EXPECT_EQ(original.Find("stats")->Find("name")->Text().data(),
            shared.Find("stats")->Find("name")->Text().data());
}

TEST(ScriptValueTest, AssigningAPartToItsWhole) {
  const std::string text(40, 't');
  V value = Obj({{"a", Str(text)}, {"b", Arr({Str(text)})}});
  // The right side lives inside the block that the left side is about to let go. The assignment
  // must take hold of the part before it releases the whole, or it would read freed memory.
  value = *value.Find("a");
  EXPECT_EQ(value.Text(), text);
  value = Obj({{"b", Arr({Str(text)})}});
  V moved_out = std::move(value);
  value = moved_out.Find("b")->Items()[0];
  // Releasing the old contents of moved_out drops the array that held this text, so the text
  // survives through the hold being moved in.
  moved_out = std::move(value);
  EXPECT_EQ(moved_out.Text(), text);
  // A value moved from is left as the zero value, so it can be tested and assigned again.
  EXPECT_TRUE(value.IsNone());
}

TEST(ScriptValueTest, SoleHolderIsUpdatedInPlace) {
  V value = Obj({{"a", Num(1)}, {"b", Num(2)}});
  // The address of the entries tells an update in place from a copy, which would have a new one.
  // No second value may share the object here, or the update would have to copy it.
  const ScriptObjectEntry* before = value.Entries().data();
  const std::vector<std::string> path = {"a"};
  ASSERT_TRUE(SetValuePath(path, value, Num(5)).has_value());
  EXPECT_EQ(value.Entries().data(), before);
  EXPECT_EQ(value.String(), R"({"a":5,"b":2})");
}

TEST(ScriptValueTest, DepthFollowsUpdates) {
  V value = V::EmptyObject();
  const std::vector<std::string> deep = {"a", "b", "c"};
  // Missing objects are made along the path, giving {"a":{"b":{"c":1}}}, which is 3 levels deep.
  ASSERT_TRUE(SetValuePath(deep, value, Num(1)).has_value());
  EXPECT_EQ(value.Depth(), 3);
  // Deleting returns the new value, whereas SetValuePath changes its argument. The emptied parent
  // stays as {"a":{}}, hence a depth of 2.
  value = DeleteValuePath(std::vector<std::string>{"a", "b"}, value);
  EXPECT_EQ(value.Depth(), 2);
  ASSERT_TRUE(SetValuePath(std::vector<std::string>{"a"}, value, Str("flat")).has_value());
  // A scalar adds no level, so replacing the inner object leaves the outer one alone. The depth
  // has to go down as well as up when members change.
  EXPECT_EQ(value.Depth(), 1);
}

TEST(ScriptValueTest, VeryDeepValueIsFreedWithoutRecursion) {
  // Deeper than any script may build, to show that freeing does not recurse per level.
  V value = Str("leaf");
  for (int i = 0; i < 200000; ++i) value = Arr({std::move(value)});
  // Drops the last holder of the chain, so 200,000 levels are freed here. With a nested call for
  // each level the stack could run out, and the failure would be a crash, not a failed check.
  value = V();
  SUCCEED();
}

// Blocks made under a run's memory budget are counted, in-place growth too, and counted off
// as they are freed, so a run that drops what it made is back where it started. Blocks made
// outside the run, and copies that share a block, cost it nothing.
TEST(ScriptValueTest, BlocksCountInTheRunningBudget) {
  // Made before the scope opens, so its block belongs to no budget and the copy below costs
  // nothing.
  const V outside = Str(std::string(100, 'o'));
  ScriptMemoryBudget budget;
  {
    ScriptMemoryScope scope(budget);
    EXPECT_EQ(script::internal::active_script_memory, &budget);
    EXPECT_NE(budget.id, 0u);
    V copy = outside;
    V small = Str("inline");
    EXPECT_EQ(budget.used, 0u);
    {
      V text = Str(std::string(1000, 't'));
      // The 1000 bytes of text and a small overhead of less than 100 bytes for the block itself.
      EXPECT_GT(budget.used, 1000u);
      EXPECT_LT(budget.used, 1100u);
      const size_t after_text = budget.used;
      V same = text;
      EXPECT_EQ(budget.used, after_text);
      ObjectBuilder b(V::FromObject({{"a", Num(1)}}));
      for (int i = 0; i < 100; ++i) {
        // The names are 41 or 42 bytes long, which gives the lower bound of 100 times 40 checked
        // below. The text in each array is shared, so its 1000 bytes are not counted again.
        b.Set(std::string(40, 'n') + std::to_string(i), Arr({text, Num(i)}));
      }
      V object = b.Build();
      EXPECT_GT(budget.used, after_text + 100 * 40);
      V edited = object;  // shared: the next change copies it
      ASSERT_TRUE(SetValuePath(std::vector<std::string>{"a"}, edited, Num(2)));
      ObjectBuilder shrink(std::move(object));  // the sole holder now: changed in place
      // Erasing in place has to count off the names and arrays it frees; anything missed would
      // show as a remainder when the block ends.
      for (int i = 0; i < 50; ++i) shrink.Erase(std::string(40, 'n') + std::to_string(i));
      object = shrink.Build();
    }
    // All the values of the inner block are gone by now, so zero shows that growing, copying and
    // shrinking each counted off exactly what they had counted on.
    EXPECT_EQ(budget.used, 0u);
  }
  EXPECT_EQ(script::internal::active_script_memory, nullptr);
  // Freed after its run, a block is not counted off any more.
  V kept;
  {
    ScriptMemoryScope scope(budget);
    kept = Str(std::string(1000, 'k'));
  }
  // Read after the scope has closed but while the block still lives, so its size is in the figure.
  const size_t with_kept = budget.used;
  kept = V();
  EXPECT_EQ(budget.used, with_kept);
}

TEST(ScriptValueTest, PlainData) {
  auto grant = std::make_shared<DiscordMentionGrant>();
  grant->everyone = true;
  V value = Obj({{"s", V::FromString("@everyone", grant)},
                 {"n", Num(1.5)},
                 {"b", V::FromBool(false)},
                 {"z", V::Null()},
                 {"l", Arr({Num(1), Str("x")})}});
  JSONValue plain = ToInterface(value);
  ASSERT_TRUE(plain.is_object());
  // Plain data has no place for the grant, so only the text comes through.
  EXPECT_EQ(plain["s"], "@everyone");
  EXPECT_EQ(plain["n"], 1.5);
  EXPECT_EQ(plain["b"], false);
  EXPECT_TRUE(plain["z"].is_null());
  EXPECT_EQ(plain["l"].size(), 2u);
  Result<std::string> encoded = EncodeJSON(plain);
  ASSERT_TRUE(encoded.has_value());
  // The two writers must agree byte for byte, order of names included, although the members were
  // given unsorted.
  EXPECT_EQ(*encoded, value.String());
  // JSON has no counterpart for the zero value, so it becomes null, and the difference between the
  // two is lost.
  EXPECT_TRUE(ToInterface(V()).is_null());
}

TEST(ScriptValueTest, KindNames) {
  EXPECT_EQ(KindName(Str("").kind()), "string");
  EXPECT_EQ(KindName(Num(0).kind()), "number");
  EXPECT_EQ(KindName(V::FromBool(true).kind()), "boolean");
  EXPECT_EQ(KindName(V::Null().kind()), "null");
  EXPECT_EQ(KindName(V::EmptyObject().kind()), "object");
  EXPECT_EQ(KindName(V::EmptyArray().kind()), "array");
  // The zero value has a kind of its own without a name, which keeps it apart from "null".
  EXPECT_EQ(KindName(V().kind()), "");
}

}  // namespace
}  // namespace vesk::eventing
