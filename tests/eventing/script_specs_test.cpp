/*
 * Checks the table of script functions: the order and kinds of its rows, the lookup by name, the
 * argument counts with their error texts, and how a row is invoked. Tests that look a function up
 * call InitScriptBuiltins first, while tests that take rows straight from the catalogue work on
 * their own copies and can alter them freely. The last test covers the guard that turns an absent
 * backend into a failure value a script can inspect.
 */
#include <gtest/gtest.h>

#include "script/runtime.h"
#include "script/specs.h"

namespace vesk::eventing {

using script::BuildEventScriptFunctionSpecIndex;
using script::EventScriptFunctionCatalog;
using script::EventScriptFunctionSpec;
using script::InitScriptBuiltins;
using script::LookupEventScriptFunctionSpec;
using script::RequireBackend;
using script::RequiredBackend;
using script::ScriptBuiltinBackend;
using script::ScriptBuiltinKind;
using script::ScriptExecState;
using script::ScriptValue;

namespace {

TEST(ScriptSpecsTest, CatalogueRows) {
  std::vector<EventScriptFunctionSpec> rows = EventScriptFunctionCatalog();
  // The indexes below rely on the exact size and order, so adding or moving a row means updating
  // them. A fatal assertion is used because rows[51] would be out of range in a short catalogue.
  ASSERT_EQ(rows.size(), 82u);
  EXPECT_EQ(rows.front().def.name, "trim");
  EXPECT_EQ(rows[44].def.name, "resolvePlayerIdentity");
  EXPECT_EQ(rows.back().def.name, "@@");
  EXPECT_EQ(rows.back().def.signature, "@@(command, timeout?)");
  EXPECT_EQ(rows[51].def.signature,
            "copy_file(source_file, destination_folder, compress?, overwrite?, destination_name?)");
  EXPECT_EQ(rows[7].def.category, "wrapper");  // get

  int pure = 0, run = 0, action = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const EventScriptFunctionSpec& row = rows[i];
    // The action flag, the action kind and the object result go together: a row has all three or
    // none.
    EXPECT_EQ(row.action, row.kind == ScriptBuiltinKind::kAction) << row.def.name;
    EXPECT_EQ(row.returns_object, row.action) << row.def.name;
    // Rows 1 to 43 (the side-effect-free built-ins), 45 to 73 (roster and in-game messages,
    // Discord, the file copies, the player look-ups) and 81 and 82 (the console commands) are
    // bound, each with the evaluator its kind calls for.
    const size_t number = i + 1;
    // Rows 44 and 74 to 80 are left out of the evaluator check but still count towards the totals.
    if (number <= 43 || (number >= 45 && number <= 73) || number >= 81) {
      // Exactly one evaluator is set: pure functions take the arguments alone, the other kinds
      // also receive the run state.
      EXPECT_EQ(static_cast<bool>(row.eval), row.kind == ScriptBuiltinKind::kPure) << row.def.name;
      EXPECT_EQ(static_cast<bool>(row.eval_with_scope), row.kind != ScriptBuiltinKind::kPure)
          << row.def.name;
    }
    pure += row.kind == ScriptBuiltinKind::kPure;
    run += row.kind == ScriptBuiltinKind::kRun;
    action += row.kind == ScriptBuiltinKind::kAction;
  }
  // The three kinds add up to the whole catalogue: 45 + 12 + 25 = 82.
  EXPECT_EQ(pure, 45);
  EXPECT_EQ(run, 12);
  EXPECT_EQ(action, 25);

  // Each call builds new rows: a caller's change stays its own.
  rows[0].def.name = "changed";
  EXPECT_EQ(EventScriptFunctionCatalog()[0].def.name, "trim");
  EXPECT_EQ(BuildEventScriptFunctionSpecIndex().size(), 82u);
}

TEST(ScriptSpecsTest, LookupIgnoresCaseAndSurroundingSpace) {
  InitScriptBuiltins();
  InitScriptBuiltins();  // later calls change nothing
  struct Case {
    std::string name;
    std::string found;  // "" when not found
  };
  // A match gives the name as the catalogue spells it, not as the caller typed it. Space is
  // removed only at the ends, so "tr im" is not found.
  const Case cases[] = {
      {"trim", "trim"},
      {"TRIM", "trim"},
      {"Trim", "trim"},
      {" trim\t", "trim"},
      {"sendglobalmessage", "sendGlobalMessage"},
      {"GETLIVEPLAYERROSTER", "getLivePlayerRoster"},
      {"@@", "@@"},
      {"gs_Countdown_Cancel", "gs_countdown_cancel"},
      {"wait", "wait"},
      {"trims", ""},
      {"", ""},
      {"tr im", ""},
      {std::string(40, 'a'), ""},
      {"TR\xC4\xB0M", "trim"},  // U+0130 takes the Unicode path; its simple lower case is "i"
  };
  for (const auto& c : cases) {
    const EventScriptFunctionSpec* spec = LookupEventScriptFunctionSpec(c.name);
    // A failed lookup is a null pointer, mapped to "" here so that hits and misses share one
    // comparison.
    EXPECT_EQ(spec != nullptr ? spec->def.name : "", c.found) << c.name;
  }
}

TEST(ScriptSpecsTest, ArgumentCounts) {
  InitScriptBuiltins();
  struct Case {
    std::string name;
    std::vector<size_t> accepted;
    std::vector<size_t> refused;
    std::string arity;
  };
  // The wording follows the bounds. Equal bounds give a plain count, with the singular only for 1,
  // and an open upper bound gives "at least". The range 0 to 1 reads "0 or 1", but other ranges
  // use "to" even when their ends are neighbours, as in "2 to 3".
  const Case cases[] = {
      {"trim", {1}, {0, 2}, "trim expects 1 argument"},
      {"replace", {3}, {2, 4}, "replace expects 3 arguments"},
      {"getLivePlayerRoster", {0}, {1}, "getLivePlayerRoster expects 0 arguments"},
      {"gs_start", {0}, {1}, "gs_start expects 0 arguments"},
      {"format", {1, 2, 40}, {0}, "format expects at least 1 argument"},
      {"min", {2, 3, 100}, {0, 1}, "min expects at least 2 arguments"},
      {"contains_any", {2, 9}, {1}, "contains_any expects at least 2 arguments"},
      {"gs_stop", {0, 1}, {2}, "gs_stop expects 0 or 1 arguments"},
      {"substring", {2, 3}, {1, 4}, "substring expects 2 to 3 arguments"},
      {"discord_embed", {3, 8}, {2, 9}, "discord_embed expects 3 to 8 arguments"},
      {"gs_countdown_cancel", {0, 3}, {4}, "gs_countdown_cancel expects 0 to 3 arguments"},
  };
  for (const auto& c : cases) {
    const EventScriptFunctionSpec* spec = LookupEventScriptFunctionSpec(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    for (size_t n : c.accepted) EXPECT_TRUE(spec->AcceptsArgCount(n)) << c.name << " " << n;
    for (size_t n : c.refused) EXPECT_FALSE(spec->AcceptsArgCount(n)) << c.name << " " << n;
    EXPECT_EQ(spec->ArityError().message(), c.arity);
  }
  for (std::string_view name : {"coalesce", "concat", "contains_any", "format", "min", "max"}) {
    // A maximum of -1 means there is no upper limit, so code that compares counts must handle it
    // before using it as a number.
    EXPECT_EQ(LookupEventScriptFunctionSpec(name)->max_args, -1) << name;
  }
  // A row built by hand shows that the error text trims the name.
  EventScriptFunctionSpec padded;
  padded.def.name = "  x  ";
  padded.min_args = 1;
  padded.max_args = 1;
  EXPECT_EQ(padded.ArityError().message(), "x expects 1 argument");
}

TEST(ScriptSpecsTest, InvokeRunsTheBoundEvaluator) {
  std::vector<EventScriptFunctionSpec> rows = EventScriptFunctionCatalog();
  EventScriptFunctionSpec row = rows[0];
  const ScriptValue args[] = {ScriptValue::FromString(" a ")};
  EXPECT_EQ(row.Invoke(nullptr, args)->Text(), "a");  // trim, as bound by the catalogue
  // The row now has neither evaluator. Invoking it must give an error that names the function
  // instead of calling an empty std::function.
  row.eval = nullptr;

  Result<ScriptValue> unbound = row.Invoke(nullptr, args);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().message(), "function trim has no evaluator");

  // Invoke passes on the evaluator's own error and does not check the count itself: the row is
  // still trim, which takes one argument, yet an empty list reaches the evaluator. Callers have to
  // use AcceptsArgCount first.
  row.eval = [](std::span<const ScriptValue> a) -> Result<ScriptValue> {
    if (a.empty()) return Failf("own error");
    return ScriptValue::FromNumber(static_cast<double>(a.size()));
  };
  EXPECT_EQ(row.Invoke(nullptr, args)->Number(), 1);
  EXPECT_EQ(row.Invoke(nullptr, {}).error().message(), "own error");

  ScriptExecState state;
  row.eval = nullptr;
  // The state pointer is handed over as it is, null included, so an evaluator of this form has to
  // cope with having no state.
  row.eval_with_scope = [](ScriptExecState* s,
                           std::span<const ScriptValue>) -> Result<ScriptValue> {
    return ScriptValue::FromBool(s != nullptr);
  };
  EXPECT_TRUE(row.Invoke(&state, args)->Bool());
  EXPECT_FALSE(row.Invoke(nullptr, args)->Bool());
}

// Adds nothing to the base class; only its address matters to the test.
class FakeBackend : public ScriptBuiltinBackend {};

TEST(ScriptSpecsTest, RequireBackend) {
  // The failure is an ordinary script object, and its action field keeps the caller's spelling,
  // capitals included.
  const std::string failure =
      R"({"action":"Gs_Stop","errorCode":"backend_unavailable",)"
      R"("errorMessage":"The event wrapper backend is unavailable.","ok":false})";
  RequiredBackend none = RequireBackend(nullptr, "Gs_Stop");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.backend, nullptr);
  EXPECT_EQ(none.failure.String(), failure);
  EXPECT_EQ(none.failure.Size(), 4u);

  ScriptExecState state;
  // A state that has no backend gives the same failure as having no state at all.
  EXPECT_EQ(RequireBackend(&state, "Gs_Stop").failure.String(), failure);

  auto backend = std::make_shared<FakeBackend>();
  state.backend = backend;
  RequiredBackend found = RequireBackend(&state, "gs_stop");
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.backend, backend.get());
  EXPECT_TRUE(found.failure.IsNull());
}

}  // namespace
}  // namespace vesk::eventing
