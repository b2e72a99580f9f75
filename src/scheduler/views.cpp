#include "scheduler/views.h"

#include "base/json.h"

namespace vesk::scheduler {
namespace {

// A list of integers: null empties it; anything but an array of integers fails.
Status DecodeInts(const JSONValue& obj, std::string_view name, std::vector<int>* out) {
  for (const JSONValue* v : JSONFields(obj, name)) {
    if (v->is_null()) {
      out->clear();
      continue;
    }
    if (!v->is_array()) return Fail(JSONTypeError(JSONKindName(*v), "[]int", name));
    std::vector<int> values;
    for (const JSONValue& item : *v) {
      int64_t n = 0;
      VESK_RETURN_IF_ERROR(JSONDecode(item, name, &n));
      if (n < INT32_MIN || n > INT32_MAX) return Failf("{}: number out of range", name);
      values.push_back(int(n));
    }
    *out = std::move(values);
  }
  return {};
}

// A field that may be left out: null makes it absent again.
template <class T>
Status DecodeOptional(const JSONValue& obj, std::string_view name, std::optional<T>* out) {
  for (const JSONValue* v : JSONFields(obj, name)) {
    if (v->is_null()) {
      out->reset();
      continue;
    }
    T value{};
    VESK_RETURN_IF_ERROR(JSONDecode(*v, name, &value));
    *out = std::move(value);
  }
  return {};
}

Status DecodeRecurrence(const JSONValue& obj, ScheduledTaskRecurrenceView* out) {
  return DecodeObject(obj, "recurrence", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "type", &out->type));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "at", &out->at));
    VESK_RETURN_IF_ERROR(DecodeInts(obj, "daysOfWeek", &out->days_of_week));
    VESK_RETURN_IF_ERROR(DecodeOptional(obj, "dayOfMonth", &out->day_of_month));
    VESK_RETURN_IF_ERROR(DecodeOptional(obj, "cronExpression", &out->cron_expression));
    return JSONGet(obj, "timezone", &out->timezone);
  });
}

}  // namespace

ScheduledTaskView ScheduledTaskToView(const db::ScheduledTask& task) {
  return ScheduledTaskView{
      .id = task.id,
      .name = task.name,
      .description = task.description,
      .script = task.script,
      .script_version = task.script_version,
      .enabled = task.enabled,
      .recurrence =
          {
              .type = task.recurrence_type,
              .at = task.recurrence_at,
              .days_of_week = task.recurrence_days_of_week,
              .day_of_month = task.recurrence_day_of_month,
              .cron_expression = task.recurrence_cron_expression,
              .timezone = task.recurrence_timezone,
          },
      .next_run_at = task.next_run_at,
      .last_run_at = task.last_run_at,
      .last_run_result = task.last_run_result,
      .created_at = task.created_at,
      .updated_at = task.updated_at,
  };
}

void WriteJSON(JSONWriter& w, const ScheduledTaskRecurrenceView& r) {
  w.BeginObject().Field("type", r.type).Field("at", r.at);
  if (!r.days_of_week.empty()) {
    w.Key("daysOfWeek").BeginArray();
    for (int day : r.days_of_week) w.Int(day);
    w.EndArray();
  }
  if (r.day_of_month) w.Field("dayOfMonth", *r.day_of_month);
  if (r.cron_expression) w.Field("cronExpression", *r.cron_expression);
  w.Field("timezone", r.timezone).EndObject();
}

void WriteJSON(JSONWriter& w, const ScheduledTaskView& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("description", v.description)
      .Field("script", v.script)
      .Field("scriptVersion", v.script_version)
      .Field("enabled", v.enabled);
  w.Key("recurrence");
  WriteJSON(w, v.recurrence);
  if (v.next_run_at) w.Field("nextRunAt", ToTS(*v.next_run_at));
  if (v.last_run_at) w.Field("lastRunAt", ToTS(*v.last_run_at));
  w.Field("lastRunResult", v.last_run_result)
      .Field("createdAt", ToTS(v.created_at))
      .Field("updatedAt", ToTS(v.updated_at))
      .EndObject();
}

Result<ScheduledTaskUpsertRequest> DecodeScheduledTaskUpsertRequest(const JSONValue& body) {
  ScheduledTaskUpsertRequest req;
  VESK_RETURN_IF_ERROR(DecodeObject(body, "scheduled task", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(body, "name", &req.name));
    VESK_RETURN_IF_ERROR(JSONGet(body, "description", &req.description));
    VESK_RETURN_IF_ERROR(JSONGet(body, "script", &req.script));
    VESK_RETURN_IF_ERROR(JSONGet(body, "scriptVersion", &req.script_version));
    VESK_RETURN_IF_ERROR(JSONGet(body, "enabled", &req.enabled));
    for (const JSONValue* r : JSONFields(body, "recurrence")) {
      VESK_RETURN_IF_ERROR(DecodeRecurrence(*r, &req.recurrence));
    }
    return {};
  }));
  return req;
}

}  // namespace vesk::scheduler
