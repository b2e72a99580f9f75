#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "db/store.h"
#include "eventing/stored_globals.h"
#include "run_script.h"
#include "script/parser.h"
#include "script/runtime.h"
#include "script_values.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace vesk::eventing {

using script::BuildRuntimeTokens;
using script::ExecuteStatements;
using script::FlatTokenMap;
using script::InitScriptBuiltins;
using script::kScriptMemoryLimit;
using script::NewScriptExecLimits;
using script::ParseScript;
using script::ParseVariablePath;
using script::ResolveVariableRef;
using script::RunScriptStatements;
using script::RuntimeTokenMap;
using script::ScriptCompletion;
using script::ScriptExecState;
using script::ScriptMemoryBudget;
using script::ScriptOutput;
using script::ScriptParse;
using script::ScriptValue;
using script::VariablePath;

namespace {

using testing::CountingTokens;
using testing::RunOptions;
using testing::RunScript;
using testing::ScriptRun;
using testing::StoredBool;
using testing::StoredNumber;
using testing::StoredString;

std::string ScriptLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// One whole run per row: script, flat tokens and stored globals in; outputs, locals, pending
// global changes or the error text out.
struct RunCase {
  const char* name;
  std::string script;
  FlatTokenMap tokens;
  std::vector<db::EventScriptGlobalValue> stored;
  std::string outputs;
  std::string locals;
  std::string pending;
  std::string error;
};

void ExpectRuns(std::span<const RunCase> cases) {
  for (const RunCase& c : cases) {
    RunOptions options;
    options.tokens = c.tokens;
    options.stored = c.stored;
    ScriptRun run = RunScript(c.script, options);
    ASSERT_TRUE(run.parsed) << c.name << ": " << run.error;
    EXPECT_EQ(run.error, c.error) << c.name;
    EXPECT_EQ(run.outputs, c.outputs) << c.name;
    EXPECT_EQ(run.locals, c.locals) << c.name;
    EXPECT_EQ(run.pending, c.pending) << c.name;
  }
}

const FlatTokenMap kChatWords = {{"$1", " a "}, {"$2", "b"}, {"$3", "c"}, {"$5", "e"}};

TEST(ScriptRuntimeTest, Resolution) {
  const RunCase cases[] = {
      {"chat words from numbered tokens, up to the first gap",
       R"(log("{{$0}}|{{$1}}|{{$2-}}|{{$2+}}|{{$3+}}|{{$1-}}"))",
       kChatWords,
       {},
       "log:a|a|a b|b c|c|a",
       "",
       "",
       ""},
      {"words past the end",
       "set local.n = $4\nset local.p = $4-\nset local.s = $4+\n",
       kChatWords,
       {},
       "",
       "n=null: p=string: s=string:",
       "",
       ""},
      {"chat content split at runs of white space when $1 is missing",
       "log($1)\nlog($3)\nlog($2+)\nlog($9)\n",
       {{"$chat_content", "  !give \t Ann   5 "}, {"$2", "ignored"}},
       {},
       "log:!give|log:5|log:Ann 5|log:",
       "",
       "",
       ""},
      {"no words at all",
       "set local.a = $0\nset local.b = $1-\n",
       {},
       {},
       "",
       "a=null: b=string:",
       "",
       ""},
      {"runtime tokens and their members",
       R"(log($player.name + "/" + $player.id + "/" + $event_type))",
       {{"$player.name", "Ann"}, {"$player.id", "7"}, {"$event_type", "player.join"}},
       {},
       "log:Ann/7/player.join",
       "",
       "",
       ""},
      {"a whole token object",
       "set local.p = $player\nlog(local.p.name)\nlog(($player).id)\n",
       {{"$player.name", "Ann"}, {"$player.id", "7"}},
       {},
       "log:Ann|log:7",
       R"(p=object:{"id":"7","name":"Ann"})",
       "",
       ""},
      {"anything missing reads as null",
       ScriptLines({"set local.x = \"text\"", "set local.a = local.x.y", "set local.b = local.nope",
                    "set local.c = $nope", "set local.d = $player.nope.deeper",
                    "set local.e = global.nope", "set local.f = param_name",
                    "set local.g = ($player).zz", "set local.h = $player.name.first"}),
       {{"$player.name", "Ann"}},
       {},
       "",
       "a=null: b=null: c=null: d=null: e=null: f=null: g=null: h=null: x=string:text",
       "",
       ""},
      {"globals read back by kind",
       ScriptLines({"set local.n = global.count + 1", "set local.b = global.flag",
                    "set local.s = global.motd", "set local.m = global.count.x"}),
       {},
       {StoredNumber("count", 41), StoredBool("flag", true), StoredString("motd", "hi")},
       "",
       "b=boolean:true m=null: n=number:42 s=string:hi",
       "",
       ""},
      {"interpolation reads every kind of reference",
       R"(log("{{local.nope}}[{{global.count}}] {{$player.name}}"))",
       {{"$player.name", "Ann"}},
       {StoredNumber("count", 2.5)},
       "log:[2.5] Ann",
       "",
       "",
       ""},
  };
  ExpectRuns(cases);
}

TEST(ScriptRuntimeTest, AssignmentAndRemoval) {
  const RunCase cases[] = {
      {"locals and nested members",
       "set local.a.b.c = 1\nset local.a.d = \"x\"\nunset local.a.b\n",
       {},
       {},
       "",
       R"(a=object:{"d":"x"})",
       "",
       ""},
      {"a member below a text",
       "set local.a = \"x\"\nset local.a.b = 1\n",
       {},
       {},
       "",
       "a=string:x",
       "",
       R"(line 2: cannot assign nested property "b" because the parent value is not an object)"},
      {"a refused member change leaves the local whole",
       "set local.t = $p\nset local.t.name.first = 1\n",
       {{"$p.name", "Ann"}},
       {},
       "",
       R"(t=object:{"name":"Ann"})",
       "",
       R"(line 2: cannot assign nested property "first" because the parent value is not an object)"},
      {"a member path into a token copy leaves the token alone",
       "set local.t = $p\nset local.t.age = 3\nlog($p)\n",
       {{"$p.name", "Ann"}},
       {},
       R"(log:{"name":"Ann"})",
       R"(t=object:{"age":3,"name":"Ann"})",
       "",
       ""},
      {"removing what is not there",
       "unset local.missing\nunset local.missing.a\nset local.s = 1\nunset local.s.x\n",
       {},
       {},
       "",
       "s=number:1",
       "",
       ""},
      {"globals of every scalar kind",
       "set global.s = \"x\"\nset global.n = 2\nset global.b = false\nset global.z = null\n"
       "log(global.z == \"\")\nunset global.old\n",
       {},
       {StoredString("old", "y")},
       "log:true",
       "",
       "b=boolean:false n=number:2 old=unset s=string:x z=string:",
       ""},
      {"a global set to an object",
       "set global.a = 1\nset global.p = $p\n",
       {{"$p.x", "1"}},
       {},
       "",
       "",
       "a=number:1",
       "line 2: global values must be string, number, or boolean"},
      {"a member path of a global",
       "set global.a.b = 1\n",
       {},
       {},
       "",
       "",
       "",
       "line 1: global values cannot use nested property paths"},
      {"removing a member path of a global",
       "unset global.a.b\n",
       {},
       {},
       "",
       "",
       "",
       "line 1: global values cannot use nested property paths"},
      {"a removed global reads as null",
       "unset global.a\nset local.r = global.a\n",
       {},
       {StoredString("a", "gone")},
       "",
       "r=null:",
       "a=unset",
       ""},
      {"the loop variable keeps the last value",
       "for each local.v in $o\nend\n",
       {{"$o.a", "1"}, {"$o.b", "2"}},
       {},
       "",
       "v=string:2",
       "",
       ""},
  };
  ExpectRuns(cases);
}

TEST(ScriptRuntimeTest, StatementsAndControlFlow) {
  const RunCase cases[] = {
      {"log and debug record text forms",
       "log(null)\ndebug(1 + 1)\nlog($p)\nlog(true)\n",
       {{"$p.b", "1"}, {"$p.a", "x"}},
       {},
       R"(log:|debug:2|log:{"a":"x","b":"1"}|log:true)",
       "",
       "",
       ""},
      {"return at the top level ends the run",
       "log(1)\nreturn local.x\nlog(2)\n",
       {},
       {},
       "log:1",
       "",
       "",
       ""},
      {"return inside for each inside if ends the whole run",
       ScriptLines({"if true then", "  for each local.v in $o", "    log(local.v)",
                    "    if local.v == \"2\" then", "      return 5", "    end", "  end", "end",
                    "log(\"after\")"}),
       {{"$o.a", "1"}, {"$o.b", "2"}, {"$o.c", "3"}},
       {},
       "log:1|log:2",
       "v=string:2",
       "",
       ""},
      {"if chooses the first truthy branch and evaluates no later condition",
       ScriptLines({"if 0 then", "log(\"a\")", "else if \"x\" then", "log(\"b\")",
                    "else if nosuch() then", "log(\"c\")", "else", "log(\"d\")", "end"}),
       {},
       {},
       "log:b",
       "",
       "",
       ""},
      {"else without a match",
       "if false then\nlog(1)\nelse\nlog(2)\nend\nif false then\nend\n",
       {},
       {},
       "log:2",
       "",
       "",
       ""},
      {"a failing if condition names the if line",
       "log(0)\n\nif 1 / 0 then\nend\n",
       {},
       {},
       "log:0",
       "",
       "",
       "line 3: division by zero"},
      {"a failing else-if condition names its own line",
       ScriptLines({"if false then", "log(1)", "", "", "else if -\"x\" then", "end"}),
       {},
       {},
       "",
       "",
       "",
       "line 5: operator '-' requires a numeric value"},
      {"an error inside a body names only its own line",
       ScriptLines({"if true then", "  for each local.v in $o", "", "", "", "", "",
                    "    log(local.v)", "    log(local.v - \"y\")", "  end", "end"}),
       {{"$o.a", "1"}},
       {},
       "log:1",
       "v=string:1",
       "",
       "line 9: operator '-' requires a numeric value"},
      {"an unknown function fails after its arguments ran",
       "nosuch(1, 2 / 0)\n",
       {},
       {},
       "",
       "",
       "",
       "line 1: division by zero"},
      {"an unknown function",
       "log(1)\nNoSuch(1)\n",
       {},
       {},
       "log:1",
       "",
       "",
       R"(line 2: unsupported function "NoSuch")"},
      {"changes before an error stay in the state",
       "set local.a = 1\nset global.g = 2\nlog(1 % 0)\nset local.b = 2\n",
       {},
       {},
       "",
       "a=number:1",
       "g=number:2",
       "line 3: modulo by zero"},
  };
  ExpectRuns(cases);
}

TEST(ScriptRuntimeTest, BuiltinTable) {
  const RunCase cases[] = {
      {"too few", "trim()\n", {}, {}, "", "", "", "line 1: trim expects 1 argument"},
      {"any letter case, named as the table writes it",
       "log(1)\nGS_STOP(1, 2)\n",
       {},
       {},
       "log:1",
       "",
       "",
       "line 2: gs_stop expects 0 or 1 arguments"},
      {"at least",
       "set local.x = format()\n",
       {},
       {},
       "",
       "",
       "",
       "line 1: format expects at least 1 argument"},
      {"a range",
       R"(log(substring("a")))",
       {},
       {},
       "",
       "",
       "",
       "line 1: substring expects 2 to 3 arguments"},
      {"a server action without a backend",
       R"(log(Gs_Start()))",
       {},
       {},
       "log:{\"action\":\"gs_start\",\"errorCode\":\"backend_unavailable\",\"errorMessage\":"
       "\"The event wrapper backend is unavailable.\",\"ok\":false}",
       "",
       "",
       ""},
      {"the capture without a backend",
       R"(@@("info"))",
       {},
       {},
       "",
       "",
       "",
       "line 1: @@: The event wrapper backend is unavailable. (backend_unavailable)"},
      {"arguments run before the count is checked",
       "trim(1 / 0, 2)\n",
       {},
       {},
       "",
       "",
       "",
       "line 1: division by zero"},
  };
  ExpectRuns(cases);
}

TEST(ScriptRuntimeTest, IterationLimit) {
  RunOptions options;
  options.tokens = CountingTokens("$k", 1000);
  ScriptRun all = RunScript(
      "set local.n = 0\nfor each local.v in $k\nset local.n = local.n + 1\nend\n", options);
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.locals, "n=number:1000 v=string:999");

  options.tokens = CountingTokens("$k", 1001);
  ScriptRun over = RunScript("log(0)\nfor each local.v in $k\nlog(local.v)\nend\n", options);
  EXPECT_EQ(over.error, "line 2: for each exceeded the 1000 iteration limit");
  EXPECT_EQ(over.outputs, "log:0");
}

TEST(ScriptRuntimeTest, StatementLimit) {
  // 1 + 49 * 1000 + 1 + 998 = 50000 statements.
  std::string script = "for each local.a in $k\n";
  for (int i = 0; i < 49; ++i) script += "set local.x = 1\n";
  script += "end\nfor each local.b in $m\nset local.y = 1\nend\n";
  RunOptions options;
  options.tokens = CountingTokens("$k", 1000);
  for (const auto& [name, value] : CountingTokens("$m", 998)) options.tokens[name] = value;

  ScriptRun exact = RunScript(script, options);
  EXPECT_EQ(exact.error, "");
  ScriptRun over = RunScript(script + "log(\"one more\")\n", options);
  EXPECT_EQ(over.error, "line 55: script exceeded the 50000 statement execution limit");
  EXPECT_EQ(over.outputs, "");
}

using testing::FakeSteady;

// The clock is read on every 256th statement, and once more when the run ends: a run past its
// deadline never counts as done in time, even when its last statement passed it.
TEST(ScriptRuntimeTest, TimeLimitIsCheckedEvery256StatementsAndAtTheEnd) {
  for (int statements : {255, 300}) {
    FakeSteady clock;
    RunOptions options;
    options.prepare = [&](ScriptExecState& state) {
      state.limits = NewScriptExecLimits(clock.Fn());
      clock.Advance(std::chrono::seconds(31));
    };
    std::string head;
    for (int i = 0; i < statements; ++i) head += "set local.x = " + std::to_string(i) + "\n";
    ScriptRun run = RunScript(head, options);
    if (statements < 256) {
      // Every statement ran; the reading at the end blames the last.
      EXPECT_EQ(run.error, "line 255: script exceeded the 30s execution time limit");
      EXPECT_EQ(run.locals, "x=number:254");
    } else {
      EXPECT_EQ(run.error, "line 256: script exceeded the 30s execution time limit");
      EXPECT_EQ(run.locals, "x=number:254");
    }
  }
  // Within the deadline the reading at the end changes nothing; a `return` is an end too.
  FakeSteady clock;
  RunOptions options;
  options.prepare = [&](ScriptExecState& state) {
    state.limits = NewScriptExecLimits(clock.Fn());
    clock.Advance(std::chrono::seconds(30));
  };
  EXPECT_EQ(RunScript("set local.x = 1\n", options).error, "");
  options.prepare = [&](ScriptExecState& state) {
    state.limits = NewScriptExecLimits(clock.Fn());
    clock.Advance(std::chrono::seconds(31));
  };
  EXPECT_EQ(RunScript("if true then\nreturn 1\nend\nlog(2)\n", options).error,
            "line 1: script exceeded the 30s execution time limit");
}

TEST(ScriptRuntimeTest, CancellationStopsBeforeTheNextStatement) {
  std::string script;
  for (int i = 0; i < 600; ++i) script += "log(" + std::to_string(i) + ")\n";
  {
    // The budget's clock is read at the 256th statement; it cancels the run from there.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    RunOptions options;
    options.prepare = [&, ctx = ctx, cancel = cancel](ScriptExecState& state) {
      state.ctx = ctx;
      // The first reading sets the deadline; the next comes at the 256th statement.
      auto readings = std::make_shared<int>(0);
      state.limits = NewScriptExecLimits([cancel, readings] {
        if ((*readings)++ > 0) cancel();
        return std::chrono::steady_clock::now();
      });
    };
    ScriptRun run = RunScript(script, options);
    EXPECT_EQ(run.error, "context canceled");
    EXPECT_EQ(std::count(run.outputs.begin(), run.outputs.end(), '|'), 255);  // 256 lines ran
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    RunOptions options;
    options.prepare = [ctx = ctx](ScriptExecState& state) { state.ctx = ctx; };
    ScriptRun run = RunScript("log(1)\n", options);
    EXPECT_EQ(run.error, "context canceled");
    EXPECT_EQ(run.outputs, "");
    // A preview does not stop for its context.
    options.prepare = [ctx = ctx](ScriptExecState& state) {
      state.ctx = ctx;
      state.preview = true;
    };
    EXPECT_EQ(RunScript("log(1)\n", options).outputs, "log:1");
  }
  {
    auto [ctx, cancel] =
        Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now());
    RunOptions options;
    options.prepare = [ctx = ctx](ScriptExecState& state) { state.ctx = ctx; };
    EXPECT_EQ(RunScript("log(1)\n", options).error, "context deadline exceeded");
  }
}

TEST(ScriptRuntimeTest, TextAndOutputLimitsStopAtOnce) {
  RunOptions options;
  options.tokens = CountingTokens("$k", 1000);
  ScriptRun doubled = RunScript(
      "set local.s = \"x\"\nfor each local.v in $k\nset local.s = local.s + local.s\nend\n",
      options);
  EXPECT_EQ(doubled.error, "line 3: operator '+' exceeded the 1048576 byte text limit");
  EXPECT_EQ(doubled.locals.size(), std::string("s=string: v=string:20").size() + 1048576u);

  ScriptRun logged = RunScript(
      "set local.s = \"x\"\nfor each local.v in $k\nif local.v < 20 then\n"
      "set local.s = local.s + local.s\nelse\nlog(local.s)\nend\nend\n",
      options);
  EXPECT_EQ(logged.error, "line 6: script exceeded the 4194304 byte output limit");
  EXPECT_EQ(std::count(logged.outputs.begin(), logged.outputs.end(), '|'), 3);  // four logs
}

// A run with a memory budget of `limit` bytes: its error ("" when it completed) and the
// budget as the run left it.
struct MemoryRun {
  std::string error;
  ScriptMemoryBudget memory;
};

MemoryRun RunWithMemory(std::string_view script, size_t limit, const FlatTokenMap& tokens = {}) {
  InitScriptBuiltins();
  ScriptParse parse = ParseScript(script);
  EXPECT_TRUE(parse.diagnostics.empty());
  db::EventScriptGlobalScope scope(nullptr, kZeroTime, std::nullopt);
  StoredScriptGlobals globals(scope);
  ScriptExecState state;
  state.tokens = std::make_shared<const FlatTokenMap>(tokens);
  state.runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(tokens));
  state.globals = &globals;
  state.limits = NewScriptExecLimits();
  state.limits.memory.limit = limit;
  Status run = RunScriptStatements(parse.statements, state);
  return {run ? "" : run.error().message(), state.limits.memory};
}

// "x" doubled `times` times into local.s: a text of 2^times bytes.
std::string DoubledText(int times) {
  std::string script = "set local.s = \"x\"\n";
  for (int i = 0; i < times; ++i) script += "set local.s = local.s + local.s\n";
  return script;
}

// What a run keeps (texts and objects in locals, output lines, pending globals) counts against
// its memory budget: a run that ends holding the limit completes, and a little less ends it at
// its last statement, where it holds the most.
TEST(ScriptRuntimeTest, MemoryBudgetEdge) {
  const std::string script = DoubledText(16) +  // 64 KiB, lines 1-17
                             ScriptLines({
                                 "set local.o.a = local.s + \"a\"",
                                 "set local.o.a_member_name_longer_than_inline = local.s",
                                 "set global.g = local.s", "log(local.s)", "unset local.o.a",
                                 "set local.t = local.s + local.s",  // line 23: the peak
                             });
  // The first run of a process also makes what is made once for all runs (tables a built-in
  // makes on first use), which the allocator counts against that run: the edge is measured on a
  // run after it.
  ASSERT_EQ(RunWithMemory(script, kScriptMemoryLimit).error, "");
  MemoryRun free_run = RunWithMemory(script, kScriptMemoryLimit);
  ASSERT_EQ(free_run.error, "");
  const size_t peak = free_run.memory.peak;
  EXPECT_EQ(peak, free_run.memory.used);
  // s, o's long member, g, the log line, t, and what holds them (the allocator counts every
  // block: the locals' table, the pending globals, the output list).
  EXPECT_GT(peak, 5 * 65536u);
  EXPECT_LT(peak, 6 * 65536u + 8192u);

  // The allocator counts each block's usable size, which may differ by a few bytes from one
  // heap to the next: the edge is held to within a slack of 1 KiB.
  EXPECT_EQ(RunWithMemory(script, peak + 1024).error, "");
  MemoryRun over = RunWithMemory(script, peak - 1024);
  EXPECT_EQ(over.error,
            fmt::format("line 23: script memory limit exceeded ({} bytes)", peak - 1024));
}

// Live bytes count, not bytes ever made: what a run drops is counted off, and copies share
// their text. The default budget is 64 MiB.
TEST(ScriptRuntimeTest, MemoryBudgetCountsWhatIsKept) {
  std::string script = DoubledText(19);  // 512 KiB
  script += ScriptLines({
      "for each local.v in $k",
      "  set local.t = local.s + local.v",  // 20 texts of 512 KiB, one kept at a time
      "  set local.copy = local.s",
      "end",
  });
  // A new local.t is made while the one before is still held: two at the peak, beside s.
  MemoryRun dropped = RunWithMemory(script, 2 << 20, CountingTokens("$k", 20));
  EXPECT_EQ(dropped.error, "");
  EXPECT_GT(dropped.memory.used, 1u << 20);
  // (with what the allocator adds: a header, and a page for a block it maps on its own)
  EXPECT_LT(dropped.memory.used, (1u << 20) + 16384u);
  EXPECT_LT(dropped.memory.peak, (3u << 19) + 16384u);

  // 62 kept copies of the text beside it stay under 64 MiB; the 63rd passes it.
  std::string copies = DoubledText(20);
  for (int i = 1; i <= 62; ++i) copies += fmt::format("set local.a{} = local.s + \"\"\n", i);
  EXPECT_EQ(RunWithMemory(copies, kScriptMemoryLimit).error, "");
  MemoryRun over = RunWithMemory(copies + "set local.a63 = local.s + \"\"\n", kScriptMemoryLimit);
  EXPECT_EQ(over.error, "line 84: script memory limit exceeded (64 MiB)");
}

// `call` `n` times, as the arguments of one call.
std::string Arguments(std::string_view call, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", call);
  return out;
}

constexpr std::string_view kMiBText = "pad_left(\"\", 1048576, \"a\")";

// What a statement makes while it is evaluated counts when it is made: the arguments of one
// call, each a text of 1 MiB, end the run once they pass its limit, not after the statement,
// when they are gone again. A limit of 8 MiB: met after a few arguments, long before the time
// limit, also in an instrumented build beside load.
TEST(ScriptRuntimeTest, MemoryBudgetHoldsInsideAStatement) {
  constexpr size_t kLimit = size_t{8} << 20;
  for (int n : {100, 1000}) {
    MemoryRun run =
        RunWithMemory("log(length(coalesce(" + Arguments(kMiBText, n) + ")))\n", kLimit);
    EXPECT_EQ(run.error, "line 1: script memory limit exceeded (8 MiB)") << n;
    EXPECT_LT(run.memory.peak, kLimit + (2u << 20)) << n;  // stopped at once
  }
  // A statement whose values come and go stays within the budget (fewer of them in instrumented
  // builds, where each text of 1 MiB costs many times as long to make beside load).
  const std::string length = fmt::format("length({})", kMiBText);
  MemoryRun fits = RunWithMemory(
      "log(coalesce(" + Arguments(length, vesk::testing::kSanitizerBuild ? 20 : 100) + "))\n",
      kScriptMemoryLimit);
  EXPECT_EQ(fits.error, "");
  EXPECT_LT(fits.memory.peak, 3u << 20);
}

// The time limit is read inside a statement too, every millisecond or so of work: one statement
// of 20,000 calls that each build a text of 1 MiB (minutes of work) ends well under a second
// past its deadline.
TEST(ScriptRuntimeTest, TimeLimitHoldsInsideAStatement) {
  const std::string length = fmt::format("length({})", kMiBText);
  RunOptions options;
  std::chrono::steady_clock::time_point deadline;
  options.prepare = [&](ScriptExecState& state) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    state.limits.deadline = deadline;
  };
  ScriptRun run = RunScript("log(coalesce(" + Arguments(length, 20000) + "))\n", options);
  const auto late = std::chrono::steady_clock::now() - deadline;
  EXPECT_EQ(run.error, "line 1: script exceeded the 30s execution time limit");
  EXPECT_LT(late, std::chrono::milliseconds(500));

  // With a clock already past the deadline, the first reading ends it.
  FakeSteady clock;
  options.prepare = [&](ScriptExecState& state) {
    state.limits = NewScriptExecLimits(clock.Fn());
    clock.Advance(std::chrono::seconds(31));
  };
  EXPECT_EQ(RunScript("log(coalesce(" + Arguments(kMiBText, 2) + "))\n", options).error,
            "line 1: script exceeded the 30s execution time limit");
  // Short calls read the clock every 64 calls only, besides the readings that set the
  // deadline and end the run.
  for (auto [calls, readings] : {std::pair{60, 2}, {70, 3}, {130, 4}}) {
    int read = 0;
    options.prepare = [&read](ScriptExecState& state) {
      state.limits = NewScriptExecLimits([&read] {
        ++read;
        return script::SteadyTime();
      });
    };
    EXPECT_EQ(
        RunScript("log(coalesce(" + Arguments("length(\"a\")", calls) + "))\n", options).error, "");
    EXPECT_EQ(read, readings) << calls;
  }
}

// A string literal keeps every byte it holds: the bytes the decoder uses to mark escaped braces
// stay themselves, beside escaped braces and placeholders.
TEST(ScriptRuntimeTest, StringLiteralsKeepEveryByte) {
  const std::string one("\x01"), two("\x02"), three("\x03");
  RunOptions options;
  options.prepare = [](ScriptExecState& state) {
    state.locals.Set("x", ScriptValue::FromString("X"));
  };
  const std::string plain = "a" + one + "b" + two + "c" + three + "d" + three + one;
  const std::string braces = one + "\\{{" + two + "{{local.x}}" + three + one + "\\}}" + two;
  ScriptRun run = RunScript("log(\"" + plain + "\")\nlog(\"" + braces + "\")\n", options);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.outputs,
            "log:" + plain + "|log:" + one + "{{" + two + "X" + three + one + "}}" + two);
}

// A run ended by its memory limit is a failed run: the global it set before is not written.
TEST(ScriptRuntimeTest, MemoryLimitCommitsNothing) {
  vesk::testing::TempDir dir;
  auto store = db::Store::Open(dir.Sub("vesk.db"), std::string(64, 'a'), dir.Sub("state.json"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  std::string script = "set global.g = \"before\"\n" + DoubledText(20);
  for (int i = 1; i <= 70; ++i) script += fmt::format("set local.a{} = local.s + \"\"\n", i);
  InitScriptBuiltins();
  ScriptParse parse = ParseScript(script);
  Status run =
      db::ExecuteEventScriptGlobals(**store, "d", Now(), [&](db::EventScriptGlobalScope& scope) {
        StoredScriptGlobals globals(scope);
        ScriptExecState state;
        state.globals = &globals;
        state.limits = NewScriptExecLimits();
        return RunScriptStatements(parse.statements, state);
      });
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "line 85: script memory limit exceeded (64 MiB)");
  auto stored = db::ListEventScriptGlobals(**store);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
  EXPECT_TRUE((*store)->Close().has_value());
}

TEST(ScriptRuntimeTest, AnUnusedStateAndNoGlobalScope) {
  VariablePath local = *ParseVariablePath("local.a");
  EXPECT_TRUE(ResolveVariableRef(local, nullptr)->IsNull());

  InitScriptBuiltins();
  ScriptParse parse = ParseScript("set global.a = 1\n");
  ScriptExecState state;
  Status run = RunScriptStatements(parse.statements, state);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "line 1: global values are unavailable in this run");
}

TEST(ScriptRuntimeTest, ParametersAreFoundInLowerCase) {
  InitScriptBuiltins();
  ScriptParse parse = ParseScript("log(Count + 1)\nlog(COUNT.x)\n");
  ScriptExecState state;
  state.params.emplace();
  state.params->emplace("count", ScriptValue::FromNumber(2));
  Status run = RunScriptStatements(parse.statements, state);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_EQ(state.outputs.size(), 2u);
  EXPECT_EQ(state.outputs[0], (ScriptOutput{"log", "3"}));
  EXPECT_EQ(state.outputs[1], (ScriptOutput{"log", ""}));
}

TEST(ScriptRuntimeTest, ReturnCompletionCarriesTheValue) {
  InitScriptBuiltins();
  ScriptParse parse = ParseScript("if true then\nreturn 1 + 1\nend\nlog(1)\n");
  ScriptExecState state;
  state.limits = NewScriptExecLimits();
  Result<ScriptCompletion> done = ExecuteStatements(parse.statements, state);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->returned);
  EXPECT_EQ(done->value.Number(), 2);
  EXPECT_TRUE(state.outputs.empty());

  ScriptParse bare = ParseScript("return\n");
  Result<ScriptCompletion> nothing = ExecuteStatements(bare.statements, state);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->returned);
  EXPECT_TRUE(nothing->value.IsNull());
}

// Runs of one parsed script on several threads at once share its tree, its literals and the
// built-in index; each has its own state.
TEST(ScriptRuntimeTest, RunsOnSeveralThreadsAtOnce) {
  InitScriptBuiltins();
  ScriptParse parse = ParseScript(ScriptLines({
      "set local.s = \"a shared literal longer than the inline room\"",
      "set local.total = 0",
      "for each local.v in $k",
      "  set local.total = local.total + local.v * 1",
      "  set local.o.last = local.s + local.v",
      "  if local.v % 100 == 0 then",
      "    log(local.o.last)",
      "  end",
      "end",
      "set global.total = local.total",
      "log(TRIM(local.s) / 2)",
  }));
  ASSERT_TRUE(parse.diagnostics.empty());
  auto tokens = std::make_shared<const FlatTokenMap>(CountingTokens("$k", 1000));
  auto runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(*tokens));

  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  std::vector<std::string> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRuns; ++r) {
          db::EventScriptGlobalScope globals(nullptr, kZeroTime, std::nullopt);
          StoredScriptGlobals view(globals);
          ScriptExecState state;
          state.ctx = Context::Background();
          state.tokens = tokens;
          state.runtime_tokens = runtime_tokens;
          state.globals = &view;
          state.limits = NewScriptExecLimits();
          Status run = RunScriptStatements(parse.statements, state);
          std::string got = run ? "" : run.error().message();
          for (const ScriptOutput& o : state.outputs) got += "|" + o.message;
          got += "|" + std::to_string(globals.Find("total")->number_value);
          if (r == 0) {
            results[t] = got;
          } else if (got != results[t]) {
            results[t] = "differs: " + got;
          }
        }
      });
    }
  }
  EXPECT_EQ(results[0].rfind("line 11: operator '/' requires a numeric value|", 0), 0u)
      << results[0];
  EXPECT_NE(results[0].find("|a shared literal longer than the inline room900|"),
            std::string::npos);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]) << t;
}

}  // namespace
}  // namespace vesk::eventing
