// Script globals: the scope of a run and its writes.
#include "db/script_globals.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "db/script_globals_internal.h"
#include "db/store.h"
#include "db/stored_time_internal.h"

namespace vesk::db {
namespace {

// Everything but the text, with the text's size: the sort then never holds the texts, which
// are fetched one by one while the bound allows.
constexpr std::string_view kGlobalSelectHeads =
    "SELECT rowid, name, value_kind, COALESCE(number_value, 0), COALESCE(bool_value, 0), "
    "updated_at, updated_by_event_definition_id, "
    "COALESCE(length(CAST(string_value AS BLOB)), 0) FROM event_script_globals "
    "ORDER BY name COLLATE NOCASE ASC";
constexpr std::string_view kGlobalSelectText =
    "SELECT COALESCE(string_value, '') FROM event_script_globals WHERE rowid = ?";
// The start of a text: at most `?` characters, so at most four bytes each.
constexpr std::string_view kGlobalSelectTextStart =
    "SELECT substr(COALESCE(string_value, ''), 1, ?) FROM event_script_globals WHERE rowid = ?";
constexpr std::string_view kGlobalTotalBytes =
    "SELECT COALESCE(SUM(length(CAST(name AS BLOB)) + "
    "COALESCE(length(CAST(string_value AS BLOB)), 0)), 0) FROM event_script_globals";
constexpr std::string_view kGlobalUpsert =
    "INSERT INTO event_script_globals (name, value_kind, string_value, number_value, "
    "bool_value, updated_at, updated_by_event_definition_id) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(name) DO UPDATE SET value_kind = excluded.value_kind, "
    "string_value = excluded.string_value, number_value = excluded.number_value, "
    "bool_value = excluded.bool_value, updated_at = excluded.updated_at, "
    "updated_by_event_definition_id = excluded.updated_by_event_definition_id";
constexpr std::string_view kGlobalDelete = "DELETE FROM event_script_globals WHERE name = ?";

// A global without its text, with the rowid and the size of the text.
struct GlobalHead {
  int64_t rowid = 0;
  int64_t text_bytes = 0;
  EventScriptGlobalValue value;
};

GlobalHead ScanGlobalHead(const Stmt& st) {
  GlobalHead head;
  head.rowid = st.Int(0);
  EventScriptGlobalValue& v = head.value;
  v.name = st.Text(1);
  v.kind = st.Text(2);
  v.number_value = st.Real(3);
  v.bool_value = st.Int(4) != 0;
  v.updated_at = internal::StoredTimeOrZero(st.Text(5));
  if (std::optional<std::string> by = st.NullableText(6)) {
    v.updated_by_event_definition_id = std::string(TrimSpace(*by));
  }
  head.text_bytes = st.Int(7);
  return head;
}

// The text of one row; "" when the row went away in the meantime.
Result<std::string> QueryGlobalText(Conn& conn, std::string_view sql, Args args) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(sql, args));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Text(0) : std::string();
}

// Every global by name ignoring case. While the names and texts read stay within the bound
// they are whole; past it the load fails with kGlobalsOverLimit, or, given `shortened_bytes`,
// keeps only the start of each text from there on.
Result<std::vector<EventScriptGlobalValue>> LoadGlobals(Store& store,
                                                        std::optional<size_t> shortened_bytes) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  std::vector<GlobalHead> heads;
  {
    VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kGlobalSelectHeads));
    while (true) {
      VESK_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      heads.push_back(ScanGlobalHead(st));
    }
  }
  std::vector<EventScriptGlobalValue> out;
  out.reserve(heads.size());
  int64_t used = 0;
  for (GlobalHead& head : heads) {
    EventScriptGlobalValue& v = head.value;
    used += static_cast<int64_t>(v.name.size());
    const bool whole = used + head.text_bytes <= kMaxStoredGlobalsBytes;
    if (!whole && !shortened_bytes) return Fail(Error(kGlobalsOverLimit));
    if (head.text_bytes > 0 && whole) {
      VESK_ASSIGN_OR_RETURN(v.string_value, QueryGlobalText(conn, kGlobalSelectText, {head.rowid}));
    } else if (head.text_bytes > 0) {
      const auto chars = static_cast<int64_t>(*shortened_bytes);
      VESK_ASSIGN_OR_RETURN(std::string start,
                            QueryGlobalText(conn, kGlobalSelectTextStart, {chars, head.rowid}));
      v.string_value = std::string(CutAtRuneBoundary(start, *shortened_bytes));
      v.shortened = true;
    }
    // The text may have grown since its size was read.
    used += static_cast<int64_t>(v.string_value.size());
    if (used > kMaxStoredGlobalsBytes && !shortened_bytes) return Fail(Error(kGlobalsOverLimit));
    out.push_back(std::move(v));
  }
  return out;
}

// The stored text: NULL when empty or only white space.
std::optional<std::string> StoredString(const std::string& text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  return text;
}

// Counts this process's writes of globals; a shared read made before one is stale.
constinit std::atomic<uint64_t> globals_writes{0};

// The globals as last read, and where the file stood then. Its lock is held while they are
// read again, so that callers at once wait for that one read rather than each making its own.
struct SharedGlobalsCache {
  std::mutex mu;
  ChangeStamp stamp;  // of the read; `outside` counts other processes' commits
  uint64_t writes = 0;
  SharedEventScriptGlobals values;  // guarded by mu; null: none read yet
};

SharedGlobalsCache& SharedGlobals() {
  static SharedGlobalsCache* cache = new SharedGlobalsCache();  // never destroyed
  return *cache;
}

SharedEventScriptGlobals NoGlobals() {
  static const SharedEventScriptGlobals* none =
      new SharedEventScriptGlobals(std::make_shared<const EventScriptGlobalMap>());
  return *none;
}

}  // namespace

Result<SharedEventScriptGlobals> ReadSharedEventScriptGlobals(Store& store) {
  SharedGlobalsCache& cache = SharedGlobals();
  std::lock_guard lock(cache.mu);
  // Taken before the read: a write in between only costs a read more. Unknown, it matches
  // nothing and the read is not kept.
  const uint64_t writes = globals_writes.load(std::memory_order_acquire);
  Result<ChangeStamp> stamp = store.CurrentStamp();
  if (stamp && cache.values && cache.writes == writes && cache.stamp.database == stamp->database &&
      cache.stamp.outside == stamp->outside) {
    return cache.values;
  }
  // The old copy goes before the new one is read, unless a run still holds it.
  cache.values.reset();
  VESK_ASSIGN_OR_RETURN(std::vector<EventScriptGlobalValue> loaded,
                        LoadGlobals(store, std::nullopt));
  auto values = std::make_shared<EventScriptGlobalMap>();
  for (EventScriptGlobalValue& v : loaded) {
    std::string key = v.name;
    values->insert_or_assign(std::move(key), std::move(v));
  }
  SharedEventScriptGlobals shared = std::move(values);
  if (stamp) {
    cache.stamp = *stamp;
    cache.writes = writes;
    cache.values = shared;
  }
  return shared;
}

int64_t StoredGlobalBytes(const EventScriptGlobalValue& global) {
  return static_cast<int64_t>(global.name.size() + global.string_value.size());
}

// ---- the scope

EventScriptGlobalScope::EventScriptGlobalScope(SharedEventScriptGlobals stored, Time now,
                                               std::optional<std::string> updated_by_ref)
    : stored_(stored ? std::move(stored) : NoGlobals()),
      now_(now),
      updated_by_ref_(std::move(updated_by_ref)) {}

namespace {
SharedEventScriptGlobals MapOf(const std::vector<EventScriptGlobalValue>& values) {
  auto map = std::make_shared<EventScriptGlobalMap>();
  for (const EventScriptGlobalValue& v : values) map->insert_or_assign(v.name, v);
  return map;
}
}  // namespace

EventScriptGlobalScope::EventScriptGlobalScope(const std::vector<EventScriptGlobalValue>& values,
                                               Time now, std::optional<std::string> updated_by_ref)
    : EventScriptGlobalScope(MapOf(values), now, std::move(updated_by_ref)) {}

void EventScriptGlobalScope::Set(std::string_view name, EventScriptGlobalValue value) {
  std::string key(TrimSpace(name));
  value.name = key;
  value.updated_at = now_;
  value.updated_by_event_definition_id = updated_by_ref_;
  pending_.insert_or_assign(std::move(key), std::move(value));
}

void EventScriptGlobalScope::Unset(std::string_view name) {
  pending_.insert_or_assign(std::string(TrimSpace(name)), std::nullopt);
}

const EventScriptGlobalValue* EventScriptGlobalScope::Find(std::string_view name) const {
  if (auto p = pending_.find(name); p != pending_.end()) {
    return p->second ? &*p->second : nullptr;
  }
  auto it = stored_->find(name);
  return it == stored_->end() ? nullptr : &it->second;
}

EventScriptGlobalScope NewPreviewEventScriptGlobalScope(SharedEventScriptGlobals stored, Time now) {
  EventScriptGlobalScope scope(std::move(stored), now, std::nullopt);
  scope.preview_ = true;
  return scope;
}

// ---- the store side

namespace internal {

Status ExecuteScriptGlobals(Store& store, std::optional<std::string> definition_id, Time now,
                            const EventScriptGlobalRun& run) {
  VESK_ASSIGN_OR_RETURN(SharedEventScriptGlobals stored, ReadSharedEventScriptGlobals(store));
  EventScriptGlobalScope scope(std::move(stored), now, std::move(definition_id));
  VESK_RETURN_IF_ERROR(run(scope));
  return FlushScriptGlobals(store, scope);
}

Status FlushScriptGlobals(Store& store, const EventScriptGlobalScope& scope) {
  if (scope.pending().empty()) return {};
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  for (const auto& [name, change] : scope.pending()) {
    if (!change) {
      VESK_RETURN_IF_ERROR(tx.Exec(kGlobalDelete, {name}));
      continue;
    }
    const EventScriptGlobalValue& v = *change;
    VESK_RETURN_IF_ERROR(tx.Exec(
        kGlobalUpsert, {v.name, v.kind, StoredString(v.string_value), v.number_value, v.bool_value,
                        ToTS(v.updated_at), v.updated_by_event_definition_id}));
  }
  // Summed in the transaction, so runs committing side by side cannot pass the bound together;
  // returning before the commit rolls everything back.
  VESK_ASSIGN_OR_RETURN(int64_t total, tx.QueryInt(kGlobalTotalBytes));
  if (total > kMaxStoredGlobalsBytes) return Fail(Error(kGlobalsOverLimit));
  Status committed = tx.Commit();
  // Also when the commit failed: whether it reached the file is not known.
  globals_writes.fetch_add(1, std::memory_order_acq_rel);
  return committed;
}

}  // namespace internal

Status ExecuteEventScriptGlobals(Store& store, std::string_view definition_id, Time now,
                                 const EventScriptGlobalRun& run) {
  std::optional<std::string> id;
  if (std::string_view trimmed = TrimSpace(definition_id); !trimmed.empty()) {
    id = std::string(trimmed);
  }
  return internal::ExecuteScriptGlobals(store, std::move(id), now, run);
}

Status FlushEventScriptGlobals(Store* store, EventScriptGlobalScope* scope) {
  if (store == nullptr || scope == nullptr || scope->preview_) return {};
  VESK_RETURN_IF_ERROR(internal::FlushScriptGlobals(*store, *scope));
  // The scope's old view goes first, so that the run holds one copy, not two.
  scope->stored_ = NoGlobals();
  VESK_ASSIGN_OR_RETURN(scope->stored_, ReadSharedEventScriptGlobals(*store));
  scope->committed_ += scope->PendingCount();
  scope->pending_.clear();
  return {};
}

Result<std::vector<EventScriptGlobalValue>> ListEventScriptGlobals(Store& store) {
  return LoadGlobals(store, std::nullopt);
}

Result<std::vector<EventScriptGlobalValue>> ListEventScriptGlobalsForDisplay(
    Store& store, size_t shortened_bytes) {
  return LoadGlobals(store, shortened_bytes);
}

Status UnsetEventScriptGlobal(Store& store, std::string_view name) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  Result<int64_t> deleted = conn.Exec(kGlobalDelete, {TrimSpace(name)});
  globals_writes.fetch_add(1, std::memory_order_acq_rel);
  VESK_RETURN_IF_ERROR(deleted);
  return {};
}

}  // namespace vesk::db
