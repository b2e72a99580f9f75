// The table of the 82 built-in functions of the script language and its case-insensitive
// index: name, signature, argument counts, category, kind and evaluator of each row.
//
// The index is built once at start-up by an explicit call to InitScriptBuiltins() (no static
// initialisation), never changed afterwards, and read without a lock by every thread that runs
// or checks scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "script/backend.h"
#include "script/value.h"

namespace vesk::script {

struct ScriptExecState;

// The public face of a built-in, as the script editor lists it: `name` is what scripts call.
// JSON keys in this order: "name", "signature", "description", "example" (left out when
// absent), "category" (left out when empty), "detail" (left out when absent).
struct EventFunctionDefinition {
  std::string name;
  std::string signature;
  std::string description;
  std::optional<std::string> example;
  std::string category;
  std::optional<std::string> detail;

  bool operator==(const EventFunctionDefinition&) const = default;
};
void WriteJSON(JSONWriter& w, const EventFunctionDefinition& def);

// What a built-in needs: its arguments alone (pure), the run too (run), or the run and the
// backend, returning a result object (action).
enum class ScriptBuiltinKind : uint8_t { kPure, kRun, kAction };

// Evaluates a pure built-in from its arguments.
using ScriptPureEvaluator = std::function<Result<ScriptValue>(std::span<const ScriptValue>)>;
// Evaluates a built-in that needs the run; the state is null outside a run.
using ScriptRunEvaluator =
    std::function<Result<ScriptValue>(ScriptExecState*, std::span<const ScriptValue>)>;

struct EventScriptFunctionSpec {
  EventFunctionDefinition def;
  int min_args = 0;
  int max_args = 0;  // -1: no upper bound
  bool action = false;
  bool returns_object = false;
  ScriptBuiltinKind kind = ScriptBuiltinKind::kPure;  // which evaluator the row binds
  ScriptPureEvaluator eval;                           // rows of kind pure
  ScriptRunEvaluator eval_with_scope;                 // rows of kinds run and action

  bool AcceptsArgCount(size_t n) const {
    return static_cast<int64_t>(n) >= min_args &&
           (max_args < 0 || static_cast<int64_t>(n) <= max_args);
  }
  // "trim expects 1 argument", "format expects at least 1 argument", "gs_stop expects 0 or 1
  // arguments", "substring expects 2 to 3 arguments": the trimmed name as the table writes it.
  Error ArityError() const;
  // Runs `eval`, else `eval_with_scope`, else fails with "function %s has no evaluator". The
  // argument count is the caller's check (AcceptsArgCount).
  Result<ScriptValue> Invoke(ScriptExecState* state, std::span<const ScriptValue> args) const;
};

// An evaluator for the row of that name (as the table writes it). Each group of built-ins
// exports the list of its bindings, and the catalogue binds them into its rows.
struct ScriptBuiltinBinding {
  std::string_view name;
  Result<ScriptValue> (*eval)(std::span<const ScriptValue>) = nullptr;
  Result<ScriptValue> (*eval_with_scope)(ScriptExecState*, std::span<const ScriptValue>) = nullptr;
};

// The 82 rows in table order, built afresh on every call.
std::vector<EventScriptFunctionSpec> EventScriptFunctionCatalog();

// The documentation of the 82 rows in table order, built afresh on every call.
std::vector<EventFunctionDefinition> BuiltinFunctionDefinitions();

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Rows by trimmed, lower-cased name.
using EventScriptFunctionSpecIndex =
    std::unordered_map<std::string, EventScriptFunctionSpec, StringHash, std::equal_to<>>;

// Every catalogue row under its key; a later row with the same key replaces an earlier one.
EventScriptFunctionSpecIndex BuildEventScriptFunctionSpecIndex();

// Builds the process-wide index. Called once at process start, before any script is checked
// or run; later calls do nothing.
void InitScriptBuiltins();

// The row of a built-in by name (trimmed, any letter case), nullptr when there is none. Using
// it before InitScriptBuiltins() is a programming error and ends the process.
const EventScriptFunctionSpec* LookupEventScriptFunctionSpec(std::string_view name);

// The first step of every built-in that acts through the backend.
struct RequiredBackend {
  ScriptBuiltinBackend* backend = nullptr;  // set when ok
  bool ok = false;
  // When not ok: {ok: false, action: the name, errorCode: "backend_unavailable",
  // errorMessage: "The event wrapper backend is unavailable."}; null otherwise.
  ScriptValue failure;
};
RequiredBackend RequireBackend(const ScriptExecState* state, std::string_view name);

}  // namespace vesk::script
