#include "scheduler/recurrence.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <chrono>
#include <exception>

#include "base/number.h"
#include "base/text.h"

namespace vesk::scheduler {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using Seconds = date::sys_seconds;

// How far a cron search looks ahead: 1460 days of 24 hours.
constexpr hours kCronHorizon{1460 * 24};

// A zone of the system's IANA database; null stands for UTC.
class Zone {
 public:
  // The zone of `name`: "" and "UTC" are UTC, "Local" is the machine's zone; a name that does not
  // load gives nullopt.
  static std::optional<Zone> Find(std::string_view name) {
    if (name.empty() || name == "UTC") return Zone(nullptr);
    try {
      if (name == "Local") return Zone(date::current_zone());
      return Zone(date::locate_zone(std::string(name)));
    } catch (const std::exception&) {
      // The machine's own zone may be unset; any other name is unknown.
      if (name == "Local") return Zone(nullptr);
      return std::nullopt;
    }
  }
  // The zone a task runs on: an unknown name means UTC.
  static Zone FindOrUTC(std::string_view name) { return Find(name).value_or(Zone(nullptr)); }

  struct Wall {
    int year;
    int month;  // 1..12
    int day;    // 1..31
    int hour;
    int minute;
    int weekday;  // 0 is Sunday
  };

  Wall ToWall(Seconds t) const {
    date::local_seconds local = tz_ ? tz_->to_local(t) : date::local_seconds(t.time_since_epoch());
    auto day = date::floor<days>(local);
    date::year_month_day ymd(day);
    date::hh_mm_ss hms(local - day);
    return {
        int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
        int(hms.hours().count()), int(hms.minutes().count()), int(date::weekday(day).c_encoding())};
  }

  // The instant of a wall-clock time, fields normalised as a calendar would (month 13 is
  // January of the next year, day 0 the last of the previous month, hour 24 the next day). A
  // time the zone skips is the instant of the change; a repeated one its first occurrence.
  Seconds FromWall(int year, int month, int day, int hour, int minute) const {
    date::year_month ym = date::year(year) / date::January + date::months(month - 1);
    date::local_seconds local =
        date::local_days(ym / 1) + days(day - 1) + hours(hour) + minutes(minute);
    if (!tz_) return Seconds(local.time_since_epoch());
    date::local_info info = tz_->get_info(local);
    if (info.result == date::local_info::nonexistent) return info.first.end;
    return Seconds(local.time_since_epoch()) - info.first.offset;
  }

 private:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_;
};

std::optional<int64_t> ReadNumber(std::string_view s) {
  auto n = ParseInt(s);
  if (!n) return std::nullopt;
  return *n;
}

Seconds ToSeconds(Time t) { return date::floor<std::chrono::seconds>(t); }
Time FromSeconds(Seconds s) { return std::chrono::time_point_cast<Duration>(s); }

// Step 4 of the rules: today at hh:mm, else the same wall time tomorrow.
Seconds NextTimeOfDay(Time now, const Zone& zone, std::string_view at) {
  auto [hour, minute] = ParseHHMM(at);
  Zone::Wall w = zone.ToWall(ToSeconds(now));
  Seconds candidate = zone.FromWall(w.year, w.month, w.day, hour, minute);
  if (FromSeconds(candidate) > now) return candidate;
  return zone.FromWall(w.year, w.month, w.day + 1, hour, minute);
}

std::optional<Seconds> NextWeeklyTime(Time now, const Zone& zone, std::string_view at,
                                      const std::vector<int>* days_of_week) {
  if (days_of_week == nullptr || days_of_week->empty()) return std::nullopt;
  auto [hour, minute] = ParseHHMM(at);
  Zone::Wall today = zone.ToWall(ToSeconds(now));
  const date::local_days today_date =
      date::local_days(date::year(today.year) / today.month / today.day);
  // Today and the 7 days after it, so that today's weekday recurs a week later.
  for (int i = 0; i <= 7; ++i) {
    date::year_month_day ymd(today_date + days(i));
    const int weekday = int(date::weekday(today_date + days(i)).c_encoding());
    for (int wanted : *days_of_week) {
      if (wanted != weekday) continue;
      Seconds candidate = zone.FromWall(int(ymd.year()), int(unsigned(ymd.month())),
                                        int(unsigned(ymd.day())), hour, minute);
      if (FromSeconds(candidate) > now) return candidate;
    }
  }
  return std::nullopt;
}

Seconds NextMonthlyTime(Time now, const Zone& zone, std::string_view at,
                        std::optional<int64_t> day_of_month) {
  auto [hour, minute] = ParseHHMM(at);
  const int64_t wanted = day_of_month.value_or(1);
  auto effective = [&](int year, int month) {
    const int last = LastDayOfMonth(year, month);
    if (wanted < 1) return 1;
    if (wanted > last) return last;
    return int(wanted);
  };
  Zone::Wall w = zone.ToWall(ToSeconds(now));
  Seconds candidate = zone.FromWall(w.year, w.month, effective(w.year, w.month), hour, minute);
  if (FromSeconds(candidate) > now) return candidate;
  int year = w.year, month = w.month + 1;
  if (month > 12) {
    month = 1;
    ++year;
  }
  return zone.FromWall(year, month, effective(year, month), hour, minute);
}

struct CronField {
  int lowest;
  int highest;
};
constexpr std::array<CronField, 5> kCronFields = {{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};

// Whether any value of the field's bounds matches: a field that matches none can never fire.
bool CanMatch(std::string_view field, const CronField& bounds) {
  for (int v = bounds.lowest; v <= bounds.highest; ++v) {
    if (MatchCronField(field, v, bounds.lowest, bounds.highest)) return true;
  }
  return false;
}

std::optional<Seconds> NextCronTime(Time now, const Zone& zone, std::string_view expression) {
  std::vector<std::string_view> fields = Fields(expression);
  if (fields.size() != kCronFields.size()) return std::nullopt;
  // A field that matches no value in its bounds would only make the search walk the whole
  // horizon minute by minute to the same answer.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!CanMatch(fields[i], kCronFields[i])) return std::nullopt;
  }
  auto match = [&](size_t i, int value) {
    return MatchCronField(fields[i], value, kCronFields[i].lowest, kCronFields[i].highest);
  };
  const Seconds limit = ToSeconds(now) + kCronHorizon;
  // The first whole minute strictly after now.
  Seconds t = date::floor<minutes>(ToSeconds(now + minutes(1)));
  // Jumps are taken on the wall clock; one that does not move t forward (a wall time the zone
  // repeats) moves it one minute instead, so the search always progresses.
  auto jump = [&t](Seconds next) { t = next > t ? next : t + minutes(1); };
  while (t < limit) {
    Zone::Wall w = zone.ToWall(t);
    if (!match(3, w.month)) {
      jump(zone.FromWall(w.year, w.month + 1, 1, 0, 0));
    } else if (!match(2, w.day) || !match(4, w.weekday)) {
      jump(zone.FromWall(w.year, w.month, w.day + 1, 0, 0));
    } else if (!match(1, w.hour)) {
      jump(zone.FromWall(w.year, w.month, w.day, w.hour + 1, 0));
    } else if (!match(0, w.minute)) {
      t += minutes(1);
    } else {
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsRecurrenceType(std::string_view type) {
  return type == db::kRecurrenceOnce || type == db::kRecurrenceDaily ||
         type == db::kRecurrenceWeekly || type == db::kRecurrenceMonthly ||
         type == db::kRecurrenceCron;
}

std::optional<Time> ComputeFirstRunAt(Time now, const Recurrence& r) {
  const Zone zone = Zone::FindOrUTC(r.timezone);
  std::optional<Seconds> next;
  if (r.type == db::kRecurrenceOnce || r.type == db::kRecurrenceDaily) {
    next = NextTimeOfDay(now, zone, r.at);
  } else if (r.type == db::kRecurrenceWeekly) {
    next = NextWeeklyTime(now, zone, r.at, r.days_of_week);
  } else if (r.type == db::kRecurrenceMonthly) {
    next = NextMonthlyTime(now, zone, r.at, r.day_of_month);
  } else if (r.type == db::kRecurrenceCron) {
    if (r.cron_expression && !TrimSpace(*r.cron_expression).empty()) {
      next = NextCronTime(now, zone, *r.cron_expression);
    }
  }
  if (!next) return std::nullopt;
  return FromSeconds(*next);
}

namespace {

std::optional<std::string_view> ViewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::optional<Time> ComputeNextRunAt(Time now, const db::ScheduledTask& task) {
  return ComputeFirstRunAt(now, {.type = task.recurrence_type,
                                 .at = task.recurrence_at,
                                 .days_of_week = &task.recurrence_days_of_week,
                                 .day_of_month = task.recurrence_day_of_month,
                                 .cron_expression = ViewOf(task.recurrence_cron_expression),
                                 .timezone = task.recurrence_timezone});
}

std::optional<Time> ComputeNextRunAt(Time now, const db::ScheduledTaskUpsertInput& input) {
  return ComputeFirstRunAt(
      now,
      {.type = input.recurrence_type,
       .at = input.recurrence_at,
       .days_of_week = input.recurrence_days_of_week ? &*input.recurrence_days_of_week : nullptr,
       .day_of_month = input.recurrence_day_of_month,
       .cron_expression = ViewOf(input.recurrence_cron_expression),
       .timezone = input.recurrence_timezone});
}

std::string NormalizeTimezone(std::string_view name) {
  if (TrimSpace(name).empty() || !Zone::Find(name)) return "UTC";
  return std::string(name);
}

std::pair<int, int> ParseHHMM(std::string_view at) {
  const size_t colon = at.find(':');
  if (colon == std::string_view::npos) return {0, 0};
  int64_t hour = ReadNumber(at.substr(0, colon)).value_or(0);
  int64_t minute = ReadNumber(at.substr(colon + 1)).value_or(0);
  if (hour < 0 || hour > 23) hour = 0;
  if (minute < 0 || minute > 59) minute = 0;
  return {int(hour), int(minute)};
}

int LastDayOfMonth(int year, int month) {
  return int(unsigned((date::year(year) / date::month(unsigned(month)) / date::last).day()));
}

bool MatchCronField(std::string_view field, int value, int lowest, int highest) {
  if (field == "*") return true;
  for (std::string_view part : Split(field, ",")) {
    if (MatchSingleCronPart(part, value, lowest, highest)) return true;
  }
  return false;
}

bool MatchSingleCronPart(std::string_view part, int value, int lowest, int highest) {
  const size_t slash = part.find('/');
  if (slash == std::string_view::npos) {
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto n = ReadNumber(part);
      return n && *n == value;
    }
    auto low = ReadNumber(part.substr(0, dash));
    auto high = ReadNumber(part.substr(dash + 1));
    return low && high && *low <= value && value <= *high;
  }
  std::string_view base = part.substr(0, slash);
  auto step = ReadNumber(part.substr(slash + 1));
  if (!step || *step < 1) return false;
  int64_t start = 0, end = highest;
  if (base == "*") {
    start = lowest;
  } else if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
    auto low = ReadNumber(base.substr(0, dash));
    auto high = ReadNumber(base.substr(dash + 1));
    if (!low || !high) return false;
    start = *low;
    end = *high;
  } else {
    start = ReadNumber(base).value_or(0);
  }
  return start <= value && value <= end && (value - start) % *step == 0;
}

}  // namespace vesk::scheduler
