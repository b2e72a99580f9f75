// The definitions service of the event manager: listing, creating, updating and deleting event
// definitions, the start-up sync of the shipped ones, the persistent script globals, and the
// capability analyses that the API checks before a script is saved or enabled.
#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "db/event_definitions.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "eventing/definition_runs.h"
#include "eventing/managed_definitions.h"
#include "eventing/manager.h"
#include "eventing/preview_globals.h"
#include "eventing/run_texts.h"
#include "eventing/script_compile.h"
#include "script/functions.h"

namespace vesk::eventing {

using script::AnalyzeFunctionScriptCapabilities;
using script::PermissionGrants;
using script::RequireGrantedCapabilities;
using script::ScriptCapabilityAnalysis;
using script::ScriptCompilation;
using script::ScriptFunctionLibrary;

Time Manager::Now() const { return runner_->clock->Now(); }

// A manager without a store returns an empty list, not an error. Catalogue and library are read
// once, so that all views are judged against the same state.
Result<std::vector<EventDefinitionView>> Manager::ListDefinitions() {
  std::vector<EventDefinitionView> views;
  if (!store_) return views;
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventDefinition> definitions,
                        db::ListEventDefinitions(*store_));
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  views.reserve(definitions.size());
  for (db::EventDefinition& d : definitions) {
    views.push_back(BuildDefinitionView(std::move(d), catalog, library.get()));
  }
  return views;
}

namespace {

// The first catalogue item whose key equals the trimmed key, letter case ignored.
const CatalogItem* FindCatalogType(std::span<const CatalogItem> catalog, std::string_view key) {
  for (const CatalogItem& item : catalog) {
    if (EqualFold(item.key, TrimSpace(key))) return &item;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<EventDefinitionView>> Manager::ListUserDefinitions() {
  VESK_ASSIGN_OR_RETURN(std::vector<EventDefinitionView> views, ListDefinitions());
  const std::vector<CatalogItem> catalog = Catalog();
  std::vector<EventDefinitionView> visible;
  for (EventDefinitionView& view : views) {
    const CatalogItem* type = FindCatalogType(catalog, view.definition.event_type_key);
    // Only a known type without scripting hides a definition; one of an unknown type stays listed,
    // so it can still be seen and corrected.
    if (type != nullptr && !type->supports_scripting) continue;
    visible.push_back(std::move(view));
  }
  return visible;
}

// What one save works from: the catalogue and library as read once, the cache's clear count
// before that read, the input as it will be stored, and its one compilation.
struct Manager::PreparedDefinition {
  uint64_t clears_at = 0;
  std::vector<CatalogItem> catalog;
  std::shared_ptr<const ScriptFunctionLibrary> library;
  EventDefinitionInput input;
  script::EventScriptValidationResult validation;
  std::shared_ptr<const script::CompiledScript> compiled;
};

// Checks and compiles a save's input before the store is touched. Field errors are gathered and
// returned together, and the capability check comes last, on an input that passed them all. Past
// the error return `type` is non-null, since a missing type has already recorded an error.
Result<Manager::PreparedDefinition> Manager::PrepareDefinition(const EventDefinitionInput& input,
                                                               bool is_update,
                                                               const PermissionGrants& caller) {
  PreparedDefinition p;
  {
    // The count is read before the catalogue and library. Read after them, it would miss a clear
    // in between: with 4 read first and a clear raising it to 5, the later comparison fails and
    // the stale plan is not published.
    std::shared_lock lock(cache_mu_);
    p.clears_at = cache_clears_;
  }
  p.catalog = Catalog();
  p.library = FunctionLibrary();
  DefinitionFieldErrors errors;
  if (TrimSpace(input.name).empty()) errors["name"] = "name is required";
  const std::string_view key = TrimSpace(input.event_type_key);
  const CatalogItem* type = key.empty() ? nullptr : FindCatalogType(p.catalog, key);
  if (key.empty()) {
    errors["eventTypeKey"] = "event type is required";
  } else if (type == nullptr) {
    errors["eventTypeKey"] = "event type is not recognized";
  } else if (!type->supports_scripting) {
    errors["eventTypeKey"] = "event type is internal and cannot be used for user scripts";
  }
  if (TrimSpace(input.script).empty()) errors["script"] = "script is required";
  if (input.order < 0) errors["order"] = "order must be zero or greater";
  ScriptCompilation compilation;
  const bool checked = errors.empty();
  if (checked) {
    compilation = ValidateAndCompileWithFunctions(
        key, NormalizeScriptSource(input.script, input.script_version).script, p.catalog,
        p.library.get());
    // Only the first diagnostic is reported. A failed check without diagnostics sets no error, and
    // DefinitionFromInput then stores the script disabled.
    if (!compilation.validation.ok && !compilation.validation.diagnostics.empty()) {
      errors["script"] = compilation.validation.diagnostics.front().message;
    }
  }
  // Tested after the compilation so that a missing revision does not suppress the script's own
  // error; a caller sees both at once.
  if (is_update && input.base_revision < 1) errors["baseRevision"] = "base revision is required";
  if (!errors.empty()) return Fail(Error(kEventDefinitionInvalid).WithPayload(std::move(errors)));

  p.input = input;
  p.input.name = std::string(TrimSpace(input.name));
  // Definitions are matched to events by the exact key: store the catalogue's own.
  p.input.event_type_key = type->key;
  p.input.description = std::string(TrimSpace(input.description));
  p.input.script_version = std::string(TrimSpace(input.script_version));
  // Capabilities are demanded only of a script that is to run. One saved disabled skips this, and
  // enabling it later through UpdateDefinition comes through here again.
  if (p.input.enabled) {
    VESK_RETURN_IF_ERROR(RequireGrantedCapabilities(
        ScheduledScriptCapabilities(compilation.compiled.statements, p.library.get()), caller));
  }
  p.validation.ok = compilation.validation.ok;
  p.validation.diagnostics = std::move(compilation.validation.diagnostics);
  p.compiled = std::make_shared<const script::CompiledScript>(std::move(compilation.compiled));
  return p;
}

// Prepares the input, stores the record at its place, then patches the cached plans. The input is
// checked before the store is looked at, so field errors are reported even when there is no store.
Result<EventDefinitionView> Manager::CreateDefinition(const EventDefinitionInput& input,
                                                      const PermissionGrants& caller) {
  VESK_ASSIGN_OR_RETURN(PreparedDefinition p, PrepareDefinition(input, false, caller));
  if (!store_) return Fail(kEventManagerUnavailable);
  db::EventDefinition record = DefinitionFromInput("", Now(), p.input, p.validation);
  // Held from the insertion until the plan is added, so that a refresh taking the same mutex
  // cannot read the rows halfway and have its cache overwritten by an older copy.
  std::unique_lock rebuilding(rebuild_mu_);
  VESK_ASSIGN_OR_RETURN(db::EventDefinitionPlacement placed,
                        db::PlaceEventDefinition(*store_, record));
  VESK_ASSIGN_OR_RETURN(db::EventDefinition stored, db::GetEventDefinitionByID(*store_, record.id));
  const PlanUpdate update = AddCreatedPlan(p, placed, stored);
  rebuilding.unlock();
  if (update == PlanUpdate::kRereadType) {
    RefreshPlansBestEffort(p, {stored.event_type_key}, &stored);
  } else if (update == PlanUpdate::kRebuild) {
    RefreshExecutionCacheBestEffort();
  }
  return BuildDefinitionView(std::move(stored), p.catalog, p.validation);
}

// Replaces a stored definition's editable fields. A managed definition may still be enabled,
// disabled or moved without the override flag, but changes to its name, type, description or
// script need it.
Result<EventDefinitionView> Manager::UpdateDefinition(std::string_view id,
                                                      const EventDefinitionInput& input,
                                                      bool allow_managed_override,
                                                      const PermissionGrants& caller) {
  VESK_ASSIGN_OR_RETURN(PreparedDefinition p, PrepareDefinition(input, true, caller));
  if (!store_) return Fail(kEventManagerUnavailable);
  VESK_ASSIGN_OR_RETURN(db::EventDefinition stored, db::GetEventDefinitionByID(*store_, id));
  const Time now = Now();
  db::EventDefinition candidate = DefinitionFromInput(stored.id, now, p.input, p.validation);
  const bool managed = stored.source == db::kEventDefinitionSourceManaged;
  const bool content_changed =
      candidate.name != stored.name || candidate.event_type_key != stored.event_type_key ||
      candidate.description != stored.description || candidate.script != stored.script ||
      candidate.script_version != stored.script_version;
  if (managed && content_changed && !allow_managed_override) {
    return Fail(kManagedDefinitionContentFrozen);
  }
  // DefinitionFromInput filled these as for a new user record, so the stored values are put back;
  // without this a managed definition would turn into a user one.
  candidate.created_at = stored.created_at;
  candidate.revision = stored.revision;
  candidate.source = stored.source;
  candidate.managed_event_key = stored.managed_event_key;
  candidate.retired_unsupported = stored.retired_unsupported;
  // Once set, the override stays set, even when a later update changes nothing;
  // SyncManagedDefinitions then no longer rewrites the content.
  candidate.managed_override = stored.managed_override || (managed && content_changed);
  candidate.updated_at = now;
  // Passes the revision the caller's edit was based on, not the one just read, which could already
  // include someone else's change.
  VESK_RETURN_IF_ERROR(db::UpdateEventDefinition(*store_, p.input.base_revision, now, candidate));
  VESK_ASSIGN_OR_RETURN(db::EventDefinition updated,
                        db::GetEventDefinitionByID(*store_, stored.id));
  // A change of type touches two lists: moving from "a" to "b" drops the plan from "a" and adds it
  // to "b". With the type unchanged both keys are equal and the list is rebuilt once.
  RefreshPlansBestEffort(p, {stored.event_type_key, updated.event_type_key}, &updated);
  return BuildDefinitionView(std::move(updated), p.catalog, p.validation);
}

Status Manager::DeleteDefinition(std::string_view id) {
  if (!store_) return Fail(kEventManagerUnavailable);
  PreparedDefinition p;
  {
    std::shared_lock lock(cache_mu_);
    p.clears_at = cache_clears_;
  }
  VESK_ASSIGN_OR_RETURN(db::EventDefinition stored, db::GetEventDefinitionByID(*store_, id));
  // A managed row whose key is still shipped would be created anew by the next
  // SyncManagedDefinitions, so deleting it would not last.
  if (stored.source == db::kEventDefinitionSourceManaged && !stored.retired_unsupported) {
    return Fail(kManagedDefinitionUndeletable);
  }
  VESK_RETURN_IF_ERROR(db::DeleteEventDefinition(*store_, stored.id));
  RefreshPlansBestEffort(p, {stored.event_type_key}, nullptr);
  return {};
}

namespace {

// Whether two stamps of the connection see the same commits of other processes.
bool SameOutsideCommits(const db::ChangeStamp& a, const db::ChangeStamp& b) {
  // A negative count never matches, not even another negative one: 7 and 7 agree, -1 and -1 do
  // not.
  return a.database == b.database && a.outside >= 0 && a.outside == b.outside;
}

}  // namespace

// Adds one new definition to the cached plans without rereading the type; the caller must hold
// `rebuild_mu_`. Readers may be using the current cache, so a copy is edited and swapped in. The
// result tells the caller what is left to do: nothing, reread this type, or rebuild everything.
Manager::PlanUpdate Manager::AddCreatedPlan(const PreparedDefinition& prepared,
                                            const db::EventDefinitionPlacement& placed,
                                            db::EventDefinition created) {
  std::shared_ptr<const ExecutionCache> current;
  {
    std::shared_lock lock(cache_mu_);
    if (cache_clears_ == prepared.clears_at) current = cache_;
  }
  // Without a cache, or when another process has committed since it was built, a patch would rest
  // on outdated plans.
  if (!current || !SameOutsideCommits(current->stamp, placed.before)) return PlanUpdate::kRebuild;
  if (placed.renumbered) return PlanUpdate::kRereadType;
  const std::string key(TrimSpace(created.event_type_key));
  const bool adds = created.enabled && !key.empty();
  const auto it = current->plans_by_type.find(key);
  std::vector<CompiledDefinitionPlan> list;
  if (it != current->plans_by_type.end()) {
    // The list is in position order, so its last plan settles whether any must move: with the last
    // at 2 and the new one at 3, none does.
    const std::vector<CompiledDefinitionPlan>& old = *it->second;
    // The store moved the type's rows from the new one's place on; with none of them enabled
    // and the new one disabled, the plans stand as they are.
    if (!adds && (old.empty() || old.back().definition->sort_order < placed.sort_order)) {
      return PlanUpdate::kDone;
    }
    list.reserve(old.size() + 1);
    list.assign(old.begin(), old.end());
  } else if (!adds) {
    return PlanUpdate::kDone;
  }
  for (CompiledDefinitionPlan& plan : list) {
    // A stored key with blanks around it shares the plans but not the store's numbering.
    if (plan.definition->event_type_key != created.event_type_key) return PlanUpdate::kRebuild;
    // Makes room as the store did: with plans at 0, 1, 2 and the new one at 1, they become 0, 2,
    // 3. The definition is copied first because the live cache shares it.
    if (plan.definition->sort_order >= placed.sort_order) {
      auto moved = std::make_shared<db::EventDefinition>(*plan.definition);
      ++moved->sort_order;
      plan.definition = std::move(moved);
    }
  }
  if (adds) {
    // Plans hold the normalised script; RefreshPlansBestEffort compares against that form to
    // decide whether a compilation can be kept.
    NormalizedScript normal = NormalizeScriptSource(created.script, created.script_version);
    created.script = std::move(normal.script);
    created.script_version = std::move(normal.version);
    CompiledDefinitionPlan plan;
    plan.definition = std::make_shared<const db::EventDefinition>(std::move(created));
    plan.validation = prepared.validation;
    plan.compiled = prepared.compiled;
    // The type's positions are 0..n-1 again, so its plans run in position order.
    auto at = std::ranges::partition_point(list, [&](const CompiledDefinitionPlan& other) {
      return other.definition->sort_order < placed.sort_order;
    });
    list.insert(at, std::move(plan));
  }
  auto next = std::make_shared<ExecutionCache>(*current);
  next->plans_by_type.insert_or_assign(
      key, std::make_shared<const std::vector<CompiledDefinitionPlan>>(std::move(list)));
  std::unique_lock lock(cache_mu_);
  // A clear since the catalogue and library were read: leave it cleared.
  if (cache_clears_ == prepared.clears_at) cache_ = std::move(next);
  return PlanUpdate::kDone;
}

// Rereads the enabled rows of the given types and replaces just their plan lists. The store's
// write has already succeeded, so a failure is logged, not returned. `fresh` is the definition
// just saved, whose compilation is in `prepared`; it is null after a delete.
void Manager::RefreshPlansBestEffort(const PreparedDefinition& prepared,
                                     std::initializer_list<std::string_view> keys,
                                     const db::EventDefinition* fresh) {
  if (!store_) return;
  std::unique_lock rebuilding(rebuild_mu_);
  std::shared_ptr<const ExecutionCache> current;
  {
    std::shared_lock lock(cache_mu_);
    if (cache_clears_ == prepared.clears_at) current = cache_;
  }
  if (!current) {
    rebuilding.unlock();
    RefreshExecutionCacheBestEffort();
    return;
  }
  auto next = std::make_shared<ExecutionCache>(*current);
  std::set<std::string, std::less<>> done;
  for (std::string_view raw : keys) {
    const std::string key(TrimSpace(raw));
    // A blank key has no plans, and a repeated one is done once: "a" and " a " trim to the same
    // key.
    if (key.empty() || !done.insert(key).second) continue;
    plan_list_reads_.fetch_add(1, std::memory_order_relaxed);
    Result<std::vector<db::EventDefinition>> rows =
        db::ListEnabledEventDefinitionsByType(*store_, key);
    if (!rows) {
      // The rows have already changed, so the old plans may be wrong; with the cache cleared they
      // can no longer be used.
      ClearExecutionCache();
      Logf("eventing: refresh execution cache: {}", rows.error());
      return;
    }
    // The ids are views into the old definitions, which `current` keeps alive until the function
    // returns.
    std::unordered_map<std::string_view, const CompiledDefinitionPlan*> before;
    if (auto it = current->plans_by_type.find(key); it != current->plans_by_type.end()) {
      for (const CompiledDefinitionPlan& old : *it->second) before[old.definition->id] = &old;
    }
    std::vector<CompiledDefinitionPlan> list;
    list.reserve(rows->size());
    for (db::EventDefinition& row : *rows) {
      NormalizedScript normal = NormalizeScriptSource(row.script, row.script_version);
      row.script = std::move(normal.script);
      row.script_version = std::move(normal.version);
      CompiledDefinitionPlan plan;
      // A plan stays valid while its script does: the catalogue and library it was compiled
      // with are those of the cache (any change of them clears it).
      const CompiledDefinitionPlan* kept = nullptr;
      if (auto old = before.find(row.id);
          old != before.end() && old->second->definition->script == row.script &&
          old->second->definition->script_version == row.script_version) {
        kept = old->second;
      }
      // The row may have been changed again since the save, so the id alone is not enough: the
      // prepared compilation is used only when the script texts still match.
      if (fresh != nullptr && fresh->id == row.id &&
          NormalizeScriptSource(fresh->script, "").script == row.script) {
        plan.validation = prepared.validation;
        plan.compiled = prepared.compiled;
      } else if (kept != nullptr) {
        plan.validation = kept->validation;
        plan.compiled = kept->compiled;
      } else if (!prepared.library) {
        // A delete read no catalogue: a definition changed by someone else needs a rebuild.
        rebuilding.unlock();
        RefreshExecutionCacheBestEffort();
        return;
      } else {
        ScriptCompilation compilation = ValidateAndCompileWithFunctions(
            key, row.script, prepared.catalog, prepared.library.get());
        plan.validation.ok = compilation.validation.ok;
        plan.validation.diagnostics = std::move(compilation.validation.diagnostics);
        plan.compiled =
            std::make_shared<const script::CompiledScript>(std::move(compilation.compiled));
      }
      plan.definition = std::make_shared<const db::EventDefinition>(std::move(row));
      list.push_back(std::move(plan));
    }
    if (list.empty()) {
      next->plans_by_type.erase(key);
    } else {
      next->plans_by_type.insert_or_assign(
          key, std::make_shared<const std::vector<CompiledDefinitionPlan>>(std::move(list)));
    }
  }
  // All types are swapped in together, so a reader never finds a definition that changed type in
  // both lists or in neither.
  std::unique_lock lock(cache_mu_);
  // A clear since the catalogue and library were read: leave it cleared.
  if (cache_clears_ == prepared.clears_at) cache_ = std::move(next);
}

Result<std::vector<EventScriptGlobalView>> Manager::ListScriptGlobals() {
  std::vector<EventScriptGlobalView> views;
  if (!store_) return views;
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventScriptGlobalValue> globals,
                        db::ListEventScriptGlobalsForDisplay(*store_, kGlobalDisplayBytes));
  views.reserve(globals.size());
  for (const db::EventScriptGlobalValue& global : globals) {
    views.push_back(ScriptGlobalView(global));
  }
  return views;
}

// A blank name is refused before the store is looked at, so it fails even without one; any other
// name without a store counts as done.
Status Manager::UnsetScriptGlobal(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(Error(std::string(kGlobalNameRequired)));
  if (!store_) return {};
  return db::UnsetEventScriptGlobal(*store_, trimmed);
}

// Brings the stored managed definitions in line with the shipped ones: indexes what is stored,
// creates or updates a row per shipped definition, then retires rows whose key is no longer
// shipped. A row that already matches is not written. `stored` must stay unchanged throughout,
// since the index points into it.
Status Manager::SyncManagedDefinitions() {
  if (!store_) return {};
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventDefinition> stored, db::ListEventDefinitions(*store_));
  std::map<std::string, int64_t, std::less<>> next_order;
  std::map<std::string, const db::EventDefinition*, std::less<>> by_key;
  for (const db::EventDefinition& d : stored) {
    // Finds the first free place behind each type's rows: positions 0 and 4 give 5, and a type
    // without rows starts at 0.
    int64_t& next = next_order[d.event_type_key];
    next = std::max(next, d.sort_order + 1);
    if (d.managed_event_key) {
      const std::string_view key = TrimSpace(*d.managed_event_key);
      if (!key.empty()) by_key[std::string(key)] = &d;  // a later one wins
    }
  }
  const Time now = Now();
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  // Retires a definition with its stored revision unless it already is retired and disabled.
  auto retire = [&](const db::EventDefinition& d) -> Status {
    // Without this test each run would write the same retired row again.
    if (d.retired_unsupported && !d.enabled) return {};
    db::EventDefinition retired = d;
    retired.retired_unsupported = true;
    retired.enabled = false;
    return db::UpdateEventDefinition(*store_, d.revision, now, retired);
  };

  const std::vector<ManagedEventDefinition> rows = ManagedDefinitions();
  std::set<std::string, std::less<>> shipped_keys;
  for (const ManagedEventDefinition& row : rows) {
    shipped_keys.insert(std::string(TrimSpace(row.key)));
    const bool found = LookupCatalogItem(catalog, row.event_type_key) != nullptr;
    auto it = by_key.find(TrimSpace(row.key));
    if (it == by_key.end()) {
      // Raised only after the row is created, so several new definitions of one type take
      // successive places such as 5 and 6.
      int64_t& next = next_order[row.event_type_key];
      db::EventDefinition record = ManagedDefinitionRecord("", next, row.enabled_by_default, !found,
                                                           now, now, row, catalog, library.get());
      VESK_RETURN_IF_ERROR(db::CreateEventDefinition(*store_, record));
      ++next;
      continue;
    }
    const db::EventDefinition& current = *it->second;
    // Content changed by a user is kept; only a type missing from the catalogue still retires the
    // row.
    if (current.managed_override) {
      if (!found) VESK_RETURN_IF_ERROR(retire(current));
      continue;
    }
    // The stored id, place, enabled flag and creation time are handed in with the shipped row, so
    // `enabled_by_default` counts only when a row is first created.
    db::EventDefinition record =
        ManagedDefinitionRecord(current.id, current.sort_order, current.enabled, !found,
                                current.created_at, now, row, catalog, library.get());
    record.revision = current.revision;
    if (!ManagedDefinitionMatches(current, record)) {
      VESK_RETURN_IF_ERROR(db::UpdateEventDefinition(*store_, current.revision, now, record));
    }
  }
  // Walks the list read at the start, so rows created above are not seen. A dropped definition is
  // disabled and marked retired, not deleted, which lets DeleteDefinition accept it.
  for (const db::EventDefinition& d : stored) {
    if (!d.managed_event_key) continue;
    const std::string_view key = TrimSpace(*d.managed_event_key);
    if (key.empty() || shipped_keys.contains(key)) continue;
    VESK_RETURN_IF_ERROR(retire(d));
  }
  RefreshExecutionCacheBestEffort();
  return {};
}

ScriptCapabilityAnalysis Manager::AnalyzeDefinitionCapabilities(std::string_view event_type_key,
                                                                std::string_view script) {
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  NormalizedScript normal = NormalizeScriptSource(script, "");
  return AnalyzeEventScriptCapabilities(TrimSpace(event_type_key), normal.script, catalog,
                                        library.get());
}

ScriptCapabilityAnalysis Manager::AnalyzeFunctionCapabilities(std::string_view name,
                                                              std::string_view script) {
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  // The stored function of this name is taken out, so the new text is not analysed against its own
  // earlier form.
  const ScriptFunctionLibrary others = library->Without(name);
  NormalizedScript normal = NormalizeScriptSource(script, "");
  return AnalyzeFunctionScriptCapabilities(name, normal.script, &others);
}

}  // namespace vesk::eventing
