/*
 * Tests reusable script functions from their text to their run. A definition is parsed, checked
 * against a library of other functions, and then called from scripts through RunWith, which hangs
 * the library on the execution state and hands back outputs, locals, pending globals and the error
 * as text. Function bodies see the run's globals but have locals of their own. The call limit is
 * tested from both sides, the deepest allowed scripts run on a script thread, and one library is
 * read by several threads at once.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <thread>

#include "eventing/script_compile.h"
#include "fake_backend.h"
#include "run_script.h"
#include "script/capabilities.h"
#include "script/expr.h"
#include "script/functions.h"
#include "script/parser.h"
#include "script/thread.h"
#include "script/validation.h"

namespace vesk::eventing {

using script::AnalyzeFunctionScriptCapabilities;
using script::BuildParameterSet;
using script::CompiledFunction;
using script::EventScriptDiagnostic;
using script::FunctionScriptParse;
using script::FunctionScriptValidation;
using script::InitScriptBuiltins;
using script::kMaxBlockDepth;
using script::NameSet;
using script::OnScriptThread;
using script::ParseExpression;
using script::ParseFunctionScript;
using script::ParseScript;
using script::RunOnScriptStack;
using script::ScheduledScriptCapabilities;
using script::ScriptCapability;
using script::ScriptCapabilityAnalysis;
using script::ScriptCompilation;
using script::ScriptExecState;
using script::ScriptFunctionLibrary;
using script::ScriptParse;
using script::ScriptReferencesFunction;
using script::ScriptThread;
using script::ValidateFunctionScript;

namespace {

using testing::Library;
using testing::RunOptions;
using testing::RunScript;
using testing::ScriptRun;

using testing::DiagnosticLines;

// "name(a, b) calls=[x y]" of a parsed function, or its findings.
std::string Outline(const FunctionScriptParse& parsed) {
  // A null function is the sign of a failed parse, and then the findings are the outcome. A
  // function that was returned must come without findings, which the next check holds.
  if (parsed.function == nullptr) return DiagnosticLines(parsed.diagnostics);
  EXPECT_TRUE(parsed.diagnostics.empty());
  const CompiledFunction& f = *parsed.function;
  return fmt::format("{}({}) calls=[{}]", f.name, fmt::join(f.params, ", "),
                     fmt::join(f.calls, " "));
}

TEST(ScriptFunctionsTest, Parse) {
  // Parameter names are compared with the built-in names, and built-ins are left out of the calls,
  // so the table has to be set up before the first parse.
  InitScriptBuiltins();
  struct Case {
    const char* name;
    std::string script;
    std::string outline;
  };
  const Case cases[] = {
      {"empty", "", "line 1: a reusable function must define one function"},
      {"comments only", "# a\n\n  # b\n", "line 1: a reusable function must define one function"},
      {"capital F", "\n\nFunction greet()\nend",
       "line 3: expected 'function name(parameters)' to start the reusable function definition"},
      {"the word alone", "function\nend",
       "line 1: expected 'function name(parameters)' to start the reusable function definition"},
      {"no parentheses", "function greet\nend",
       "line 1: expected 'function name(parameters)' to start the reusable function definition"},
      {"text after the list", "function greet(a) x\nend",
       "line 1: expected 'function name(parameters)' to start the reusable function definition"},
      {"no parameters", "# c\r\nfunction  greet ( )\r\nlog(1)\r\nend\r\n", "greet() calls=[]"},
      {"function(", "function(a)\nend", "line 1: reusable function name \"\" is invalid"},
      {"bad name", "function 1st(a)\nend", "line 1: reusable function name \"1st\" is invalid"},
      {"parameters trimmed", "function f( a ,B_2 )\nreturn a\nend", "f(a, B_2) calls=[]"},
      {"trailing comma", "function f(a,)\nend", "line 1: parameter name \"\" is invalid"},
      {"bad parameter", "function f(a-b)\nend", "line 1: parameter name \"a-b\" is invalid"},
      {"duplicate in another case", "function f(name, NAME)\nend",
       "line 1: parameter name \"NAME\" is duplicated"},
      {"reserved", "function f(Then)\nend", "line 1: parameter name \"Then\" is reserved"},
      {"built-in name", "function f(x, TRIM)\nend",
       "line 1: parameter name \"TRIM\" collides with a built-in function name"},
      {"the function name is not reserved", "function end()\nend", "end() calls=[]"},
      {"a second function", "function f()\nend\n\n# c\nfunction g()\nend",
       "line 5: a reusable function record may only contain one function definition"},
      {"missing end", "# c\nfunction f()\nlog(1)",
       "line 2: missing matching 'end' for reusable function definition"},
      {"ended by else", "function f()\nlog(1)\nelse\nend",
       "line 1: missing matching 'end' for reusable function definition"},
      {"nested block closed", "function f(x)\nif x then\nreturn 1\nend\nend", "f(x) calls=[]"},
      {"header and body findings together", "function f(if)\nset x = 1\n",
       "line 1: parameter name \"if\" is reserved\n"
       "line 2: assignment targets must use global. or local.\n"
       "line 1: missing matching 'end' for reusable function definition"},
      {"calls: first spelling, sorted, built-ins left out",
       "function f()\nlog(zed(Beta(1), trim(ZED())))\nif alpha() then\nbeta()\nend\n"
       "@@(\"x\")\nend",
       "f() calls=[Beta alpha zed]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outline(ParseFunctionScript(c.script)), c.outline) << c.name;
  }
}

TEST(ScriptFunctionsTest, Validate) {
  // announce calls a tick that the library lacks, so a function tick under test can close a circle
  // through it. ping and pong form a circle of their own, which must not be blamed on a function
  // that merely calls into it.
  auto library = Library({
      "function announce(m)\nreturn tick(m)\nend",
      "function greet(name)\nreturn name\nend",
      "function ping()\nreturn pong()\nend",
      "function pong()\nreturn ping()\nend",
  });
  struct Case {
    const char* name;
    std::string expected_name;
    std::string script;
    std::string findings;
    // False only for text that yields no definition. With other findings the function is still
    // returned beside them.
    bool parsed = true;
  };
  // The expected name is compared trimmed and in any letter case, and a blank one skips the
  // comparison. Bare names must be parameters, while local.c and global.d pass. A function that
  // calls itself gets two findings: the call is unknown, because the library does not hold the
  // function being checked, and the circle is reported after the body's findings, on the
  // definition's line, with the names as they were written.
  const Case cases[] = {
      {"name in another case", " Greet ", "function greet(name)\nreturn name\nend", ""},
      {"blank record name", "", "function greet(name)\nreturn NAME\nend", ""},
      {"another name", "Greet", "function welcome(name)\nreturn name\nend",
       "line 1: the script defines \"welcome\" but the function is named \"Greet\""},
      {"built-in name", "", "function Trim(v)\nreturn v\nend",
       "line 1: Trim is a built-in function name and cannot be reused"},
      {"server-state token", "", "function t()\nreturn $current_time\nend",
       "line 2: token $current_time is not available for this event type"},
      {"chat token", "", "function t()\nreturn $1\nend",
       "line 2: chat argument token $1 is only available for player.chat"},
      {"unknown parameter", "", "function t(a)\nreturn b + local.c + global.d\nend",
       "line 2: unknown parameter b"},
      {"library calls", "", "function t(a)\nlog(greet(a, 2))\nlog(nope(a))\nend",
       "line 2: greet expects 1 argument\nline 3: function nope is not supported"},
      {"calls itself", "", "function tick()\nTICK()\nend",
       "line 2: function TICK is not supported\n"
       "line 1: reusable functions cannot call themselves, directly or indirectly: tick -> TICK"},
      {"through another", "", "function tick(m)\nreturn announce(m)\nend",
       "line 1: reusable functions cannot call themselves, directly or indirectly: "
       "tick -> announce -> tick"},
      {"a cycle among others", "", "function tick()\nreturn ping()\nend", ""},
      {"findings in order", "Other", "function tick()\nlog(x)\ntick()\nend",
       "line 1: the script defines \"tick\" but the function is named \"Other\"\n"
       "line 2: unknown parameter x\n"
       "line 3: function tick is not supported\n"
       "line 1: reusable functions cannot call themselves, directly or indirectly: "
       "tick -> tick"},
      {"does not parse", "t", "function t()\n",
       "line 1: missing matching 'end' for reusable "
       "function definition",
       false},
  };
  for (const Case& c : cases) {
    FunctionScriptValidation out = ValidateFunctionScript(c.expected_name, c.script, library.get());
    EXPECT_EQ(DiagnosticLines(out.validation.diagnostics), c.findings) << c.name;
    EXPECT_EQ(out.validation.ok, c.findings.empty()) << c.name;
    // Each finding counts as an error, which fits ok being true only when there are none.
    for (const EventScriptDiagnostic& d : out.validation.diagnostics) {
      EXPECT_EQ(d.severity, "error") << c.name;
    }
    EXPECT_EQ(out.function != nullptr, c.parsed) << c.name;
  }
}

TEST(ScriptFunctionsTest, LibraryAndReferences) {
  InitScriptBuiltins();
  auto library = std::make_shared<ScriptFunctionLibrary>();
  EXPECT_EQ(library->Lookup("x"), nullptr);
  // A failed parse gives a null function, so Add has to accept one and leave the library as it
  // was.
  library->Add(nullptr);
  library->Add(ParseFunctionScript("function Greet()\nreturn 1\nend").function);
  library->Add(ParseFunctionScript("function other()\nreturn 2\nend").function);
  ASSERT_NE(library->Lookup(" GREET "), nullptr);
  EXPECT_EQ(library->Lookup("greet")->name, "Greet");
  // Names are compared trimmed and in one letter case, so this definition takes the place of
  // Greet. The function keeps its own spelling, which is how the next line can tell the two apart.
  library->Add(ParseFunctionScript("function greet(a)\nreturn a\nend").function);
  EXPECT_EQ(library->Lookup("GREET")->name, "greet");  // replaced
  // Returns a separate library; the last check below makes sure the original still has the
  // function.
  ScriptFunctionLibrary others = library->Without(" Greet");
  EXPECT_EQ(others.Lookup("greet"), nullptr);
  EXPECT_NE(others.Lookup("other"), nullptr);
  EXPECT_NE(library->Lookup("greet"), nullptr);

  // The call of f sits inside an if and is itself an argument, with Trim nested in it once more,
  // so both the statements and the expressions have to be searched to the bottom.
  ScriptParse parsed = ParseScript("if x then\nlog(f(Trim(1)))\nend\nunset local.a");
  EXPECT_TRUE(ScriptReferencesFunction(parsed.statements, " F "));
  EXPECT_TRUE(ScriptReferencesFunction(parsed.statements, "trim"));
  // log does occur in the script, but it is not counted as a function reference.
  EXPECT_FALSE(ScriptReferencesFunction(parsed.statements, "log"));
  EXPECT_EQ(BuildParameterSet(std::vector<std::string>{" A ", "b"}), (NameSet{"a", "b"}));
}

// A run with `library`; outputs, locals and pending globals as run_script.h writes them.
ScriptRun RunWith(std::string_view script, std::shared_ptr<const ScriptFunctionLibrary> library,
                  RunOptions options = {}) {
  // Taken out before the member is replaced, or the new hook would have nothing of the caller's to
  // run. options is a copy, so the caller can use its own again. The library is set first and the
  // caller's hook may still change the state after it.
  auto prepare = std::move(options.prepare);
  options.prepare = [library, prepare](ScriptExecState& state) {
    state.functions = library;
    if (prepare) prepare(state);
  };
  return RunScript(script, options);
}

TEST(ScriptFunctionsTest, Calls) {
  // Parameters are read as bare names in any letter case, and local. names belong to the body.
  // fails divides by zero on its fourth line, and trim has the name of a built-in.
  auto library = Library({
      "function greet(Name, GREETING)\nreturn greeting + \" \" + NAME\nend",
      "function first_two(x)\nfor each local.i in x\nif local.i == \"2\" then\nreturn local.i\n"
      "end\nend\nreturn \"none\"\nend",
      "function nothing()\nset local.inner = 1\nend",
      "function count_up()\nset global.count = global.count + 1\nlog(local.secret)\n"
      "return local.secret\nend",
      "function pair(a, b)\nreturn a + b\nend",
      "function fails()\nlog(\"in\")\nset local.x = 1\nreturn 1 / 0\nend",
      "function trim(v)\nset global.ran = true\nreturn \"mine\"\nend",
  });
  struct Case {
    const char* name;
    std::string script;
    std::string outputs;
    std::string locals;
    std::string pending;
    std::string error;
  };
  // In the globals row count_up raises global.count from 1 to 2 and the caller then logs 2, while
  // the body's log(local.secret) writes an empty text because the caller's local is not visible
  // there. In the last row the outputs written before the error are kept, including the one from
  // inside the function.
  const Case cases[] = {
      {"parameters in any letter case", "log(Greet(\"Ann\", \"hi\"))", "log:hi Ann", "", "", ""},
      {"return from nested blocks ends only the function",
       "set local.r = first_two($n)\nlog(\"after\")", "log:after", "r=string:2", "", ""},
      {"null without return; a null call line records nothing",
       "nothing()\nset local.r = nothing()\nlog(local.r)", "log:", "r=null:", "", ""},
      {"globals shared, caller's locals unseen",
       "set local.secret = \"s\"\nset global.count = 1\nset local.r = count_up()\n"
       "log(global.count)",
       "log:|log:2", "r=null: secret=string:s", "count=number:2", ""},
      {"wrong count at run time", "log(pair(1))", "", "", "", "line 1: pair expects 2 arguments"},
      {"the calling line in front, then the function and its own line", "log(0)\nlog(fails())",
       "log:0|log:in", "", "", "line 2: in function fails, line 4: division by zero"},
  };
  RunOptions options;
  // Gives first_two a list of four entries that contains 2, so its return happens inside the loop
  // and the if.
  options.tokens = testing::CountingTokens("$n", 4);
  for (const Case& c : cases) {
    ScriptRun run = RunWith(c.script, library, options);
    EXPECT_EQ(run.error, c.error) << c.name;
    EXPECT_EQ(run.outputs, c.outputs) << c.name;
    EXPECT_EQ(run.locals, c.locals) << c.name;
    EXPECT_EQ(run.pending, c.pending) << c.name;
  }

  // A built-in hides a function of its name: the function's body never runs.
  ScriptRun hidden = RunWith("log(trim(\" x \"))", library);
  EXPECT_EQ(hidden.pending, "");
  EXPECT_EQ(hidden.outputs.find("mine"), std::string::npos) << hidden.outputs;
}

TEST(ScriptFunctionsTest, NestingLimit) {
  auto library =
      Library({"function down(n)\nif n > 0 then\nreturn down(n - 1) + 1\nend\n"
               "return 0\nend"});
  // Starts at a value no finished run has, so a hook that was not called cannot pass for a depth
  // of 0.
  int64_t depth_after = -1;
  int64_t statements_after = 0;
  RunOptions options;
  // Reads the counters from the state at the end of the run. The same options serve both runs
  // below, so the second overwrites these values.
  options.after = [&](const ScriptExecState& state) {
    depth_after = state.limits.depth;
    statements_after = state.limits.statements;
  };
  // n goes from 31 down to 0, which is 32 calls and exactly the limit. Each call but the last adds
  // 1, hence 31. The two statements of a body are its if and the one return it reaches.
  ScriptRun ok = RunWith("log(down(31))", library, options);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.outputs, "log:31");
  EXPECT_EQ(depth_after, 0);
  // Statements inside the bodies count for the whole run: 1 + 32 calls of 2.
  EXPECT_EQ(statements_after, 65);

  ScriptRun refused = RunWith("log(down(32))", library, options);
  // The 33rd call is refused; each of the 32 bodies adds its name and the line of its call.
  std::string expected = "line 1: ";
  for (int i = 0; i < 32; ++i) expected += "in function down, line 3: ";
  EXPECT_EQ(refused.error, expected + "script exceeded the 32 nested function call limit");
  // The depth has to be taken back on the way out of an error just as on a normal return.
  EXPECT_EQ(depth_after, 0);
}

// `body` inside `blocks` nested ifs whose conditions are always true.
std::string Nested(int blocks, std::string_view first_condition, const std::string& body) {
  // Writes one if with the given condition, blocks - 1 further ones, the body and then as many
  // ends as there are ifs. The outermost condition is the caller's, because a recursive function
  // needs it to stop.
  std::string out = fmt::format("if {} then\n", first_condition);
  for (int i = 1; i < blocks; ++i) out += "if true then\n";
  out += body + "\n";
  for (int i = 0; i < blocks; ++i) out += "end\n";
  return out;
}

// `inner` under as many negations as an expression may hold.
std::string DeepestNegation(const std::string& inner) {
  // Puts one minus in front at a time and stops at the first text the parser refuses, so the
  // nesting limit need not be known here. If inner itself uses up the depth, it comes back
  // unchanged.
  std::string expr = inner;
  while (ParseExpression("-" + expr)) expr = "-" + expr;
  return expr;
}

TEST(ScriptFunctionsTest, DeepestRunOnAScriptThread) {
  // Every call level as deep as the parser allows: 200 blocks, then an expression as deep as
  // it may be around the next call; 32 such calls below a script of the same shape.
  const std::string function =
      "function deep(n)\n" +
      Nested(kMaxBlockDepth, "n > 0", "return " + DeepestNegation("deep(n - 1)")) +
      "return 0\nend\n";
  // The outer condition n > 0 ends the recursion: at 0 the nested blocks are skipped and the final
  // return 0 is reached.
  auto library = Library({function});
  // Stops early if the generated text was refused, since the runs below would then fail for
  // another reason than depth.
  ASSERT_NE(library->Lookup("deep"), nullptr);
  const std::string script =
      Nested(kMaxBlockDepth, "true", "log(" + DeepestNegation("deep(local.n)") + ")");
  ASSERT_TRUE(ParseScript(script).diagnostics.empty());

  // Declared out here and filled through references, so RunOnScriptStack has to finish the work
  // before it returns.
  ScriptRun deepest;
  ScriptRun refused;
  ScriptCompilation compiled;
  std::vector<ScriptCapability> capabilities;
  // Each call level recurses through 200 blocks and a full-depth expression, and there are 32 of
  // them below the script, which is more than an ordinary stack can be counted on to hold.
  Status ran = RunOnScriptStack([&] {
    EXPECT_TRUE(OnScriptThread());
    RunOptions options;
    options.prepare = [](ScriptExecState& state) {
      // 31 down to 0 makes 32 calls, the most that are allowed; 32 in the second run asks for one
      // more.
      state.locals.Set("n", ScriptValue::FromNumber(31));
    };
    deepest = RunWith(script, library, options);
    options.prepare = [](ScriptExecState& state) {
      state.locals.Set("n", ScriptValue::FromNumber(32));
    };
    refused = RunWith(script, library, options);
    // Compiling and looking for capabilities walk the same deep trees, so they are done on this
    // stack as well.
    compiled = ValidateAndCompileWithFunctions("", script, {}, library.get());
    capabilities = ScheduledScriptCapabilities(compiled.compiled.statements, library.get());
  });
  ASSERT_TRUE(ran) << ran.error().message();
  // The calling thread must not be left marked as a script thread once the work is done.
  EXPECT_FALSE(OnScriptThread());
  EXPECT_EQ(deepest.error, "");
  // rfind from position 0 tests for a prefix. The logged value is a zero negated many times over,
  // so only the fact that it was logged is checked.
  EXPECT_EQ(deepest.outputs.rfind("log:", 0), 0u) << deepest.outputs;
  // Only the end is compared, because 32 function names and line numbers stand in front of it; the
  // failure message is cut to 200 characters for the same reason.
  EXPECT_TRUE(refused.error.ends_with(": script exceeded the 32 nested function call limit"))
      << refused.error.substr(0, 200);
  EXPECT_TRUE(compiled.validation.ok);
  // The function only computes, so nothing it reaches needs a capability.
  EXPECT_TRUE(capabilities.empty());
}

TEST(ScriptFunctionsTest, SharedLibraryOnSeveralThreads) {
  auto library = Library({
      "function greet(name)\nreturn \"hi \" + name\nend",
      "function twice(name)\nreturn greet(name) + \" \" + greet(name)\nend",
      "function stop_it()\ngs_stop()\nend",
  });
  constexpr int kThreads = 4;
  // Sized before the first thread starts, so the strings do not move, and each thread writes to
  // its own element without a lock.
  std::vector<std::string> results(kThreads);
  std::vector<ScriptThread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them, as they are joined below.
    Result<ScriptThread> thread = ScriptThread::Start([&, t](std::stop_token) {
      std::string& out = results[t];
      for (int i = 0; i < 50; ++i) {
        // Compiling, validating, analysing and running all read the one library at the same time,
        // so a look-up that changed it, say to cache something, would be a data race.
        ScriptCompilation c =
            ValidateAndCompileWithFunctions("", "log(twice(\"x\"))\nstop_it()", {}, library.get());
        FunctionScriptValidation f = ValidateFunctionScript(
            "thrice", "function thrice(n)\nreturn twice(n) + greet(n)\nend", library.get());
        // later holds no action itself; the one capability comes from gs_stop, reached through
        // stop_it in the library.
        ScriptCapabilityAnalysis a = AnalyzeFunctionScriptCapabilities(
            "later", "function later()\nstop_it()\nend", library.get());
        ScriptRun run = RunWith("set local.s = twice(\"x\")\nlog(local.s)", library);
        // Overwritten in each of the 50 rounds, so the text compared at the end is that of the
        // last one. The expected string ends in a space because the error after it is empty.
        out = fmt::format("{} {} {} {} {}", c.validation.ok, f.validation.ok, a.capabilities.size(),
                          run.outputs, run.error);
      }
    });
    ASSERT_TRUE(thread) << thread.error().message();
    threads.push_back(std::move(*thread));
  }
  // All threads are joined before the results are read, which also makes their writes visible
  // here.
  for (ScriptThread& thread : threads) thread.Join();
  for (const std::string& result : results) EXPECT_EQ(result, "true true 1 log:hi x hi x ");
}

}  // namespace
}  // namespace vesk::eventing

namespace vesk::eventing {
namespace {

// A body starts with a random source of its own and hands it back to the caller untouched; the
// roster and the live server state it reads stay read for the caller, and what the caller read
// the body does not ask for again.
TEST(ScriptFunctionsTest, BodyHasItsOwnDrawsAndSharesTheRosterAndTheLiveState) {
  auto library = Library({
      "function draws()\nfor each local.i in $k\nlog(chance(50))\nend\nend",
      "function online()\nlog($players_max)\nreturn count($players)\nend",
  });
  // A preview draws from a fixed seed, so two runs can be compared draw by draw; with real chance
  // the comparisons below would hold only by luck.
  RunOptions preview;
  preview.tokens = testing::CountingTokens("$k", 10);
  preview.prepare = [](ScriptExecState& state) { state.preview = true; };
  std::string ten = RunWith("draws()", library, preview).outputs;
  std::string twenty = RunWith("draws()\ndraws()", library, preview).outputs;
  EXPECT_EQ(twenty, ten + "|" + ten);  // each call draws from a fresh source
  // The caller's own draws go on where they were, whatever a call drew in between.
  std::string caller =
      RunWith("for each local.i in $k\nlog(chance(50))\nend", library, preview).outputs;
  // $k counts from 0 to 9, so the condition lets nine draws through after the call. With the one
  // before it the caller makes ten, the same number as in the run it is compared with.
  ScriptRun split = RunWith(
      "log(chance(50))\ndraws()\nfor each local.i in $k\nif local.i < 9 "
      "then\nlog(chance(50))\nend\nend",
      library, preview);
  ASSERT_EQ(split.error, "");
  std::string first = caller.substr(0, caller.find('|'));
  // The caller's first draw, then the function's ten, then the caller's other nine. The last
  // substr starts at the separator, so none is added there.
  EXPECT_EQ(split.outputs, first + "|" + ten + caller.substr(caller.find('|')));

  auto backend = std::make_shared<testing::CountingBackend>();
  // An empty roster must count as loaded too; taking it for one not yet read would raise the
  // number of loads above 1.
  backend->roster = testing::RosterAnswer({});
  RunOptions live;
  live.prepare = [backend](ScriptExecState& state) { state.backend = backend; };
  // Reads the roster inside a function, then in the caller, then in a function again, so what was
  // loaded has to survive both leaving a body and entering one.
  ScriptRun run = RunWith("log(online())\nlog(count($players))\nlog(online())", library, live);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(backend->roster_loads, 1);  // loaded in the first call, kept for the run
  EXPECT_EQ(backend->live_reads, 1);    // the live state read in the first call is kept
}

}  // namespace
}  // namespace vesk::eventing
