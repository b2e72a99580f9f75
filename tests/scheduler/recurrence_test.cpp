// The recurrence rules as tables: now and a rule in, the next run (or none) out.
#include "scheduler/recurrence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk::scheduler {
namespace {

// Used for both input and expected times. A bad text is reported with EXPECT because ASSERT can't
// return from a function with a result; the zero time only lets the test go on after that failure.
Time At(const char* text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : kZeroTime;
}

// One row of the table. The rows are filled by position, so the order of these fields must match
// them.
struct Case {
  const char* name;
  const char* now;
  const char* type;
  // Hour and minute are read separately, and a part that can't be read or is out of range counts
  // as 0. So "-1:30" is 00:30, "09:60" is 09:00, and "12:30:45" is 12:00 because "30:45" is no
  // minute. Without a colon, "0800" means midnight. A plus sign, a single digit and a missing
  // minute are accepted.
  const char* at;
  // 1 is Monday: from Sunday 5 May 2024, {5, 1} gives Monday the 6th, so the order of the list
  // doesn't matter. 7 is not Sunday here and matches no day.
  std::vector<int> days;
  // Absent, 0 and negative all mean the first of the month. From 2 February that day has passed,
  // so the run falls on 1 March.
  std::optional<int64_t> day_of_month;
  // Absent and blank are separate inputs with the same outcome, no next run.
  std::optional<std::string> cron;
  const char* zone;
  const char* want;  // nullptr: no next run
};

// Gives "no run" a printable form, so a failed comparison shows two readable texts.
std::string Show(const std::optional<Time>& t) { return t ? ToTS(*t) : "<none>"; }

// Each row passes one rule through ComputeFirstRunAt. The result is always later than now: a time
// equal to now moves on to the next day, week or month. A rule that can't be understood gives no
// run instead of an error, except for the time of day and the zone, which fall back to midnight
// and UTC.
TEST(RecurrenceTest, NextRunTable) {
  // For cron, day of month and weekday must both match: "0 0 13 * 5" waits from January until
  // Friday, 13 September 2024. Many cron programs would take either. In New York, 02:30 doesn't
  // exist on 10 March, so the run is at 07:00Z, when the clocks change. On 3 November 01:30 comes
  // twice, at 05:30Z and 06:30Z; the daily rule takes the first, and cron started from the first
  // finds the second.
  const Case cases[] = {
      // Time of day: strictly after now, else tomorrow.
      {"daily before",
       "2024-05-01T07:59:59Z",
       "daily",
       "08:00",
       {},
       {},
       {},
       "UTC",
       "2024-05-01T08:00:00Z"},
      {"daily at the time",
       "2024-05-01T08:00:00Z",
       "daily",
       "08:00",
       {},
       {},
       {},
       "UTC",
       "2024-05-02T08:00:00Z"},
      {"once like daily",
       "2024-05-01T09:00:00Z",
       "once",
       "08:00",
       {},
       {},
       {},
       "UTC",
       "2024-05-02T08:00:00Z"},
      {"sign on hour",
       "2024-05-01T00:00:00Z",
       "daily",
       "+7:05",
       {},
       {},
       {},
       "UTC",
       "2024-05-01T07:05:00Z"},
      {"space before hour",
       "2024-05-01T00:00:01Z",
       "daily",
       " 8:00",
       {},
       {},
       {},
       "UTC",
       "2024-05-02T00:00:00Z"},
      {"negative hour",
       "2024-05-01T00:00:00Z",
       "daily",
       "-1:30",
       {},
       {},
       {},
       "UTC",
       "2024-05-01T00:30:00Z"},
      {"no minute",
       "2024-05-01T00:00:00Z",
       "daily",
       "8:",
       {},
       {},
       {},
       "UTC",
       "2024-05-01T08:00:00Z"},
      {"24:00",
       "2024-05-01T00:00:01Z",
       "daily",
       "24:00",
       {},
       {},
       {},
       "UTC",
       "2024-05-02T00:00:00Z"},
      {"7:5", "2024-05-01T00:00:00Z", "daily", "7:5", {}, {}, {}, "UTC", "2024-05-01T07:05:00Z"},
      {"no colon",
       "2024-05-01T00:00:01Z",
       "daily",
       "0800",
       {},
       {},
       {},
       "UTC",
       "2024-05-02T00:00:00Z"},
      {"seconds piece",
       "2024-05-01T00:00:00Z",
       "daily",
       "12:30:45",
       {},
       {},
       {},
       "UTC",
       "2024-05-01T12:00:00Z"},
      {"minute 60",
       "2024-05-01T00:00:00Z",
       "daily",
       "09:60",
       {},
       {},
       {},
       "UTC",
       "2024-05-01T09:00:00Z"},
      // Weekly.
      {"weekly next monday",
       "2024-05-05T12:00:00Z",
       "weekly",
       "10:00",
       {5, 1},
       {},
       {},
       "UTC",
       "2024-05-06T10:00:00Z"},
      {"weekly today passed",
       "2024-05-06T11:00:00Z",
       "weekly",
       "10:00",
       {1},
       {},
       {},
       "UTC",
       "2024-05-13T10:00:00Z"},
      {"weekly only 7", "2024-05-06T11:00:00Z", "weekly", "10:00", {7}, {}, {}, "UTC", nullptr},
      {"weekly no days", "2024-05-06T11:00:00Z", "weekly", "10:00", {}, {}, {}, "UTC", nullptr},
      // Monthly: clamped into the month; a passed day goes to next month.
      {"monthly 15 at the time",
       "2024-12-15T10:00:00Z",
       "monthly",
       "10:00",
       {},
       15,
       {},
       "UTC",
       "2025-01-15T10:00:00Z"},
      {"monthly 31 in april",
       "2024-04-02T00:00:00Z",
       "monthly",
       "10:00",
       {},
       31,
       {},
       "UTC",
       "2024-04-30T10:00:00Z"},
      {"monthly 31 leap feb",
       "2024-02-02T00:00:00Z",
       "monthly",
       "10:00",
       {},
       31,
       {},
       "UTC",
       "2024-02-29T10:00:00Z"},
      {"monthly 31 feb",
       "2023-02-02T00:00:00Z",
       "monthly",
       "10:00",
       {},
       31,
       {},
       "UTC",
       "2023-02-28T10:00:00Z"},
      {"monthly no day",
       "2024-02-02T00:00:00Z",
       "monthly",
       "10:00",
       {},
       {},
       {},
       "UTC",
       "2024-03-01T10:00:00Z"},
      {"monthly day 0",
       "2024-02-02T00:00:00Z",
       "monthly",
       "10:00",
       {},
       0,
       {},
       "UTC",
       "2024-03-01T10:00:00Z"},
      {"monthly negative",
       "2024-02-02T00:00:00Z",
       "monthly",
       "10:00",
       {},
       -3,
       {},
       "UTC",
       "2024-03-01T10:00:00Z"},
      // Cron.
      {"weekdays at nine",
       "2024-05-03T09:00:00Z",
       "cron",
       "",
       {},
       {},
       "0 9 * * 1-5",
       "UTC",
       "2024-05-06T09:00:00Z"},
      {"friday the 13th",
       "2024-01-01T00:00:00Z",
       "cron",
       "",
       {},
       {},
       "0 0 13 * 5",
       "UTC",
       "2024-09-13T00:00:00Z"},
      {"next whole minute",
       "2024-05-01T09:59:59.9Z",
       "cron",
       "",
       {},
       {},
       "0 10 * * *",
       "UTC",
       "2024-05-01T10:00:00Z"},
      {"quarter hours",
       "2024-05-01T10:01:00Z",
       "cron",
       "",
       {},
       {},
       "*/15 * * * *",
       "UTC",
       "2024-05-01T10:15:00Z"},
      {"no february 31", "2024-01-01T00:00:00Z", "cron", "", {}, {}, "* * 31 2 *", "UTC", nullptr},
      {"weekday 7", "2024-01-01T00:00:00Z", "cron", "", {}, {}, "0 0 * * 7", "UTC", nullptr},
      {"four fields", "2024-01-01T00:00:00Z", "cron", "", {}, {}, "0 0 * *", "UTC", nullptr},
      {"six fields", "2024-01-01T00:00:00Z", "cron", "", {}, {}, "0 0 * * * *", "UTC", nullptr},
      {"blank cron", "2024-01-01T00:00:00Z", "cron", "", {}, {}, "  ", "UTC", nullptr},
      {"absent cron", "2024-01-01T00:00:00Z", "cron", "", {}, {}, {}, "UTC", nullptr},
      {"unknown type", "2024-01-01T00:00:00Z", "Daily", "08:00", {}, {}, {}, "UTC", nullptr},
      // Zones: an unknown or untrimmed name runs on UTC.
      {"berlin summer",
       "2024-07-01T05:00:00Z",
       "daily",
       "08:00",
       {},
       {},
       {},
       "Europe/Berlin",
       "2024-07-01T06:00:00Z"},
      {"unknown zone",
       "2024-07-01T05:00:00Z",
       "daily",
       "08:00",
       {},
       {},
       {},
       "Mars/Base",
       "2024-07-01T08:00:00Z"},
      {"zone with space",
       "2024-07-01T05:00:00Z",
       "daily",
       "08:00",
       {},
       {},
       {},
       " Europe/Berlin",
       "2024-07-01T08:00:00Z"},
      // Daylight saving in New York: a skipped wall time is the instant of the change, a
      // repeated one its first occurrence, and the cron search crosses the gap.
      {"spring gap",
       "2024-03-10T05:00:00Z",
       "daily",
       "02:30",
       {},
       {},
       {},
       "America/New_York",
       "2024-03-10T07:00:00Z"},
      {"fall repeat",
       "2024-11-03T04:00:00Z",
       "daily",
       "01:30",
       {},
       {},
       {},
       "America/New_York",
       "2024-11-03T05:30:00Z"},
      {"cron over the gap",
       "2024-03-10T05:30:00Z",
       "cron",
       "",
       {},
       {},
       "0 9 * * *",
       "America/New_York",
       "2024-03-10T13:00:00Z"},
      // The search steps minutes in absolute time: the repeated hour matches in both passes.
      {"cron fall first pass",
       "2024-11-03T04:00:00Z",
       "cron",
       "",
       {},
       {},
       "30 1 * * *",
       "America/New_York",
       "2024-11-03T05:30:00Z"},
      {"cron fall second pass",
       "2024-11-03T05:30:00Z",
       "cron",
       "",
       {},
       {},
       "30 1 * * *",
       "America/New_York",
       "2024-11-03T06:30:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule refers to the days and the texts of the row, so the row has to outlive it, as the
    // table does here. A row without days passes an empty list, not a null pointer.
    Recurrence r{
        .type = c.type,
        .at = c.at,
        .days_of_week = &c.days,
        .day_of_month = c.day_of_month,
        .cron_expression = c.cron ? std::optional<std::string_view>(*c.cron) : std::nullopt,
        .timezone = c.zone};
    // The expected text is parsed and formatted again, so both sides have passed through ToTS and
    // can't differ in notation alone.
    EXPECT_EQ(Show(ComputeFirstRunAt(At(c.now), r)),
              c.want ? ToTS(At(c.want)) : std::string("<none>"));
  }
}

// The cron search must give up or finish quickly even when matches are impossible or very far
// away. Only the time is checked, for all four expressions together; the results are dropped.
TEST(RecurrenceTest, HopelessCronSearchesEndPromptly) {
  // A steady clock, so that a change of the system time can't distort the measurement.
  const auto begin = std::chrono::steady_clock::now();
  // The first three can't match: there is no 31 or 30 February and no minute 60. The last one can,
  // but a 29 February that is a Monday next comes in 2044.
  for (const char* expr : {"* * 31 2 *", "60 * * * *", "* * 30 2 1", "0 0 29 2 1"}) {
    std::string e = expr;
    // The rule holds only a view of the expression, so e has to live until the call is done.
    Recurrence r{.type = "cron", .cron_expression = std::string_view(e), .timezone = "UTC"};
    (void)ComputeFirstRunAt(At("2024-03-01T00:00:00Z"), r);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

// Shows how one cron field is read, including odd forms. A piece that makes no sense matches
// nothing, with one exception: an unreadable start before a step.
TEST(RecurrenceTest, CronPieces) {
  // Asks about every value from lowest to highest, both included, and collects the matches, so
  // that a whole field can be compared at once.
  auto matching = [](const char* part, int lowest, int highest) {
    std::vector<int> values;
    for (int v = lowest; v <= highest; ++v) {
      if (MatchCronField(part, v, lowest, highest)) values.push_back(v);
    }
    return values;
  };
  // Read as a range without a start, not as a negative number; the next line is a range without an
  // end. Neither matches.
  EXPECT_EQ(matching("-5", 0, 59), std::vector<int>{});
  EXPECT_EQ(matching("1-", 0, 59), std::vector<int>{});
  // A leading plus sign is accepted, as in the hour of a time.
  EXPECT_EQ(matching("+5", 0, 59), std::vector<int>{5});
  // An unreadable start with a step counts from the lowest value, just as a star would.
  EXPECT_EQ(matching("x/5", 0, 23), (std::vector<int>{0, 5, 10, 15, 20}));
  // A single start with a step runs on to the highest value: 5, 25, 45, and 65 would be past 59.
  EXPECT_EQ(matching("5/20", 0, 59), (std::vector<int>{5, 25, 45}));
  EXPECT_EQ(matching("10-30/10", 0, 59), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(matching("x/20", 0, 59), (std::vector<int>{0, 20, 40}));
  // A step of 0 matches nothing and must not end in a division by zero.
  EXPECT_EQ(matching("*/0", 0, 59), std::vector<int>{});
  // The star is a wildcard as a whole field or before a step, but not as a piece of a list, so
  // only the 5 counts.
  EXPECT_EQ(matching("*,5", 0, 59), std::vector<int>{5});
  EXPECT_EQ(matching("*/15", 0, 59), (std::vector<int>{0, 15, 30, 45}));
  // The leniency for "x/5" doesn't extend to ranges: one unreadable bound rules out the whole
  // piece.
  EXPECT_EQ(matching("a-5/2", 0, 59), std::vector<int>{});
  // An end beyond the highest value doesn't invalidate the range; every value up to the highest
  // matches.
  EXPECT_EQ(matching("0-100", 0, 3), (std::vector<int>{0, 1, 2, 3}));
}

// Names that can't be used become UTC without an error, so callers can't tell a fallback from a
// chosen UTC.
TEST(RecurrenceTest, TimezoneNames) {
  EXPECT_EQ(NormalizeTimezone(""), "UTC");
  EXPECT_EQ(NormalizeTimezone("  "), "UTC");
  // This is the fallback, not trimming: the table above shows that " Europe/Berlin" runs on UTC as
  // well.
  EXPECT_EQ(NormalizeTimezone("UTC "), "UTC");
  EXPECT_EQ(NormalizeTimezone("Mars/Base"), "UTC");
  // A name shaped like a relative path is treated as any other unknown zone.
  EXPECT_EQ(NormalizeTimezone("../../etc/passwd"), "UTC");
  EXPECT_EQ(NormalizeTimezone("Europe/Berlin"), "Europe/Berlin");
  // Kept as it is, though it is no region name.
  EXPECT_EQ(NormalizeTimezone("Local"), "Local");
}

// The monthly rule needs this to clamp day 31. The years cover the whole leap rule: 1900 is
// divisible by 100 but not by 400 and has 28 days in February, while 2000 has 29. December is the
// month whose successor lies in another year.
TEST(RecurrenceTest, LastDayOfMonth) {
  EXPECT_EQ(LastDayOfMonth(2024, 2), 29);
  EXPECT_EQ(LastDayOfMonth(2023, 2), 28);
  EXPECT_EQ(LastDayOfMonth(1900, 2), 28);
  EXPECT_EQ(LastDayOfMonth(2000, 2), 29);
  EXPECT_EQ(LastDayOfMonth(2024, 12), 31);
}

}  // namespace
}  // namespace vesk::scheduler
