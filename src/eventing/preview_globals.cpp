#include "eventing/preview_globals.h"

#include <algorithm>
#include <utility>

#include "base/number.h"
#include "base/text.h"

namespace vesk::eventing {

using script::EventScriptPreviewMutation;
using script::EventScriptPreviewResult;
using script::EventScriptPreviewStateValue;
using script::PreviewRuntimeError;
using script::PreviewStateValues;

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

namespace {

EventScriptPreviewMutation UnsetMutation(const GlobalValueMap::value_type& before) {
  EventScriptPreviewMutation m;
  m.name = before.first;
  m.action = "unset";
  m.kind = before.second.kind;
  return m;
}

// Calls `each` with every change from `before` to `after` in name order (see
// DiffPreviewGlobals). The texts it compares are charged to the run going on on this thread,
// and its failure ends the walk.
template <typename Each>
Status VisitGlobalChanges(const GlobalValueMap& before, const GlobalValueMap& after, Each each) {
  // Both maps are sorted by name: one merge pass gives the union in order.
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      VESK_RETURN_IF_ERROR(script::ChargeScriptWork(b->first.size()));
      each(UnsetMutation(*b));
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      VESK_RETURN_IF_ERROR(script::ChargeScriptWork(a->first.size()));
      each(SetMutation(a->second));
      ++a;
    } else {
      VESK_RETURN_IF_ERROR(
          script::ChargeScriptWork(a->first.size() + std::min(a->second.string_value.size(),
                                                              b->second.string_value.size())));
      if (!SameGlobal(b->second, a->second)) each(SetMutation(a->second));
      ++a;
      ++b;
    }
  }
  return {};
}

// Keeps `entry` in `out` when it fits the list (KeepPreviewListEntry); counts it in `*omitted`
// otherwise.
template <typename Entry>
void KeepListed(script::ScriptExecLimits& limits, size_t* list_bytes, std::vector<Entry>& out,
                size_t* omitted, Entry entry, std::initializer_list<std::string_view> texts) {
  if (*omitted == 0 && script::KeepPreviewListEntry(limits, script::ScriptKeeping::kGlobalDisplay,
                                                    list_bytes, sizeof(Entry), texts)) {
    out.push_back(std::move(entry));
  } else {
    ++*omitted;
  }
}

}  // namespace

std::vector<EventScriptPreviewMutation> DiffPreviewGlobals(const GlobalValueMap& before,
                                                           const GlobalValueMap& after) {
  std::vector<EventScriptPreviewMutation> out;
  (void)VisitGlobalChanges(before, after,
                           [&out](EventScriptPreviewMutation m) { out.push_back(std::move(m)); });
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

namespace {

// Calls `each` with every change the scope's pending set makes to the globals it began from, in
// name order (as DiffPreviewGlobals would find between the two): a changed or new value is
// "set", a stored name removed is "unset". The texts it compares are charged to the run going
// on on this thread, and its failure ends the walk.
template <typename Each>
Status VisitPendingChanges(const db::EventScriptGlobalScope& scope, Each each) {
  const GlobalValueMap& stored = scope.stored();
  for (const auto& [name, change] : scope.pending()) {
    auto was = stored.find(name);
    size_t compared = name.size();
    if (change && was != stored.end()) {
      compared += std::min(change->string_value.size(), was->second.string_value.size());
    }
    VESK_RETURN_IF_ERROR(script::ChargeScriptWork(compared));
    if (!change) {
      if (was != stored.end()) each(UnsetMutation(*was));
    } else if (was == stored.end() || !SameGlobal(was->second, *change)) {
      each(SetMutation(*change));
    }
  }
  return {};
}

// The lists of state of a completed run, each as far as its cap lets.
Status FillPreviewState(EventScriptPreviewResult& result, const db::EventScriptGlobalScope& scope,
                        script::ScriptExecState& state) {
  script::ScriptExecLimits& limits = state.limits;
  std::vector<EventScriptPreviewMutation> changes;
  size_t changes_bytes = 0;
  VESK_RETURN_IF_ERROR(VisitPendingChanges(scope, [&](EventScriptPreviewMutation m) {
    // Past the cap the rest are only counted: the walk goes on for the count.
    KeepListed(limits, &changes_bytes, changes, &result.global_changes_omitted, m,
               {m.name, m.action, m.kind, m.display_value});
  }));
  VESK_RETURN_IF_ERROR(limits.ChargeWork(0));
  std::vector<EventScriptPreviewStateValue> locals;
  VESK_RETURN_IF_ERROR(PreviewStateValues(state.locals, limits, locals, &result.locals_omitted));
  std::vector<EventScriptPreviewStateValue> globals;
  size_t globals_bytes = 0;
  Status listed;
  scope.ForEachValue([&](const db::EventScriptGlobalValue& global) {
    if (result.globals_omitted > 0) {
      ++result.globals_omitted;  // only counted from here on
      return true;
    }
    EventScriptPreviewStateValue value{global.name, global.kind, GlobalDisplayValue(global)};
    listed = limits.ChargeWork(global.name.size() + value.display_value.size());
    if (!listed) return false;
    KeepListed(limits, &globals_bytes, globals, &result.globals_omitted, value,
               {value.name, value.kind, value.display_value});
    return true;
  });
  VESK_RETURN_IF_ERROR(listed);
  VESK_RETURN_IF_ERROR(limits.ChargeWork(0));
  result.global_changes = std::move(changes);
  result.locals = std::move(locals);
  result.globals = std::move(globals);
  return {};
}

}  // namespace

void FinishPreviewResult(EventScriptPreviewResult& result, Status run,
                         const db::EventScriptGlobalScope& scope, script::ScriptExecState& state) {
  if (run) {
    script::ScriptMemoryScope memory(state.limits);
    run = FillPreviewState(result, scope, state);
    if (!run) {
      result.global_changes.reset();
      result.global_changes_omitted = result.locals_omitted = result.globals_omitted = 0;
    }
  }
  if (!run) {
    result.runtime_error = PreviewRuntimeError(run.error().message());
    return;
  }
  result.succeeded = true;
}

}  // namespace vesk::eventing
