/*
 * Pins the semantics of the script operators at two levels: whole expressions run through the
 * parser and interpreter, and direct calls to the evaluation, coercion and collection functions.
 * The first level sees an error with its line number, the second the bare message. Operands are
 * coerced to the number, integer or text an operator needs, and the first failure becomes the
 * result. Beyond plain results, the tests follow mention grants through +, the size limit on
 * joined text and the order in which for each visits a collection.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "base/text.h"
#include "run_script.h"
#include "script/limits.h"
#include "script/mentions.h"
#include "script/operators.h"
#include "script_values.h"

namespace vesk::eventing {

using script::BinaryOp;
using script::CoerceScriptNumber;
using script::CompareScriptValues;
using script::EvaluateBinaryOperation;
using script::ExpectScriptInteger;
using script::ExpectScriptNumber;
using script::ExpectScriptText;
using script::kMaxScriptTextBytes;
using script::PlusChain;
using script::ScriptCollection;
using script::ScriptCollectionValues;
using script::ScriptValue;

namespace {

using testing::Describe;
using testing::RunOptions;
using testing::RunScript;
using V = ScriptValue;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each expression runs as `set local.r = <expr>` through the parser and the interpreter.
TEST(ScriptOperatorsTest, OperatorTable) {
  struct Case {
    // nosuch() serves as a probe: it fails the run as soon as it is evaluated, so the error tells
    // how far evaluation got. In `$obj + nosuch()` both operands are evaluated before + checks
    // them, so the unknown function is reported. In `1 + $obj + nosuch()` the first + is applied
    // before the third operand is touched, so the object is reported instead.
    std::string expr;
    std::string want;  // "kind:text" of local.r, or the run's error text
  };
  // Some numeric rows look odd but follow from doubles. "9007199254740993" is 2^53 + 1, rounds to
  // 9007199254740992 and so leaves 2 modulo 10. Arithmetic may overflow to infinity, as "1e308" *
  // 10 does, while a text that is itself out of range, like "1e400", is refused; one that
  // underflows becomes 0. For %, both 2^63 and -2^63 are refused. NaN is neither below nor above
  // 1, yet <= and >= hold, which fits a three-way comparison that yields 0.
  const Case cases[] = {
      // + adds two numbers and joins everything else as text.
      {R"("2" + 3)", "string:23"},
      {"2 + 3", "number:5"},
      {"true + 1", "string:true1"},
      {"null + 1", "string:1"},
      {"null + null", "string:"},
      {R"("a" + 1.5 + false)", "string:a1.5false"},
      {"$obj + 1", "line 1: operator '+' cannot be used with object or array values"},
      {R"("x" + $obj)", "line 1: operator '+' cannot be used with object or array values"},
      // A chain of + applies each + in turn: numbers add up until a text joins in.
      {R"(1 + 2 + "x" + 1 + 2)", "string:3x12"},
      {R"("" + 1 + 2)", "string:12"},
      {R"(1 + (2 + "x"))", "string:12x"},
      {"$obj + nosuch()", R"(line 1: unsupported function "nosuch")"},
      {"1 + $obj + nosuch()", "line 1: operator '+' cannot be used with object or array values"},
      // - * / coerce trimmed numeric texts.
      {R"("2" - 1)", "number:1"},
      {R"("2" * "3")", "number:6"},
      {R"(" 7 " - 2)", "number:5"},
      {R"("abc" - 1)", "line 1: operator '-' requires a numeric value"},
      {R"(1 * "")", "line 1: operator '*' requires a numeric value"},
      {"true * 1", "line 1: operator '*' requires a numeric value"},
      {R"("0x1p-2" * 1)", "number:0.25"},
      {R"("1e3" / 10)", "number:100"},
      {R"(".5" * 2)", "number:1"},
      {R"("inf" * 1)", "number:+Inf"},
      {R"("-Infinity" - 0)", "number:-Inf"},
      {R"("1e308" * 10)", "number:+Inf"},
      {R"("1e400" - 0)", "line 1: operator '-' requires a numeric value"},
      {R"("1e-400" * 1)", "number:0"},
      {R"("1_000" - 0)", "number:1000"},  // digits separated as in a number literal
      {R"("_1" - 0)", "line 1: operator '-' requires a numeric value"},
      {R"("nan" * 0)", "number:NaN"},
      {"5 / 0", "line 1: division by zero"},
      {"0 / 0", "line 1: division by zero"},
      {"5 / -0", "line 1: division by zero"},
      {"7 / 2", "number:3.5"},
      // % works on integers and truncates toward zero.
      {"5 % 0", "line 1: modulo by zero"},
      {"7 % 2.5", "line 1: operator '%' requires an integer value"},
      {"7 % 2", "number:1"},
      {"-7 % 3", "number:-1"},
      {"7 % -3", "number:1"},
      {"7.0 % -1", "number:0"},
      {R"("12" % "5")", "number:2"},
      {R"("nan" % 2)", "line 1: operator '%' requires an integer value"},
      {R"("inf" % 2)", "line 1: operator '%' requires an integer value"},
      {R"(7 % "-inf")", "line 1: operator '%' requires an integer value"},
      {R"("9223372036854775808" % 2)", "line 1: operator '%' requires an integer value"},
      {R"("-9223372036854775808" % 2)", "line 1: operator '%' requires an integer value"},
      {R"("9007199254740993" % 10)", "number:2"},
      {R"("x" % 2)", "line 1: operator '%' requires a numeric value"},
      // Equality is loose.
      {R"("1" == 1)", "boolean:true"},
      {R"("1" != 1)", "boolean:false"},
      {R"(true == "yes")", "boolean:true"},
      {R"(null == "")", "boolean:true"},
      // Ordering: numbers when both coerce, else strings byte-wise.
      {R"("10" > "9")", "boolean:true"},
      {R"("10" > "9a")", "boolean:false"},
      {R"("B" < "a")", "boolean:true"},
      {R"("ab" < "abc")", "boolean:true"},
      {R"("1" < 1)", "boolean:false"},
      {R"("1" <= 1)", "boolean:true"},
      {R"("nan" < 1)", "boolean:false"},
      {R"("nan" > 1)", "boolean:false"},
      {R"("nan" <= 1)", "boolean:true"},
      {R"("nan" >= 1)", "boolean:true"},
      {R"(10 > "abc")",
       "line 1: comparison requires both values to be numbers or both values to be strings"},
      {"true > false",
       "line 1: comparison requires both values to be numbers or both values to be strings"},
      {"null < 1",
       "line 1: comparison requires both values to be numbers or both values to be strings"},
      // Logical operators decide on truthiness, give booleans and skip what they need not
      // evaluate (an unknown function would fail).
      {R"("a" and "b")", "boolean:true"},
      {R"("a" and " ")", "boolean:false"},
      {"0 or 2", "boolean:true"},
      {"false and nosuch()", "boolean:false"},
      {"1 or nosuch()", "boolean:true"},
      {R"(true and nosuch())", R"(line 1: unsupported function "nosuch")"},
      {R"(not "")", "boolean:true"},
      {"not $obj", "boolean:false"},
      // Unary minus.
      {R"(-"3")", "number:-3"},
      {R"(-"x")", "line 1: operator '-' requires a numeric value"},
      {"-(2 - 5)", "number:3"},
      // The first failure ends the evaluation.
      {"(1 / 0) + nosuch()", "line 1: division by zero"},
  };
  // One token with a member path is enough to make $obj an object, which the container errors and
  // `not $obj` rely on.
  RunOptions options;
  options.tokens = {{"$obj.a", "1"}};
  for (const auto& c : cases) {
    testing::ScriptRun run = RunScript("set local.r = " + c.expr, options);
    ASSERT_TRUE(run.parsed) << c.expr << ": " << run.error;
    // A failed run is judged by its error alone. Otherwise the text after "r=" in the dumped
    // locals is the kind and value of local.r, the only local the script sets.
    std::string got = run.error;
    if (got.empty()) got = run.locals.substr(run.locals.find("r=") + 2);
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

TEST(ScriptOperatorsTest, OperatorsOnArraysAndByText) {
  V array = V::FromArray({V::FromNumber(1)});
  Result<V> joined = EvaluateBinaryOperation(BinaryOp::kAdd, array, V::FromString("x"));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message(), "operator '+' cannot be used with object or array values");
  // An array fails - as a value that is not numeric; the separate container message belongs to +,
  // which would otherwise have to join the array as text.
  Result<V> sub = EvaluateBinaryOperation(BinaryOp::kSub, V::FromNumber(1), array);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().message(), "operator '-' requires a numeric value");

  Result<V> by_text = EvaluateBinaryOperation("*", V::FromString("4"), V::FromNumber(2));
  ASSERT_TRUE(by_text.has_value());
  EXPECT_EQ(Describe(*by_text), "number:8");
  // The overload that takes the operator as text refuses `and` too: both operands arrive already
  // evaluated, so it could not skip the right one. The refused text is quoted, which keeps the
  // empty operator visible in the message.
  for (std::string_view op : {"and", "**", "", "=<"}) {
    Result<V> got = EvaluateBinaryOperation(op, V::FromNumber(1), V::FromNumber(2));
    ASSERT_FALSE(got.has_value()) << op;
    EXPECT_EQ(got.error().message(), "unsupported operator " + GoQuote(op));
  }

  // The callback receives the three-way result of the comparison, not the values. " 2 " is trimmed
  // and coerced to 2, so both sides are numbers and the callback sees 0.
  Result<V> between =
      CompareScriptValues([](int c) { return c == 0; }, V::FromString(" 2 "), V::FromNumber(2));
  ASSERT_TRUE(between.has_value());
  EXPECT_TRUE(between->Bool());
}

TEST(ScriptOperatorsTest, ChecksSharedWithBuiltins) {
  struct Case {
    V value;
    std::string number;   // ExpectScriptNumber: the number's text, or the error
    std::string integer;  // ExpectScriptInteger
    std::string text;     // ExpectScriptText
  };
  // The name passed to each check, here "f", opens its error message, so a builtin and an operator
  // can share one check and still name themselves.
  const std::string kNotNumeric = "f requires a numeric value";
  const std::string kNotInteger = "f requires an integer value";
  const std::string kContainer = "f cannot be used with object or array values";
  // The columns differ because each check keeps a different amount of the input. "-0" keeps its
  // sign as a number and as text but is 0 as an integer, and " 42 " keeps its spaces only as text.
  // "12345678901234567" lies above 2^53, where doubles are 2 apart, so it becomes
  // 12345678901234568 before the integer check sees it. "0x10" is not numeric, although the table
  // above accepts "0x1p-2": a hexadecimal text needs its p exponent.
  const Case cases[] = {
      {V::FromNumber(3), "3", "3", "3"},
      {V::FromNumber(-2.5), "-2.5", kNotInteger, "-2.5"},
      {V::FromNumber(kNaN), "NaN", kNotInteger, "NaN"},
      {V::FromNumber(9223372036854775807.0), "9223372036854776000", kNotInteger,
       "9223372036854776000"},  // 2^63
      {V::FromNumber(-9223372036854774784.0), "-9223372036854775000", "-9223372036854774784",
       "-9223372036854775000"},  // the integral double nearest below 2^63 in magnitude
      {V::FromString(" 42 "), "42", "42", " 42 "},
      {V::FromString("+5"), "5", "5", "+5"},
      {V::FromString("-0"), "-0", "0", "-0"},
      {V::FromString("1."), "1", "1", "1."},
      {V::FromString("0x10"), kNotNumeric, kNotNumeric, "0x10"},
      {V::FromString("12345678901234567"), "12345678901234568", "12345678901234568",
       "12345678901234567"},
      {V::FromString(""), kNotNumeric, kNotNumeric, ""},
      {V::FromBool(true), kNotNumeric, kNotNumeric, "true"},
      {V::Null(), kNotNumeric, kNotNumeric, ""},
      {V::EmptyObject(), kNotNumeric, kNotNumeric, kContainer},
      {V::EmptyArray(), kNotNumeric, kNotNumeric, kContainer},
  };
  for (const auto& c : cases) {
    Result<double> n = ExpectScriptNumber("f", c.value);
    // The double is printed through a ScriptValue so that the expected text follows the script's
    // own number format, in which 2^63 reads 9223372036854776000.
    EXPECT_EQ(n ? V::FromNumber(*n).String() : n.error().message(), c.number) << Describe(c.value);
    Result<int64_t> i = ExpectScriptInteger("f", c.value);
    EXPECT_EQ(i ? std::to_string(*i) : i.error().message(), c.integer) << Describe(c.value);
    Result<std::string> t = ExpectScriptText("f", c.value);
    EXPECT_EQ(t ? *t : t.error().message(), c.text) << Describe(c.value);
    // Coercion must succeed for exactly the values the numeric check accepts. The expected error
    // text doubles as the marker for failure here, so a row that should fail has to use
    // kNotNumeric itself.
    EXPECT_EQ(CoerceScriptNumber(c.value).has_value(), c.number != kNotNumeric)
        << Describe(c.value);
  }
  // Negative zero keeps its sign through the fast path, as ParseFloat reads it.
  EXPECT_TRUE(std::signbit(*CoerceScriptNumber(V::FromString("-0"))));
}

using testing::Grant;

TEST(ScriptOperatorsTest, PlusMergesMentionGrants) {
  // The grant is given explicitly next to the text; the mention syntax inside the string would not
  // create one.
  V user = V::FromString("<@111111111111111111>", Grant({"111111111111111111"}, {}));
  V role = V::FromString("<@&222222222222222222>", Grant({}, {"222222222222222222"}));
  V plain = V::FromString("hi ");

  Result<V> both = EvaluateBinaryOperation(BinaryOp::kAdd, user, role);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Text(), "<@111111111111111111><@&222222222222222222>");
  ASSERT_NE(both->Mentions(), nullptr);
  EXPECT_EQ(both->Mentions()->user_ids, std::vector<std::string>{"111111111111111111"});
  EXPECT_EQ(both->Mentions()->role_ids, std::vector<std::string>{"222222222222222222"});

  // The joined text names the user twice, but the merged grant lists the id once.
  Result<V> twice = EvaluateBinaryOperation(BinaryOp::kAdd, user, user);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->Mentions()->user_ids, std::vector<std::string>{"111111111111111111"});

  // A side without a grant must not wipe out the grant of the other side.
  Result<V> one_side = EvaluateBinaryOperation(BinaryOp::kAdd, plain, user);
  ASSERT_TRUE(one_side.has_value());
  ASSERT_NE(one_side->Mentions(), nullptr);
  EXPECT_EQ(one_side->Mentions()->user_ids, std::vector<std::string>{"111111111111111111"});

  // Texts without grants, numbers and comparisons carry none.
  EXPECT_EQ(EvaluateBinaryOperation(BinaryOp::kAdd, plain, plain)->Mentions(), nullptr);
  // This + adds instead of joining, so there is no text for a grant to belong to.
  EXPECT_EQ(EvaluateBinaryOperation(BinaryOp::kAdd, V::FromNumber(1), V::FromNumber(2))->Mentions(),
            nullptr);
  // Both operands carry a grant here, but the boolean that == returns does not inherit it.
  EXPECT_EQ(EvaluateBinaryOperation(BinaryOp::kEq, user, user)->Mentions(), nullptr);
}

TEST(ScriptOperatorsTest, PlusChainJoinsOnceWithEveryGrant) {
  V user = V::FromString("<@111111111111111111>", Grant({"111111111111111111"}, {}));
  V role = V::FromString("<@&222222222222222222>", Grant({}, {"222222222222222222"}));
  // The chain starts as a number: 1 and 2 are added to 3, and the first text turns the running
  // value into "3" plus that text. From then on each operand is appended as text, null as nothing
  // and true as "true".
  PlusChain chain(V::FromNumber(1));
  ASSERT_TRUE(chain.Add(V::FromNumber(2)).has_value());
  ASSERT_TRUE(chain.Add(user).has_value());
  ASSERT_TRUE(chain.Add(V::FromString(" and ")).has_value());
  ASSERT_TRUE(chain.Add(user).has_value());
  ASSERT_TRUE(chain.Add(role).has_value());
  ASSERT_TRUE(chain.Add(V::Null()).has_value());
  ASSERT_TRUE(chain.Add(V::FromBool(true)).has_value());
  V joined = chain.Finish();
  EXPECT_EQ(joined.Text(),
            "3<@111111111111111111> and <@111111111111111111><@&222222222222222222>true");
  // The user was added twice and the role once, with plain text in between, so the grant has to be
  // gathered over the whole chain and freed of duplicates.
  ASSERT_NE(joined.Mentions(), nullptr);
  EXPECT_EQ(joined.Mentions()->user_ids, std::vector<std::string>{"111111111111111111"});
  EXPECT_EQ(joined.Mentions()->role_ids, std::vector<std::string>{"222222222222222222"});

  // A chain that starts with a text never adds numbers: 1 is appended as a digit.
  PlusChain short_text(V::FromString("ab"));
  ASSERT_TRUE(short_text.Add(V::FromNumber(1)).has_value());
  EXPECT_EQ(Describe(short_text.Finish()), "string:ab1");

  // With no text in the chain, Finish gives a number and not the text "3".
  PlusChain numbers(V::FromNumber(1));
  ASSERT_TRUE(numbers.Add(V::FromNumber(2)).has_value());
  EXPECT_EQ(Describe(numbers.Finish()), "number:3");

  // The limit is inclusive. A text of exactly 1048576 bytes is accepted, adding an empty text
  // keeps it there, and the next single byte makes Add itself fail, without waiting for Finish.
  PlusChain too_long(V::FromString(std::string(kMaxScriptTextBytes, 'x')));
  ASSERT_TRUE(too_long.Add(V::FromString("")).has_value());
  Status over = too_long.Add(V::FromString("y"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "operator '+' exceeded the 1048576 byte text limit");
}

TEST(ScriptOperatorsTest, ForEachWalksArrayItemsAndObjectValuesInKeyOrder) {
  RunOptions options;
  // The members are given out of order on purpose, b before a, so that the log order 1, 2, 3 can
  // only come from sorting by key. $n has no members and stays a plain value.
  options.tokens = {{"$o.b", "2"}, {"$o.a", "1"}, {"$o.c", "3"}, {"$n", "5"}};
  // The body unsets the loop variable on each pass. The loop must not depend on it to find its
  // place, and has to set it afresh for the next value.
  testing::ScriptRun run = RunScript(
      "for each local.v in $o\n"
      "  log(local.v)\n"
      "  unset local.v\n"
      "end\n",
      options);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.outputs, "log:1|log:2|log:3");

  testing::ScriptRun number = RunScript("log(1)\nfor each local.v in 3\nend\n", options);
  EXPECT_EQ(number.error, "line 2: for each requires an array or object collection");
  testing::ScriptRun text = RunScript("for each local.v in $n\nend\n", options);
  EXPECT_EQ(text.error, "line 1: for each requires an array or object collection");

  // The array is a temporary that ends with this statement, while the collection is read
  // afterwards, so the collection has to keep the values alive.
  Result<ScriptCollection> items =
      ScriptCollectionValues(V::FromArray({V::FromString("x"), V::FromNumber(2)}));
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(Describe((*items)[0]), "string:x");
  EXPECT_EQ(Describe((*items)[1]), "number:2");
  // An empty object is a valid collection with nothing to visit; null is an error and not an empty
  // loop.
  EXPECT_EQ(ScriptCollectionValues(V::EmptyObject())->size(), 0u);
  EXPECT_FALSE(ScriptCollectionValues(V::Null()).has_value());
}

}  // namespace
}  // namespace vesk::eventing
