#include "script/preview.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/number.h"
#include "base/text.h"

namespace vesk::script {
namespace {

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
  EventScriptPreviewResult* outer = state.preview_result;
  state.preview_result = &result;
  Result<ScriptCompletion> done = ExecuteStatementsPreview(statements, state, result);
  state.preview_result = outer;
  if (!done) return Fail(std::move(done).error());
  return {};
}

Status AppendPreviewOutput(ScriptExecState& state, EventScriptPreviewResult& result,
                           std::string_view kind, std::string message, int line) {
  VESK_RETURN_IF_ERROR(ChargeScriptOutput(state, message.size()));
  state.limits.memory.Add(sizeof(EventScriptPreviewOutput) + kind.size() + message.size());
  result.outputs.push_back({std::string(kind), std::move(message), line, 0});
  return {};
}

Status AppendPreviewNote(ScriptExecState& state, std::string message, int line) {
  if (state.preview_result != nullptr) {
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

std::vector<EventScriptPreviewStateValue> PreviewStateValues(const ScriptLocals& locals) {
  std::vector<EventScriptPreviewStateValue> out;
  out.reserve(locals.size());
  for (const auto& [name, value] : locals.all()) {
    // A text is cut where it lies; the text form of another kind is made (at most the text
    // limit) and cut, one at a time.
    const std::string form = value.IsString() ? std::string() : value.String();
    out.push_back({name, std::string(KindName(value.kind())),
                   DisplayText(value.IsString() ? value.Text() : std::string_view(form))});
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  return out;
}

EventScriptPreviewRuntimeError PreviewRuntimeError(std::string_view error_text) {
  PreviewErrorFields fields = PreviewRuntimeErrorFields(error_text);
  EventScriptPreviewRuntimeError error;
  error.line = fields.line;
  error.message = std::move(fields.message);
  return error;
}

}  // namespace vesk::script
