// The text built-ins through the real parser and interpreter: {call -> value or error}.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_script.h"
#include "script/builtins_pure.h"
#include "script/limits.h"
#include "script/parser.h"
#include "script/runtime.h"
#include "support/time_scale.h"

namespace vesk::eventing {

using script::ClearScriptPatternCacheForTesting;
using script::DiscordMentionGrant;
using script::InitScriptBuiltins;
using script::kMaxScriptTextBytes;
using script::kPatternCacheBytes;
using script::MatchScriptPattern;
using script::ParseScript;
using script::RunScriptStatements;
using script::ScriptExecState;
using script::ScriptParse;
using script::ScriptPatternCacheBytesForTesting;
using script::ScriptPatternCacheSizeForTesting;
using script::ScriptValue;

namespace {

using testing::Evaluate;
using testing::RunOptions;

using Case = testing::EvaluateCase;

// Tokens that every case may read: a text with an invalid UTF-8 byte, an object, texts of
// exactly the sizes the `matches` limits allow and one more.
RunOptions TextOptions() {
  RunOptions options;
  // The two dotted names together make the object that cases read as `$obj`. They are listed b
  // before a, while the expected JSON has a first.
  options.tokens = {
      {"$bad", "h\xFFllo"},
      {"$obj.b", "2"},
      {"$obj.a", "1"},
      {"$accents", "\xC3\xA9\xC3\xA8\xC3\xAA"},  // three accented letters
      {"$input_8192", std::string(8192, 'a')},
      {"$input_8193", std::string(8193, 'a')},
      {"$pattern_512", std::string(512, 'a')},
      {"$pattern_513", std::string(513, 'a')},
  };
  // The array mixes a text, a number and a boolean so that `get` can be seen to keep the type of
  // the element. The mention is stored both alone and inside an array, to follow its grant through
  // an element read.
  options.prepare = [](ScriptExecState& state) {
    state.locals.Set(
        "arr", ScriptValue::FromArray({ScriptValue::FromString("a"), ScriptValue::FromNumber(2),
                                       ScriptValue::FromBool(true)}));
    state.locals.Set("empty_arr", ScriptValue::EmptyArray());
    ScriptValue mention = ScriptValue::FromString(
        "<@12345678901234567>", std::make_shared<const DiscordMentionGrant>(
                                    DiscordMentionGrant{{"12345678901234567"}, {}, false, false}));
    state.locals.Set("mention", mention);
    state.locals.Set("mentions", ScriptValue::FromArray({mention}));
  };
  return options;
}

void ExpectTextCases(std::span<const Case> cases, const RunOptions& options = TextOptions()) {
  testing::ExpectEvaluations(cases, options);
}

// `lower` and `upper` turn an object into JSON first, so its keys change case as well. `count`
// gives members or elements for objects and arrays and bytes for the rest: the euro sign counts 3
// and 12.5 counts the 4 bytes of its text. `empty` takes blank text, null and empty arrays as
// empty, but not 0 or false. `get` answers null instead of failing when an index is negative,
// fractional, not a number or past the end.
TEST(ScriptTextBuiltinsTest, TablePureBuiltins) {
  // Some literals are split in two because a hex escape in C++ takes in each hex digit that
  // follows; without the break the B and c after \x84 would be read as part of the escape.
  // `format` fills its placeholders one argument after another, so text put in by {0} may itself
  // hold {1}: "{0}!" becomes "{1}!" and then "Bo!". Only the exact spelling counts, and { 0} and
  // {00} stay as they are.
  const Case cases[] = {
      {"trim(\"\\t a b \")", "string:a b"},
      {"trim(\"\xC2\xA0x\xC2\xA0\")", "string:x"},
      {"trim(null)", "string:"},
      {"lower(\"\xC3\x84"
       "Bc\")",
       "string:\xC3\xA4"
       "bc"},
      {"upper(\"stra\xC3\x9F"
       "e\")",
       "string:STRA\xC3\x9F"
       "E"},  // simple mapping keeps ß
      {"lower($obj)", R"(string:{"a":"1","b":"2"})"},
      {"upper($obj)", R"(string:{"A":"1","B":"2"})"},
      {"lower($bad)", "string:h\xEF\xBF\xBDllo"},
      {"starts_with(\"abc\", \"\")", "boolean:true"},
      {"starts_with(12.5, 12)", "boolean:true"},
      {"contains(\"abc\", \"\")", "boolean:true"},
      {"contains(\"abc\", \"B\")", "boolean:false"},
      {"empty(\"   \")", "boolean:true"},
      {"empty(0)", "boolean:false"},
      {"empty(false)", "boolean:false"},
      {"empty(\"0\")", "boolean:false"},
      {"empty(local.empty_arr)", "boolean:true"},
      {"empty(null)", "boolean:true"},
      {"format(\"{0} joined\", \"Ann\")", "string:Ann joined"},
      {"format(\"{0} and {1}\", \"Ann\")", "string:Ann and {1}"},
      {"format(\"{0}!\", \"{1}\", \"Bo\")", "string:Bo!"},
      {"format(\"{0}{0}{ 0}{00}\", 7)", "string:77{ 0}{00}"},
      {"format(\"x\")", "string:x"},
      {"get(local.arr, 2)", "boolean:true"},
      {"get(local.arr, \" 2 \")", "boolean:true"},
      {"get(local.arr, 3)", "null:"},
      {"get(local.arr, -1)", "null:"},
      {"get(local.arr, 1.5)", "null:"},
      {"get(local.arr, \"abc\")", "null:"},
      {"get($obj, \"a\")", "string:1"},
      {"get($obj, \"A\")", "null:"},
      {"get(\"abc\", 0)", "null:"},
      {"count($obj)", "number:2"},
      {"count(local.empty_arr)", "number:0"},
      {"count(\"h\xC3\xA9llo\")", "number:6"},
      {"count(\"\xE2\x82\xAC\")", "number:3"},
      {"count(null)", "number:0"},
      {"count(12.5)", "number:4"},
      {"count(true)", "number:4"},
      {"count(false)", "number:5"},
      {"count($bad)", "number:5"},
  };
  ExpectTextCases(cases);
}

// Two units are in play. `index_of` and `last_index_of` give byte offsets, while `length`,
// `substring`, `left`, `right` and the pads count characters. In "héllo" the é takes bytes 1 and
// 2, so `index_of` finds the first l at 3, yet `substring` from 3 starts at the second l and gives
// "lo".
TEST(ScriptTextBuiltinsTest, TableTextFunctions) {
  // Checks stop as soon as the answer is known, so an object in a later argument goes unnoticed
  // when the start is already at the end, when a needle has matched, or when the count is 1. A
  // negative start becomes 0 before the length is applied: (-2, 2) gives "he". The length
  // 9223372036854774784 is the largest double below 2^63; added to the start in 64-bit integers it
  // would overflow, so the end has to be capped another way.
  const Case cases[] = {
      // length, and characters against byte offsets
      {"length(null)", "number:0"},
      {"length(12.5)", "number:4"},
      {"length($accents)", "number:3"},
      {"length($bad)", "number:5"},
      {"length($obj)", "error: length cannot be used with object or array values"},
      {"index_of(\"h\xC3\xA9llo\", \"l\")", "number:3"},
      {"last_index_of(\"h\xC3\xA9llo\", \"l\")", "number:4"},
      {"index_of(\"abc\", \"\")", "number:0"},
      {"last_index_of(\"h\xC3\xA9llo\", \"\")", "number:6"},
      {"index_of(\"abc\", \"x\")", "number:-1"},
      {"last_index_of(\"abc\", \"x\")", "number:-1"},
      // overlapping and whole matches, needles as long as the text or longer
      {"index_of(\"aaaa\", \"aa\")", "number:0"},
      {"last_index_of(\"aaaa\", \"aa\")", "number:2"},
      {"last_index_of(\"abcabc\", \"bc\")", "number:4"},
      {"last_index_of(\"abcabc\", \"abcabc\")", "number:0"},
      {"index_of(\"ab\", \"abc\")", "number:-1"},
      {"last_index_of(\"ab\", \"abc\")", "number:-1"},
      {"last_index_of(\"\", \"\")", "number:0"},
      {"contains_any(\"abc\", \"x\", \"bc\")", "boolean:true"},
      {"substring(\"h\xC3\xA9llo\", 3)", "string:lo"},
      {"left(\"h\xC3\xA9llo\", 2)", "string:h\xC3\xA9"},
      // substring
      {"substring(\"hello\", -2, 2)", "string:he"},
      {"substring(\"hello\", 5, $obj)", "string:"},
      {"substring(\"hello\", 9)", "string:"},
      {"substring(\"hello\", 1, 0)", "string:"},
      {"substring(\"hello\", 1, -4)", "string:"},
      {"substring(\"hello\", 3, 100)", "string:lo"},
      {"substring(\"hello\", 1, 9223372036854774784)", "string:ello"},  // start + length past 2^63
      {"substring(\"hello\", 1.5)", "error: substring requires an integer value"},
      {"substring(\"hello\", \"2\")", "string:llo"},
      {"substring(\"hello\", \"x\")", "error: substring requires a numeric value"},
      {"substring(\"hello\", 9223372036854775808)", "error: substring requires an integer value"},
      {"substring($bad, 0, 3)", "string:h\xEF\xBF\xBDl"},
      {"substring($obj, 0)", "error: substring cannot be used with object or array values"},
      // left and right
      {"left(\"abc\", 0)", "string:"},
      {"left(\"abc\", -3)", "string:"},
      {"right(\"abc\", -3)", "string:"},
      {"left(\"abc\", 10)", "string:abc"},
      {"right(\"abc\", 10)", "string:abc"},
      {"right(\"h\xC3\xA9llo\", 4)", "string:\xC3\xA9llo"},
      {"right($bad, 4)", "string:\xEF\xBF\xBDllo"},
      {"left($bad, 99)", "string:h\xEF\xBF\xBDllo"},
      {"left(\"abc\", \"1e400\")", "error: left requires a numeric value"},
      // pad_left and pad_right
      {"pad_left(7, 3, 0)", "string:007"},
      {"pad_left(7, 4, \"ab\")", "string:aba7"},
      {"pad_right(7, 4, \"ab\")", "string:7aba"},
      {"pad_left(\"x\", 3, \"\")", "string:  x"},
      {"pad_right(\"x\", 3)", "string:x  "},
      {"pad_left(\"abc\", 2, \"-\")", "string:abc"},
      {"pad_left($bad, 1)", "string:h\xEF\xBF\xBDllo"},
      {"pad_left(\"x\", 3, \"\xC3\xA9\")", "string:\xC3\xA9\xC3\xA9x"},
      {"pad_left(\"x\", 2.5)", "error: pad requires an integer value"},
      {"pad_right($obj, 2)", "error: pad cannot be used with object or array values"},
      {"pad_left(\"x\", 2, $obj)", "error: pad cannot be used with object or array values"},
      // replace and replace_all
      {"replace(\"abc\", \"\", \"-\")", "string:-abc"},
      {"replace_all(\"abc\", \"\", \"-\")", "string:-a-b-c-"},
      {"replace_all(\"aaaa\", \"aa\", \"b\")", "string:bb"},
      {"replace(\"abab\", \"b\", \"x\")", "string:axab"},
      {"replace(\"abc\", \"x\", \"y\")", "string:abc"},
      {"replace_all(\"h\xC3\xA9\", \"\", \".\")", "string:.h.\xC3\xA9."},
      {"replace_all($bad, \"\", \".\")", "string:.h.\xFF.l.l.o."},
      {"replace($obj, \"a\", \"b\")", "error: replace cannot be used with object or array values"},
      // concat
      {"concat(1, 2)", "string:12"},
      {"concat(\"a\")", "string:a"},
      {"concat(null, true, \"x\")", "string:truex"},
      {"concat(\"a\", $obj)", "error: concat cannot be used with object or array values"},
      // the rest
      {"ends_with(\"abc\", \"\")", "boolean:true"},
      {"ends_with(\"abc\", \"bc\")", "boolean:true"},
      {"ends_with(\"abc\", \"BC\")", "boolean:false"},
      {"trim_start(\"\xC2\xA0\xE3\x80\x80 \\tx \")", "string:x "},
      {"trim_end(\" \\t\xE3\x80\x80\")", "string:"},
      {"trim_end(\"x\xC2\x85\")", "string:x"},
      {"trim_start($bad)", "string:h\xFFllo"},
      {"contains_any(\"abc\", \"x\", \"\")", "boolean:true"},
      {"contains_any(\"abc\", \"b\", $obj)", "boolean:true"},
      {"contains_any(\"abc\", $obj, \"b\")",
       "error: contains_any cannot be used with object or array values"},
      {"contains_any(\"abc\", \"x\", \"y\")", "boolean:false"},
      {"equals_ignore_case(\"hello\", \"HELLO\")", "boolean:true"},
      {"equals_ignore_case(\"Stra\xC3\x9F"
       "e\", \"STRASSE\")",
       "boolean:false"},
      {"equals_ignore_case(\"K\", \"\xE2\x84\xAA\")", "boolean:true"},  // Kelvin sign
      {"pluralize(1, \"cat\")", "string:cat"},
      {"pluralize(1.0, \"cat\", $obj)", "string:cat"},
      {"pluralize(\"1\", \"cat\")", "string:cat"},
      {"pluralize(0, \"cat\")", "string:cats"},
      {"pluralize(2, \"mouse\", \"mice\")", "string:mice"},
      {"pluralize(1.5, \"cat\")", "string:cats"},
      {"pluralize(\"many\", \"cat\")", "error: pluralize requires a numeric value"},
  };
  // Invalid bytes are treated in two ways in this table: functions that cut or pad by characters
  // write U+FFFD in their place, while `trim_start` and `replace_all` pass the raw byte through.
  // Case is compared character by character, so ß does not equal SS, but the Kelvin sign equals K.
  ExpectTextCases(cases);
}

// The input's size is checked before the pattern is compiled, so an input that is too long with
// the broken pattern "(" reports the input. Without flags, ^ matches only at the start of the text
// and the dot stops at a newline, though a negated class such as [^x] accepts one. A dot also
// matches an invalid byte as one character.
TEST(ScriptTextBuiltinsTest, Matches) {
  ClearScriptPatternCacheForTesting();
  const Case cases[] = {
      {"matches(\"!help\", \"^![a-z]+$\")", "boolean:true"},
      {"matches(\"x!help\", \"^![a-z]+$\")", "boolean:false"},
      {"matches(\"say hi\", \"hi\")", "boolean:true"},
      {"matches(\"a\\nb\", \"^b\")", "boolean:false"},
      {"matches(\"a\\nb\", \"(?m)^b\")", "boolean:true"},
      {"matches(\"a\\nb\", \"a.b\")", "boolean:false"},
      {"matches(\"a\\nb\", \"(?s)a.b\")", "boolean:true"},
      {"matches(\"a\\nb\", \"a[^x]b\")", "boolean:true"},
      {"matches(\"HELP\", \"(?i)help\")", "boolean:true"},
      {"matches($bad, \"^h.llo$\")", "boolean:true"},
      {"matches($input_8192, $pattern_512)", "boolean:true"},
      {"matches($input_8193, \"a\")", "error: matches input cannot exceed 8192 characters"},
      {"matches(\"a\", $pattern_513)", "error: matches pattern cannot exceed 512 characters"},
      {"matches($input_8193, \"(\")", "error: matches input cannot exceed 8192 characters"},
      {"matches($obj, \"a\")", "error: matches cannot be used with object or array values"},
  };
  ExpectTextCases(cases);
  // The part after the prefix is the regex engine's own wording, so the test asks only that there
  // is some, not what it says.
  std::string invalid = Evaluate("matches(\"a\", \"(\")", TextOptions());
  EXPECT_TRUE(invalid.starts_with("error: matches pattern is invalid: ")) << invalid;
  EXPECT_GT(invalid.size(), std::string_view("error: matches pattern is invalid: ").size());
}

// Results at exactly the text limit are built, one byte more fails before anything is built.
TEST(ScriptTextBuiltinsTest, TextLimit) {
  const std::string limit = std::to_string(kMaxScriptTextBytes);
  const std::string over = std::to_string(kMaxScriptTextBytes + 1);
  // Most fitting results are wrapped in `length` or `count`, so a mismatch prints a number and not
  // a megabyte of text. The limit is in bytes even where the width is in characters: padding "x"
  // to 524289 with é needs 524288 fills of 2 bytes, which with the x makes 1048577, one too many.
  // Likewise 524288 x's replaced by "yy" land exactly on 1048576.
  const Case cases[] = {
      {"length(pad_left(\"x\", " + limit + "))", "number:" + limit},
      {"length(pad_right(\"x\", " + limit + ", \"ab\"))", "number:" + limit},
      {"pad_left(\"x\", " + over + ")", "error: pad exceeded the 1048576 byte text limit"},
      {"pad_right(\"x\", 2000000)", "error: pad exceeded the 1048576 byte text limit"},
      {"pad_left(\"x\", 9223372036854774784)", "error: pad exceeded the 1048576 byte text limit"},
      {"pad_left(\"x\", 524289, \"\xC3\xA9\")", "error: pad exceeded the 1048576 byte text limit"},
      {"length(concat($half, $half))", "number:" + limit},
      {"concat($half, $half, \"x\")", "error: concat exceeded the 1048576 byte text limit"},
      {"count(replace($limit, \"x\", \"y\"))", "number:" + limit},
      {"replace($limit, \"x\", \"yy\")", "error: replace exceeded the 1048576 byte text limit"},
      {"count(replace_all($half, \"x\", \"yy\"))", "number:" + limit},
      {"replace_all($half, \"x\", \"yyy\")",
       "error: replace_all exceeded the 1048576 byte text limit"},
      {"replace_all($limit, \"\", \"-\")",
       "error: replace_all exceeded the 1048576 byte text limit"},
      {"count(format(\"{0}{0}\", $half))", "number:" + limit},
      {"format(\"{0}{0}x\", $half)", "error: format exceeded the 1048576 byte text limit"},
      {"count(lower($limit))", "number:" + limit},
      {"upper(concat($limit))", "string:" + std::string(kMaxScriptTextBytes, 'X')},
      {"lower(concat($half, $half, \"\"))", "string:" + std::string(kMaxScriptTextBytes, 'x')},
  };
  RunOptions big = TextOptions();
  // Half the limit exactly, so two copies joined fill it to the last byte and a single x more goes
  // over.
  big.tokens["$half"] = std::string(kMaxScriptTextBytes / 2, 'x');
  big.tokens["$limit"] = std::string(kMaxScriptTextBytes, 'x');
  ExpectTextCases(cases, big);

  // A lower-case form longer than the text: U+023A (2 bytes) lowers to U+2C65 (3 bytes).
  RunOptions options;
  // Rounded down, this is 349525 characters, whose lower-case form takes 1048575 bytes. One more
  // character makes 1048578, so the limit falls between the two tokens.
  const size_t fits = kMaxScriptTextBytes / 3;
  options.tokens = {{"$fits", ""}, {"$grows", ""}};
  for (size_t i = 0; i < fits; ++i) options.tokens["$fits"] += "\xC8\xBA";
  options.tokens["$grows"] = options.tokens["$fits"] + "\xC8\xBA";
  EXPECT_EQ(Evaluate("count(lower($fits))", options), "number:" + std::to_string(fits * 3));
  EXPECT_EQ(Evaluate("lower($grows)", options),
            "error: lower exceeded the 1048576 byte text limit");
  // The source text is only 699052 bytes, well within the limit, which shows that the error above
  // comes from the growth in `lower` and not from reading the token.
  EXPECT_EQ(Evaluate("count($grows)", options), "number:" + std::to_string(fits * 2 + 2));
}

// Texts that grow as they are rebuilt (each invalid byte becomes the three bytes of U+FFFD) or
// gain a suffix are held to the text limit too.
TEST(ScriptTextBuiltinsTest, TextLimitOfRebuiltTexts) {
  const std::string limit = std::to_string(kMaxScriptTextBytes);
  const std::string fits = std::to_string(kMaxScriptTextBytes / 3);
  // 400000 invalid bytes would become 1200000, while 349525 of them become 1048575 and fit.
  // `pad_left` to width 1 adds no fill at all and still fails, because the text is rebuilt.
  // `pluralize` adds its "s" only when the count is not 1 and no plural is given, so `$below` plus
  // one byte is exactly the limit, and `$limit` passes with a count of 1 or with a plural of its
  // own.
  const Case cases[] = {
      {"substring($invalid, 0)", "error: substring exceeded the 1048576 byte text limit"},
      {"substring($invalid, 1, 400000)", "error: substring exceeded the 1048576 byte text limit"},
      {"count(substring($invalid, 0, " + fits + "))", "number:1048575"},
      {"left($invalid, 400000)", "error: left exceeded the 1048576 byte text limit"},
      {"count(left($invalid, " + fits + "))", "number:1048575"},
      {"right($invalid, 400000)", "error: right exceeded the 1048576 byte text limit"},
      {"count(right($invalid, " + fits + "))", "number:1048575"},
      {"pad_left($invalid, 1)", "error: pad exceeded the 1048576 byte text limit"},
      {"pluralize(2, $limit)", "error: pluralize exceeded the 1048576 byte text limit"},
      {"count(pluralize(2, $below))", "number:" + limit},
      {"count(pluralize(1, $limit))", "number:" + limit},
      {"count(pluralize(2, $limit, \"many\"))", "number:4"},
  };
  RunOptions options;
  options.tokens["$invalid"] = std::string(400000, '\xFF');
  options.tokens["$limit"] = std::string(kMaxScriptTextBytes, 'x');
  options.tokens["$below"] = std::string(kMaxScriptTextBytes - 1, 'x');
  ExpectTextCases(cases, options);
}

// The texts the built-ins make count in the run's memory budget like any other: three kept
// results of about 1 MB hold more than 3 MB; with (about) the most the three held as the
// limit, a fourth ends the run at its line.
TEST(ScriptTextBuiltinsTest, KeptResultsCountInTheMemoryBudget) {
  // Each call makes a new text of 1000000 bytes, under the limit for one text, so that only the
  // budget of the run can stop the script.
  const std::string calls[] = {
      "pad_left(\"x\", 1000000)",
      "pad_right(\"\", 1000000, \"ab\")",
      "replace($limit, \"x\", \"y\")",
      "replace_all($half, \"x\", \"yy\")",
      "concat($half, $half)",
      "format(\"{0}{0}\", $half)",
      "lower($limit)",
      "upper($limit)",
  };
  RunOptions options;
  options.tokens["$half"] = std::string(500000, 'x');
  options.tokens["$limit"] = std::string(1000000, 'x');
  for (const std::string& call : calls) {
    std::string script;
    // Each result goes to a local of its own. Written to the same local, the earlier ones could be
    // released and the peak would say nothing about three kept texts.
    for (int i = 1; i <= 3; ++i) script += fmt::format("set local.a{} = {}\n", i, call);
    size_t peak = 0;
    // Takes away the limit that the previous call left in `prepare`; otherwise this measuring run
    // would be held to the peak of another built-in.
    options.prepare = [](ScriptExecState&) {};
    // `after` sees the state once the script has ended, which is the only way to get at its peak
    // from here, as the state belongs to the run.
    options.after = [&peak](const ScriptExecState& state) { peak = state.limits.memory.peak; };
    ASSERT_EQ(testing::RunScript(script, options).error, "") << call;
    EXPECT_GT(peak, 3000000u) << call;
    // A block's usable size may differ by a few bytes from one heap to the next: some slack.
    const size_t limit = peak + 65536;
    // The limit is copied into the lambda. It was fixed from the first run's peak, so it does not
    // move when `after` writes `peak` again in the runs that follow.
    options.prepare = [limit](ScriptExecState& state) { state.limits.memory.limit = limit; };
    EXPECT_EQ(testing::RunScript(script, options).error, "") << call;
    // The slack of 65536 bytes is far smaller than a fourth text of 1000000, so the same script
    // with one more line must fail, and on that line.
    script += fmt::format("set local.a4 = {}\n", call);
    EXPECT_EQ(testing::RunScript(script, options).error,
              fmt::format("line 4: script memory limit exceeded ({} bytes)", limit))
        << call;
  }
}

// The value a call leaves in a local, grant included.
ScriptValue ValueOf(std::string_view call, const RunOptions& options) {
  // This helper does not go through RunScript, so it does the setup, parsing and running itself,
  // in that order. Only `options.prepare` is used: tokens in the options never reach the state, so
  // a call given here can read locals but not tokens.
  InitScriptBuiltins();
  ScriptParse parse = ParseScript(fmt::format("set local.out = {}\n", call));
  EXPECT_TRUE(parse.diagnostics.empty()) << call;
  ScriptExecState state;
  options.prepare(state);
  Status run = RunScriptStatements(parse.statements, state);
  // The message is built only if the expectation fails, so error() is not called on a run that
  // succeeded.
  EXPECT_TRUE(run.has_value()) << call << ": " << run.error().message();
  const ScriptValue* out = state.locals.Find("out");
  // Returned as a copy, because `out` points into the locals of a state that ends with this
  // function. An unset local comes back as a default value.
  return out != nullptr ? *out : ScriptValue();
}

TEST(ScriptTextBuiltinsTest, MentionGrants) {
  RunOptions options = TextOptions();
  // The old `prepare` is copied into the new one before the assignment replaces it, so the mention
  // locals are still set and `plain` is added to them.
  options.prepare = [prepare = options.prepare](ScriptExecState& state) {
    prepare(state);
    state.locals.Set("plain", ScriptValue::FromString("hi "));
  };
  struct GrantCase {
    std::string call;
    bool granted;
  };
  // A grant survives where a value is handed on or put into a larger text: `concat`, `format`,
  // `get` and `coalesce`. Functions that make a changed or converted text drop it, even when, as
  // with `trim` here, the characters come out the same.
  const GrantCase cases[] = {
      {"concat(local.plain, local.mention)", true},
      {"concat(local.plain, \"x\")", false},
      {"format(local.mention)", true},
      {"format(\"{0}\", local.mention)", true},
      {"format(\"{0}\", local.plain)", false},
      {"get(local.mentions, 0)", true},
      {"coalesce(null, local.mention)", true},
      {"trim(local.mention)", false},
      {"lower(local.mention)", false},
      {"to_string(local.mention)", false},
  };
  for (const GrantCase& c : cases) {
    ScriptValue out = ValueOf(c.call, options);
    // Fatal on purpose, since the check below reads through the pointer that this one shows to be
    // present.
    ASSERT_EQ(out.Mentions() != nullptr, c.granted) << c.call;
    if (c.granted) {
      EXPECT_EQ(out.Mentions()->user_ids, std::vector<std::string>{"12345678901234567"}) << c.call;
    }
  }
}

// Many threads compile the same and different patterns at once (no more than the cache holds,
// some 30 of them); a bad pattern is never stored.
TEST(ScriptTextBuiltinsTest, PatternCache) {
  // The size check at the end counts each cached pattern, so entries left by earlier tests have to
  // go first.
  ClearScriptPatternCacheForTesting();
  constexpr int kThreads = 8;
  constexpr int kOwn = 3;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value: the loop goes on changing it while the thread runs, and a
      // reference would mix up the patterns.
      threads.emplace_back([t, &wrong] {
        for (int i = 0; i < 50; ++i) {
          Result<bool> shared = MatchScriptPattern("^ab+c$", "abbbc");
          Result<bool> own = MatchScriptPattern(fmt::format("^t{}-{}$", t, i % kOwn),
                                                fmt::format("t{}-{}", t, i % kOwn));
          Result<bool> bad = MatchScriptPattern("(", "x");
          // Each result is tested for success before its value is read. `bad` is the other way
          // round: holding a value is the mistake, since "(" cannot compile.
          if (!shared || !*shared || !own || !*own || bad) wrong.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // One pattern shared by the threads and three for each of the eight make 1 + 24 = 25. A pattern
  // compiled by two threads at once must still be stored once, and "(" must add nothing.
  EXPECT_EQ(ScriptPatternCacheSizeForTesting(), 1u + kThreads * kOwn);
  ClearScriptPatternCacheForTesting();
}

// A distinct pattern whose program is large (about 2,500 instructions) yet quick to compile.
std::string LongPattern(int i) {
  // The doubled braces are how fmt writes a single one, so {{500}} reaches the regex engine as
  // {500}. The repeats come to 1000 + 1000 + 500 = 2500 character classes, and the number after p
  // is what makes each pattern distinct.
  return fmt::format("^p{}-(?:[a-z][0-9]){{500}}(?:[0-9][a-z]){{500}}(?:[a-z][a-z]){{250}}", i);
}

// The cache is bounded in bytes, whatever the patterns: 16 runs at once, each matching 64
// distinct long patterns over 8,000 characters, leave at most kPatternCacheBytes held; what
// is used again stays, the least recently used goes first.
TEST(ScriptTextBuiltinsTest, PatternCacheIsBoundedInBytes) {
  ClearScriptPatternCacheForTesting();
  ASSERT_TRUE(MatchScriptPattern("^keep$", "keep").has_value());
  const std::string input(8000, 'a');
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> runs;
    for (int r = 0; r < 16; ++r) {
      runs.emplace_back([r, &input, &wrong] {
        for (int i = 0; i < 64; ++i) {
          // The index r * 64 + i runs from 0 to 1023 without repeats, so each call needs a program
          // of its own. The input is made of a's and the patterns must begin with p, so finding a
          // match is counted as wrong, just as a failure is.
          Result<bool> found = MatchScriptPattern(LongPattern(r * 64 + i), input);
          if (!found || *found) wrong.fetch_add(1);
        }
      });
    }
    // This runs on the main thread while the sixteen others are still filling the cache, so
    // lookups of a known pattern overlap with storing and removal.
    for (int i = 0; i < 200; ++i) {
      if (!MatchScriptPattern("^keep$", "keep").has_value()) wrong.fetch_add(1);
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(ScriptPatternCacheBytesForTesting(), kPatternCacheBytes);
  // More than half full shows that room is made by removing some entries, not by emptying the
  // cache. Fewer than 1024 entries shows that some were indeed removed.
  EXPECT_GT(ScriptPatternCacheBytesForTesting(), kPatternCacheBytes / 2);
  EXPECT_LT(ScriptPatternCacheSizeForTesting(), 16u * 64);

  // Least recently used out first: a pattern used again survives a stream of new ones.
  ClearScriptPatternCacheForTesting();
  ASSERT_TRUE(MatchScriptPattern("^keep$", "keep").has_value());
  // One thread now, so the order of use is exact: each new pattern is followed by a use of ^keep$,
  // which is therefore never the oldest entry when the next one needs room.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(MatchScriptPattern(LongPattern(i), "x").has_value());
    ASSERT_TRUE(MatchScriptPattern("^keep$", "keep").has_value());
  }
  const size_t size = ScriptPatternCacheSizeForTesting();
  ASSERT_TRUE(MatchScriptPattern("^keep$", "keep").has_value());  // a hit stores nothing
  EXPECT_FALSE(MatchScriptPattern("[", "x").has_value());         // nor does a failure
  EXPECT_EQ(ScriptPatternCacheSizeForTesting(), size);
  // After a thousand newer patterns this one has to be compiled and stored again. The long
  // patterns are of nearly equal size, so making room for it costs one entry and the count stays
  // the same.
  ASSERT_TRUE(MatchScriptPattern(LongPattern(0), "x").has_value());  // put out long ago
  EXPECT_EQ(ScriptPatternCacheSizeForTesting(), size);               // one in, one out
  EXPECT_LE(ScriptPatternCacheBytesForTesting(), kPatternCacheBytes);
  ClearScriptPatternCacheForTesting();
}

// The live heap: blocks handed out, small and mapped.
size_t LiveHeapBytes() {
  // Both figures are needed because glibc serves large requests by mapping them separately, and
  // those blocks are not part of the first figure.
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Texts drawn from `alphabet` (each of its characters one UTF-8 sequence), `count` of them,
// each `length` characters and then `tail`.
std::vector<std::string> DrawnTexts(const std::vector<std::string>& alphabet, size_t count,
                                    size_t length, std::string_view tail) {
  // The seed is fixed and the standard defines this engine's output exactly. Taking the remainder
  // instead of a library distribution keeps the texts the same with each standard library.
  std::mt19937 random(3);
  std::vector<std::string> out(count);
  for (std::string& text : out) {
    // The alphabet must not be empty, or the remainder divides by zero. `length` counts
    // characters, so with two-byte letters the text may be up to twice as many bytes.
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    text += tail;
  }
  return out;
}

// What the cache counts for a pattern bounds what the engine comes to hold for it, however its
// searches go: an automaton that meets a new state at almost every byte it reads, large classes
// of letters, a large program. Each pattern alone in the cache, the heap grows by no more than
// the cache counts (it counted some 1.6 KiB for a pattern that came to hold 0.7 MB).
TEST(ScriptTextBuiltinsTest, CachedPatternsHoldNoMoreThanTheyCount) {
  if (vesk::testing::kSanitizerBuild) GTEST_SKIP() << "the sanitizer's allocator keeps its own";
  const std::vector<std::string> ab = {"a", "b"};
  const std::vector<std::string> letters = {"a", "z", "K", "é", "ß", "α", "Ω", "ж", "Я", "7"};
  struct Case {
    std::string pattern;
    std::vector<std::string> inputs;
  };
  // The drawn texts hold neither c nor x, so no search can end early with a match. In the first
  // pattern the automaton has to remember which of the last characters were an a, and random input
  // keeps leading it to new combinations. The letters take at most two bytes, so 4000 of them stay
  // within 8000 bytes.
  const Case cases[] = {
      {"a[ab]{14}c", DrawnTexts(ab, 4, 8000, "")},
      {"(?i)[\\pL\\pN]{12}x", DrawnTexts(letters, 4, 4000, "")},
      {"[\\p{Greek}\\p{Latin}\\p{Cyrillic}]{150}x", DrawnTexts(letters, 2, 4000, "")},
  };
  for (const Case& c : cases) {
    ClearScriptPatternCacheForTesting();
    // Taken after the cache is cleared, so what the last pattern held is not part of the starting
    // figure.
    const size_t before = LiveHeapBytes();
    // Several inputs go through the same cached pattern, since what the engine holds for it can
    // grow with later searches and not just when it is compiled.
    for (const std::string& input : c.inputs) {
      Result<bool> found = MatchScriptPattern(c.pattern, input);
      ASSERT_TRUE(found.has_value()) << c.pattern << ": " << found.error().message();
    }
    const size_t after = LiveHeapBytes();
    // With exactly one entry, the bytes the cache counts belong to this pattern and can be set
    // against the growth of the heap.
    ASSERT_EQ(ScriptPatternCacheSizeForTesting(), 1u) << c.pattern;
    // Taking the smaller of the two figures turns a heap that shrank into a growth of 0; a plain
    // unsigned subtraction would wrap to a huge number.
    EXPECT_LE(after - std::min(before, after), ScriptPatternCacheBytesForTesting()) << c.pattern;
  }
  ClearScriptPatternCacheForTesting();
}

// What a run compiles counts against its memory budget: 64 long patterns pass a 1 MiB budget.
TEST(ScriptTextBuiltinsTest, CompiledPatternsCountInTheMemoryBudget) {
  // A pattern already in the cache would not have to be compiled by this run, so the test starts
  // from an empty one.
  ClearScriptPatternCacheForTesting();
  std::string script;
  for (int i = 0; i < 64; ++i) {
    // Each line writes a single boolean to the same local, so the results do not pile up and the
    // budget is used up by the patterns.
    script += fmt::format("set local.m = matches($input, \"{}\")\n", LongPattern(10000 + i));
  }
  RunOptions options;
  options.tokens["$input"] = std::string(8000, 'a');
  options.prepare = [](ScriptExecState& state) { state.limits.memory.limit = 1u << 20; };
  testing::ScriptRun run = testing::RunScript(script, options);
  EXPECT_TRUE(run.error.ends_with("script memory limit exceeded (1 MiB)")) << run.error;
  // Where the run stops depends on the size of the compiled programs, so the exact line is left
  // open; it only has to come before the last one.
  EXPECT_FALSE(run.error.starts_with("line 64:")) << run.error;
  ClearScriptPatternCacheForTesting();
}

}  // namespace
}  // namespace vesk::eventing
