// A run ends at its time limit whatever it does: every operation whose cost grows with its input
// charges what it costs, so one statement that repeats such an operation thousands of times,
// each time on a text of a megabyte, ends soon after a short limit with the limit's error (by
// its own processor time, however busy the machine), holding far less than the memory limit;
// and the searches are linear, so the searches that took the better part of a minute take
// milliseconds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>

#include "base/context.h"
#include "run_script.h"
#include "script/builtins_pure.h"
#include "script/runtime.h"
#include "support/thread_cpu_time.h"
#include "support/time_scale.h"

namespace vesk::eventing {
// Named for the file: the test program compiles as one unit.
namespace time_limit {

using namespace std::chrono_literals;
using script::ClearScriptPatternCacheForTesting;
using script::ScriptExecState;
using script::ScriptValue;
using testing::RunOptions;
using testing::RunScript;
using testing::ScriptRun;
using vesk::testing::Scaled;
using vesk::testing::ThreadCpuTime;

constexpr auto kShortLimit = 200ms;

// Texts of a megabyte: white space (whose truth, or reading as a number, walks all of it), a
// run of "a", and the needle "aa…ab" of half a megabyte that a naive search compares at every
// offset; and an object whose text form is 600 kB.
constexpr std::string_view kSetup =
    "set local.s = pad_left(\"\", 1048576, \" \")\n"
    "set local.h = pad_left(\"\", 1048576, \"a\")\n"
    "set local.n = pad_left(\"b\", 524288, \"a\")\n"
    "set local.o.a = pad_left(\"\", 600000, \"x\")\n";
constexpr int kSetupLines = 4;

// The same as locals made before the run, and besides them a megabyte of "{" and an object
// whose text form passes the text limit (a million quotes, each written escaped): the runs
// below are their one long statement alone, so the short limit is theirs however slowly a
// busy machine would make the texts.
void SetInputs(ScriptExecState& state) {
  static const auto* inputs = new std::map<std::string, ScriptValue>{
      {"s", ScriptValue::FromString(std::string(1048576, ' '))},
      {"h", ScriptValue::FromString(std::string(1048576, 'a'))},
      {"n", ScriptValue::FromString(std::string(524287, 'a') + "b")},
      {"o", ScriptValue::FromObject({{"a", ScriptValue::FromString(std::string(600000, 'x'))}})},
      {"b", ScriptValue::FromString(std::string(1048576, '{'))},
      {"q", ScriptValue::FromObject({{"a", ScriptValue::FromString(std::string(1000000, '"'))}})},
  };
  for (const auto& [name, value] : *inputs) state.locals.Set(name, value);
}

// `call` `n` times over as the arguments of one call: one statement. Each `call` is wrapped in
// exists(), so that what it makes is dropped at once and the statement holds nothing: it meets
// the time limit and no other.
std::string RepeatedInOneStatement(std::string_view call, int n) {
  std::string out = "set local.x = coalesce(";
  for (int i = 0; i < n; ++i) out += fmt::format("{}exists({})", i == 0 ? "" : ", ", call);
  return out + ")\n";
}

// `expr` `n` times over joined by `and` in one expression, in parenthesised groups of a hundred
// (a chain of thousands would nest too deep): no call between them, so nothing but the
// operators themselves can charge what they do.
std::string JoinedByAnd(std::string_view expr, int n) {
  std::string out;
  for (int i = 0; i < n; i += 100) {
    out += i == 0 ? "(" : " and (";
    for (int j = i; j < std::min(n, i + 100); ++j) {
      out += fmt::format("{}{}", j == i ? "" : " and ", expr);
    }
    out += ")";
  }
  return out;
}

struct LimitedRun {
  ScriptRun run;
  std::chrono::steady_clock::duration late{};  // from the deadline to the run's end
  // The processor time the run used beyond its limit: how long it went on past the limit by
  // its own work, whatever a busy machine made it wait.
  std::chrono::nanoseconds over{};
  size_t peak = 0;  // the most the run held at once
};

// Runs `script` over the inputs with its deadline `limit` after it starts (scaled in an
// instrumented build).
LimitedRun RunWithLimit(const std::string& script, RunOptions options,
                        std::chrono::milliseconds limit) {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::nanoseconds cpu_start{};
  auto prepare = options.prepare;
  options.prepare = [&deadline, &cpu_start, limit, prepare](ScriptExecState& state) {
    SetInputs(state);
    if (prepare) prepare(state);
    cpu_start = ThreadCpuTime();
    deadline = std::chrono::steady_clock::now() + Scaled(limit);
    state.limits.deadline = deadline;
  };
  LimitedRun out;
  options.after = [&](const ScriptExecState& state) {
    out.late = std::chrono::steady_clock::now() - deadline;
    out.over = ThreadCpuTime() - cpu_start - Scaled(limit);
    out.peak = state.limits.memory.peak;
  };
  out.run = RunScript(script, options);
  return out;
}

LimitedRun RunWithShortLimit(const std::string& script, RunOptions options) {
  return RunWithLimit(script, std::move(options), kShortLimit);
}

// A run of the time limit's cases holds far less than the memory limit, on any machine.
constexpr size_t kFarBelowTheMemoryLimit = script::kScriptMemoryLimit / 4;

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
  constexpr std::string_view kTimeLimit = "line 1: script exceeded the 30s execution time limit";
  for (const Case& c : cases) {
    LimitedRun limited = RunWithShortLimit(RepeatedInOneStatement(c.call, c.times), {});
    EXPECT_EQ(limited.run.error, kTimeLimit) << c.call;
    EXPECT_LT(limited.over, Scaled(1s)) << c.call;
    EXPECT_LT(limited.peak, kFarBelowTheMemoryLimit) << c.call;
  }

  // A text form that passes the text limit, written up to the limit and dropped, compared
  // thousands of times in one expression; one text of many placeholders, each that text form;
  // format over a megabyte of "{" with thousands of arguments, each a search of all of it for
  // a placeholder that never comes.
  const std::string compared = "set local.x = " + JoinedByAnd("local.q == local.q", 3000) + "\n";
  const std::string unequal = "set local.x = " + JoinedByAnd("local.q != local.s", 3000) + "\n";
  std::string placeholders = "log(\"";
  for (int i = 0; i < 2000; ++i) placeholders += "{{local.q}}";
  placeholders += "\")\n";
  std::string format = "set local.x = format(local.b";
  for (int i = 0; i < 3000; ++i) format += ", 1";
  format += ")\n";
  for (const std::string& script : {compared, unequal, placeholders, format}) {
    LimitedRun limited = RunWithShortLimit(script, {});
    EXPECT_EQ(limited.run.error, kTimeLimit) << script.substr(0, 60);
    EXPECT_LT(limited.over, Scaled(1s)) << script.substr(0, 60);
    EXPECT_LT(limited.peak, kFarBelowTheMemoryLimit) << script.substr(0, 60);
  }

  // A saved function of 400 comparisons in one statement, called ten times in one statement.
  const std::string function = "function same(v)\nreturn " + JoinedByAnd("v == v", 400) + "\nend";
  RunOptions with_function;
  with_function.prepare = [library = testing::Library({function})](ScriptExecState& state) {
    state.functions = library;
  };
  LimitedRun called = RunWithShortLimit(RepeatedInOneStatement("same(local.q)", 10), with_function);
  // The function's own statement carries its line too, after the function's name.
  EXPECT_EQ(called.run.error,
            "line 1: in function same, line 2: script exceeded the 30s execution time limit");
  EXPECT_LT(called.over, Scaled(1s));
  EXPECT_LT(called.peak, kFarBelowTheMemoryLimit);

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
  EXPECT_EQ(patterns.run.error, kTimeLimit);
  EXPECT_LT(patterns.over, Scaled(1s));
  EXPECT_LT(patterns.peak, kFarBelowTheMemoryLimit);
  ClearScriptPatternCacheForTesting();
}

// The memory limit is met long before the time limit, however fast the machine: statements
// that keep what each call makes (the arguments of one call hold them all) end with the memory
// limit's error in a fraction of the run's time.
TEST(ScriptTimeLimitTest, TheMemoryLimitEndsARunLongBeforeItsTime) {
  const std::string_view calls[] = {"trim(local.o)", "replace_all(local.h, local.n, \"\")",
                                    "concat(local.s, \"\")"};
  for (std::string_view call : calls) {
    std::string script = "set local.x = coalesce(";
    for (int i = 0; i < 10000; ++i) script += fmt::format("{}{}", i == 0 ? "" : ", ", call);
    script += ")\n";
    LimitedRun limited = RunWithLimit(script, {}, 30000ms);
    EXPECT_EQ(limited.run.error, "line 1: script memory limit exceeded (64 MiB)") << call;
    // Some 65 MB of copies: a fraction of a second, against the 30 s limit.
    EXPECT_LT(limited.late, -Scaled(20s)) << call;
  }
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
  const std::string line = fmt::format("line {}: ", kSetupLines + 1);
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
      EXPECT_EQ(run.error, line + "script exceeded the 30s execution time limit");
      EXPECT_EQ(readings, 20);
    }
  }
}

}  // namespace time_limit
}  // namespace vesk::eventing
