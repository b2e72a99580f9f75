// Reusable script function records.
#include "db/script_functions.h"

#include "base/text.h"
#include "db/errors.h"
#include "db/script_functions_internal.h"
#include "db/store.h"
#include "db/stored_time_internal.h"

namespace vesk::db {
namespace {

// The selects that return whole records list the same nine columns in the same order, because
// ScanEventScriptFunction reads them by position. NOCASE folds ASCII letters only, so "alpha"
// sorts before "Beta", but accented letters compare by their bytes.
constexpr std::string_view kFunctionSelectAll =
    "SELECT id, name, enabled, revision, description, script, script_version, created_at, "
    "updated_at FROM event_script_functions ORDER BY name COLLATE NOCASE ASC";
constexpr std::string_view kSelectEnabled =
    "SELECT id, name, enabled, revision, description, script, script_version, created_at, "
    "updated_at FROM event_script_functions WHERE enabled = 1 ORDER BY name COLLATE NOCASE ASC";
constexpr std::string_view kFunctionSelectByID =
    "SELECT id, name, enabled, revision, description, script, script_version, created_at, "
    "updated_at FROM event_script_functions WHERE id = ?";
constexpr std::string_view kCountNameTaken =
    "SELECT COUNT(1) FROM event_script_functions WHERE name = ? COLLATE NOCASE AND id <> ?";
// A new record starts at revision 1 whatever revision the caller's record holds; later steps come
// from the update's own revision + 1.
constexpr std::string_view kFunctionInsert =
    "INSERT INTO event_script_functions (id, name, enabled, revision, description, script, "
    "script_version, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)";
constexpr std::string_view kFunctionSelectRevision =
    "SELECT revision FROM event_script_functions WHERE id = ?";
// The creation time is left out and so survives each edit. The WHERE clause doesn't test the
// revision; UpdateEventScriptFunction does that earlier in the same transaction.
constexpr std::string_view kFunctionUpdate =
    "UPDATE event_script_functions SET name = ?, enabled = ?, description = ?, script = ?, "
    "script_version = ?, revision = revision + 1, updated_at = ? WHERE id = ?";
constexpr std::string_view kFunctionDelete = "DELETE FROM event_script_functions WHERE id = ?";

EventScriptFunction ScanEventScriptFunction(const Stmt& st) {
  EventScriptFunction fn;
  fn.id = st.Text(0);
  fn.name = st.Text(1);
  fn.enabled = st.Int(2) != 0;
  fn.revision = st.Int(3);
  fn.description = st.Text(4);
  fn.script = st.Text(5);
  fn.script_version = st.Text(6);
  fn.created_at = internal::StoredTimeOrZero(st.Text(7));
  fn.updated_at = internal::StoredTimeOrZero(st.Text(8));
  return fn;
}

// A step that fails returns its error and drops the rows read so far, so callers never get a
// partial list. An empty table gives an empty list, not kNotFound. The connection is declared
// before the statement and so outlives it.
Result<std::vector<EventScriptFunction>> ListWith(Store& store, std::string_view sql) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(sql));
  std::vector<EventScriptFunction> out;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(ScanEventScriptFunction(st));
  }
}

// A uniqueness failure of the engine (the name, in any letter case, or the id) reads as
// kDuplicateName; anything else stays as it is.
Error DuplicateOr(Error err) {
  if (IsUniqueConstraintError(err)) return Error(kDuplicateName);
  return err;
}

}  // namespace

namespace internal {

// The caller supplies the connection, so an update can ask inside its own transaction. With
// "Greet" stored, " greet " is trimmed and counts 1, so it is taken. Leaving out the excluded id
// lets a record keep its name or change only its letter case.
Result<bool> EventScriptFunctionNameTakenTx(Conn& conn, std::string_view name,
                                            std::string_view excluded_id) {
  VESK_ASSIGN_OR_RETURN(int64_t count,
                        conn.QueryInt(kCountNameTaken, {TrimSpace(name), TrimSpace(excluded_id)}));
  return count > 0;
}

}  // namespace internal

Result<std::vector<EventScriptFunction>> ListEventScriptFunctions(Store& store) {
  return ListWith(store, kFunctionSelectAll);
}

Result<std::vector<EventScriptFunction>> ListEnabledEventScriptFunctions(Store& store) {
  return ListWith(store, kSelectEnabled);
}

Result<EventScriptFunction> GetEventScriptFunctionByID(Store& store, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kFunctionSelectByID, {TrimSpace(id)}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kNotFound);
  return ScanEventScriptFunction(st);
}

Status CreateEventScriptFunction(Store& store, const EventScriptFunction& fn) {
  const std::string_view name = TrimSpace(fn.name);
  // The name test and the insert run on one held connection without a transaction; the
  // column's uniqueness constraint stays the last word (an existing id reads the same way).
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(bool taken, internal::EventScriptFunctionNameTakenTx(conn, name, ""));
  if (taken) return Fail(kDuplicateName);
  // Both times come from the caller's record, whereas an update stamps its own now.
  auto inserted =
      conn.Exec(kFunctionInsert, {TrimSpace(fn.id), name, fn.enabled, fn.description, fn.script,
                                  fn.script_version, ToTS(fn.created_at), ToTS(fn.updated_at)});
  // Another writer can take the name after the test above; the constraint then refuses the insert,
  // and the caller sees the same kDuplicateName.
  if (!inserted) return Fail(DuplicateOr(inserted.error()));
  return {};
}

// Edits are guarded by revision: with 3 stored, an update expecting 3 writes 4, and a second
// editor still expecting 3 gets kRevisionConflict. A missing record is reported first, then a
// stale revision, then a taken name. Returns before Commit leave the change uncommitted.
Status UpdateEventScriptFunction(Store& store, int64_t expected_revision, Time now,
                                 const EventScriptFunction& fn) {
  const std::string_view id = TrimSpace(fn.id);
  const std::string_view name = TrimSpace(fn.name);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  {
    // The inner block ends the reading statement before the write and the commit.
    VESK_ASSIGN_OR_RETURN(Stmt st, tx.Query(kFunctionSelectRevision, {id}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(kNotFound);
    if (st.Int(0) != expected_revision) return Fail(kRevisionConflict);
  }
  VESK_ASSIGN_OR_RETURN(bool taken, internal::EventScriptFunctionNameTakenTx(tx, name, id));
  if (taken) return Fail(kDuplicateName);
  auto updated = tx.Exec(kFunctionUpdate, {name, fn.enabled, fn.description, fn.script,
                                           fn.script_version, ToTS(now), id});
  if (!updated) return Fail(DuplicateOr(updated.error()));
  return tx.Commit();
}

Status DeleteEventScriptFunction(Store& store, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  // Exec gives the number of rows deleted. The id is the primary key, so that is 1 or, for an
  // unknown id, 0.
  VESK_ASSIGN_OR_RETURN(int64_t deleted, conn.Exec(kFunctionDelete, {TrimSpace(id)}));
  if (deleted == 0) return Fail(kNotFound);
  return {};
}

}  // namespace vesk::db
