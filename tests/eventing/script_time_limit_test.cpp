// A run ends at its time limit whatever it does: every operation whose cost grows with its input
// charges what it costs, so one statement that repeats such an operation thousands of times,
// each time on a text of a megabyte, ends soon after a short limit with the limit's error; and
// the searches are linear, so the searches that took the better part of a minute take
// milliseconds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "base/context.h"
#include "run_script.h"
#include "script/builtins_pure.h"
#include "script/runtime.h"
#include "support/time_scale.h"

namespace vesk::eventing {
// Named for the file: the test program compiles as one unit.
namespace time_limit {

using namespace std::chrono_literals;
using script::ClearScriptPatternCacheForTesting;
using script::ScriptExecState;
using testing::RunOptions;
using testing::RunScript;
using testing::ScriptRun;
using vesk::testing::Scaled;

constexpr auto kShortLimit = 200ms;

// Texts of a megabyte: white space (whose truth, or reading as a number, walks all of it), a
// run of "a", and the needle "aa…ab" of half a megabyte that a naive search compares at every
// offset; and an object whose text form is 600 kB.
constexpr std::string_view kSetup =
    "set local.s = pad_left(\"\", 1048576, \" \")\n"
    "set local.h = pad_left(\"\", 1048576, \"a\")\n"
    "set local.n = pad_left(\"b\", 524288, \"a\")\n"
    "set local.o.a = pad_left(\"\", 600000, \"x\")\n";

// `call` `n` times over as the arguments of one call: one statement.
std::string RepeatedInOneStatement(std::string_view call, int n) {
  std::string out = "set local.x = coalesce(";
  for (int i = 0; i < n; ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", call);
  return out + ")\n";
}

struct LimitedRun {
  ScriptRun run;
  std::chrono::steady_clock::duration late{};  // from the deadline to the run's end
};

// Runs `script` with its deadline kShortLimit after it starts (scaled in an instrumented build,
// whose setup statements alone could take kShortLimit).
LimitedRun RunWithShortLimit(const std::string& script, RunOptions options) {
  std::chrono::steady_clock::time_point deadline;
  options.prepare = [&deadline](ScriptExecState& state) {
    deadline = std::chrono::steady_clock::now() + Scaled(kShortLimit);
    state.limits.deadline = deadline;
  };
  LimitedRun out;
  out.run = RunScript(script, options);
  out.late = std::chrono::steady_clock::now() - deadline;
  return out;
}

// 8,000 characters of "a" and "b" in no order: each byte takes a pattern's automaton to a
// state it has not built yet.
std::string VariedInput() {
  std::mt19937 random(7);
  std::string out;
  for (int i = 0; i < 8000; ++i) out += (random() & 1) ? 'a' : 'b';
  return out;
}

TEST(ScriptTimeLimitTest, EveryOperationEndsWithinASecondOfTheLimit) {
  struct Case {
    std::string_view call;
    int times;
  };
  const Case cases[] = {
      // The truth of a text, comparisons of texts.
      {"not local.s", 10000},
      {"local.s and 1", 10000},
      {"local.s or 1", 10000},
      {"local.s == true", 10000},
      {"local.s < local.s", 10000},
      // Searches, each candidate of contains_any on its own.
      {"contains_any(local.h, local.n, local.n, local.n, local.n, local.n, local.n)", 4000},
      {"contains(local.h, local.n)", 10000},
      {"index_of(local.h, local.n)", 10000},
      {"last_index_of(local.h, local.n)", 10000},
      {"replace_all(local.h, local.n, \"\")", 10000},
      // The text form of an object, which operators and built-ins write.
      {"local.o == local.o", 10000},
      {"trim(local.o)", 10000},
      {"get(local.o, local.o)", 10000},
  };
  for (const Case& c : cases) {
    LimitedRun limited =
        RunWithShortLimit(std::string(kSetup) + RepeatedInOneStatement(c.call, c.times), {});
    EXPECT_EQ(limited.run.error, "line 5: script exceeded the 30s execution time limit") << c.call;
    EXPECT_LT(limited.late, Scaled(1s)) << c.call;
  }

  // Patterns, each new one compiled and searched over varied text, whose automaton the search
  // builds as it reads.
  ClearScriptPatternCacheForTesting();
  std::string distinct = "set local.x = coalesce(";
  for (int i = 0; i < 400; ++i) {
    distinct += fmt::format("{}matches($input, \"a[ab]{{14}}c{}\")", i == 0 ? "" : ", ", i);
  }
  distinct += ")\n";
  RunOptions options;
  options.tokens["$input"] = VariedInput();
  LimitedRun patterns = RunWithShortLimit(distinct, options);
  EXPECT_EQ(patterns.run.error, "line 1: script exceeded the 30s execution time limit");
  EXPECT_LT(patterns.late, Scaled(1s));
  ClearScriptPatternCacheForTesting();
}

// The searches that were quadratic: six candidates of half a megabyte in a megabyte (42 s of CPU
// before), and eight such searches in one statement (past the limit before), now take
// milliseconds under the ordinary budget.
TEST(ScriptTimeLimitTest, LongNeedlesSearchQuickly) {
  const std::string any = std::string(kSetup) +
                          "log(contains_any(local.h, local.n, local.n, local.n, local.n, local.n, "
                          "local.n))\n";
  std::string eight = std::string(kSetup) + "log(contains(local.h, local.n)";
  for (int i = 1; i < 8; ++i) eight += " or contains(local.h, local.n)";
  eight += ")\n";
  const std::string last = std::string(kSetup) + "log(last_index_of(local.h, local.n))\n";
  for (const std::string& script : {any, eight, last}) {
    const auto start = std::chrono::steady_clock::now();
    ScriptRun run = RunScript(script);
    EXPECT_EQ(run.error, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(2s));
    EXPECT_EQ(run.outputs, script == last ? "log:-1" : "log:false");
  }
}

// A text made of many placeholders stops at the text limit as soon as the texts so far pass it:
// an object whose text form is 600 kB, two thousand times in one text, is written twice, not
// two thousand times (a gigabyte of texts outside the run's budget, for seconds).
TEST(ScriptTimeLimitTest, InterpolationStopsAtTheTextLimit) {
  std::string script = "set local.o.a = pad_left(\"\", 600000, \"x\")\nlog(\"";
  for (int i = 0; i < 2000; ++i) script += "{{local.o}}";
  script += "\")\n";
  const auto start = std::chrono::steady_clock::now();
  ScriptRun run = RunScript(script);
  EXPECT_EQ(run.error, "line 2: string interpolation exceeded the 1048576 byte text limit");
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(1s));
}

// A run's context is asked inside a statement too, each time the budget reads the clock: a
// context cancelled while one long statement runs ends the run at the next reading, with the
// context's own error and no line, as between statements. A preview does not stop for it.
TEST(ScriptTimeLimitTest, AContextEndsARunInsideALongStatement) {
  const std::string script =
      std::string(kSetup) + RepeatedInOneStatement("not local.s", 10000) + "log(1)\n";
  for (bool preview : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    RunOptions options;
    int readings = 0;
    options.prepare = [&, ctx = ctx, cancel = cancel](ScriptExecState& state) {
      state.ctx = ctx;
      state.preview = preview;
      // Cancelled at the tenth reading of the clock, inside line 5 (the context is asked
      // before each reading); the fake time passes the deadline at the twentieth.
      state.limits = script::NewScriptExecLimits([&readings, cancel] {
        if (++readings == 10) cancel();
        return script::SteadyTime(readings < 20 ? 0h : 1h);
      });
    };
    ScriptRun run = RunScript(script, options);
    if (!preview) {
      EXPECT_EQ(run.error, "context canceled");
      EXPECT_EQ(readings, 10);
    } else {
      EXPECT_EQ(run.error, "line 5: script exceeded the 30s execution time limit");
      EXPECT_EQ(readings, 20);
    }
  }
}

}  // namespace time_limit
}  // namespace vesk::eventing
