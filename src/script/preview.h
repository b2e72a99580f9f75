// The preview: a dry run of an event script against sample tokens. The script runs with the
// ordinary semantics, but effectful built-ins only note what they would do, globals change
// only in an in-memory scope, and the run reports its output lines, each `if` / `else if`
// decision, and afterwards the global changes it would make, its final locals and globals, or
// its error with the line. This file holds that record, the dry-run executor's entry points
// and the routines that fill the record after the run; the event system sets the run up.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "script/ast.h"
#include "script/runtime.h"
#include "script/validation.h"

namespace vesk::script {

struct EventScriptPreviewOutput {
  // "log", "debug" and "call" for the script's own lines; "preview" for the notes of loops and
  // of the built-ins that would have acted.
  std::string kind;
  std::string message;
  int line = 0;  // 0 when not tied to a line
  int column = 0;
};

struct EventScriptPreviewBranchDecision {
  std::string branch;  // "if" or "else if"
  bool taken = false;
  int line = 0;
  int column = 0;
};

struct EventScriptPreviewMutation {
  std::string scope = "global";
  std::string name;
  std::string action;  // "set" or "unset"
  std::string kind;
  std::string display_value;  // empty for "unset"
};

struct EventScriptPreviewStateValue {
  std::string name;
  std::string kind;
  std::string display_value;
};

struct EventScriptPreviewRuntimeError {
  std::string code = "runtime_error";
  std::string message;
  int line = 0;  // 0 when unknown
  int column = 0;
};

// Branch decisions a preview's answer lists; later ones are counted, not kept.
inline constexpr size_t kMaxPreviewBranches = 10000;
// Bytes of JSON each list of state in a preview's answer ("globalChanges", "locals",
// "globals") takes at most; the entries past it, in name order, are counted, not kept. With
// the output limit this holds an answer to a few MiB whatever the script makes.
inline constexpr size_t kMaxPreviewListBytes = size_t{1} << 20;

struct EventScriptPreviewResult {
  EventScriptValidationResult validation;
  std::vector<EventScriptPreviewOutput> outputs;
  std::vector<EventScriptPreviewBranchDecision> branches;
  // Absent (null) unless the run completed.
  std::optional<std::vector<EventScriptPreviewMutation>> global_changes;
  std::vector<EventScriptPreviewStateValue> locals;
  std::vector<EventScriptPreviewStateValue> globals;
  std::optional<EventScriptPreviewRuntimeError> runtime_error;  // left out when absent
  bool succeeded = false;
  // Entries past the caps (kMaxPreviewBranches, kMaxPreviewListBytes), counted only; the
  // answer tells each count in a "preview" output line after the run's own.
  size_t branches_omitted = 0;
  size_t global_changes_omitted = 0;
  size_t locals_omitted = 0;
  size_t globals_omitted = 0;
  // Bytes of the outputs' messages as the answer writes them (quoted and escaped).
  size_t output_json_bytes = 0;
};

// {"validation", "outputs", "branches", "globalChanges" (null when absent), "locals",
// "globals", "runtimeError" (left out when absent), "succeeded"}. Entries left out past a
// cap are told after the outputs as "preview" lines of line 0: "%d more branch decisions not
// listed", "%d more global changes not listed", "%d more locals not listed", "%d more globals
// not listed".
void WritePreviewResultJSON(JSONWriter& w, const EventScriptPreviewResult& result);
std::string PreviewResultJSON(const EventScriptPreviewResult& result);

// Runs a script as a preview, collecting into `result` (held in the state's preview_result for
// the run): a `return` ends it successfully, any other failure is returned unchanged.
Status RunScriptStatementsPreview(const ScriptStatementList& statements, ScriptExecState& state,
                                  EventScriptPreviewResult& result);
// The dry-run executor (it shares the ordinary one in runtime.cpp): no context test,
// `if` decisions recorded, a note per `for each`, the script's own output lines into the
// record instead of the run's outputs. Reusable-function bodies run through the ordinary
// executor. It runs a whole preview: the budget reads the clock once more at its end, as at
// the end of every run.
Result<ScriptCompletion> ExecuteStatementsPreview(const ScriptStatementList& statements,
                                                  ScriptExecState& state,
                                                  EventScriptPreviewResult& result);

// A line of the preview record, counted against the run's output budget.
Status AppendPreviewOutput(ScriptExecState& state, EventScriptPreviewResult& result,
                           std::string_view kind, std::string message, int line);
// What a dry run would have done: a "log" line of the run and, while a preview collects a
// record, a "preview" line of it at `line` (0 for the built-ins' notes).
Status AppendPreviewNote(ScriptExecState& state, std::string message, int line);

struct PreviewErrorFields {
  int line = 0;
  std::string message;
};
// "line 6: division by zero" gives 6 and "division by zero"; a text that does not start with
// a readable line gives 0 and the whole trimmed text.
PreviewErrorFields PreviewRuntimeErrorFields(std::string_view error_text);

// Counts one entry of a list of state of a preview's answer whose JSON holds `*list_bytes`
// bytes so far: false when the entry's JSON (its texts `texts`, quoted and escaped, and its
// keys) would take the list past kMaxPreviewListBytes; otherwise true, the JSON added to
// `*list_bytes` and the entry (`fixed` bytes and its texts) kept in the run's budget as `kind`.
bool KeepPreviewListEntry(ScriptExecLimits& limits, ScriptKeeping kind, size_t* list_bytes,
                          size_t fixed, std::initializer_list<std::string_view> texts);

// Locals by name with their kind and text form as a display keeps it (DisplayForm), into
// `out` as far as kMaxPreviewListBytes lets, the rest counted in `*omitted`. Done as work of
// the run (`limits`, with a ScriptMemoryScope on it): each display is charged as it is written
// and kept, so the time limit, the stop and the memory limit hold it as they hold statements;
// their error when one ends it.
Status PreviewStateValues(const ScriptLocals& locals, ScriptExecLimits& limits,
                          std::vector<EventScriptPreviewStateValue>& out, size_t* omitted);

// The runtime error of a failed run, from its error text.
EventScriptPreviewRuntimeError PreviewRuntimeError(std::string_view error_text);

}  // namespace vesk::script
