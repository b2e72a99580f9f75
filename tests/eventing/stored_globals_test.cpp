// The script values a global keeps and the stored globals they become and come back from.
#include "eventing/stored_globals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::eventing {
namespace {

using V = ScriptValue;

V Str(std::string_view s) { return V::FromString(s); }
V Num(double n) { return V::FromNumber(n); }
V Obj(std::vector<ScriptObjectEntry> entries) { return V::FromObject(std::move(entries)); }
V Arr(std::vector<V> items) { return V::FromArray(std::move(items)); }

// Each case is converted to a stored global and back, then compared with what GlobalFormOf says
// the global keeps.
TEST(StoredGlobalsTest, GlobalConversions) {
  struct Case {
    const char* name;
    V value;
    bool persistable;
    std::string kind;
    V read_back;
  };
  // An object or array is not persistable, yet it still converts: it becomes its JSON text, so an
  // array holding 1 is stored as the string [1] and comes back as a string, not an array.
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
    // The kind is compared as well as the text, because a number and a string can print alike.
    EXPECT_EQ(back.kind(), c.read_back.kind()) << c.name;
    EXPECT_EQ(back.String(), c.read_back.String()) << c.name;
    // The language's own account of what a global keeps agrees with the store's round trip.
    V kept = GlobalFormOf(c.value);
    EXPECT_EQ(kept.kind(), c.read_back.kind()) << c.name;
    EXPECT_EQ(kept.String(), c.read_back.String()) << c.name;
  }
  db::EventScriptGlobalValue number = GlobalValueFromScriptValue("n", Num(-0.0));
  EXPECT_EQ(number.number_value, 0);
  // Negative zero compares equal to 0, so the check above would pass even if the sign were lost;
  // only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(number.number_value));
  db::EventScriptGlobalValue odd;
  odd.kind = "weird";
  odd.string_value = "text";
  // A kind the store does not know is read back as a string instead of failing.
  EXPECT_TRUE(ScriptValueFromGlobal(odd).IsString());
}

}  // namespace
}  // namespace vesk::eventing
