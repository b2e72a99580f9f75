// Scheduled-task records and the run lease.
#include "db/scheduled_tasks.h"

#include <climits>
#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "db/store.h"
#include "db/stored_time_internal.h"

namespace vesk::db {
namespace {

// Stores scheduled tasks and controls who may run them through a lease kept in the task's own row.
// Create and update write the row and then read it back through GetScheduledTask, so callers see
// the stored form. A run starts with ClaimScheduledTaskRun, which moves the row from idle to
// claimed under a fresh token. It ends with UpdateScheduledTaskRunResult or
// MarkScheduledTaskInterrupted, which must present that same token.
// RecoverInterruptedScheduledTasks releases whatever is still claimed without asking for a token.
#define VESK_SCHEDULED_TASK_COLUMNS                                                          \
  "id, name, description, script, script_version, enabled, recurrence_type, recurrence_at, " \
  "recurrence_days_of_week, recurrence_day_of_month, recurrence_cron_expression, "           \
  "recurrence_timezone, next_run_at, last_run_at, last_run_result, created_at, updated_at"

constexpr std::string_view kTaskSelectAll =
    "SELECT " VESK_SCHEDULED_TASK_COLUMNS " FROM scheduled_tasks ORDER BY name COLLATE NOCASE ASC";
constexpr std::string_view kTaskSelectByID =
    "SELECT " VESK_SCHEDULED_TASK_COLUMNS " FROM scheduled_tasks WHERE id = ?";
// Claimed tasks are left out, so a task is not listed as due again while it runs. The time check
// compares the stored text with the text of now, so it relies on that text form sorting in time
// order.
constexpr std::string_view kSelectDue =
    "SELECT " VESK_SCHEDULED_TASK_COLUMNS
    " FROM scheduled_tasks WHERE enabled = 1 AND execution_state = 'idle' AND next_run_at IS NOT "
    "NULL AND next_run_at <= ? ORDER BY next_run_at ASC";

#undef VESK_SCHEDULED_TASK_COLUMNS

// A new task starts idle, with an empty token, no last run and an empty result.
constexpr std::string_view kTaskInsert =
    "INSERT INTO scheduled_tasks (id, name, description, script, script_version, enabled, "
    "recurrence_type, recurrence_at, recurrence_days_of_week, recurrence_day_of_month, "
    "recurrence_cron_expression, recurrence_timezone, next_run_at, last_run_at, "
    "last_run_result, created_at, updated_at, execution_state, execution_token) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, '', ?, ?, 'idle', '')";
// The lease columns are not touched, so a task can be edited during a run and the run keeps its
// claim. The new updated_at is what tells the run-result write about the edit.
constexpr std::string_view kTaskUpdate =
    "UPDATE scheduled_tasks SET name = ?, description = ?, script = ?, script_version = ?, "
    "enabled = ?, recurrence_type = ?, recurrence_at = ?, recurrence_days_of_week = ?, "
    "recurrence_day_of_month = ?, recurrence_cron_expression = ?, recurrence_timezone = ?, "
    "next_run_at = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kTaskDelete = "DELETE FROM scheduled_tasks WHERE id = ?";
// The first value of the last condition switches the script check off: 0 accepts any script, 1
// demands the same script text and version the caller saw.
constexpr std::string_view kUpdateEnabled =
    "UPDATE scheduled_tasks SET enabled = ?, next_run_at = ?, updated_at = ? WHERE id = ? AND "
    "(? = 0 OR (script = ? AND script_version = ?))";
// The CASE sees the row as it was before this statement: an edit since the claim moved
// updated_at away from the claim time, and the next run that edit wrote stays.
constexpr std::string_view kUpdateRunResult =
    "UPDATE scheduled_tasks SET last_run_at = ?, last_run_result = ?, next_run_at = CASE WHEN "
    "updated_at = execution_claimed_at THEN ? ELSE next_run_at END, updated_at = ?, "
    "execution_state = 'idle', execution_token = '', execution_claimed_at = NULL, "
    "execution_claimed_next_run_at = NULL WHERE id = ? AND execution_state = 'claimed' AND "
    "execution_token = ?";

// The lease. A claim matches the occurrence the caller saw: no next run, or exactly its text.
constexpr std::string_view kClaimWithoutNextRun =
    "UPDATE scheduled_tasks SET execution_state = 'claimed', execution_token = ?, "
    "execution_claimed_at = ?, execution_claimed_next_run_at = next_run_at, updated_at = ? "
    "WHERE id = ? AND (? = 1 OR enabled = 1) AND execution_state = 'idle' AND script = ? AND "
    "script_version = ? AND next_run_at IS NULL";
// A separate statement is needed because in SQL a comparison with NULL is never true, so
// "next_run_at = ?" could not match a task without a next run.
constexpr std::string_view kClaimAtNextRun =
    "UPDATE scheduled_tasks SET execution_state = 'claimed', execution_token = ?, "
    "execution_claimed_at = ?, execution_claimed_next_run_at = next_run_at, updated_at = ? "
    "WHERE id = ? AND (? = 1 OR enabled = 1) AND execution_state = 'idle' AND script = ? AND "
    "script_version = ? AND next_run_at = ?";
// next_run_at is left as it is, unlike in the run-result write. An enabled task whose next run has
// already passed is therefore due again at once.
constexpr std::string_view kMarkInterrupted =
    "UPDATE scheduled_tasks SET last_run_at = ?, last_run_result = ?, execution_state = 'idle', "
    "execution_token = '', execution_claimed_at = NULL, execution_claimed_next_run_at = NULL, "
    "updated_at = ? WHERE id = ? AND execution_state = 'claimed' AND execution_token = ?";
// The claim time becomes the last run time, with the bound time as fallback. It can be read and
// cleared in one statement because SQL evaluates the right-hand sides on the old row.
constexpr std::string_view kRecoverClaimed =
    "UPDATE scheduled_tasks SET last_run_at = COALESCE(execution_claimed_at, ?), "
    "last_run_result = ?, execution_state = 'idle', execution_token = '', "
    "execution_claimed_at = NULL, execution_claimed_next_run_at = NULL, updated_at = ? "
    "WHERE execution_state = 'claimed'";

// JSON array text of the days; absent is the JSON null.
std::string EncodeDays(const std::optional<std::vector<int>>& days) {
  // Absent days and an empty list are stored differently, as null and [], but DecodeDays reads
  // both back as an empty list.
  if (!days) return "null";
  JSONWriter w;
  w.BeginArray();
  for (int d : *days) w.Int(d);
  w.EndArray();
  return w.Take();
}

// Decoding failures are not errors: broken text or a non-array gives no days, and an element
// that is not an integer of int's range reads as 0 (as a Go []int keeps the zero value).
std::vector<int> DecodeDays(std::string_view text) {
  std::vector<int> days;
  Result<JSONValue> doc = ParseJSON(text);
  if (!doc || !doc->is_array()) return days;
  days.reserve(doc->size());
  for (const JSONValue& item : *doc) {
    int64_t v = 0;
    // Resetting to 0 keeps the element's place and makes the cast below fit an int: [1,
    // 9999999999, 3] gives 1, 0, 3.
    if (!JSONDecode(item, "", &v) || v < INT_MIN || v > INT_MAX) v = 0;
    days.push_back(static_cast<int>(v));
  }
  return days;
}

// NULL gives no time; a text that does not parse gives the zero instant (still present).
std::optional<Time> TaskOptionalTime(const Stmt& st, int col) {
  std::optional<std::string> text = st.NullableText(col);
  if (!text) return std::nullopt;
  return internal::StoredTimeOrZero(*text);
}

// The column numbers follow the order of the shared column list, from id at 0 to updated_at at 16.
// Inserting or moving a column there shifts the numbers here, and the two must change together.
ScheduledTask ScanScheduledTaskRow(const Stmt& st) {
  ScheduledTask t;
  t.id = st.Text(0);
  t.name = st.Text(1);
  t.description = st.Text(2);
  t.script = st.Text(3);
  t.script_version = st.Text(4);
  t.enabled = st.Int(5) == 1;
  t.recurrence_type = st.Text(6);
  t.recurrence_at = st.Text(7);
  t.recurrence_days_of_week = DecodeDays(st.Text(8));
  t.recurrence_day_of_month = st.NullableInt(9);
  t.recurrence_cron_expression = st.NullableText(10);
  t.recurrence_timezone = st.Text(11);
  t.next_run_at = TaskOptionalTime(st, 12);
  t.last_run_at = TaskOptionalTime(st, 13);
  t.last_run_result = st.Text(14);
  t.created_at = internal::StoredTimeOrZero(st.Text(15));
  t.updated_at = internal::StoredTimeOrZero(st.Text(16));
  return t;
}

// Reads until the statement has no more rows and keeps the query's order. A failing step returns
// its error and drops the rows gathered so far; no rows at all is an empty list, not an error.
Result<std::vector<ScheduledTask>> ScanScheduledTasks(Stmt& st) {
  std::vector<ScheduledTask> out;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(ScanScheduledTaskRow(st));
  }
}

// An absent value becomes a null argument, so the column holds NULL and reads back as absent, not
// as 0.
Arg TaskOptionalInt(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

Result<std::vector<ScheduledTask>> ListScheduledTasks(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  // The statement is declared after the connection and so is destroyed before it; keep this order,
  // since the statement runs on that connection.
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kTaskSelectAll));
  return ScanScheduledTasks(st);
}

Result<ScheduledTask> GetScheduledTask(Store& store, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kTaskSelectByID, {id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  // An unknown id is reported as kNotFound, which create and update pass on if the row disappears
  // before they read it back.
  if (!row) return Fail(kNotFound);
  return ScanScheduledTaskRow(st);
}

Result<ScheduledTask> CreateScheduledTask(Store& store, const ScheduledTaskUpsertInput& input,
                                          Time now) {
  const std::string id = UUIDv4();
  const std::string days = EncodeDays(input.recurrence_days_of_week);
  // One text serves created_at and updated_at, so both are equal on a new task.
  const std::string ts = ToTS(now);
  {
    // The inner block gives the connection back before GetScheduledTask acquires its own. Without
    // it, this call would hold one connection while waiting for a second.
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_RETURN_IF_ERROR(
        conn.Exec(kTaskInsert,
                  {id, input.name, input.description, input.script, input.script_version,
                   input.enabled, input.recurrence_type, input.recurrence_at, days,
                   TaskOptionalInt(input.recurrence_day_of_month), input.recurrence_cron_expression,
                   input.recurrence_timezone, NullableTS(input.next_run_at), ts, ts}));
  }
  return GetScheduledTask(store, id);
}

Result<ScheduledTask> UpdateScheduledTask(Store& store, std::string_view id,
                                          const ScheduledTaskUpsertInput& input, Time now) {
  const std::string days = EncodeDays(input.recurrence_days_of_week);
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(
        int64_t changed,
        conn.Exec(kTaskUpdate,
                  {input.name, input.description, input.script, input.script_version, input.enabled,
                   input.recurrence_type, input.recurrence_at, days,
                   TaskOptionalInt(input.recurrence_day_of_month), input.recurrence_cron_expression,
                   input.recurrence_timezone, NullableTS(input.next_run_at), ToTS(now), id}));
    // SQLite counts a matched row even when its values stay the same, so 0 means that no task has
    // this id and not that nothing was different.
    if (changed == 0) return Fail(kNotFound);
  }
  return GetScheduledTask(store, id);
}

// The lease is not checked, so a running task can be deleted too. The run's later result write
// then matches no row and fails with kRevisionConflict.
Status DeleteScheduledTask(Store& store, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t deleted, conn.Exec(kTaskDelete, {id}));
  if (deleted == 0) return Fail(kNotFound);
  return {};
}

// Changes the enabled flag together with the next run. It also moves updated_at, so switching a
// task on or off during its run counts as an edit, and the next run set here outlives the
// run-result write.
Status UpdateScheduledTaskEnabled(Store& store, std::string_view id, bool enabled,
                                  const std::optional<Time>& next_run_at, Time now,
                                  std::string_view script, std::string_view script_version,
                                  bool require_script_match) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t changed,
                        conn.Exec(kUpdateEnabled, {enabled, NullableTS(next_run_at), ToTS(now), id,
                                                   require_script_match, script, script_version}));
  // With the script check on, a missing task and a changed script both match no row, and both are
  // reported as kRevisionConflict.
  if (changed == 0) return Fail(require_script_match ? kRevisionConflict : kNotFound);
  return {};
}

// Ends a run and releases its lease. If a task claimed at 10:00 is untouched, updated_at still
// equals the claim time and next_run_at is taken from the caller. If it was edited at 10:02, the
// two differ and the edit's next run stays.
Status UpdateScheduledTaskRunResult(Store& store, std::string_view id, std::string_view token,
                                    Time last_run_at, std::string_view result,
                                    const std::optional<Time>& next_run_at, Time now) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t changed, conn.Exec(kUpdateRunResult, {ToTS(last_run_at), result,
                                                                      NullableTS(next_run_at),
                                                                      ToTS(now), id, token}));
  // No row matches when the lease was already released, the token belongs to another claim or the
  // task is gone; nothing is written then.
  if (changed == 0) return Fail(kRevisionConflict);
  return {};
}

// Listing reserves nothing, so two callers may receive the same task. Each has to claim it, with
// the next run and script it read here, before running it.
Result<std::vector<ScheduledTask>> ListEnabledScheduledTasksDue(Store& store, Time now) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectDue, {ToTS(now)}));
  return ScanScheduledTasks(st);
}

// ---- The run lease.

Result<ScheduledTaskClaim> ClaimScheduledTaskRun(Store& store, std::string_view id,
                                                 const std::optional<Time>& expected_next_run_at,
                                                 Time now, bool force, std::string_view script,
                                                 std::string_view script_version) {
  // Losing the claim is not an error: the answer then has claimed false, and its token, though
  // filled in, was not stored and opens nothing. Check claimed before running the task.
  ScheduledTaskClaim claim;
  claim.token = RandomID();
  // One text for both columns: the run-result write compares them to see whether the task
  // was edited while the run executed.
  const std::string claimed_at = ToTS(now);
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  // The check and the change are one UPDATE, so of two callers claiming the same occurrence the
  // second finds the row no longer idle and changes 0 rows. force lifts only the enabled
  // condition; the task must still be idle, with the same script, version and next run. The
  // expected time must turn into exactly the stored text.
  Result<int64_t> changed =
      expected_next_run_at
          ? conn.Exec(kClaimAtNextRun, {claim.token, claimed_at, claimed_at, id, force, script,
                                        script_version, ToTS(*expected_next_run_at)})
          : conn.Exec(kClaimWithoutNextRun,
                      {claim.token, claimed_at, claimed_at, id, force, script, script_version});
  if (!changed) return Fail(changed.error());
  claim.claimed = *changed == 1;
  return claim;
}

// Ends a claimed run that did not finish, recording the caller's result text. Like the run-result
// write it needs the claim's token, so it cannot release a lease that someone else has taken
// since.
Status MarkScheduledTaskInterrupted(Store& store, std::string_view id, std::string_view token,
                                    Time last_run_at, std::string_view result, Time now) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t changed, conn.Exec(kMarkInterrupted, {ToTS(last_run_at), result,
                                                                      ToTS(now), id, token}));
  if (changed == 0) return Fail(kRevisionConflict);
  return {};
}

// Releases all claims whatever their token, including that of a run still in progress, whose
// result write would then fail with kRevisionConflict. Call it when no run is active.
Status RecoverInterruptedScheduledTasks(Store& store, std::string_view result, Time now) {
  const std::string ts = ToTS(now);
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  // The number of changed rows is ignored, because finding no claimed task is a normal outcome.
  VESK_RETURN_IF_ERROR(conn.Exec(kRecoverClaimed, {ts, result, ts}));
  return {};
}

}  // namespace vesk::db
