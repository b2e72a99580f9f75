/*
 * Covers the path of a script string from source text to output. ParseStringLiteral decodes the
 * escapes, ParseStringExpression turns the decoded text into a plain string or a template, and
 * RenderInterpolatedString fills the template from a resolver. The stages are tied together by
 * marker bytes: escaped braces leave the first stage as control bytes, so that the second does not
 * take them for placeholders. The tests feed each stage directly, which is why many inputs here
 * are already decoded. The size limit that rendering shares with other text functions is checked
 * at the end.
 */
#include <gtest/gtest.h>

#include <map>

#include "outline.h"
#include "script/limits.h"
#include "script/strings.h"

namespace vesk::eventing {

using script::CheckTextSize;
using script::DiscordMentionGrant;
using script::kMaxScriptTextBytes;
using script::ParseInterpolatedReference;
using script::ParseInterpolatedSegments;
using script::ParseStringExpression;
using script::ParseStringLiteral;
using script::RenderInterpolatedString;
using script::ScriptExprPtr;
using script::ScriptInterpolationReference;
using script::ScriptTemplateSegment;
using script::ScriptValue;
using script::VariablePath;

namespace {

using testing::ExprOutline;

// Decoding and expression parsing both report this text, the latter for input that is not valid
// UTF-8.
constexpr char kLiteralError[] = "script string literal could not be parsed";

TEST(StringLiteralTest, Decodes) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // An escaped opening pair of braces becomes U+0001 and an escaped closing pair U+0002, while
  // unescaped braces stay as they are. The last case is written in pieces because a C++ hex escape
  // takes in all the hex digits that follow, so "\x01a" would be read as one number.
  const Case cases[] = {
      {"", ""},
      {R"(a\"b)", "a\"b"},
      {R"(a\\b)", "a\\b"},
      {R"(\n\r\t)", "\n\r\t"},
      {R"(\{{x\}})", "\x01x\x02"},
      {"{x} }} {", "{x} }} {"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // The marker bytes of the text itself go behind the marker U+0003.
      {std::string("\x01"
                   "a\x02"
                   "b\x03"),
       std::string("\x03\x01"
                   "a\x03\x02"
                   "b\x03\x03")},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ParseStringLiteral(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  // A backslash before a single brace, Unicode, hex and null escapes, an escaped single quote, a
  // lone backslash at the end and broken UTF-8 are all refused with the same message.
  for (std::string raw : {R"(\{)", R"(\})", R"(\u0041)", R"(\x41)", R"(\0)", R"(\')", "a\\",
                          "bad \xff byte", "cut \xC3"}) {
    Result<std::string> got = ParseStringLiteral(raw);
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error().message(), kLiteralError) << raw;
  }
}

TEST(StringLiteralTest, Expressions) {
  struct Case {
    std::string decoded;
    std::string outline;
  };
  // Text without a placeholder becomes a plain string, and anything else a template of literals
  // and references. The first closing pair ends a placeholder, so in "{{x}}}" the third brace is
  // literal text. A marker behind U+0003 comes out as the byte itself, not as braces.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\x01x\x02", R"("{{x}}")"},
      {"a { b } c }}", R"("a { b } c }}")"},
      {"{{local.message}}", "(tmpl {local.message})"},
      {"hi {{$player.name}}!", R"((tmpl "hi " {$player.name} "!"))"},
      {"{{$1}}{{$2-}}{{count}}{{global.x}}", "(tmpl {$1} {$2-} {count} {global.x})"},
      {"{{x}}}", R"((tmpl {x} "}"))"},
      {"\x01{{x}}\x02", R"((tmpl "{{" {x} "}}"))"},
      {"\x03\x01{{x}}\x03\x02", R"((tmpl "\x01" {x} "\x02"))"},
  };
  for (const auto& c : cases) {
    Result<ScriptExprPtr> got = ParseStringExpression(c.decoded);
    // The error is read only if the assertion fails, so a successful result is never asked for
    // one.
    ASSERT_TRUE(got.has_value()) << c.decoded << ": " << got.error().message();
    EXPECT_EQ(ExprOutline(**got), c.outline) << c.decoded;
  }
}

TEST(StringLiteralTest, PlaceholderErrors) {
  struct Case {
    std::string decoded;
    std::string error;
  };
  // Space at the edge of a placeholder gets the message about tight syntax, and a no-break space
  // counts as space there. Space in the middle, as in "a b", is reported as a bad reference
  // instead.
  const Case cases[] = {
      {"a {{x", "unterminated {{...}} placeholder"},
      {"{{}}", "empty {{...}} placeholder is not allowed"},
      {"{{ x}}",
       "placeholders must use tight syntax like {{local.message}} with no internal spaces"},
      {"{{x\xC2\xA0}}",
       "placeholders must use tight syntax like {{local.message}} with no internal spaces"},
      {"{{a b}}", "placeholders may only reference $tokens, local.*, or global.*"},
      {"{{local.}}", "placeholders may only reference $tokens, local.*, or global.*"},
      {"{{\x01}}", "placeholders may only reference $tokens, local.*, or global.*"},
      {"ok \xff", kLiteralError},
  };
  for (const auto& c : cases) {
    Result<ScriptExprPtr> got = ParseStringExpression(c.decoded);
    ASSERT_FALSE(got.has_value()) << c.decoded;
    EXPECT_EQ(got.error().message(), c.error) << c.decoded;
  }
}

TEST(StringLiteralTest, SegmentsOfAnEmptyLiteral) {
  Result<std::vector<ScriptTemplateSegment>> segments = ParseInterpolatedSegments("");
  ASSERT_TRUE(segments.has_value());
  // An empty string still gives one empty literal segment, not an empty list. A null ref is what
  // marks a segment as literal.
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].literal, "");
  EXPECT_EQ((*segments)[0].ref, nullptr);
  // Called directly, the reference parser trims its input, so the ban on spaces inside
  // placeholders is applied outside it.
  std::optional<ScriptInterpolationReference> ref = ParseInterpolatedReference(" $p.name ");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->raw, "$p.name");
  EXPECT_FALSE(ParseInterpolatedReference("a b").has_value());
}

// Renders the segments of `decoded` with the values of `vars` (by full name).
Result<std::string> Render(std::string_view decoded,
                           const std::map<std::string, ScriptValue>& vars) {
  Result<std::vector<ScriptTemplateSegment>> segments = ParseInterpolatedSegments(decoded);
  EXPECT_TRUE(segments.has_value()) << decoded;
  // EXPECT_TRUE records a failure but does not stop, so this return keeps the code below from
  // dereferencing a missing value.
  if (!segments) return Fail(segments.error());
  auto resolve = [&](const VariablePath& path) {
    auto it = vars.find(path.FullName());
    // An unknown name resolves to null, which renders as nothing.
    return it == vars.end() ? ScriptValue::Null() : it->second;
  };
  return RenderInterpolatedString(*segments, resolve);
}

TEST(StringLiteralTest, Renders) {
  auto grant = std::make_shared<DiscordMentionGrant>();
  grant->user_ids = {"42"};
  const std::map<std::string, ScriptValue> vars = {
      {"local.n", ScriptValue::FromNumber(2.5)},
      {"local.big", ScriptValue::FromNumber(1e21)},
      {"local.yes", ScriptValue::FromBool(true)},
      {"local.obj",
       ScriptValue::FromObject({{"b", ScriptValue::FromString("<")}, {"a", ScriptValue::Null()}})},
      {"$mention", ScriptValue::FromString("<@42>", grant)},
      {"$1", ScriptValue::FromString("word")},
  };
  struct Case {
    std::string decoded;
    std::string want;
  };
  // Large numbers are written out in full instead of with an exponent. Objects become JSON with
  // sorted keys and an escaped "<", while the same character in plain text, as in the mention, is
  // left alone.
  const Case cases[] = {
      {"n={{local.n}}", "n=2.5"},
      {"{{local.big}}", "1000000000000000000000"},
      {"{{local.yes}}/{{local.missing}}/", "true//"},
      {"{{local.obj}}", R"({"a":null,"b":"\u003c"})"},
      {"hey {{$mention}}", "hey <@42>"},
      {"{{$1}}}", "word}"},
      {"\x01x\x02 {{$1}}", "{{x}} word"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Render(c.decoded, vars);
    ASSERT_TRUE(got.has_value()) << c.decoded;
    EXPECT_EQ(*got, c.want) << c.decoded;
  }
}

TEST(StringLiteralTest, RenderStopsAtTheTextLimit) {
  // Two halves of 524288 bytes fill the limit of 1048576 exactly, which is still allowed. The "!"
  // between them in the second template makes 1048577, one byte too many.
  const std::map<std::string, ScriptValue> vars = {
      {"local.half", ScriptValue::FromString(std::string(kMaxScriptTextBytes / 2, 'x'))},
  };
  Result<std::string> fits = Render("{{local.half}}{{local.half}}", vars);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), kMaxScriptTextBytes);
  Result<std::string> over = Render("{{local.half}}!{{local.half}}", vars);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "string interpolation exceeded the 1048576 byte text limit");
}

// The limit is inclusive here as well, and the label passed in becomes the start of the message.
TEST(TextLimitTest, SharedCheck) {
  EXPECT_TRUE(CheckTextSize(kMaxScriptTextBytes, "concat").has_value());
  Status over = CheckTextSize(kMaxScriptTextBytes + 1, "concat");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "concat exceeded the 1048576 byte text limit");
}

}  // namespace
}  // namespace vesk::eventing
