// The one JSON form in which scheduled tasks leave the scheduler (the task operations' answers,
// the scheduled-task endpoints and the scheduler's live-update messages), and the request
// record in which they come in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "db/scheduled_tasks.h"

namespace vesk::scheduler {

// {"type", "at", "daysOfWeek" (left out when empty), "dayOfMonth" (left out when absent),
// "cronExpression" (left out when absent; an empty text that is present is shown), "timezone"}.
// Also the "recurrence" of a create or edit request, where absent and present-empty stay apart.
struct ScheduledTaskRecurrenceView {
  std::string type;
  std::string at;
  std::vector<int> days_of_week;
  std::optional<int64_t> day_of_month;
  std::optional<std::string> cron_expression;
  std::string timezone;
};

// The stored task as clients see it; "nextRunAt" and "lastRunAt" are left out when absent.
struct ScheduledTaskView {
  std::string id;
  std::string name;
  std::string description;
  std::string script;
  std::string script_version;
  bool enabled = false;
  ScheduledTaskRecurrenceView recurrence;
  std::optional<Time> next_run_at;
  std::optional<Time> last_run_at;
  std::string last_run_result;
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
};

// The body of a create or an edit; a missing key takes the empty value.
struct ScheduledTaskUpsertRequest {
  std::string name;
  std::string description;
  std::string script;
  std::string script_version;
  bool enabled = false;
  ScheduledTaskRecurrenceView recurrence;
};

ScheduledTaskView ScheduledTaskToView(const db::ScheduledTask& task);

void WriteJSON(JSONWriter& w, const ScheduledTaskRecurrenceView& recurrence);
void WriteJSON(JSONWriter& w, const ScheduledTaskView& view);

// Decodes a request object: unknown keys are ignored, null leaves a field empty, a value of
// the wrong type (or a non-integer day) fails.
Result<ScheduledTaskUpsertRequest> DecodeScheduledTaskUpsertRequest(const JSONValue& body);

}  // namespace vesk::scheduler
