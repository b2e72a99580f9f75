// The checks of the script language: a script's text becomes its statement tree, the list of
// its problems and whether it calls `wait`, without running anything. The checks make sure
// that every reference is one the script may read in its scope (the event system builds the
// scope of an event type from its catalogue: eventing/script_compile.h), that every called
// function exists and gets an acceptable number of arguments, and that bare names are only
// used where parameters exist. Reusable-function checks reuse the statement walk and the
// normalisation.
//
// Nothing here keeps state between calls: any number of threads may compile at once, as long
// as nobody changes a function library while it is read.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "script/ast.h"
#include "script/diagnostic.h"
#include "script/specs.h"

namespace vesk::script {

class ScriptFunctionLibrary;

// The outcome of checking one script.
struct EventScriptValidationResult {
  bool ok = true;  // exactly when `diagnostics` is empty
  std::vector<EventScriptDiagnostic> diagnostics;
  std::optional<std::string> formatted_script;  // filled by the event system only
  std::optional<std::string> suggested_script;  // never filled
};

// {"ok", "diagnostics" ([] when none), "formattedScript" and "suggestedScript" when set}.
void WriteValidationResultJSON(JSONWriter& w, const EventScriptValidationResult& result);

// A script ready to run: its statements (also when it has diagnostics) and whether it calls
// `wait` itself (calls inside reusable functions do not count).
struct CompiledScript {
  ScriptStatementList statements;
  bool uses_wait = false;
};

struct ScriptCompilation {
  EventScriptValidationResult validation;
  CompiledScript compiled;
};

using NameSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// What the checks consult. The sets hold trimmed names; built per compile, then only read.
struct ScriptValidationScope {
  NameSet tokens;                                    // "$" names the script may read
  NameSet object_tokens;                             // those of them whose members may be read
  const ScriptFunctionLibrary* functions = nullptr;  // may be null: no reusable functions
  // Lower-cased parameter names of a reusable-function body; absent for event scripts.
  std::optional<NameSet> params;
};

// Adds a readable token: its trimmed name (nothing when blank), also as an object when its
// kind, trimmed, is "object" in any letter case.
void AddScopeToken(ScriptValidationScope& scope, std::string_view name, std::string_view kind);

// Parses and checks a script in `scope`: parser findings first, then the statement walk's,
// normalised. Never fails: every problem is a diagnostic, and the statements are given also
// when there are some.
ScriptCompilation ValidateAndCompileInScope(std::string_view script,
                                            const ScriptValidationScope& scope);

// The findings of a statement list, in statement order (line and message only).
std::vector<EventScriptDiagnostic> ValidateScriptStatements(const ScriptStatementList& statements,
                                                            const ScriptValidationScope& scope);
// The findings of one expression, each at `line`.
std::vector<EventScriptDiagnostic> ValidateScriptExpr(const ScriptExpr& expr, int line,
                                                      const ScriptValidationScope& scope);
// Zero or one finding about a reference.
std::optional<EventScriptDiagnostic> ValidateVariableRef(const VariablePath& ref, int line,
                                                         const ScriptValidationScope& scope);
// A call of `name` with `arg_count` arguments: a built-in (any letter case, its argument
// counts), else a function of the scope's library (its exact parameter count), else "function
// %s is not supported".
Status ValidateCall(std::string_view name, size_t arg_count, const ScriptValidationScope& scope);

// A finding at `line` with `message`: severity, column and code are left for normalisation.
EventScriptDiagnostic ScriptFinding(int line, std::string message);

// Messages trimmed, blank ones dropped, blank severities set to "error"; order and repeats
// kept.
std::vector<EventScriptDiagnostic> NormalizeValidationDiagnostics(
    std::vector<EventScriptDiagnostic> findings);

// A result from normalised findings: ok exactly when there are none.
EventScriptValidationResult ValidationResultFrom(std::vector<EventScriptDiagnostic> findings);

}  // namespace vesk::script
