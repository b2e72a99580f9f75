// Script globals: values that event scripts keep across runs ("global.<name>"), one row per
// name in event_script_globals.
//
// A run works on a scope: the stored globals as last read, shared read-only by every run and
// preview that starts before they change (never copied for one of them), with the run's own
// changes laid over them. Its changes are written in one transaction when the run ends without
// error (a failing run writes nothing), or earlier by a flush (a run that waits flushes first,
// so other runs see its changes). A preview works on a scope that is never written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vesk::db {

class Store;

// One stored global. Kind is "string", "number" or "boolean"; only the field of that kind is
// meaningful (the others keep their zero values).
struct EventScriptGlobalValue {
  std::string name;  // without the "global." prefix; compared exactly as a key
  std::string kind;
  std::string string_value;
  double number_value = 0;
  bool bool_value = false;
  Time updated_at = kZeroTime;
  // The event definition whose run set it; absent when a scheduled-task run set it.
  std::optional<std::string> updated_by_event_definition_id;
  // Only a listing for display sets it: `string_value` is the start of a longer stored text.
  bool shortened = false;
};

inline constexpr std::string_view kGlobalKindString = "string";
inline constexpr std::string_view kGlobalKindNumber = "number";
inline constexpr std::string_view kGlobalKindBoolean = "boolean";

// All stored globals together (the bytes of every name and text) stay within this bound, so
// no run, preview or listing has to hold more: a commit that would end above it is refused
// whole, and a load stops at it.
inline constexpr int64_t kMaxStoredGlobalsBytes = int64_t{16} << 20;
// The refusal of such a commit, and of a load when the file already holds more.
inline const ErrorKind kGlobalsOverLimit{"script globals exceed the 16 MiB storage limit"};

// What a global costs towards kMaxStoredGlobalsBytes.
int64_t StoredGlobalBytes(const EventScriptGlobalValue& global);

// The stored globals by name, as read at one moment; shared, never written.
using EventScriptGlobalMap = std::map<std::string, EventScriptGlobalValue, std::less<>>;
using SharedEventScriptGlobals = std::shared_ptr<const EventScriptGlobalMap>;

// The stored globals as last read. They are read again only once they changed since (a write
// of this process through this file, or a commit of another process to the file), and callers
// at once share that one read: however many runs start, the process holds one copy of what
// did not change. kGlobalsOverLimit as ListEventScriptGlobals.
Result<SharedEventScriptGlobals> ReadSharedEventScriptGlobals(Store& store);

// One run's view of the globals. Owned by one run and used by one thread at a time (no lock).
class EventScriptGlobalScope {
 public:
  using ValueMap = EventScriptGlobalMap;
  // A value to write, or nullopt for a name to delete.
  using PendingMap = std::map<std::string, std::optional<EventScriptGlobalValue>, std::less<>>;

  // A scope over the shared `stored` (null: none), with nothing pending. Values the run sets
  // are stamped with `now` and `updated_by_ref`.
  EventScriptGlobalScope(SharedEventScriptGlobals stored, Time now,
                         std::optional<std::string> updated_by_ref);
  // A scope over `values` keyed by name (a later entry of a name replaces an earlier one).
  EventScriptGlobalScope(const std::vector<EventScriptGlobalValue>& values, Time now,
                         std::optional<std::string> updated_by_ref);

  // Stores `value` under `name` (trimmed of white space), stamped with the scope's time and
  // definition id; it replaces any pending change of that name.
  void Set(std::string_view name, EventScriptGlobalValue value);
  // Removes `name` (trimmed) from the view and records its deletion, also when it does not
  // exist; it replaces any pending change of that name.
  void Unset(std::string_view name);
  // The number of names with a pending change.
  int PendingCount() const { return static_cast<int>(pending_.size()); }

  // The current value of a name, or nullptr.
  const EventScriptGlobalValue* Find(std::string_view name) const;
  // The globals as stored when the scope began or was last flushed, shared with other runs.
  const ValueMap& stored() const { return *stored_; }
  // Calls `each` with every global as the run sees it now (the stored ones with the pending
  // changes laid over them), by name; stops once `each` returns false.
  template <typename Each>
  void ForEachValue(Each each) const;
  const PendingMap& pending() const { return pending_; }
  Time now() const { return now_; }
  const std::optional<std::string>& updated_by_ref() const { return updated_by_ref_; }
  // How many changes earlier flushes of this scope wrote; committed() + PendingCount() is
  // the number of changes the run made in all.
  int64_t committed() const { return committed_; }
  // A preview scope is never written: flushing it does nothing.
  bool preview() const { return preview_; }

 private:
  friend EventScriptGlobalScope NewPreviewEventScriptGlobalScope(SharedEventScriptGlobals stored,
                                                                 Time now);
  friend Status FlushEventScriptGlobals(Store* store, EventScriptGlobalScope* scope);

  SharedEventScriptGlobals stored_;  // never null
  PendingMap pending_;
  Time now_;
  std::optional<std::string> updated_by_ref_;
  int64_t committed_ = 0;
  bool preview_ = false;
};

template <typename Each>
void EventScriptGlobalScope::ForEachValue(Each each) const {
  // Both maps are sorted by name: one merge pass, a pending change in place of its stored name.
  auto s = stored_->begin();
  auto p = pending_.begin();
  while (s != stored_->end() || p != pending_.end()) {
    if (p == pending_.end() || (s != stored_->end() && s->first < p->first)) {
      if (!each(s->second)) return;
      ++s;
      continue;
    }
    if (s != stored_->end() && s->first == p->first) ++s;
    if (p->second && !each(*p->second)) return;
    ++p;
  }
}

// The body of a run: receives the run's scope; an error means the run failed.
using EventScriptGlobalRun = std::function<Status(EventScriptGlobalScope& scope)>;

// A scope for a preview: over `stored` (null: none), nothing pending, no definition id. It is
// never written; the event system compares its pending changes with the stored globals.
EventScriptGlobalScope NewPreviewEventScriptGlobalScope(SharedEventScriptGlobals stored, Time now);

// Runs `run` on a scope over the stored globals (ReadSharedEventScriptGlobals: read once and
// shared, not copied for the run) and, when it returns no error, writes the
// scope's pending changes in one transaction. `definition_id` (trimmed; empty means none, as
// for a scheduled-task run) is stamped on every value the run sets. A failing load is
// returned without calling `run`; a failing run's error is returned unchanged and nothing
// more is written. No lock of the store is held while `run` runs.
Status ExecuteEventScriptGlobals(Store& store, std::string_view definition_id, Time now,
                                 const EventScriptGlobalRun& run);

// Writes the scope's pending changes during a run (one transaction), then takes the stored
// globals afresh (ReadSharedEventScriptGlobals) as the scope's view and starts an empty
// pending set. A failed write leaves the
// scope unchanged; a failed reload is returned with the written changes still pending. Does
// nothing without a store or a scope, or for a preview scope.
Status FlushEventScriptGlobals(Store* store, EventScriptGlobalScope* scope);

// Every stored global, by name ignoring ASCII letter case; kGlobalsOverLimit (and nothing
// more read) when they hold more than kMaxStoredGlobalsBytes.
Result<std::vector<EventScriptGlobalValue>> ListEventScriptGlobals(Store& store);
// Every stored global as ListEventScriptGlobals, for showing: texts are whole while the
// globals read so far stay within kMaxStoredGlobalsBytes; past it (a file written by someone
// else) each text keeps its first `shortened_bytes` bytes (whole characters) and is marked.
Result<std::vector<EventScriptGlobalValue>> ListEventScriptGlobalsForDisplay(
    Store& store, size_t shortened_bytes);
// Deletes the global of `name` (trimmed); an unknown name is no error.
Status UnsetEventScriptGlobal(Store& store, std::string_view name);

}  // namespace vesk::db
