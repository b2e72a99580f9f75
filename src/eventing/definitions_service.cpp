// The definitions service of the event manager: listing, creating, updating and deleting event
// definitions, the start-up sync of the shipped ones, the persistent script globals, and the
// capability analyses that the API checks before a script is saved or enabled.
#include <algorithm>
#include <map>
#include <set>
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
using script::ScriptCapabilityAnalysis;
using script::ScriptFunctionLibrary;

Time Manager::Now() const { return runner_->clock->Now(); }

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

Result<EventDefinitionView> Manager::CreateDefinition(const EventDefinitionInput& input) {
  if (!store_) return Fail(kEventManagerUnavailable);
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  db::EventDefinition record = DefinitionFromInput("", Now(), input, catalog, library.get());
  VESK_RETURN_IF_ERROR(db::CreateEventDefinition(*store_, record));
  VESK_ASSIGN_OR_RETURN(db::EventDefinition stored, db::GetEventDefinitionByID(*store_, record.id));
  RefreshExecutionCacheBestEffort();
  return BuildDefinitionView(std::move(stored), catalog, library.get());
}

Result<EventDefinitionView> Manager::UpdateDefinition(std::string_view id, int64_t base_revision,
                                                      bool allow_managed_override,
                                                      const EventDefinitionInput& input) {
  if (!store_) return Fail(kEventManagerUnavailable);
  VESK_ASSIGN_OR_RETURN(db::EventDefinition stored, db::GetEventDefinitionByID(*store_, id));
  const Time now = Now();
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  db::EventDefinition candidate =
      DefinitionFromInput(stored.id, now, input, catalog, library.get());
  const bool managed = stored.source == db::kEventDefinitionSourceManaged;
  const bool content_changed =
      candidate.name != stored.name || candidate.event_type_key != stored.event_type_key ||
      candidate.description != stored.description || candidate.script != stored.script ||
      candidate.script_version != stored.script_version;
  if (managed && content_changed && !allow_managed_override) {
    return Fail(Error(std::string(kManagedDefinitionContentFrozen)));
  }
  candidate.created_at = stored.created_at;
  candidate.revision = stored.revision;
  candidate.source = stored.source;
  candidate.managed_event_key = stored.managed_event_key;
  candidate.retired_unsupported = stored.retired_unsupported;
  candidate.managed_override = stored.managed_override || (managed && content_changed);
  candidate.updated_at = now;
  VESK_RETURN_IF_ERROR(db::UpdateEventDefinition(*store_, base_revision, now, candidate));
  VESK_ASSIGN_OR_RETURN(db::EventDefinition updated,
                        db::GetEventDefinitionByID(*store_, stored.id));
  RefreshExecutionCacheBestEffort();
  return BuildDefinitionView(std::move(updated), catalog, library.get());
}

Status Manager::DeleteDefinition(std::string_view id) {
  if (!store_) return Fail(kEventManagerUnavailable);
  VESK_ASSIGN_OR_RETURN(db::EventDefinition stored, db::GetEventDefinitionByID(*store_, id));
  if (stored.source == db::kEventDefinitionSourceManaged && !stored.retired_unsupported) {
    return Fail(Error(std::string(kManagedDefinitionUndeletable)));
  }
  VESK_RETURN_IF_ERROR(db::DeleteEventDefinition(*store_, stored.id));
  RefreshExecutionCacheBestEffort();
  return {};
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

Status Manager::UnsetScriptGlobal(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(Error(std::string(kGlobalNameRequired)));
  if (!store_) return {};
  return db::UnsetEventScriptGlobal(*store_, trimmed);
}

Status Manager::SyncManagedDefinitions() {
  if (!store_) return {};
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventDefinition> stored, db::ListEventDefinitions(*store_));
  std::map<std::string, int64_t, std::less<>> next_order;
  std::map<std::string, const db::EventDefinition*, std::less<>> by_key;
  for (const db::EventDefinition& d : stored) {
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
      int64_t& next = next_order[row.event_type_key];
      db::EventDefinition record = ManagedDefinitionRecord("", next, row.enabled_by_default, !found,
                                                           now, now, row, catalog, library.get());
      VESK_RETURN_IF_ERROR(db::CreateEventDefinition(*store_, record));
      ++next;
      continue;
    }
    const db::EventDefinition& current = *it->second;
    if (current.managed_override) {
      if (!found) VESK_RETURN_IF_ERROR(retire(current));
      continue;
    }
    db::EventDefinition record =
        ManagedDefinitionRecord(current.id, current.sort_order, current.enabled, !found,
                                current.created_at, now, row, catalog, library.get());
    record.revision = current.revision;
    if (!ManagedDefinitionMatches(current, record)) {
      VESK_RETURN_IF_ERROR(db::UpdateEventDefinition(*store_, current.revision, now, record));
    }
  }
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
  const ScriptFunctionLibrary others = library->Without(name);
  NormalizedScript normal = NormalizeScriptSource(script, "");
  return AnalyzeFunctionScriptCapabilities(name, normal.script, &others);
}

}  // namespace vesk::eventing
