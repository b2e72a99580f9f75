/*
 * Translates scheduled tasks between the store's records and their JSON form. Writing goes
 * straight from the record to the writer, leaving out optional parts that are absent. Decoding
 * fills one upsert input field by field and stops at the first error, in which case the partly
 * filled input is dropped and only the error is returned. The weekday list has to be created
 * before the recurrence is decoded, because the recurrence decoder writes through it.
 */
#include "scheduler/views.h"

#include "base/json.h"

namespace vesk::scheduler {
namespace {

// A list of integers: null empties it; anything but an array of integers fails.
Status DecodeInts(const JSONValue& obj, std::string_view name, std::vector<int>* out) {
  // Fields are applied in the order JSONFields yields them, so a later one replaces an earlier
  // one: [1,2] followed by null ends empty. With no field the list stays as it was.
  for (const JSONValue* v : JSONFields(obj, name)) {
    if (v->is_null()) {
      out->clear();
      continue;
    }
    if (!v->is_array()) return Fail(JSONTypeError(JSONKindName(*v), "[]int", name));
    // Collected apart from *out, so a bad item halfway through does not leave a half-replaced
    // list.
    std::vector<int> values;
    for (const JSONValue& item : *v) {
      int64_t n = 0;
      VESK_RETURN_IF_ERROR(JSONDecode(item, name, &n));
      // The item is read as 64 bits and checked before narrowing; 2147483648 is therefore reported
      // as out of range instead of turning into another int.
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
    // A fresh value for each field, stored only once it has decoded. An empty string thus gives a
    // present, empty optional, while null gives an absent one.
    T value{};
    VESK_RETURN_IF_ERROR(JSONDecode(*v, name, &value));
    *out = std::move(value);
  }
  return {};
}

// Precondition: out->recurrence_days_of_week already holds a list, since it is dereferenced
// without a check. The error macros return from the lambda, and DecodeObject receives that status.
Status DecodeRecurrence(const JSONValue& obj, db::ScheduledTaskUpsertInput* out) {
  return DecodeObject(obj, "recurrence", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "type", &out->recurrence_type));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "at", &out->recurrence_at));
    VESK_RETURN_IF_ERROR(DecodeInts(obj, "daysOfWeek", &*out->recurrence_days_of_week));
    VESK_RETURN_IF_ERROR(DecodeOptional(obj, "dayOfMonth", &out->recurrence_day_of_month));
    VESK_RETURN_IF_ERROR(DecodeOptional(obj, "cronExpression", &out->recurrence_cron_expression));
    return JSONGet(obj, "timezone", &out->recurrence_timezone);
  });
}

}  // namespace

void WriteJSON(JSONWriter& w, const ScheduledTaskView& view) {
  const db::ScheduledTask& v = view.task;
  w.BeginObject()
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("description", v.description)
      .Field("script", v.script)
      .Field("scriptVersion", v.script_version)
      .Field("enabled", v.enabled);
  w.Key("recurrence").BeginObject().Field("type", v.recurrence_type).Field("at", v.recurrence_at);
  // An empty list writes no key, so readers must take a missing "daysOfWeek" as no weekdays.
  if (!v.recurrence_days_of_week.empty()) {
    w.Key("daysOfWeek").BeginArray();
    for (int day : v.recurrence_days_of_week) w.Int(day);
    w.EndArray();
  }
  if (v.recurrence_day_of_month) w.Field("dayOfMonth", *v.recurrence_day_of_month);
  // Tests presence, not content: a present but empty expression is still written.
  if (v.recurrence_cron_expression) w.Field("cronExpression", *v.recurrence_cron_expression);
  w.Field("timezone", v.recurrence_timezone).EndObject();
  if (v.next_run_at) w.Field("nextRunAt", ToTS(*v.next_run_at));
  if (v.last_run_at) w.Field("lastRunAt", ToTS(*v.last_run_at));
  w.Field("lastRunResult", v.last_run_result)
      .Field("createdAt", ToTS(v.created_at))
      .Field("updatedAt", ToTS(v.updated_at))
      .EndObject();
}

Result<db::ScheduledTaskUpsertInput> DecodeScheduledTaskInput(const JSONValue& body) {
  db::ScheduledTaskUpsertInput in;
  // Needed before DecodeRecurrence runs, and it also keeps the list present when the body has no
  // recurrence at all.
  in.recurrence_days_of_week.emplace();
  VESK_RETURN_IF_ERROR(DecodeObject(body, "scheduled task", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(body, "name", &in.name));
    VESK_RETURN_IF_ERROR(JSONGet(body, "description", &in.description));
    VESK_RETURN_IF_ERROR(JSONGet(body, "script", &in.script));
    VESK_RETURN_IF_ERROR(JSONGet(body, "scriptVersion", &in.script_version));
    VESK_RETURN_IF_ERROR(JSONGet(body, "enabled", &in.enabled));
    // Each recurrence object decodes into the same input, so they add up: if one gives dayOfMonth
    // 5 and a later one omits it, the 5 stays.
    for (const JSONValue* r : JSONFields(body, "recurrence")) {
      VESK_RETURN_IF_ERROR(DecodeRecurrence(*r, &in));
    }
    return {};
  }));
  return in;
}

}  // namespace vesk::scheduler
