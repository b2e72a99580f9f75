/*
 * Collects the record of a dry run and writes it as JSON. RunScriptStatementsPreview points the
 * run state at a result while the executor works, and AppendPreviewOutput and AppendPreviewNote
 * add lines to it under the output limit. PreviewStateValues lists the locals by name, with
 * KeepPreviewListEntry deciding how many fit, and PreviewRuntimeError splits an error text into
 * line and message. WritePreviewResultJSON then turns the finished record into the answer,
 * including notes on what was left out.
 */
#include "script/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/number.h"
#include "base/text.h"

namespace vesk::script {
namespace {

// An empty list is written as an empty array, so the key is present in either case.
void WriteStateValues(JSONWriter& w, std::string_view key,
                      const std::vector<EventScriptPreviewStateValue>& values) {
  w.Key(key).BeginArray();
  for (const EventScriptPreviewStateValue& v : values) {
    w.BeginObject();
    w.Field("name", v.name);
    w.Field("kind", v.kind);
    w.Field("displayValue", v.display_value);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void WritePreviewResultJSON(JSONWriter& w, const EventScriptPreviewResult& result) {
  w.BeginObject();
  w.Key("validation");
  WriteValidationResultJSON(w, result.validation);
  w.Key("outputs").BeginArray();
  for (const EventScriptPreviewOutput& o : result.outputs) {
    w.BeginObject();
    w.Field("kind", o.kind);
    w.Field("message", o.message);
    w.Field("line", o.line);
    w.Field("column", o.column);
    w.EndObject();
  }
  // These notes go into the still open "outputs" array, after the run's own lines. They are made
  // while writing and not stored in the result, so output_json_bytes does not count them. With
  // branches_omitted at 5 and the other counts at 0, one line is added: "5 more branch decisions
  // not listed".
  const std::pair<size_t, std::string_view> omitted[] = {
      {result.branches_omitted, "branch decisions"},
      {result.global_changes_omitted, "global changes"},
      {result.locals_omitted, "locals"},
      {result.globals_omitted, "globals"},
  };
  for (const auto& [count, what] : omitted) {
    if (count == 0) continue;
    w.BeginObject();
    w.Field("kind", "preview");
    w.Field("message", fmt::format("{} more {} not listed", count, what));
    w.Field("line", 0);
    w.Field("column", 0);
    w.EndObject();
  }
  w.EndArray();
  w.Key("branches").BeginArray();
  for (const EventScriptPreviewBranchDecision& b : result.branches) {
    w.BeginObject();
    w.Field("branch", b.branch);
    w.Field("taken", b.taken);
    w.Field("line", b.line);
    w.Field("column", b.column);
    w.EndObject();
  }
  w.EndArray();
  w.Key("globalChanges");
  // Null marks a run that did not complete; a completed run that changed nothing gives an empty
  // array instead.
  if (!result.global_changes) {
    w.Null();
  } else {
    w.BeginArray();
    for (const EventScriptPreviewMutation& m : *result.global_changes) {
      w.BeginObject();
      w.Field("scope", m.scope);
      w.Field("name", m.name);
      w.Field("action", m.action);
      w.Field("kind", m.kind);
      w.Field("displayValue", m.display_value);
      w.EndObject();
    }
    w.EndArray();
  }
  WriteStateValues(w, "locals", result.locals);
  WriteStateValues(w, "globals", result.globals);
  if (result.runtime_error) {
    const EventScriptPreviewRuntimeError& e = *result.runtime_error;
    w.Key("runtimeError").BeginObject();
    w.Field("code", e.code);
    w.Field("message", e.message);
    w.Field("line", e.line);
    w.Field("column", e.column);
    w.EndObject();
  }
  w.Field("succeeded", result.succeeded);
  w.EndObject();
}

std::string PreviewResultJSON(const EventScriptPreviewResult& result) {
  JSONWriter w;
  WritePreviewResultJSON(w, result);
  return w.Take();
}

Status RunScriptStatementsPreview(const ScriptStatementList& statements, ScriptExecState& state,
                                  EventScriptPreviewResult& result) {
  ScriptMemoryScope memory(state.limits);
  // The previous pointer is put back before the outcome is tested, so a failed run does not leave
  // the state pointing at this `result` either.
  EventScriptPreviewResult* outer = state.preview_result;
  state.preview_result = &result;
  Result<ScriptCompletion> done = ExecuteStatementsPreview(statements, state, result);
  state.preview_result = outer;
  // The completion value itself is dropped: running to the end and stopping at a `return` both
  // give success.
  if (!done) return Fail(std::move(done).error());
  return {};
}

Status AppendPreviewOutput(ScriptExecState& state, EventScriptPreviewResult& result,
                           std::string_view kind, std::string message, int line) {
  // The raw size is charged first, then the written size is tested. Both come before the first
  // change to `result`, so a refused message leaves the record as it was.
  VESK_RETURN_IF_ERROR(ChargeScriptOutput(state, message.size()));
  // The answer writes a message escaped, up to six bytes for one (a control byte, "<"): the
  // output limit holds the lines as the answer writes them too.
  const size_t written = JSONQuote(message).size();
  VESK_RETURN_IF_ERROR(state.limits.ChargeWork(written));
  // Comparing with the room left avoids a sum that could overflow, and std::min keeps the unsigned
  // subtraction from wrapping. With 10 bytes left, a message that takes 10 when written is
  // accepted and one that takes 11 is refused.
  if (written > kMaxScriptOutputBytes - std::min(result.output_json_bytes, kMaxScriptOutputBytes)) {
    return Fail(OutputLimitError());
  }
  result.output_json_bytes += written;
  // Has to precede the push_back, which moves `message` away and with it the size counted here.
  state.limits.memory.Keep(ScriptKeeping::kOutput,
                           sizeof(EventScriptPreviewOutput) + kind.size() + message.size());
  result.outputs.push_back({std::string(kind), std::move(message), line, 0});
  return {};
}

Status AppendPreviewNote(ScriptExecState& state, std::string message, int line) {
  if (state.preview_result != nullptr) {
    // The record gets a copy because the text is moved into the log line below. If the record
    // refuses it, the log line is not added.
    VESK_RETURN_IF_ERROR(
        AppendPreviewOutput(state, *state.preview_result, "preview", message, line));
  }
  return AppendScriptOutput(state, "log", std::move(message));
}

PreviewErrorFields PreviewRuntimeErrorFields(std::string_view error_text) {
  std::string_view text = TrimSpace(error_text);
  constexpr std::string_view kPrefix = "line ";
  if (HasPrefix(text, kPrefix)) {
    std::string_view rest = text.substr(kPrefix.size());
    size_t cut = rest.find(": ");
    if (cut != std::string_view::npos) {
      Result<int64_t> line = ParseInt(TrimSpace(rest.substr(0, cut)));
      if (line && *line >= std::numeric_limits<int>::min() &&
          *line <= std::numeric_limits<int>::max()) {
        return {static_cast<int>(*line), std::string(TrimSpace(rest.substr(cut + 2)))};
      }
    }
  }
  return {0, std::string(text)};
}

bool KeepPreviewListEntry(ScriptExecLimits& limits, ScriptKeeping kind, size_t* list_bytes,
                          size_t fixed, std::initializer_list<std::string_view> texts) {
  // The keys, punctuation and fixed values of the longest entry ("globalChanges").
  constexpr size_t kEntryJSON = 96;
  // Two sizes are counted per entry: `json` for the answer, with quotes and escapes, and `kept`
  // for memory, with the plain text. Texts "ab", "cd" and "10" give 96 + 3 * 4 = 108 for the first
  // and `fixed` + 6 for the second.
  size_t json = kEntryJSON;
  size_t kept = fixed;
  for (std::string_view text : texts) {
    json += JSONQuote(text).size();
    kept += text.size();
  }
  // The subtraction cannot wrap as long as the caller starts the count at 0, since it grows here
  // after this test alone. At 1048500 of 1048576 bytes, 76 are left and even an entry with empty
  // texts is refused. A refusal changes neither the count nor the budget.
  if (json > kMaxPreviewListBytes - *list_bytes) return false;
  *list_bytes += json;
  limits.memory.Keep(kind, kept);
  return true;
}

Status PreviewStateValues(const ScriptLocals& locals, ScriptExecLimits& limits,
                          std::vector<EventScriptPreviewStateValue>& out, size_t* omitted) {
  // Holds pointers to the entries instead of copies, so `locals` must not change until the loop
  // below is done.
  std::vector<const ScriptVariables::value_type*> sorted;
  sorted.reserve(locals.size());
  size_t names = 0;
  for (const auto& entry : locals.all()) {
    sorted.push_back(&entry);
    names += entry.first.size();
  }
  // The sort compares the names, about each once per level.
  VESK_RETURN_IF_ERROR(limits.ChargeWork(names));
  // Name order also decides which entries survive the cap, so the kept ones do not depend on the
  // order in which `locals` is walked.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* x, const auto* y) { return x->first < y->first; });
  size_t list_bytes = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& [name, value] = *sorted[i];
    std::string display = DisplayForm(value);
    const std::string_view kind = KindName(value.kind());
    VESK_RETURN_IF_ERROR(limits.ChargeWork(name.size() + display.size()));
    // The list stops at the first entry that does not fit, even if a smaller one follows. With
    // five locals and the third refused, i is 2 and `*omitted` becomes 3. Nothing is written to
    // `*omitted` when all fit, so the caller sets it to 0 beforehand.
    if (!KeepPreviewListEntry(limits, ScriptKeeping::kLocalDisplay, &list_bytes,
                              sizeof(EventScriptPreviewStateValue), {name, kind, display})) {
      *omitted = sorted.size() - i;
      break;
    }
    out.push_back({name, std::string(kind), std::move(display)});
  }
  // Adds no work but asks the budget once more, so a limit passed while keeping the last entry can
  // still come back as an error.
  return limits.ChargeWork(0);
}

// Sets line and message; `code` and `column` keep their defaults, "runtime_error" and 0, as the
// error text is not searched for either.
EventScriptPreviewRuntimeError PreviewRuntimeError(std::string_view error_text) {
  PreviewErrorFields fields = PreviewRuntimeErrorFields(error_text);
  EventScriptPreviewRuntimeError error;
  error.line = fields.line;
  error.message = std::move(fields.message);
  return error;
}

}  // namespace vesk::script
