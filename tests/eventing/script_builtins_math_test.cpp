// The logic, conversion, math and time built-ins through the real parser and interpreter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "run_script.h"
#include "script/builtins_pure.h"
#include "script/random.h"
#include "script/runtime.h"

namespace vesk::eventing {

using script::FlatTokenMap;
using script::kPreviewRandomSeed;
using script::ProcessRandomFloat;
using script::RuntimeTokenMap;
using script::ScriptExecState;
using script::ScriptRandom;
using script::ScriptRandomFloat;

namespace {

using testing::Evaluate;
using testing::RunOptions;
using testing::RunScript;
using testing::ScriptRun;

using Case = testing::EvaluateCase;

// Puts two locals in place before the script starts: `arr` is [1] and `empty_obj` has no members.
// `local.missing` is left unset on purpose, so cases that read it see null.
RunOptions MathOptions(FlatTokenMap tokens = {}) {
  RunOptions options;
  options.tokens = std::move(tokens);
  options.prepare = [](ScriptExecState& state) {
    state.locals.Set("arr", ScriptValue::FromArray({ScriptValue::FromNumber(1)}));
    state.locals.Set("empty_obj", ScriptValue::EmptyObject());
  };
  return options;
}

// The default argument is evaluated anew at each call, so one table cannot leave tokens or a
// changed `prepare` behind for the next.
void ExpectMathCases(std::span<const Case> cases, const RunOptions& options = MathOptions()) {
  testing::ExpectEvaluations(cases, options);
}

// `exists` and `coalesce` test for null alone, so "", false and 0 count as present and
// `coalesce(null, "", 5)` stops at the empty text. `to_bool` goes by emptiness, not by the word:
// the text "false" is true and an object without members is false. `to_number` trims its text and
// takes hexadecimal floats, 0x1p-2 being 1 * 2^-2 = 0.25, but refuses booleans and null.
TEST(ScriptMathBuiltinsTest, LogicAndConversion) {
  const Case cases[] = {
      {"exists(\"\")", "boolean:true"},
      {"exists(false)", "boolean:true"},
      {"exists(0)", "boolean:true"},
      {"exists(null)", "boolean:false"},
      {"exists(local.missing)", "boolean:false"},
      {"coalesce(null, \"\", 5)", "string:"},
      {"coalesce(null, null)", "null:"},
      {"coalesce(local.missing, local.arr)", "array:[1]"},
      {"to_number(\" 42 \")", "number:42"},
      {"to_number(\"0x1p-2\")", "number:0.25"},
      {"to_number(\"abc\")", "error: to_number requires a numeric value"},
      {"to_number(\"  \")", "error: to_number requires a numeric value"},
      {"to_number(true)", "error: to_number requires a numeric value"},
      {"to_number(null)", "error: to_number requires a numeric value"},
      {"to_bool(\"false\")", "boolean:true"},
      {"to_bool(0)", "boolean:false"},
      {"to_bool(local.empty_obj)", "boolean:false"},
      {"to_bool(local.arr)", "boolean:true"},
      {"to_string(null)", "string:"},
      {"to_string(12.5)", "string:12.5"},
      {"to_string(local.arr)", "error: to_string cannot be used with object or array values"},
  };
  ExpectMathCases(cases);
}

// Halves round away from zero (2.5 to 3, -0.5 to -1), and a result that rounds to zero from below
// keeps its sign, so -0.4 gives -0. In `min` and `max` a NaN wins over finite numbers but loses to
// the infinity that no number could beat: -Inf for `min`, +Inf for `max`. Of two zeros `min` picks
// -0 and `max` picks 0, whichever comes first.
TEST(ScriptMathBuiltinsTest, Math) {
  // Arguments are converted before the bounds are compared, which is why `clamp("x", 10, 5)`
  // complains about the number and not about min and max. `is_between` includes both ends. A NaN
  // makes `clamp` answer NaN and `is_between` answer false, while `chance` rejects it as outside 0
  // to 100.
  const Case cases[] = {
      {"round(12.5)", "number:13"},
      {"round(-12.5)", "number:-13"},
      {"round(2.5)", "number:3"},
      {"round(-0.5)", "number:-1"},
      {"round(-0.4)", "number:-0"},
      {"floor(-12.5)", "number:-13"},
      {"ceil(-0.5)", "number:-0"},
      {"ceil(\"1.2\")", "number:2"},
      {"abs(-0)", "number:0"},
      {"abs(\"-Inf\")", "number:+Inf"},
      {"abs(-3.5)", "number:3.5"},
      {"round(\"NaN\")", "number:NaN"},
      {"floor(\"inf\")", "number:+Inf"},
      {"abs(\"x\")", "error: abs requires a numeric value"},
      {"round(null)", "error: round requires a numeric value"},
      {"min(1, 2, 3)", "number:1"},
      {"max(\"10\", \"9\")", "number:10"},
      {"min(1, \"abc\")", "error: min requires a numeric value"},
      {"max(\"abc\", local.arr)", "error: max requires a numeric value"},
      {"min(\"NaN\", \"-Inf\")", "number:-Inf"},
      {"min(1, \"NaN\", 0)", "number:NaN"},
      {"max(\"NaN\", \"+Inf\")", "number:+Inf"},
      {"max(\"-Inf\", \"NaN\")", "number:NaN"},
      {"min(0, -0)", "number:-0"},
      {"min(-0, 0)", "number:-0"},
      {"max(-0, 0)", "number:0"},
      {"max(0, -0)", "number:0"},
      {"clamp(150, 0, 100)", "number:100"},
      {"clamp(-5, 0, 100)", "number:0"},
      {"clamp(50, 0, 100)", "number:50"},
      {"clamp(1, 10, 5)", "error: clamp requires min to be less than or equal to max"},
      {"clamp(5, \"NaN\", 10)", "number:NaN"},
      {"clamp(-0, 0, 1)", "number:0"},
      {"clamp(\"x\", 10, 5)", "error: clamp requires a numeric value"},
      {"is_between(10, 10, 25)", "boolean:true"},
      {"is_between(25, 10, 25)", "boolean:true"},
      {"is_between(25.0001, 10, 25)", "boolean:false"},
      {"is_between(\"NaN\", 1, 2)", "boolean:false"},
      {"is_between(1, \"NaN\", 2)", "boolean:false"},
      {"is_between(1, 5, 2)", "error: is_between requires min to be less than or equal to max"},
      {"chance(0)", "boolean:false"},
      {"chance(100)", "boolean:true"},
      {"chance(-1)", "error: chance percent must be between 0 and 100"},
      {"chance(100.5)", "error: chance percent must be between 0 and 100"},
      {"chance(\"NaN\")", "error: chance percent must be between 0 and 100"},
      {"chance(\"Inf\")", "error: chance percent must be between 0 and 100"},
      {"chance(\"x\")", "error: chance requires a numeric value"},
  };
  ExpectMathCases(cases);
}

// Parts add up, so 1h30m is 3600 + 1800 = 5400. Outer spaces are trimmed but inner ones fail, and
// a bare number is accepted only as "0". The longest duration is 2^63 - 1 nanoseconds, the case
// ending in 807; one nanosecond more is an error, not a wrapped value. The sign is judged by the
// value, so "-0s" passes and "-5s" does not.
TEST(ScriptMathBuiltinsTest, DurationSeconds) {
  const Case cases[] = {
      {"duration_seconds(\"90s\")", "number:90"},
      {"duration_seconds(\"1h30m\")", "number:5400"},
      {"duration_seconds(\"1.5s\")", "number:1.5"},
      {"duration_seconds(\" 2m \")", "number:120"},
      {"duration_seconds(\"250ms\")", "number:0.25"},
      {"duration_seconds(\"1\xC2\xB5s\")", "number:0.000001"},
      {"duration_seconds(\".5s\")", "number:0.5"},
      {"duration_seconds(\"0\")", "number:0"},
      {"duration_seconds(\"-0s\")", "number:0"},
      {"duration_seconds(\"2562047h47m16.854775807s\")", "number:9223372036.854776"},
      {"duration_seconds(\"2562047h47m16.854775808s\")",
       "error: duration_seconds requires a valid duration"},
      {"duration_seconds(\"5\")", "error: duration_seconds requires a valid duration"},
      {"duration_seconds(\"1h 30m\")", "error: duration_seconds requires a valid duration"},
      {"duration_seconds(\"1d\")", "error: duration_seconds requires a valid duration"},
      {"duration_seconds(\"\")", "error: duration_seconds requires a valid duration"},
      {"duration_seconds(null)", "error: duration_seconds requires a valid duration"},
      {"duration_seconds(\"-5s\")", "error: duration_seconds does not allow negative durations"},
      {"duration_seconds(local.arr)",
       "error: duration_seconds cannot be used with object or array values"},
  };
  ExpectMathCases(cases);
}

// The result is the event time minus the argument, so a timestamp after the event is negative:
// 17:37:01 less 17:37:02.5 is -1.5. Offsets are applied first, 19:35:31+02:00 being the same
// instant as 17:35:31Z. Lower-case t and z are refused.
TEST(ScriptMathBuiltinsTest, ElapsedSeconds) {
  const Case with_event[] = {
      {"elapsed_seconds(null)", "null:"},
      {"elapsed_seconds(\"2026-06-20T17:35:31Z\")", "number:90"},
      {"elapsed_seconds(\" 2026-06-20T19:35:31+02:00 \")", "number:90"},
      {"elapsed_seconds(\"2026-06-20T17:37:02.5Z\")", "number:-1.5"},
      {"elapsed_seconds(\"2026-06-20T17:37:00.999999999Z\")", "number:0.000000001"},
      // Beyond the int64-nanosecond range the difference stays at its limit.
      {"elapsed_seconds(\"0001-01-01T00:00:00Z\")", "number:9223372036.854776"},
      {"elapsed_seconds(\"9999-12-31T23:59:59Z\")", "number:-9223372036.854776"},
      {"elapsed_seconds(\"nope\")", "error: elapsed_seconds requires an RFC3339 timestamp"},
      {"elapsed_seconds(\"\")", "error: elapsed_seconds requires an RFC3339 timestamp"},
      {"elapsed_seconds(\"2026-06-20t17:35:31z\")",
       "error: elapsed_seconds requires an RFC3339 timestamp"},
      {"elapsed_seconds(local.arr)",
       "error: elapsed_seconds cannot be used with object or array values"},
  };
  // The event time is given with spaces around it, so these cases also need it to be trimmed
  // before it is parsed.
  ExpectMathCases(with_event, MathOptions({{"$occurred_at_utc", " 2026-06-20T17:37:01Z "}}));

  // The order of the checks shows here: null is answered without an event time, and a bad argument
  // is reported ahead of the missing event.
  const Case without_event[] = {
      {"elapsed_seconds(null)", "null:"},
      {"elapsed_seconds(\"2026-06-20T17:35:31Z\")",
       "error: elapsed_seconds current event time is unavailable"},
      {"elapsed_seconds(\"nope\")", "error: elapsed_seconds requires an RFC3339 timestamp"},
  };
  ExpectMathCases(without_event);
  // A blank token must read the same as an absent one, "unavailable" and not "invalid".
  ExpectMathCases(without_event, MathOptions({{"$occurred_at_utc", "  "}}));
  const Case invalid_event[] = {
      {"elapsed_seconds(\"2026-06-20T17:35:31Z\")",
       "error: elapsed_seconds current event time is invalid"},
  };
  ExpectMathCases(invalid_event, MathOptions({{"$occurred_at_utc", "yesterday"}}));

  // The value form of the token first, the flat text when that is blank.
  RunOptions options = MathOptions({{"$occurred_at_utc", "2026-06-20T17:37:01Z"}});
  // Replaces the `prepare` from MathOptions, so `arr` and `empty_obj` do not exist in these two
  // runs. The value form says 17:38:01 and the flat text 17:37:01; the argument 17:37:01 gives 60
  // from the first and would give 0 from the second.
  options.prepare = [](ScriptExecState& state) {
    state.runtime_tokens = std::make_shared<const RuntimeTokenMap>(
        RuntimeTokenMap{{"$occurred_at_utc", ScriptValue::FromString("2026-06-20T17:38:01Z")}});
  };
  EXPECT_EQ(Evaluate("elapsed_seconds(\"2026-06-20T17:37:01Z\")", options), "number:60");
  options.prepare = [](ScriptExecState& state) {
    state.runtime_tokens = std::make_shared<const RuntimeTokenMap>(
        RuntimeTokenMap{{"$occurred_at_utc", ScriptValue::FromString(" ")}});
  };
  // With the value form blank the flat 17:37:01 is used, and 17:37:01 less 17:36:01 is 60.
  EXPECT_EQ(Evaluate("elapsed_seconds(\"2026-06-20T17:36:01Z\")", options), "number:60");
}

// Ten draws of chance(50) in a loop, as one preview shows them.
std::string TenDraws(bool preview, std::string_view before = "") {
  RunOptions options;
  options.tokens = testing::CountingTokens("$k", 10);
  options.prepare = [preview](ScriptExecState& state) { state.preview = preview; };
  // `before` runs in the same script as the loop, so a draw made there would move the ten that
  // follow.
  ScriptRun run =
      RunScript(fmt::format("{}for each local.i in $k\nlog(chance(50))\nend\n", before), options);
  // A failed run is reported without stopping, since a fatal assertion cannot be used in a
  // function that returns a value.
  EXPECT_EQ(run.error, "");
  return run.outputs;
}

// Previews draw from a generator of their own with a fixed seed, so they repeat; the certain
// answers draw nothing. (The preview executor sets the same flag on its run state.)
TEST(ScriptMathBuiltinsTest, ChanceInPreviewsRepeats) {
  std::string first = TenDraws(true);
  EXPECT_EQ(TenDraws(true), first);
  // Had either certain call taken a number from the generator, the ten answers after it would be
  // shifted and no longer equal `first`.
  EXPECT_EQ(TenDraws(true, "log(chance(0))\nlog(chance(100))\n"), "log:false|log:true|" + first);
  // Both answers must occur, or a generator stuck on one value would pass the repeat checks above.
  // The seed is fixed, so this cannot fail now and then by chance.
  EXPECT_NE(first.find("log:true"), std::string::npos) << first;
  EXPECT_NE(first.find("log:false"), std::string::npos) << first;

  ScriptRandom a(kPreviewRandomSeed);
  ScriptRandom b(kPreviewRandomSeed);
  for (int i = 0; i < 1000; ++i) {
    double x = a.NextFloat();
    EXPECT_EQ(x, b.NextFloat());
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
  }

  // Ordinary runs draw from the process generator and make no generator of their own.
  ScriptExecState state;
  double r = ScriptRandomFloat(&state);
  EXPECT_GE(r, 0.0);
  EXPECT_LT(r, 1.0);
  EXPECT_FALSE(state.rng.has_value());
  // The same state is used again: its generator is made at the first draw after the flag is set,
  // not when the state is built.
  state.preview = true;
  ScriptRandomFloat(&state);
  EXPECT_TRUE(state.rng.has_value());
}

// The process-wide generator under many threads at once (a TSan build checks the sharing).
TEST(ScriptMathBuiltinsTest, ProcessGeneratorIsSharedSafely) {
  constexpr int kThreads = 8;
  std::atomic<int> out_of_range{0};
  std::atomic<int> trues{0};
  {
    // The threads join when this vector goes out of scope, so both counters are final before they
    // are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          double r = ProcessRandomFloat();
          // Written as a negated range so that a NaN, which fails both comparisons, is counted
          // too.
          if (!(r >= 0 && r < 1)) out_of_range.fetch_add(1);
        }
        // Each thread has a run of its own and leaves preview off, so what the threads share is
        // the process generator.
        ScriptRun run = RunScript("for each local.i in $k\nlog(chance(50))\nend\n",
                                  RunOptions{.tokens = testing::CountingTokens("$k", 100)});
        for (size_t at = run.outputs.find("true"); at != std::string::npos;
             at = run.outputs.find("true", at + 1)) {
          trues.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(out_of_range.load(), 0);
  // 800 fair draws: far from all or none.
  EXPECT_GT(trues.load(), 200);
  // Eight threads of 100 draws have a mean of 400 and a standard deviation of about 14, so the
  // bounds lie some 14 deviations away on either side.
  EXPECT_LT(trues.load(), 600);
}

}  // namespace
}  // namespace vesk::eventing
