// Runs a script through the real parser and interpreter and reports what it did in a compact
// text form, so that table tests state a whole run in a few strings:
//   outputs  "log:a|debug:b"
//   locals   "a=number:5 s=string:x" (sorted by name)
//   pending  "a=number:5 b=unset" (the global scope's pending changes, sorted by name)
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventing/catalog.h"
#include "eventing/stored_globals.h"
#include "script/functions.h"
#include "script/paths.h"
#include "script/runtime.h"

namespace vesk::eventing::testing {

struct ScriptRun {
  bool parsed = true;  // false when the script had diagnostics (then `error` lists them)
  std::string error;   // the run's error text, "" on success
  std::string outputs;
  std::string locals;
  std::string pending;
};

struct RunOptions {
  script::FlatTokenMap tokens;
  std::vector<db::EventScriptGlobalValue> stored;  // the globals before the run
  // Called on the fresh state before the run (a context, a clock, a preview flag...).
  std::function<void(script::ScriptExecState&)> prepare;
  // Called on the state after the run.
  std::function<void(const script::ScriptExecState&)> after;
};

ScriptRun RunScript(std::string_view script, const RunOptions& options = {});

// "line N: message" per diagnostic, joined by "\n".
std::string DiagnosticLines(const std::vector<script::EventScriptDiagnostic>& diagnostics);

// "kind:text" of a value.
std::string Describe(const script::ScriptValue& value);

// The value of one expression as "kind:text" (set into a local by a one-line script), or
// "error: <the run's error without its line prefix>".
std::string Evaluate(std::string_view expression, const RunOptions& options = {});

// One row of a table of calls: the expression and its Evaluate() text.
struct EvaluateCase {
  std::string call;
  std::string want;  // "kind:text" or "error: ..."
};
// Expects every row's Evaluate() text (a test failure names the call).
void ExpectEvaluations(std::span<const EvaluateCase> cases, const RunOptions& options);

db::EventScriptGlobalValue StoredString(std::string name, std::string value);
db::EventScriptGlobalValue StoredNumber(std::string name, double value);
db::EventScriptGlobalValue StoredBool(std::string name, bool value);

// "$name.k0000" ... one member per value, in order of their names.
script::FlatTokenMap ObjectTokens(std::string_view name, const std::vector<std::string>& values);
// The same with `count` members whose values are their positions.
script::FlatTokenMap CountingTokens(std::string_view name, int count);

// A library of the given function scripts, each of which must parse (a test failure
// otherwise).
std::shared_ptr<const script::ScriptFunctionLibrary> Library(
    std::initializer_list<std::string_view> scripts);

// A token definition and a small catalogue: "player.join" ($player an object, $event_type) and
// "player.chat" (the same and $chat_content).
TokenDefinition Token(std::string name, std::string kind = "");
std::vector<CatalogItem> TestCatalog();

}  // namespace vesk::eventing::testing
