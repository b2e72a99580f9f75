// Runs a script through the real parser and interpreter and reports what it did in a compact
// text form, so that table tests state a whole run in a few strings:
//   outputs  "log:a|debug:b"
//   locals   "a=number:5 s=string:x" (sorted by name)
//   pending  "a=number:5 b=unset" (the global scope's pending changes, sorted by name)
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "eventing/stored_globals.h"
#include "script/script_paths.h"
#include "script/script_runtime.h"

namespace vesk::eventing::testing {

struct ScriptRun {
  bool parsed = true;  // false when the script had diagnostics (then `error` lists them)
  std::string error;   // the run's error text, "" on success
  std::string outputs;
  std::string locals;
  std::string pending;
};

struct RunOptions {
  FlatTokenMap tokens;
  std::vector<db::EventScriptGlobalValue> stored;  // the globals before the run
  // Called on the fresh state before the run (a context, a clock, a preview flag...).
  std::function<void(ScriptExecState&)> prepare;
};

ScriptRun RunScript(std::string_view script, const RunOptions& options = {});

// "kind:text" of a value.
std::string Describe(const ScriptValue& value);

db::EventScriptGlobalValue StoredString(std::string name, std::string value);
db::EventScriptGlobalValue StoredNumber(std::string name, double value);
db::EventScriptGlobalValue StoredBool(std::string name, bool value);

// "$name.k0000" ... one member per value, in order of their names.
FlatTokenMap ObjectTokens(std::string_view name, const std::vector<std::string>& values);
// The same with `count` members whose values are their positions.
FlatTokenMap CountingTokens(std::string_view name, int count);

}  // namespace vesk::eventing::testing
