/*
 * Checks what a preview run of an event script reports: outputs, branch decisions, changes to
 * globals, final locals and globals, and any runtime error. Preview, the helper below, compiles a
 * script, runs it on a preview scope over stored globals and completes the record, and the tests
 * compare that record, often as its whole JSON text. Field order, sorting, and the difference
 * between null and an empty list are therefore part of what is held fixed. The last tests call the
 * smaller helpers directly: error splitting, display values, the comparison of globals and the
 * notes of builtins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/time.h"
#include "eventing/preview_globals.h"
#include "eventing/script_compile.h"
#include "eventing/stored_globals.h"
#include "run_script.h"
#include "script/functions.h"
#include "script/preview.h"

namespace vesk::eventing {

using script::AppendPreviewNote;
using script::BuildRuntimeTokens;
using script::EventScriptPreviewMutation;
using script::EventScriptPreviewResult;
using script::FlatTokenMap;
using script::InitScriptBuiltins;
using script::NewScriptExecLimits;
using script::PreviewErrorFields;
using script::PreviewResultJSON;
using script::PreviewRuntimeErrorFields;
using script::RunScriptStatementsPreview;
using script::RuntimeTokenMap;
using script::ScriptCompilation;
using script::ScriptExecState;
using script::ScriptFunctionLibrary;
using script::ScriptOutput;

namespace {

using testing::Library;
using testing::StoredBool;
using testing::StoredNumber;
using testing::StoredString;

// The surroundings of a preview run. Left at its defaults it means no event type, no tokens, no
// stored globals and no function library.
struct PreviewSetup {
  std::string event_type;
  FlatTokenMap tokens;
  std::vector<db::EventScriptGlobalValue> stored;
  std::shared_ptr<const ScriptFunctionLibrary> functions;
};

// What the preview operation does around the executor: compile (a script with findings
// gives only the validation), run on a preview scope over the stored globals, fill the record.
EventScriptPreviewResult Preview(std::string_view script, const PreviewSetup& setup = {}) {
  InitScriptBuiltins();
  EventScriptPreviewResult result;
  ScriptCompilation compiled = ValidateAndCompileWithFunctions(
      setup.event_type, script, testing::TestCatalog(), setup.functions.get());
  result.validation = std::move(compiled.validation);
  // Returning here leaves the rest of the record at its defaults, so a script with findings shows
  // null globalChanges and succeeded false.
  if (!result.validation.ok) return result;
  auto stored = std::make_shared<db::EventScriptGlobalMap>();
  // Keyed by name, so if two stored values share a name the later one wins.
  for (const db::EventScriptGlobalValue& v : setup.stored) stored->insert_or_assign(v.name, v);
  // A fixed time, so that the result does not depend on the clock. The LL makes the product 64
  // bits wide: about 1.77e18 nanoseconds fits, where 32 bits would overflow.
  db::EventScriptGlobalScope globals =
      db::NewPreviewEventScriptGlobalScope(stored, FromUnixNanos(1772352309LL * 1000000000));
  ScriptExecState state;
  state.preview = true;
  state.tokens = std::make_shared<const FlatTokenMap>(setup.tokens);
  // The state carries the tokens twice, flat as given and folded into nested values, and both must
  // come from the same map.
  state.runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(setup.tokens));
  StoredScriptGlobals view(globals);
  // A plain pointer to a local, so view has to outlive the run, and the state must not be used
  // after this function returns.
  state.globals = &view;
  state.limits = NewScriptExecLimits();
  state.functions = setup.functions;
  Status run = RunScriptStatementsPreview(compiled.compiled.statements, state, result);
  // The record is a local of this function, so the run must not leave a pointer to it in the
  // state, even when the script failed.
  EXPECT_EQ(state.preview_result, nullptr);
  // Comes last because it needs the outcome of the run together with the globals and the state as
  // the script left them.
  FinishPreviewResult(result, run, globals, state);
  return result;
}

TEST(ScriptPreviewTest, SecondElseIfTaken) {
  EventScriptPreviewResult result = Preview(
      "set local.n = 3\nif local.n == 1 then\nlog(\"one\")\nelse if local.n == 2 then\n"
      "log(\"two\")\nelse if local.n == 3 then\nlog(\"three\")\nelse\nlog(\"other\")\nend\n");
  EXPECT_EQ(PreviewResultJSON(result),
            R"({"validation":{"ok":true,"diagnostics":[]},)"
            R"("outputs":[{"kind":"log","message":"three","line":7,"column":0}],)"
            R"("branches":[{"branch":"if","taken":false,"line":2,"column":0},)"
            R"({"branch":"else if","taken":false,"line":4,"column":0},)"
            R"({"branch":"else if","taken":true,"line":6,"column":0}],)"
            R"("globalChanges":[],"locals":[{"name":"n","kind":"number","displayValue":"3"}],)"
            R"("globals":[],"succeeded":true})");

  // A taken `if` is the only decision; the conditions after it are not evaluated.
  EventScriptPreviewResult first =
      Preview("if true then\nlog(1)\nelse if 1 / 0 then\nend\nlog(2)\nreturn\nlog(3)");
  ASSERT_EQ(first.branches.size(), 1u);
  EXPECT_TRUE(first.branches[0].taken);
  // These are log(1) and log(2): the return ends the script before log(3) and still counts as
  // success.
  EXPECT_EQ(first.outputs.size(), 2u);
  EXPECT_TRUE(first.succeeded);
}

// The note about a loop stands before the outputs of its body and carries the line of the for
// each. An empty object gives a note as well, with 0 times, and a count of one is written "1
// time". Unsetting its last member leaves local.o as {}, not unset, and the loop variable v keeps
// its last value after the loop.
TEST(ScriptPreviewTest, LoopNotes) {
  EventScriptPreviewResult result = Preview(
      "set local.o.a = 1\nunset local.o.a\nfor each local.v in local.o\nlog(local.v)\nend\n"
      "set local.p.a = \"x\"\nfor each local.v in local.p\ndebug(local.v)\nend\n");
  EXPECT_EQ(PreviewResultJSON(result),
            R"({"validation":{"ok":true,"diagnostics":[]},"outputs":[)"
            R"({"kind":"preview","message":"for each iterated 0 times","line":3,"column":0},)"
            R"({"kind":"preview","message":"for each iterated 1 time","line":7,"column":0},)"
            R"({"kind":"debug","message":"x","line":8,"column":0}],"branches":[],)"
            R"("globalChanges":[],"locals":[{"name":"o","kind":"object","displayValue":"{}"},)"
            R"({"name":"p","kind":"object","displayValue":"{\"a\":\"x\"}"},)"
            R"({"name":"v","kind":"string","displayValue":"x"}],"globals":[],"succeeded":true})");
}

// The answer shows each local as a display keeps it, as it shows globals: a text or a text form
// longer than 1 KiB as its first 1 KiB in whole characters and an ellipsis, so that an answer
// stays small however large the locals grew. Shorter ones are whole (above). A text form past
// the text limit (a million quotes, each written escaped) shows its first 1 KiB too.
TEST(ScriptPreviewTest, LocalsShowTheirDisplay) {
  EventScriptPreviewResult result = Preview(
      "set local.t = pad_left(\"\", 3000, \"x\")\n"
      "set local.o.a = local.t\n"
      "set local.q.a = pad_left(\"\", 1000000, \"\\\"\")\n"
      "set local.u = pad_left(\"\", 1025, \"\u00e9\")\n"
      "set local.w = pad_left(\"\", 1024, \"y\")\n");
  ASSERT_TRUE(result.succeeded);
  // Locals are listed by name, so the indexes below follow o, q, t, u, w.
  ASSERT_EQ(result.locals.size(), 5u);
  const std::string ellipsis = "\u2026";
  EXPECT_EQ(result.locals[0].name, "o");
  // The opening {"a":" takes 6 of the 1024 bytes, which leaves room for 1018 of the x characters.
  EXPECT_EQ(result.locals[0].display_value, "{\"a\":\"" + std::string(1024 - 6, 'x') + ellipsis);
  std::string quotes;
  // Each quote is written as a backslash and a quote, two bytes, so the same 1018 bytes hold 509
  // of them.
  for (int i = 0; i < 509; ++i) quotes += "\\\"";
  EXPECT_EQ(result.locals[1].display_value, "{\"a\":\"" + quotes + ellipsis);
  // With q removed, t, u and w move down to the indexes 1, 2 and 3.
  result.locals.erase(result.locals.begin() + 1);
  EXPECT_EQ(result.locals[1].display_value, std::string(1024, 'x') + ellipsis);
  // Never through the middle of a character: 512 of the two-byte ones.
  std::string accents;
  for (int i = 0; i < 512; ++i) accents += "\u00e9";
  EXPECT_EQ(result.locals[2].display_value, accents + ellipsis);
  // Exactly 1024 bytes is still within the limit, so the text is whole and has no ellipsis.
  EXPECT_EQ(result.locals[3].display_value, std::string(1024, 'y'));
}

// The item count is checked before the loop begins, so 1001 items leave neither an iteration note
// nor any output of the body; only "start" remains. After a runtime error globalChanges is null,
// whereas a successful run without changes gives an empty list.
TEST(ScriptPreviewTest, TooManyItemsFailBeforeTheNote) {
  PreviewSetup setup;
  setup.event_type = "player.join";
  setup.tokens = testing::CountingTokens("$player", 1001);
  EventScriptPreviewResult result =
      Preview("log(\"start\")\nfor each local.v in $player\nlog(local.v)\nend\n", setup);
  EXPECT_EQ(PreviewResultJSON(result),
            R"({"validation":{"ok":true,"diagnostics":[]},)"
            R"("outputs":[{"kind":"log","message":"start","line":1,"column":0}],"branches":[],)"
            R"("globalChanges":null,"locals":[],"globals":[],)"
            R"("runtimeError":{"code":"runtime_error",)"
            R"("message":"for each exceeded the 1000 iteration limit","line":2,"column":0},)"
            R"("succeeded":false})");
}

TEST(ScriptPreviewTest, FunctionOutputsAndDecisionsAreNotReported) {
  PreviewSetup setup;
  setup.functions =
      Library({"function helper(x)\nif x then\nlog(\"inside\")\nend\nfor each local.i in "
               "local.none\nend\nreturn x\nend"});
  // The body's loop over null fails: the error comes through the calling line, and nothing of
  // the body reached the record.
  EventScriptPreviewResult failed = Preview("log(\"a\")\nlog(helper(true))\n", setup);
  // Must stop the test here if no error was reported, since the next lines read through
  // runtime_error.
  ASSERT_TRUE(failed.runtime_error);
  EXPECT_EQ(failed.runtime_error->line, 2);
  EXPECT_EQ(failed.runtime_error->message,
            "in function helper, line 5: for each requires an array or object collection");
  EXPECT_EQ(failed.outputs.size(), 1u);
  EXPECT_TRUE(failed.branches.empty());

  setup.functions = Library({"function helper(x)\nif x then\nlog(\"inside\")\nend\nreturn x\nend"});
  // Inside a function, outputs and decisions go unreported, so "inside" and the if are missing.
  // What shows is the calling script's own lines: the log of the returned true, and an output of
  // kind call with the returned false for the call that stands alone as a statement.
  EventScriptPreviewResult result = Preview("log(helper(true))\nhelper(false)\n", setup);
  EXPECT_EQ(PreviewResultJSON(result),
            R"({"validation":{"ok":true,"diagnostics":[]},"outputs":[)"
            R"({"kind":"log","message":"true","line":1,"column":0},)"
            R"({"kind":"call","message":"false","line":2,"column":0}],"branches":[],)"
            R"("globalChanges":[],"locals":[],"globals":[],"succeeded":true})");
}

TEST(ScriptPreviewTest, FailureKeepsEarlierOutputs) {
  EventScriptPreviewResult result = Preview(
      "log(\"a\")\nset global.g = 1\nif true then\ndebug(\"b\")\nend\nlog(1 / 0)\nlog(\"c\")\n");
  EXPECT_EQ(PreviewResultJSON(result),
            R"({"validation":{"ok":true,"diagnostics":[]},"outputs":[)"
            R"({"kind":"log","message":"a","line":1,"column":0},)"
            R"({"kind":"debug","message":"b","line":4,"column":0}],)"
            R"("branches":[{"branch":"if","taken":true,"line":3,"column":0}],)"
            R"("globalChanges":null,"locals":[],"globals":[],)"
            R"("runtimeError":{"code":"runtime_error","message":"division by zero","line":6,)"
            R"("column":0},"succeeded":false})");
}

// A preview is held to the run's memory inside a statement: 100 arguments of 1 MiB end it with
// the memory error at that line (before, it succeeded holding 101 MiB).
TEST(ScriptPreviewTest, MemoryLimitInsideAStatement) {
  std::string script = "log(\"a\")\nlog(length(coalesce(";
  for (int i = 0; i < 100; ++i)
    script += (i == 0 ? "" : ", ") + std::string("pad_left(\"\", 1048576, \"a\")");
  EventScriptPreviewResult result = Preview(script + ")))\n");
  EXPECT_FALSE(result.succeeded);
  ASSERT_EQ(result.outputs.size(), 1u);
  const std::string json = PreviewResultJSON(result);
  // Compares from the runtimeError key to the end of the JSON. If the key were absent, find would
  // return npos and substr would throw, so the test would still fail.
  EXPECT_EQ(json.substr(json.find("\"runtimeError\"")),
            "\"runtimeError\":{\"code\":\"runtime_error\",\"message\":\"script memory limit "
            "exceeded (64 MiB)\",\"line\":2,\"column\":0},\"succeeded\":false}");
}

// Changes are the difference between the globals before and after the run, not a log of the
// statements. Setting and then unsetting fresh leaves no trace, and neither does setting count to
// the 1 it already held. An unset entry keeps the kind of the old value with an empty display.
// Both lists are sorted by name, and globals shows the state after the run, so flag is gone from
// it.
TEST(ScriptPreviewTest, GlobalChanges) {
  PreviewSetup setup;
  setup.stored = {StoredNumber("count", 1), StoredString("name", "x"), StoredBool("flag", true)};
  EventScriptPreviewResult result = Preview(
      "set global.fresh = \"v\"\nunset global.fresh\nset global.count = 1\n"
      "set global.name = \"y\"\nunset global.flag\nset global.added = 2.5\n",
      setup);
  EXPECT_EQ(
      PreviewResultJSON(result),
      R"({"validation":{"ok":true,"diagnostics":[]},"outputs":[],"branches":[],)"
      R"("globalChanges":[)"
      R"({"scope":"global","name":"added","action":"set","kind":"number","displayValue":"2.5"},)"
      R"({"scope":"global","name":"flag","action":"unset","kind":"boolean","displayValue":""},)"
      R"({"scope":"global","name":"name","action":"set","kind":"string","displayValue":"y"}],)"
      R"("locals":[],"globals":[{"name":"added","kind":"number","displayValue":"2.5"},)"
      R"({"name":"count","kind":"number","displayValue":"1"},)"
      R"({"name":"name","kind":"string","displayValue":"y"}],"succeeded":true})");
}

// Nothing runs when the compile finds an error: log(1) on the first line is valid but gives no
// output.
TEST(ScriptPreviewTest, ScriptThatDoesNotCompile) {
  EventScriptPreviewResult result = Preview("log(1)\nlog(nope())\n");
  EXPECT_EQ(PreviewResultJSON(result),
            R"({"validation":{"ok":false,"diagnostics":[{"severity":"error","line":2,)"
            R"("message":"function nope is not supported"}]},"outputs":[],"branches":[],)"
            R"("globalChanges":null,"locals":[],"globals":[],"succeeded":false})");
}

TEST(ScriptPreviewTest, RuntimeErrorFields) {
  struct Case {
    std::string text;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"line 6: division by zero", 6, "division by zero"},
      {"  line 2: line 3: x  ", 2, "line 3: x"},
      {"line  7 :  msg ", 7, "msg"},
      {"line x: y", 0, "line x: y"},
      {"line 5:no space", 0, "line 5:no space"},
      {"line 99999999999: m", 0, "line 99999999999: m"},
      {"context canceled", 0, "context canceled"},
  };
  for (const Case& c : cases) {
    PreviewErrorFields fields = PreviewRuntimeErrorFields(c.text);
    EXPECT_EQ(fields.line, c.line) << c.text;
    EXPECT_EQ(fields.message, c.message) << c.text;
  }
}

TEST(ScriptPreviewTest, GlobalDisplayValueAndNaN) {
  struct Case {
    db::EventScriptGlobalValue global;
    std::string text;
  };
  db::EventScriptGlobalValue other = StoredString("o", "ignored");
  // A kind other than number, string or boolean has an empty display, even though this value still
  // carries a text.
  other.kind = "object";
  const Case cases[] = {
      {StoredNumber("n", 3), "3"},
      {StoredNumber("n", 2.5), "2.5"},
      {StoredNumber("n", 0.1), "0.1"},
      {StoredNumber("n", 1000000), "1000000"},
      {StoredNumber("n", 1e21), "1000000000000000000000"},
      {StoredString("s", " a "), " a "},
      {StoredBool("b", true), "true"},
      {StoredBool("b", false), "false"},
      {other, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobalDisplayValue(c.global), c.text);

  // A number that is not a number differs from itself.
  GlobalValueMap before = {{"n", StoredNumber("n", std::nan(""))}, {"k", StoredNumber("k", 1)}};
  // Comparing the map with itself shows the effect: k equals itself and gives no change, while n
  // holds NaN and is reported as set though nobody touched it.
  std::vector<EventScriptPreviewMutation> changes = DiffPreviewGlobals(before, before);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "n");
  EXPECT_EQ(changes[0].action, "set");
  EXPECT_TRUE(DiffPreviewGlobals({}, {}).empty());
}

// A note goes to the state's outputs in either case, there as a plain log. Only when
// preview_result is set does it also go to the record, with the kind preview. The first note came
// before the pointer was set, so the state ends with two outputs and the record with one.
TEST(ScriptPreviewTest, NotesOfBuiltins) {
  ScriptExecState state;
  EXPECT_TRUE(AppendPreviewNote(state, "wait(5) simulated; preview does not sleep", 0));
  EventScriptPreviewResult result;
  state.preview_result = &result;
  EXPECT_TRUE(AppendPreviewNote(state, "second", 0));
  ASSERT_EQ(state.outputs.size(), 2u);
  EXPECT_EQ(state.outputs[1], (ScriptOutput{"log", "second"}));
  ASSERT_EQ(result.outputs.size(), 1u);
  EXPECT_EQ(result.outputs[0].kind, "preview");
  EXPECT_EQ(result.outputs[0].message, "second");
  EXPECT_EQ(result.outputs[0].line, 0);
}

}  // namespace
}  // namespace vesk::eventing
