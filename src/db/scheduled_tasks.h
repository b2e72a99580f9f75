// Scheduled script tasks and their run lease, kept in scheduled_tasks.
//
// The store writes what the task scheduler gives it (names, versions, zones and next runs are
// prepared there). The run lease in the same row lets exactly one runner execute a given
// occurrence: a claim is one guarded update, and the run's result (or an interrupted mark)
// releases it only with the claim's token. No operation here runs a transaction; each write
// is one statement whose conditions are the whole mechanism.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vesk::db {

class Store;

// Values of recurrence_type (the table's check constraint refuses any other).
inline constexpr std::string_view kRecurrenceOnce = "once";
inline constexpr std::string_view kRecurrenceDaily = "daily";
inline constexpr std::string_view kRecurrenceWeekly = "weekly";
inline constexpr std::string_view kRecurrenceMonthly = "monthly";
inline constexpr std::string_view kRecurrenceCron = "cron";

struct ScheduledTask {
  std::string id;  // a random UUID (version 4), made at creation
  std::string name;
  std::string description;
  std::string script;
  std::string script_version;
  bool enabled = false;  // read as true only for a stored 1
  std::string recurrence_type;
  std::string recurrence_at;                 // "HH:MM" in the task's zone
  std::vector<int> recurrence_days_of_week;  // 0 Sunday .. 6 Saturday; never absent
  std::optional<int64_t> recurrence_day_of_month;
  std::optional<std::string> recurrence_cron_expression;
  std::string recurrence_timezone;
  std::optional<Time> next_run_at;  // absent: no further run
  std::optional<Time> last_run_at;
  std::string last_run_result;
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
};

// The editable fields of a task, for create and update; a create or edit request decodes into
// it (scheduler/views.h) and the scheduler prepares it for the store.
struct ScheduledTaskUpsertInput {
  std::string name;
  std::string description;
  std::string script;
  std::string script_version;
  bool enabled = false;
  std::string recurrence_type;
  std::string recurrence_at;
  // Absent is stored as the JSON null (read back as an empty list).
  std::optional<std::vector<int>> recurrence_days_of_week;
  std::optional<int64_t> recurrence_day_of_month;
  std::optional<std::string> recurrence_cron_expression;
  std::string recurrence_timezone;
  std::optional<Time> next_run_at;
};

// Every task, by name ignoring ASCII letter case.
Result<std::vector<ScheduledTask>> ListScheduledTasks(Store& store);
// kNotFound when no row has exactly this id.
Result<ScheduledTask> GetScheduledTask(Store& store, std::string_view id);
// Stores a new idle task with a new UUID and no run yet; returns it as read back. An insert
// the engine refuses (a recurrence type outside the five) is returned unchanged.
Result<ScheduledTask> CreateScheduledTask(Store& store, const ScheduledTaskUpsertInput& input,
                                          Time now);
// Replaces the editable fields (also while a run holds the lease; the lease, the last run
// and the creation time stay); kNotFound for an unknown id.
Result<ScheduledTask> UpdateScheduledTask(Store& store, std::string_view id,
                                          const ScheduledTaskUpsertInput& input, Time now);
// kNotFound for an unknown id. A run that holds the task's lease then fails to release it.
Status DeleteScheduledTask(Store& store, std::string_view id);
// Sets the flag and the next run. With `require_script_match` the row changes only while its
// script and version are exactly those given, and no change gives kRevisionConflict (also
// for an unknown id); without it an unknown id gives kNotFound.
Status UpdateScheduledTaskEnabled(Store& store, std::string_view id, bool enabled,
                                  const std::optional<Time>& next_run_at, Time now,
                                  std::string_view script, std::string_view script_version,
                                  bool require_script_match);
// Releases a claimed run with its result: only while the row holds `token`'s claim (else
// kRevisionConflict, nothing changed). The next run is written only when nothing edited the
// task since the claim (updated_at still equals the claim time); otherwise the edit's stays.
Status UpdateScheduledTaskRunResult(Store& store, std::string_view id, std::string_view token,
                                    Time last_run_at, std::string_view result,
                                    const std::optional<Time>& next_run_at, Time now);
// The enabled, idle tasks whose next run text is not after ToTS(now), by next run. The times
// compare as texts: a next run on a whole second ("...:00Z") sorts after the fractions of
// that second ("...:00.5Z"), so it is listed only from that exact second on.
Result<std::vector<ScheduledTask>> ListEnabledScheduledTasksDue(Store& store, Time now);

// ---- The run lease.

struct ScheduledTaskClaim {
  std::string token;  // binds the release to this claim; of no use when !claimed
  bool claimed = false;
};

// Claims one occurrence: succeeds (claimed) only while the task exists, is enabled (or
// `force`), is idle, still has exactly `script` and `script_version`, and its next run is
// still `expected_next_run_at` (absent: none stored). Writes one ToTS(now) text into both
// updated_at and the claim time. A claim that does not apply is no error.
Result<ScheduledTaskClaim> ClaimScheduledTaskRun(Store& store, std::string_view id,
                                                 const std::optional<Time>& expected_next_run_at,
                                                 Time now, bool force, std::string_view script,
                                                 std::string_view script_version);
// Releases a claimed run without a new next run (so a due run stays due): kRevisionConflict
// unless the row holds `token`'s claim.
Status MarkScheduledTaskInterrupted(Store& store, std::string_view id, std::string_view token,
                                    Time last_run_at, std::string_view result, Time now);
// At start-up: releases every claimed run, whatever its token, with last_run_at = its claim
// time (now when none) and `result`; next runs stay, so cut-off runs are due again.
Status RecoverInterruptedScheduledTasks(Store& store, std::string_view result, Time now);

}  // namespace vesk::db
