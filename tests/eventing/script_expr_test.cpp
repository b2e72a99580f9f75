/*
 * Tests the expression front end of event scripts at two levels: TokenizeExpression, which cuts
 * text into kinds and texts, and ParseExpression, which builds a tree. Trees are compared in the
 * prefix form ExprOutline writes, so grouping can be read straight from a string. Failures are
 * compared by their full message, which makes the choice of the reported error part of the
 * contract. The last test bounds the depth of the tree, from both sides of the limit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "outline.h"
#include "script/expr.h"
#include "script/limits.h"

namespace vesk::eventing {

using script::ExprToken;
using script::ExprTokenKind;
using script::ParseExpression;
using script::ScriptCall;
using script::ScriptExprPtr;
using script::ScriptLiteral;
using script::TokenizeExpression;

namespace {

using testing::ExprOutline;
using testing::Repeat;

constexpr char kNestingError[] = "expression is nested deeper than 200 levels";

// A string token carries its decoded content without the quotes. Escaped braces come out as the
// bytes 1 and 2, which keeps them apart from the braces of a real placeholder; the parser's
// outlines below show them as {{ and }} again.
TEST(ExprTokenizerTest, Tokens) {
  struct Case {
    std::string text;
    std::vector<std::pair<ExprTokenKind, std::string>> tokens;  // without the final eof
  };
  using K = ExprTokenKind;
  // Digits and dots are gathered into one number token without a check, so 1.2.3 passes here and
  // is refused only by the parser. A sign straight after $ and digits belongs to the variable:
  // $1-1 is $1- and 1, while $abc-1 is a variable, a minus and a number.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a_1+_b", {{K::kIdent, "a_1"}, {K::kPlus, "+"}, {K::kIdent, "_b"}}},
      {"1.2.3 1..5 007", {{K::kNumber, "1.2.3"}, {K::kNumber, "1..5"}, {K::kNumber, "007"}}},
      {"1e5", {{K::kNumber, "1"}, {K::kIdent, "e5"}}},
      {"$1-1", {{K::kVariable, "$1-"}, {K::kNumber, "1"}}},
      {"$2+3", {{K::kVariable, "$2+"}, {K::kNumber, "3"}}},
      {"$12+-", {{K::kVariable, "$12+"}, {K::kMinus, "-"}}},
      {"$abc-1", {{K::kVariable, "$abc"}, {K::kMinus, "-"}, {K::kNumber, "1"}}},
      {"$ $.x", {{K::kVariable, "$"}, {K::kVariable, "$"}, {K::kDot, "."}, {K::kIdent, "x"}}},
      {"<= >= == != < > @@",
       {{K::kLessEqual, "<="},
        {K::kGreaterEqual, ">="},
        {K::kEqual, "=="},
        {K::kNotEqual, "!="},
        {K::kLess, "<"},
        {K::kGreater, ">"},
        {K::kCapture, "@@"}}},
      {"(),.*/%-",
       {{K::kLParen, "("},
        {K::kRParen, ")"},
        {K::kComma, ","},
        {K::kDot, "."},
        {K::kStar, "*"},
        {K::kSlash, "/"},
        {K::kPercent, "%"},
        {K::kMinus, "-"}}},
      {R"("a\"b" "x\{{y\}}" "")",
       {{K::kString, "a\"b"}, {K::kString, "x\x01y\x02"}, {K::kString, ""}}},
  };
  for (const auto& c : cases) {
    Result<std::vector<ExprToken>> got = TokenizeExpression(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    // The extra one is the end token, which even empty or blank text yields. The check is fatal
    // because the loop indexes the result by the expected count.
    ASSERT_EQ(got->size(), c.tokens.size() + 1) << c.text;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ((*got)[i].kind, c.tokens[i].first) << c.text << " token " << i;
      EXPECT_EQ((*got)[i].text, c.tokens[i].second) << c.text << " token " << i;
    }
    EXPECT_EQ(got->back().kind, K::kEof) << c.text;
  }
}

TEST(ExprParserTest, Outlines) {
  struct Case {
    std::string text;
    std::string outline;
  };
  // Operators of one level group from the left, and *, / and % bind tighter than +: 1 + 2 * 3 % 4
  // becomes 2 * 3 first, then % 4, then the sum. The word not binds tighter than ==, so not a == b
  // negates a alone. A minus before a number is folded into the constant, even through parentheses
  // or a second minus, but stays a node before strings and references.
  const Case cases[] = {
      {"a < b < c", "(< (< a b) c)"},
      {"a == b != c", "(!= (== a b) c)"},
      {"1 + 2 * 3 % 4", "(+ 1 (% (* 2 3) 4))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a or b and c", "(or a (and b c))"},
      {"not x and y", "(and (not x) y)"},
      {"not a == b", "(== (not a) b)"},
      {"NOT x", "(not x)"},
      {"x AnD y", "(and x y)"},
      {"x OR y", "(or x y)"},
      {"a <= b >= c > d", "(> (>= (<= a b) c) d)"},
      {"\"not\"", R"("not")"},
      {"TRUE", "true"},
      {"False", "false"},
      {"NULL", "null"},
      {"-5", "-5"},
      {"-(5)", "-5"},
      {"- -7", "7"},
      {"-0", "-0"},
      {"-\"a\"", R"((- "a"))"},
      {"-$x", "(- $x)"},
      {"-x.y", "(- x.y)"},
      {"not not x", "(not (not x))"},
      {"007", "7"},
      {"1.", "1"},
      {"$1 - 1", "(- $1 1)"},
      {"$abc-1", "(- $abc 1)"},
      {"f()", "f()"},
      {"Lower(x)", "Lower(x)"},
      {"f(a, b + 1, g(c))", "f(a, (+ b 1), g(c))"},
      {"@@(\"save\")", R"(@@("save"))"},
      {"@@ (\"save\")", R"(@@("save"))"},
      {"@@(\"info\").x", R"([@@("info")].x)"},
      {"(a).b.c", "[[a].b].c"},
      {"f().a.b", "[[f()].a].b"},
      {"(f(x))", "f(x)"},
      {"$player.name", "$player.name"},
      {"local.stats.kills", "local.stats.kills"},
      {"global.count", "global.count"},
      {"$2-", "$2-"},
      {"\"hi {{$player.name}}\"", R"((tmpl "hi " {$player.name}))"},
      {"\"\\{{x\\}}\"", R"("{{x}}")"},
      {"a\t+\tb", "(+ a b)"},
  };
  for (const auto& c : cases) {
    Result<ScriptExprPtr> got = ParseExpression(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(ExprOutline(**got), c.outline) << c.text;
  }
  // Negative zero equals zero, so only the sign bit tells them apart. Folding the minus as 0 - x
  // would lose it, since 0 - 0 is positive zero.
  Result<ScriptExprPtr> negative_zero = ParseExpression("-0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit((*negative_zero)->As<ScriptLiteral>().value.Number()));
  // Reads the stored name itself, which must keep the letter case of the source and not be folded
  // on parsing.
  Result<ScriptExprPtr> lower = ParseExpression("Lower(x)");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ((*lower)->As<ScriptCall>().name, "Lower");
}

// An unexpected token with empty text means the end of the input, as for "" and "1 +". A missing
// parenthesis is reported both when the text ends and when another token stands in its place, as
// in (a b).
TEST(ExprParserTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A stray character is reported one byte at a time, read as a code point: the two bytes C3 A9
  // fail at C3, which is shown as U+00C3 and therefore as C3 83 in UTF-8. Bytes without a visible
  // form appear as escapes. The number of 400 nines is beyond the range of a double and must be
  // refused, not turned into infinity.
  const Case cases[] = {
      {"\"abc", "unterminated string literal"},
      {"\"abc\\", "unterminated string literal"},
      {"\"abc\\\"", "unterminated string literal"},
      {"\"a\\{\"", "script string literal could not be parsed"},
      {"a ! b", "unexpected '!' in expression"},
      {"a = 1", "unexpected '=' in expression"},
      {"a => 1", "unexpected '=' in expression"},
      {"@x", "server command capture must be written as @@(command)"},
      {"@@ x", "server command capture must be written as @@(command)"},
      {"a && b", R"(unexpected character "&")"},
      {"x[0]", R"(unexpected character "[")"},
      {"x # note", R"(unexpected character "#")"},
      {"a\rb", R"(unexpected character "\r")"},
      {"a\x01", R"(unexpected character "\x01")"},
      {"\xC3\xA9", "unexpected character \"\xC3\x83\""},
      {"a\xA0", R"(unexpected character "\u00a0")"},
      {"\x80", R"(unexpected character "\u0080")"},
      {"", R"(unexpected token "")"},
      {"a b", R"(unexpected token "b")"},
      {"$1-1", R"(unexpected token "1")"},
      {"$2+3", R"(unexpected token "3")"},
      {"If x then", R"(unexpected token "x")"},
      {"true(1)", R"(unexpected token "(")"},
      {"a.b(1)", R"(unexpected token "(")"},
      {"f(a,)", R"x(unexpected token ")")x"},
      {"f(,a)", R"(unexpected token ",")"},
      {"1 +", R"(unexpected token "")"},
      {"\"a\" \"b\"", R"(unexpected token "b")"},
      {"(a", "missing closing ')'"},
      {"(a b)", "missing closing ')'"},
      {"f(a", "missing ) to close the arguments of f("},
      {"f(a b)", "function arguments must be separated by commas"},
      {"1.2.3", R"(invalid number "1.2.3")"},
      {"1..5", R"(invalid number "1..5")"},
      {Repeat("9", 400), "invalid number \"" + Repeat("9", 400) + "\""},
      {"$player.1", R"(expected a property name after '.' in "$player")"},
      {"a.b.", R"(expected a property name after '.' in "a.b")"},
      {"f().1", "expected a property name after '.'"},
      {"(a).", "expected a property name after '.'"},
      {"$2.x", R"(invalid token name "$2.x")"},
      {"$", R"(invalid token name "$")"},
      {"local.1", R"(expected a property name after '.' in "local")"},
      {"\"{{ x}}\"",
       "placeholders must use tight syntax like {{local.message}} with no internal spaces"},
      {"1 = \"{{ x}}\"", "unexpected '=' in expression"},
      {"1 + \"{{ x}}\"",
       "placeholders must use tight syntax like {{local.message}} with no internal spaces"},
      // The literal is not reached: the earlier syntax error is the one reported.
      {"(1 \"{{ x}}\"", "missing closing ')'"},
  };
  for (const auto& c : cases) {
    Result<ScriptExprPtr> got = ParseExpression(c.text);
    // The streamed part is evaluated only when the assertion fails, which is exactly when there is
    // a tree to outline.
    ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << ExprOutline(**got);
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(ExprParserTest, NestingLimit) {
  struct Case {
    // Failures print this label instead of the text, which can be over 100000 characters long.
    const char* name;
    std::string text;
    bool ok;
  };
  // The operand at the bottom counts as a level, so 199 parentheses around 1 make 200 and pass. A
  // chain deepens to the left: 200 operands are 199 sums above a leaf. In the right-nested row
  // each step costs a sum and a parenthesis, so 150 steps are too many. The rows of 100000 repeats
  // must end in this message and not in an exhausted stack.
  const Case cases[] = {
      {"199 parentheses", Repeat("(", 199) + "1" + Repeat(")", 199), true},
      {"200 parentheses", Repeat("(", 200) + "1" + Repeat(")", 200), false},
      {"1000 parentheses", Repeat("(", 1000) + "1" + Repeat(")", 1000), false},
      {"100000 open parentheses", Repeat("(", 100000), false},
      {"200 operands", "1" + Repeat(" + 1", 199), true},
      {"201 operands", "1" + Repeat(" + 1", 200), false},
      {"100000 operands", "1" + Repeat(" + 1", 99999), false},
      {"or chain", "a" + Repeat(" or a", 200), false},
      {"199 minus signs", Repeat("- ", 199) + "x", true},
      {"200 minus signs", Repeat("- ", 200) + "x", false},
      {"not chain", Repeat("not ", 100000) + "x", false},
      {"nested calls", Repeat("f(", 300) + Repeat(")", 300), false},
      {"call arguments", Repeat("f(1, ", 300) + "1" + Repeat(")", 300), false},
      {"199 member accesses", "f()" + Repeat(".a", 199), true},
      {"200 member accesses", "f()" + Repeat(".a", 200), false},
      {"right-nested sums", Repeat("1 + (", 150) + "1" + Repeat(")", 150), false},
      {"long reference is one node", "a" + Repeat(".b", 100000), true},
  };
  for (const auto& c : cases) {
    Result<ScriptExprPtr> got = ParseExpression(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // A parse that wrongly succeeds has no error to read; the check above has already reported it.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().message(), kNestingError) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk::eventing
