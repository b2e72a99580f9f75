// Recurrence rules of scheduled tasks: when a task runs next, given a "now". Pure functions:
// they read no clock and change nothing. Every rule is evaluated on the calendar and wall
// clock of the task's zone and answered as a UTC instant; a rule that gives no further run
// answers nullopt.
//
// Wall-clock times a daylight-saving change skips resolve forward to the instant of the change
// (New York 2024-03-10 02:30 is 07:00Z); repeated ones resolve to their first occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "db/scheduled_tasks.h"

namespace vesk::scheduler {

// The recurrence as stored: type, time of day, weekdays, day of month, cron expression, zone.
struct Recurrence {
  std::string_view type;
  std::string_view at;
  const std::vector<int>* days_of_week = nullptr;  // null: none
  std::optional<int64_t> day_of_month;
  std::optional<std::string_view> cron_expression;
  std::string_view timezone;
};

// Whether `type` is one of the five ("once", "daily", "weekly", "monthly", "cron"), exactly.
bool IsRecurrenceType(std::string_view type);

// The next run strictly after `now`, or none.
std::optional<Time> ComputeFirstRunAt(Time now, const Recurrence& recurrence);
// The same with the recurrence of a stored task, or of one about to be stored.
std::optional<Time> ComputeNextRunAt(Time now, const db::ScheduledTask& task);
std::optional<Time> ComputeNextRunAt(Time now, const db::ScheduledTaskUpsertInput& input);

// The zone name to store: "UTC" when the name is blank after trimming or cannot be loaded as
// written (no trimming: " UTC" is unknown), else the name unchanged.
std::string NormalizeTimezone(std::string_view name);

// "HH:MM" read leniently: split at the first ":"; anything but two pieces is 00:00; a piece
// that does not read as a signed decimal counts 0; an hour outside 0..23 or a minute outside
// 0..59 becomes 0.
std::pair<int, int> ParseHHMM(std::string_view at);

// Days in a month of the Gregorian calendar.
int LastDayOfMonth(int year, int month);

// One field of a five-field cron expression against a value: "*" alone matches everything;
// otherwise any comma-separated piece matching does (a "*" piece matches nothing).
bool MatchCronField(std::string_view field, int value, int lowest, int highest);
// One piece: "n", "a-b", "*/s", "a-b/s" or "n/s" (an unreadable n counts 0 there). Numbers
// are signed decimals; anything unreadable makes the piece match nothing.
bool MatchSingleCronPart(std::string_view part, int value, int lowest, int highest);

}  // namespace vesk::scheduler
