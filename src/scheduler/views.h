// The one JSON form in which scheduled tasks leave the scheduler (the task operations' answers,
// the scheduled-task endpoints and the scheduler's live-update messages), and the decoding of
// a create or edit body into the store's input.
#pragma once

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "db/scheduled_tasks.h"

namespace vesk::scheduler {

// The stored task as clients see it:
// {"id", "name", "description", "script", "scriptVersion", "enabled", "recurrence", "nextRunAt"
// and "lastRunAt" (left out when absent), "lastRunResult", "createdAt", "updatedAt"}, where
// "recurrence" is {"type", "at", "daysOfWeek" (left out when empty), "dayOfMonth" (left out
// when absent), "cronExpression" (left out when absent; an empty text that is present is
// shown), "timezone"}.
struct ScheduledTaskView {
  db::ScheduledTask task;
};

void WriteJSON(JSONWriter& w, const ScheduledTaskView& view);

// Decodes the body of a create or an edit: a missing key takes the empty value, unknown keys
// are ignored, null leaves a field empty, a value of the wrong type (or a non-integer day)
// fails. Within "recurrence" absent and present-empty stay apart for "dayOfMonth" and
// "cronExpression"; the weekdays are always present (empty when not given). The next run is
// left for the scheduler to compute.
Result<db::ScheduledTaskUpsertInput> DecodeScheduledTaskInput(const JSONValue& body);

}  // namespace vesk::scheduler
