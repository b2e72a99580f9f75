// Reusable functions: small named subroutines in the script language, stored one per record,
// that event scripts, scheduled scripts and other functions call like built-ins.
//
// A record's script is one definition:
//
//   function greet(name, greeting)
//     ...statements...
//   end
//
// This file parses and checks such records (recursion through the library is refused), keeps
// the library that maps names to compiled functions, walks the calls of a statement list, and
// runs a call. A compiled function never changes after parsing and may be shared by several
// libraries; a library is filled by one thread and then only read, so runs and checks on many
// threads may share it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/ast.h"
#include "script/diagnostic.h"
#include "script/function_ref.h"
#include "script/validation.h"

namespace vesk::script {

struct ScriptExecState;

struct CompiledFunction {
  std::string name;                 // as written in the header
  std::vector<std::string> params;  // as written, trimmed, in order
  ScriptStatementList body;
  // The non-built-in functions the body calls: each once ignoring letter case, spelled as at
  // its first call, sorted by bytes.
  std::vector<std::string> calls;
  // `params` lower-cased: the keys of the parameters of a call.
  std::vector<std::string> param_keys;
};

// The reusable functions visible to one check or run, by trimmed, lower-cased name.
class ScriptFunctionLibrary {
 public:
  // Stores `function` under its trimmed, lower-cased name, replacing an earlier one of that
  // name; a null function is ignored.
  void Add(std::shared_ptr<const CompiledFunction> function);
  // The function of that name (trimmed, any letter case), nullptr when there is none.
  const CompiledFunction* Lookup(std::string_view name) const;
  // A library of the same functions less the one of `name` (trimmed, any letter case): what
  // a function being saved is checked against.
  ScriptFunctionLibrary Without(std::string_view name) const;
  size_t size() const { return by_name_.size(); }

 private:
  std::map<std::string, std::shared_ptr<const CompiledFunction>, std::less<>> by_name_;
};

struct FunctionScriptParse {
  std::shared_ptr<const CompiledFunction> function;  // null when there is any finding
  std::vector<EventScriptDiagnostic> diagnostics;    // not yet normalised
};

// Parses one record's script: the header line, the body and its closing "end", nothing after.
FunctionScriptParse ParseFunctionScript(std::string_view script);

struct FunctionHeader {
  std::string name;
  std::vector<std::string> params;
};
// "function name(a, b)": the name and the parameters, or the first rule the line breaks.
Result<FunctionHeader> ParseFunctionHeader(std::string_view line);

struct FunctionScriptValidation {
  EventScriptValidationResult validation;
  std::shared_ptr<const CompiledFunction> function;  // set whenever the script parses
};

// Checks a record's script: `expected_name` is the record's name (may be blank), `library`
// the other enabled functions (may be null). The function is given whenever the script
// parses, also with other findings.
FunctionScriptValidation ValidateFunctionScript(std::string_view expected_name,
                                                std::string_view script,
                                                const ScriptFunctionLibrary* library);

// The trimmed, lower-cased parameter names.
NameSet BuildParameterSet(std::span<const std::string> params);

// The shortest chain of calls through `library` that leads back to `function`, as one finding
// at line 1; cycles that do not pass through it are not reported.
std::optional<EventScriptDiagnostic> DetectFunctionRecursion(const CompiledFunction& function,
                                                             const ScriptFunctionLibrary* library);

// The `calls` list of a body.
std::vector<std::string> CollectCalledFunctionNames(const ScriptStatementList& statements);

using ScriptCallVisitor = FunctionRef<void(std::string_view name, std::span<const ScriptExprPtr>)>;
// Calls `visitor` with the name and the arguments of every call in the statements, in the
// order the statements and expressions stand (a call before its arguments).
void VisitScriptCalls(const ScriptStatementList& statements, ScriptCallVisitor visitor);
void VisitExprCalls(const ScriptExpr& expr, ScriptCallVisitor visitor);

using ScriptReferenceVisitor = FunctionRef<void(const VariablePath& ref)>;
// As VisitScriptCalls, and calls `on_reference` with every variable reference an expression
// reads, the placeholders of interpolated strings included (assignment targets are no reads).
void VisitScriptCallsAndReferences(const ScriptStatementList& statements, ScriptCallVisitor visitor,
                                   ScriptReferenceVisitor on_reference);

// Whether any call in the statements names `name` (trimmed, any letter case).
bool ScriptReferencesFunction(const ScriptStatementList& statements, std::string_view name);

// "%s expects %s": the function's name and its parameter count ("1 argument", "2 arguments").
Error FunctionArityError(const CompiledFunction& function);

// Runs a call of `function` with the evaluated `args` on the caller's run: the body shares the
// run's globals, outputs, wrapper records, budget and everything else, with fresh locals and
// its parameters; the caller's locals and parameters are back when it returns. A wrong
// argument count or a call nested deeper than the budget allows fails before the body runs.
// The result is the value of a `return`, else null; a failure of the body passes unchanged.
Result<ScriptValue> CallReusableFunction(const CompiledFunction& function, ScriptExecState& state,
                                         std::span<const ScriptValue> args);

}  // namespace vesk::script
