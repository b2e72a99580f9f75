#include "eventing/preview_globals.h"

#include <utility>

#include "base/number.h"
#include "base/text.h"

namespace vesk::eventing {

using script::EventScriptPreviewMutation;
using script::EventScriptPreviewResult;
using script::EventScriptPreviewStateValue;
using script::PreviewRuntimeError;
using script::PreviewStateValues;
using script::ScriptLocals;

namespace {

bool SameGlobal(const db::EventScriptGlobalValue& a, const db::EventScriptGlobalValue& b) {
  // A number that is not a number never equals anything, itself included.
  return a.kind == b.kind && a.string_value == b.string_value && a.number_value == b.number_value &&
         a.bool_value == b.bool_value;
}

EventScriptPreviewMutation SetMutation(const db::EventScriptGlobalValue& after) {
  EventScriptPreviewMutation m;
  m.name = after.name;
  m.action = "set";
  m.kind = after.kind;
  m.display_value = GlobalDisplayValue(after);
  return m;
}

}  // namespace

std::vector<EventScriptPreviewMutation> DiffPreviewGlobals(const GlobalValueMap& before,
                                                           const GlobalValueMap& after) {
  // Both maps are sorted by name: one merge pass gives the union in order.
  std::vector<EventScriptPreviewMutation> out;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      EventScriptPreviewMutation m;
      m.name = b->first;
      m.action = "unset";
      m.kind = b->second.kind;
      out.push_back(std::move(m));
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      out.push_back(SetMutation(a->second));
      ++a;
    } else {
      if (!SameGlobal(b->second, a->second)) out.push_back(SetMutation(a->second));
      ++a;
      ++b;
    }
  }
  return out;
}

std::vector<EventScriptPreviewStateValue> PreviewGlobalStateValues(const GlobalValueMap& globals) {
  std::vector<EventScriptPreviewStateValue> out;
  out.reserve(globals.size());
  for (const auto& [name, global] : globals) {
    out.push_back({name, global.kind, GlobalDisplayValue(global)});
  }
  return out;
}

std::string GlobalDisplayValue(const db::EventScriptGlobalValue& global) {
  if (global.kind == db::kGlobalKindNumber) return FormatFloat(global.number_value);
  if (global.kind == db::kGlobalKindString) {
    return script::DisplayText(global.string_value, global.shortened);
  }
  if (global.kind == db::kGlobalKindBoolean) return global.bool_value ? "true" : "false";
  return "";
}

void FinishPreviewResult(EventScriptPreviewResult& result, const Status& run,
                         const GlobalValueMap& before, const GlobalValueMap& after,
                         const ScriptLocals& locals) {
  if (!run) {
    result.runtime_error = PreviewRuntimeError(run.error().message());
    return;
  }
  result.global_changes = DiffPreviewGlobals(before, after);
  result.locals = PreviewStateValues(locals);
  result.globals = PreviewGlobalStateValues(after);
  result.succeeded = true;
}

}  // namespace vesk::eventing
