// Event definition records: lists, reads, revisioned writes and the per-type renumbering.
#include "db/event_definitions.h"

#include <utility>

#include "base/text.h"
#include "db/event_definitions_internal.h"
#include "db/store.h"
#include "db/stored_time_internal.h"

namespace vesk::db {
namespace {

// Stores event definitions and renumbers an event type's rows to 0..n-1 as they are created,
// changed or removed. Those three writes each run in one transaction: the row is written, then
// NormalizeEventDefinitionOrderingTx settles gaps and ties, except that a create into an already
// gapless type only shifts the rows it displaces. Both ways must give the same order, so they
// share the tie-break of creation time, then id. Full rows are read through one column list and
// ScanEventDefinition. Recording a run is a single statement that touches neither revision nor
// order.
#define VESK_EVENT_DEFINITION_COLUMNS                                                         \
  "id, name, enabled, source, event_type_key, managed_event_key, retired_unsupported, "       \
  "managed_override, sort_order, revision, description, script, script_version, created_at, " \
  "updated_at, last_execution_at, last_execution_status, last_execution_error, "              \
  "last_successful_at, last_successful_summary"

constexpr std::string_view kDefinitionSelectAll =
    "SELECT " VESK_EVENT_DEFINITION_COLUMNS
    " FROM event_definitions ORDER BY event_type_key COLLATE NOCASE ASC, sort_order ASC, "
    "created_at ASC, id ASC";
constexpr std::string_view kSelectEnabledByType =
    "SELECT " VESK_EVENT_DEFINITION_COLUMNS
    " FROM event_definitions WHERE event_type_key = ? AND enabled = 1 ORDER BY sort_order ASC, "
    "created_at ASC, id ASC";
constexpr std::string_view kDefinitionSelectByID =
    "SELECT " VESK_EVENT_DEFINITION_COLUMNS " FROM event_definitions WHERE id = ?";
// Has one placeholder per column of the shared list; InsertDefinitionTx binds its values in that
// same order, so list, placeholders and bindings change together.
constexpr std::string_view kDefinitionInsert =
    "INSERT INTO event_definitions (" VESK_EVENT_DEFINITION_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

#undef VESK_EVENT_DEFINITION_COLUMNS

constexpr std::string_view kSelectTypeAndRevision =
    "SELECT event_type_key, revision FROM event_definitions WHERE id = ?";
constexpr std::string_view kSelectType =
    "SELECT event_type_key FROM event_definitions WHERE id = ?";
// Creation time and the last-run columns are left out, so an edit cannot overwrite what
// RecordEventDefinitionExecution stored. The revision is raised from the stored value, not from
// the caller's record.
constexpr std::string_view kDefinitionUpdate =
    "UPDATE event_definitions SET name = ?, enabled = ?, source = ?, event_type_key = ?, "
    "managed_event_key = ?, retired_unsupported = ?, managed_override = ?, sort_order = ?, "
    "description = ?, script = ?, script_version = ?, revision = revision + 1, updated_at = ? "
    "WHERE id = ?";
constexpr std::string_view kDefinitionDelete = "DELETE FROM event_definitions WHERE id = ?";
// The order after sort_order has to match kSelectSortsBefore; if the two differed, a create would
// land in different places depending on which path it took.
constexpr std::string_view kSelectOrderedIDs =
    "SELECT id FROM event_definitions WHERE event_type_key = ? ORDER BY sort_order ASC, "
    "created_at ASC, id ASC";
// The last condition skips rows already in place, so renumbering a type that has no gaps or ties
// changes no row.
constexpr std::string_view kSetSortOrder =
    "UPDATE event_definitions SET sort_order = ? WHERE id = ? AND sort_order <> ?";
// Whether the type holds exactly the positions 0..n-1 (its index answers it).
constexpr std::string_view kSelectTypeShape =
    "SELECT COUNT(*), COUNT(DISTINCT sort_order), MIN(sort_order), MAX(sort_order) FROM "
    "event_definitions WHERE event_type_key = ?";
// 1 when the row at the position sorts before a new row of the given creation time and id.
constexpr std::string_view kSelectSortsBefore =
    "SELECT COUNT(*) FROM event_definitions WHERE event_type_key = ? AND sort_order = ? AND "
    "(created_at < ? OR (created_at = ? AND id < ?))";
constexpr std::string_view kShiftFrom =
    "UPDATE event_definitions SET sort_order = sort_order + 1 WHERE event_type_key = ? AND "
    "sort_order >= ?";
constexpr std::string_view kSelectSortOrder =
    "SELECT sort_order FROM event_definitions WHERE id = ?";
constexpr std::string_view kRecordSuccess =
    "UPDATE event_definitions SET last_execution_at = ?, last_execution_status = ?, "
    "last_execution_error = ?, last_successful_at = ?, last_successful_summary = ? WHERE id = ?";
constexpr std::string_view kRecordOutcome =
    "UPDATE event_definitions SET last_execution_at = ?, last_execution_status = ?, "
    "last_execution_error = ? WHERE id = ?";

// NULL when absent or blank.
std::optional<std::string> StoredManagedKey(const std::optional<std::string>& key) {
  if (!key || TrimSpace(*key).empty()) return std::nullopt;
  // Trimming serves only the blank test: a key with blanks around it is stored with them, and
  // ScanEventDefinition strips them on reading.
  return *key;
}

// NULL, or a text that does not parse, reads as no time.
std::optional<Time> DefinitionOptionalTime(const Stmt& st, int col) {
  std::optional<std::string> text = st.NullableText(col);
  if (!text) return std::nullopt;
  Result<Time> t = ParseStoredTime(*text);
  if (!t) return std::nullopt;
  return *t;
}

// Has no failure path: unreadable times become the zero instant or no time. The indexes follow the
// shared column list.
EventDefinition ScanEventDefinition(const Stmt& st) {
  EventDefinition d;
  d.id = st.Text(0);
  d.name = st.Text(1);
  d.enabled = st.Int(2) != 0;
  d.source = st.Text(3);
  // Changes only the returned record; the stored row keeps its blank source.
  if (TrimSpace(d.source).empty()) d.source = std::string(kEventDefinitionSourceUser);
  d.event_type_key = st.Text(4);
  // Only NULL leaves the key absent. StoredManagedKey writes blank keys as NULL, so they come back
  // absent rather than as an empty string.
  if (std::optional<std::string> key = st.NullableText(5)) {
    d.managed_event_key = std::string(TrimSpace(*key));
  }
  d.retired_unsupported = st.Int(6) != 0;
  d.managed_override = st.Int(7) != 0;
  d.sort_order = st.Int(8);
  d.revision = st.Int(9);
  d.description = st.Text(10);
  d.script = st.Text(11);
  d.script_version = st.Text(12);
  d.created_at = internal::StoredTimeOrZero(st.Text(13));
  d.updated_at = internal::StoredTimeOrZero(st.Text(14));
  d.last_execution_at = DefinitionOptionalTime(st, 15);
  d.last_execution_status = st.Text(16);
  d.last_execution_error = st.Text(17);
  d.last_successful_at = DefinitionOptionalTime(st, 18);
  d.last_successful_summary = st.Text(19);
  return d;
}

// Reads the caller's statement to its end; a failing step discards the rows gathered so far.
Result<std::vector<EventDefinition>> ScanAll(Stmt& st) {
  std::vector<EventDefinition> out;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(ScanEventDefinition(st));
  }
}

}  // namespace

namespace internal {

// Works inside the caller's transaction and leaves the commit to it. The ids are read in full
// before the first update, so changing sort_order cannot disturb the order being walked.
Status NormalizeEventDefinitionOrderingTx(Conn& tx, std::string_view event_type_key) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                        tx.QueryTexts(kSelectOrderedIDs, {TrimSpace(event_type_key)}));
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto position = static_cast<int64_t>(i);
    // Rows at 0, 2, 2, 5 end at 0, 1, 2, 3; only the second and the fourth are written.
    VESK_RETURN_IF_ERROR(tx.Exec(kSetSortOrder, {position, ids[i], position}));
  }
  return {};
}

}  // namespace internal

// Leaves the id and both times unset. PlaceEventDefinition stores them as given, so the caller
// fills them in first.
EventDefinition NewUserEventDefinition() {
  EventDefinition d;
  d.source = std::string(kEventDefinitionSourceUser);
  d.revision = 1;
  d.last_execution_status = std::string(kEventExecutionNever);
  return d;
}

Result<std::vector<EventDefinition>> ListEventDefinitions(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kDefinitionSelectAll));
  return ScanAll(st);
}

Result<std::vector<EventDefinition>> ListEnabledEventDefinitionsByType(
    Store& store, std::string_view event_type_key) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  // Positions in the result may have gaps, since disabled rows keep theirs: with the row at 1
  // disabled, the list holds 0 and 2.
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectEnabledByType, {TrimSpace(event_type_key)}));
  return ScanAll(st);
}

Result<EventDefinition> GetEventDefinitionByID(Store& store, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kDefinitionSelectByID, {TrimSpace(id)}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kNotFound);
  return ScanEventDefinition(st);
}

namespace {

// Inserts the row at `sort_order`.
Status InsertDefinitionTx(Conn& tx, const EventDefinition& def, int64_t sort_order) {
  // Binds the position passed in, not def.sort_order, because the caller may have raised, capped
  // or moved it.
  VESK_RETURN_IF_ERROR(tx.Exec(kDefinitionInsert, {def.id,
                                                   def.name,
                                                   def.enabled,
                                                   def.source,
                                                   def.event_type_key,
                                                   StoredManagedKey(def.managed_event_key),
                                                   def.retired_unsupported,
                                                   def.managed_override,
                                                   sort_order,
                                                   def.revision,
                                                   def.description,
                                                   def.script,
                                                   def.script_version,
                                                   ToTS(def.created_at),
                                                   ToTS(def.updated_at),
                                                   NullableTS(def.last_execution_at),
                                                   def.last_execution_status,
                                                   def.last_execution_error,
                                                   NullableTS(def.last_successful_at),
                                                   def.last_successful_summary}));
  return {};
}

// The position the renumbering would give a new row wished at `wished` in a type at 0..n-1:
// past the end it is n; else it ties with the row at `wished` and goes after it when that
// row sorts first by (creation time, id).
Result<int64_t> PlaceInDenseType(Conn& tx, const EventDefinition& def, int64_t wished,
                                 int64_t count) {
  // With three rows at 0..2, a wish of 7 gives 3. A wish of 1 gives 2 when the row at 1 sorts
  // first, and 1 when it does not.
  if (wished >= count) return count;
  // Compared in the same text form in which the insert stores it.
  const std::string created = ToTS(def.created_at);
  VESK_ASSIGN_OR_RETURN(
      int64_t before,
      tx.QueryInt(kSelectSortsBefore, {def.event_type_key, wished, created, created, def.id}));
  return before != 0 ? wished + 1 : wished;
}

}  // namespace

// Chooses between two paths inside one transaction: shift and insert when the type is already at
// 0..n-1, otherwise insert and renumber the whole type. The placement is returned only after the
// commit succeeds.
Result<EventDefinitionPlacement> PlaceEventDefinition(Store& store, const EventDefinition& def) {
  const int64_t wished = def.sort_order < 0 ? 0 : def.sort_order;
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  EventDefinitionPlacement placed;
  // Taken before the first write, so the stamp does not reflect this create's own changes.
  VESK_ASSIGN_OR_RETURN(placed.before, tx.Stamp());
  // The renumbering groups rows by the trimmed key; a key with blanks around it is not in its
  // own group, so it takes the general path.
  bool dense = false;
  int64_t count = 0;
  if (TrimSpace(def.event_type_key) == def.event_type_key) {
    VESK_ASSIGN_OR_RETURN(Stmt st, tx.Query(kSelectTypeShape, {def.event_type_key}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    count = row ? st.Int(0) : 0;
    // With n rows, n distinct positions, lowest 0 and highest n-1 leave no room for a gap or tie.
    // Positions 0, 1, 3 fail on the highest, and 0, 0, 2 on the distinct count. An empty type is
    // accepted first, as its minimum and maximum are NULL.
    dense = count == 0 || (row && st.Int(1) == count && st.Int(2) == 0 && st.Int(3) == count - 1);
  }
  if (dense) {
    VESK_ASSIGN_OR_RETURN(placed.sort_order, PlaceInDenseType(tx, def, wished, count));
    if (placed.sort_order < count) {
      // Must run before the insert, or the new row would match the condition and be moved too.
      // Placing at 1 among three rows sends 1 and 2 to 2 and 3, which frees 1.
      VESK_RETURN_IF_ERROR(tx.Exec(kShiftFrom, {def.event_type_key, placed.sort_order}));
    }
    VESK_RETURN_IF_ERROR(InsertDefinitionTx(tx, def, placed.sort_order));
  } else {
    // The wish goes in unresolved, and the final position is known only after the renumbering,
    // hence the read back. With rows at 0 and 5, a wish of 3 ends at 1 and the old 5 becomes 2.
    VESK_RETURN_IF_ERROR(InsertDefinitionTx(tx, def, wished));
    VESK_RETURN_IF_ERROR(internal::NormalizeEventDefinitionOrderingTx(tx, def.event_type_key));
    VESK_ASSIGN_OR_RETURN(placed.sort_order, tx.QueryInt(kSelectSortOrder, {def.id}));
    placed.renumbered = true;
  }
  VESK_RETURN_IF_ERROR(tx.Commit());
  return placed;
}

Status CreateEventDefinition(Store& store, const EventDefinition& def) {
  VESK_RETURN_IF_ERROR(PlaceEventDefinition(store, def));
  return {};
}

// Checks the stored row, writes the new content, then renumbers, all in one transaction, so an
// early return on any error comes before the commit.
Status UpdateEventDefinition(Store& store, int64_t expected_revision, Time now,
                             const EventDefinition& def) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  std::string old_type;
  {
    VESK_ASSIGN_OR_RETURN(Stmt st, tx.Query(kSelectTypeAndRevision, {def.id}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(kNotFound);
    old_type = st.Text(0);
    // Two callers who both read revision 4 cannot both win: the first write makes it 5, and the
    // second, still expecting 4, is refused.
    if (st.Int(1) != expected_revision) return Fail(kRevisionConflict);
  }
  // The new position may tie with another row, and the tie-break then decides. A row moved from 2
  // to 0 gets 0 only if it sorts before the row there by creation time and id; otherwise it ends
  // at 1.
  VESK_RETURN_IF_ERROR(tx.Exec(
      kDefinitionUpdate,
      {def.name, def.enabled, def.source, def.event_type_key,
       StoredManagedKey(def.managed_event_key), def.retired_unsupported, def.managed_override,
       def.sort_order, def.description, def.script, def.script_version, ToTS(now), def.id}));
  // Runs after the update so that it sees the result: it settles the new position when the type is
  // unchanged, and closes the gap when the row has left.
  VESK_RETURN_IF_ERROR(internal::NormalizeEventDefinitionOrderingTx(tx, old_type));
  if (def.event_type_key != old_type) {
    VESK_RETURN_IF_ERROR(internal::NormalizeEventDefinitionOrderingTx(tx, def.event_type_key));
  }
  return tx.Commit();
}

Status DeleteEventDefinition(Store& store, std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  std::string type;
  {
    // The type has to be read before the delete, because afterwards no row is left to tell which
    // group needs renumbering.
    VESK_ASSIGN_OR_RETURN(Stmt st, tx.Query(kSelectType, {trimmed}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(kNotFound);
    type = st.Text(0);
  }
  VESK_RETURN_IF_ERROR(tx.Exec(kDefinitionDelete, {trimmed}));
  // Closes the gap: after the row at 1 of 0..2 goes, the one at 2 moves to 1.
  VESK_RETURN_IF_ERROR(internal::NormalizeEventDefinitionOrderingTx(tx, type));
  return tx.Commit();
}

// Raises no revision, so a run that finishes while a definition is being edited does not make that
// edit fail with a conflict.
Status RecordEventDefinitionExecution(Store& store, std::string_view id, Time at,
                                      const std::optional<std::string>& success_summary,
                                      std::string_view status, std::string_view error_text) {
  const std::string at_text = ToTS(at);
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  // The presence of a summary marks a success, not the status text; an empty summary still writes
  // the last-success columns.
  if (success_summary) {
    VESK_RETURN_IF_ERROR(
        conn.Exec(kRecordSuccess, {at_text, TrimSpace(status), TrimSpace(error_text), at_text,
                                   TrimSpace(*success_summary), TrimSpace(id)}));
  } else {
    VESK_RETURN_IF_ERROR(conn.Exec(
        kRecordOutcome, {at_text, TrimSpace(status), TrimSpace(error_text), TrimSpace(id)}));
  }
  return {};
}

}  // namespace vesk::db
