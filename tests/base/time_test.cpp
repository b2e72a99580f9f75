/*
 * Runs tables of inputs through the time formatters, parsers and clocks and compares whole
 * strings, nanosecond counts or error texts. Many cases share one instant on a leap day, so a
 * wrong calendar rule or offset shows as a different date, and formatter output is fed back to the
 * parser to show that both agree. The clock tests end waits by deadline, wake-up and stop, first
 * on the real clock with short sleeps, then on a fake clock moved by hand while other threads
 * sleep on it.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/wake_queue.h"
#include "support/fake_clock.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// 2024-02-29T12:34:56Z
constexpr int64_t kLeapNoon = 1709210096;

// Nanos count forward from the second, also before the epoch: At(-1, 500000000) is half a second
// before 1970. Int64 nanoseconds end in the year 2262 and cannot reach year 1, so the tables use
// kZeroTime for that.
Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return FromUnixNanos(unix_seconds * 1000000000 + nanos);
}

// ToTS drops trailing zeros, so 250000000 ns prints as .25 while 1 ns needs nine digits. The
// seconds form cuts downwards: half a second before the epoch is 23:59:59, not the midnight after
// it.
TEST(ToTSTest, Forms) {
  struct Case {
    Time t;
    std::string ts, seconds;
  };
  const Case cases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(kLeapNoon), "2024-02-29T12:34:56Z", "2024-02-29T12:34:56Z"},
      {At(kLeapNoon, 250000000), "2024-02-29T12:34:56.25Z", "2024-02-29T12:34:56Z"},
      {At(kLeapNoon, 120000000), "2024-02-29T12:34:56.12Z", "2024-02-29T12:34:56Z"},
      {At(kLeapNoon, 1), "2024-02-29T12:34:56.000000001Z", "2024-02-29T12:34:56Z"},
      {At(-1, 500000000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {At(-86400 * 365), "1969-01-01T00:00:00Z", "1969-01-01T00:00:00Z"},
      {At(9214646400), "2262-01-01T00:00:00Z", "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToTS(c.t), c.ts);
    EXPECT_EQ(FormatRFC3339Seconds(c.t), c.seconds);
  }
  EXPECT_EQ(ToTS(At(kLeapNoon) + 120ms), "2024-02-29T12:34:56.12Z");
}

// Parts below a millisecond are cut, not rounded: 1001ms + 999us is 1.001999 s and prints 1.001s.
// From one minute up the smaller units are printed even when zero, as in 1h0m0s.
TEST(FormatDurationTest, Forms) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ms, "0s"},         {250ms, "250ms"},           {999ms, "999ms"},     {1s, "1s"},
      {1500ms, "1.5s"},    {1050ms, "1.05s"},          {59999ms, "59.999s"}, {60s, "1m0s"},
      {61500ms, "1m1.5s"}, {10min, "10m0s"},           {1h, "1h0m0s"},       {-1500ms, "-1.5s"},
      {999us, "0s"},       {1001ms + 999us, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The offset is added before the date is taken: 12:34:56 plus 11:30 is 24:04:56, which becomes
// March 1. For -30min the hour is zero, so the sign must come from the whole offset to give
// -00:30.
TEST(FormatRFC3339OffsetTest, ZoneOffsets) {
  struct Case {
    std::chrono::seconds offset;
    std::string want;
  };
  const Case cases[] = {
      {0s, "2024-02-29T12:34:56Z"},
      {2h, "2024-02-29T14:34:56+02:00"},
      {-(5h + 30min), "2024-02-29T07:04:56-05:30"},
      {11h + 30min, "2024-03-01T00:04:56+11:30"},
      {-30min, "2024-02-29T12:04:56-00:30"},
  };
  for (const auto& c : cases) {
    // The fraction is dropped, and the text reads back as the same second.
    EXPECT_EQ(FormatRFC3339Offset(At(kLeapNoon, 999999999), c.offset), c.want);
    EXPECT_EQ(ParseRFC3339(c.want).value(), At(kLeapNoon));
  }
  // The local form depends on the zone of the machine running the test, so the check is the way
  // back to the same instant, not a fixed text.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Local(At(kLeapNoon))).value(), At(kLeapNoon));
}

// Different spellings must reach one instant: the offset is subtracted from the written time, so
// 2:34:56 at -10:00 is 12:34:56 UTC. A comma may stand for the dot, and digits after the ninth are
// dropped.
TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    std::string in;
    Time want;
  };
  const Case cases[] = {
      {"2024-02-29T12:34:56Z", At(kLeapNoon)},
      {"2024-02-29T12:34:56.25Z", At(kLeapNoon, 250000000)},
      {"2024-02-29T12:34:56,25Z", At(kLeapNoon, 250000000)},
      {"2024-02-29T12:34:56.123456789Z", At(kLeapNoon, 123456789)},
      {"2024-02-29T12:34:56.1234567891234Z", At(kLeapNoon, 123456789)},  // truncated
      {"2024-02-29T14:34:56+02:00", At(kLeapNoon)},
      {"2024-02-29T07:04:56-05:30", At(kLeapNoon)},
      {"2024-03-01T00:04:56.5+11:30", At(kLeapNoon, 500000000)},
      {"2024-02-29T12:34:56+00:00", At(kLeapNoon)},
      {"1970-01-01T00:00:00Z", Time{}},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"2000-02-29T00:00:00Z", At(951782400)},
      {"2024-02-29T2:34:56-10:00", At(kLeapNoon)},  // the hour may have one digit
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Which error wins is fixed here too: +25:61 reports the minute, and x25:00 reports the hour range
// although its sign is also wrong, while x01:00 with a valid hour cannot be parsed. The years 1600
// and 2300 lie beyond the roughly 292 years each way that int64 nanoseconds from 1970 can span.
TEST(ParseRFC3339Test, Rejects) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-02-29t12:34:56Z",
       R"(parsing time "2024-02-29t12:34:56Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t12:34:56Z" as "T")"},
      {"2024-02-29T12:34:56z",
       R"(parsing time "2024-02-29T12:34:56z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-02-29T12:34:56",
       R"(parsing time "2024-02-29T12:34:56" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T00:00:00+25:00",
       R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00+25:61",
       R"(parsing time "2024-01-01T00:00:00+25:61": time zone offset minute out of range)"},
      {"2024-01-01T00:00:00x25:00",
       R"(parsing time "2024-01-01T00:00:00x25:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00x01:00",
       R"(parsing time "2024-01-01T00:00:00x01:00" as "2006-01-02T15:04:05Z07:00": cannot parse "x01:00" as "Z07:00")"},
      {"2024-01-01T00:00:00+2x:00",
       R"(parsing time "2024-01-01T00:00:00+2x:00" as "2006-01-02T15:04:05Z07:00": cannot parse "+2x:00" as "Z07:00")"},
      {"2024-01-01T00:00:00Zjunk",
       R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-01T00:00:00Z" as "01")"},
      {"2024-01-01T00:00:00.Z",
       R"(parsing time "2024-01-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-01-01T00:00:00+0100",
       R"(parsing time "2024-01-01T00:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"1600-01-01T00:00:00Z", R"(parsing time "1600-01-01T00:00:00Z": year out of range)"},
      {"2300-01-01T00:00:00Z", R"(parsing time "2300-01-01T00:00:00Z": year out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ParseRFC3339Test, RoundTripsToTS) {
  const Time times[] = {kZeroTime, Time{}, At(kLeapNoon, 1), At(-1, 5), At(4102444800, 999999999)};
  for (Time t : times) {
    auto got = ParseRFC3339(ToTS(t));
    ASSERT_TRUE(got.has_value()) << ToTS(t);
    EXPECT_EQ(*got, t) << ToTS(t);
  }
}

// The wide form keeps seconds and nanos apart, so it also holds years that int64 nanoseconds
// cannot. Midnight of 1600 at +01:00 is 23:00 UTC the day before, so its value is 3600 below that
// of midnight UTC.
TEST(ParseRFC3339Test, WideRangeAndSaturatingDifference) {
  struct Case {
    std::string in;
    int64_t seconds, nanos;
  };
  const Case cases[] = {
      {"2024-02-29T12:34:56.25Z", kLeapNoon, 250000000},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"1600-01-01T00:00:00+01:00", -11676099600, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
  };
  for (const auto& c : cases) {
    Result<WideInstant> got = ParseRFC3339Wide(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->unix_seconds, c.seconds) << c.in;
    EXPECT_EQ(got->nanos, c.nanos) << c.in;
  }
  EXPECT_EQ(ParseRFC3339Wide("2024-02-30T00:00:00Z").error().message(),
            R"(parsing time "2024-02-30T00:00:00Z": day out of range)");

  WideInstant noon = ToWide(At(kLeapNoon, 250000000));
  EXPECT_EQ(noon.unix_seconds, kLeapNoon);
  EXPECT_EQ(noon.nanos, 250000000);
  // Seconds round down and nanos stay at or above zero, so the value is held as -2 s plus
  // 500000000 ns.
  WideInstant before_epoch = ToWide(At(-2, 500000000));  // -1.5 s
  EXPECT_EQ(before_epoch.unix_seconds, -2);
  EXPECT_EQ(before_epoch.nanos, 500000000);
  EXPECT_EQ(SaturatingSub(noon, ToWide(At(kLeapNoon - 90))), 90250ms);
  EXPECT_EQ(SaturatingSub(ToWide(At(kLeapNoon - 90)), noon), -90250ms);
  // Both spans cover thousands of years, far more than a Duration holds, so the difference must
  // stop at the limit on its side instead of wrapping round.
  WideInstant far_past = *ParseRFC3339Wide("0001-01-01T00:00:00Z");
  WideInstant far_future = *ParseRFC3339Wide("9999-01-01T00:00:00Z");
  EXPECT_EQ(SaturatingSub(noon, far_past), Duration::max());
  EXPECT_EQ(SaturatingSub(far_past, far_future), Duration::min());
}

// Number and unit pairs are added up, so 1s1s is 2s. The long fraction of an hour falls a tiny
// part of a nanosecond short of 20 minutes, so cutting the exact product would give 1 ns too
// little. 2562047h47m16.854775807s adds up to exactly INT64_MAX ns.
TEST(ParseDurationTest, Accepts) {
  struct Case {
    std::string in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"1h30m", 90min},
      {"1h30m15.5s", 1h + 30min + 15500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"-1.5h", -90min},
      {"+2m", 2min},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {"250ms", 250ms},
      {"1.000000001s", 1000000001ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"1s1s", 2s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Overflow can arise at three stages: 99999999999999999999 exceeds 64 bits by itself, 2562048h
// does not fit once turned into nanoseconds, and 9223372036s1s passes the limit when the second
// part is added. 9223372036854775808ns is refused though its negative is accepted above, since
// INT64_MIN reaches one further than INT64_MAX.
TEST(ParseDurationTest, Rejects) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036s1s", R"(time: invalid duration "9223372036s1s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Exact comparison works because 1.5 and -0.25 have exact binary forms, and the last literal is
// itself rounded to the nearest double.
TEST(DurationSecondsTest, Values) {
  EXPECT_EQ(DurationSeconds(1500ms), 1.5);
  EXPECT_EQ(DurationSeconds(-250ms), -0.25);
  EXPECT_EQ(DurationSeconds(0ns), 0.0);
  EXPECT_EQ(DurationSeconds(Duration(INT64_MAX)), 9223372036.854775807);
}

TEST(ClockTest, SystemAndFake) {
  Time before = Now();
  Time now = SystemClock::Instance()->Now();
  EXPECT_GE(now, before);
  EXPECT_EQ(SystemClock::Instance().get(), SystemClock::Instance().get());

  FakeClock fake(At(kLeapNoon));
  fake.Advance(1500ms);
  EXPECT_EQ(ToTS(fake.Now()), "2024-02-29T12:34:57.5Z");
  fake.Set(Time{});
  EXPECT_EQ(fake.Now(), Time{});
}

// The system clock's wait: a wake-up, the deadline or the stop ends it.
TEST(ClockTest, SystemClockWaits) {
  const Clock& clock = *SystemClock::Instance();
  WakeQueue wake;
  std::stop_source stop;
  const SteadyTime start = clock.SteadyNow();
  // WaitUntil answers whether a wake-up ended it. Nothing has called Wake yet, so the deadline
  // does and the result is false.
  EXPECT_FALSE(clock.WaitUntil(wake, stop.get_token(), clock.After(20ms)));
  EXPECT_GE(clock.SteadyNow() - start, 20ms);
  // Wake comes before the wait, so it has to stay pending in the queue; if it were lost, the next
  // wait would run its full 10 s and return false.
  ASSERT_TRUE(wake.Wake());
  EXPECT_TRUE(clock.WaitUntil(wake, stop.get_token(), clock.After(10s)));
  // SleepUntil reports the other way round: true when the deadline was reached, false when the
  // stop cut the sleep short.
  EXPECT_TRUE(clock.SleepUntil(stop.get_token(), clock.After(1ms)));
  stop.request_stop();
  EXPECT_FALSE(clock.SleepUntil(stop.get_token(), clock.After(10s)));
  // Two waits above had 10 s deadlines, so a total below 5 s shows that both ended early.
  EXPECT_LT(clock.SteadyNow() - start, 5s);
}

// Advance lets go exactly the sleepers whose deadline it passes; a wake-up or a stop ends a
// sleep whatever the time.
TEST(ClockTest, FakeClockEndsTheSleepsWhoseDeadlineItPasses) {
  FakeClock clock(At(kLeapNoon));
  const SteadyTime t0 = clock.SteadyNow();
  // Declared before the futures and so destroyed after them: a future from std::async blocks in
  // its destructor until its thread ends, and the threads use these by reference.
  WakeQueue soon_wake, late_wake;
  std::stop_source stop;
  auto soon = std::async(std::launch::async,
                         [&] { return clock.WaitUntil(soon_wake, stop.get_token(), t0 + 1s); });
  auto late = std::async(std::launch::async,
                         [&] { return clock.WaitUntil(late_wake, stop.get_token(), t0 + 5s); });
  // Both threads must be asleep before time moves, or the count after the 999ms step would depend
  // on how fast they started.
  ASSERT_TRUE(clock.AwaitSleepers(2));
  clock.Advance(999ms);
  EXPECT_EQ(clock.Sleepers(), 2u);
  clock.Advance(1ms);
  EXPECT_FALSE(soon.get());  // the deadline came
  EXPECT_EQ(clock.SteadyNow() - t0, 1s);
  EXPECT_EQ(ToTS(clock.Now()), "2024-02-29T12:34:57Z");
  ASSERT_TRUE(clock.AwaitSleepers(1));
  ASSERT_TRUE(late_wake.Wake());
  EXPECT_TRUE(late.get());  // woken long before its deadline

  // The clock stays at t0 + 1s, far from this deadline, so the stop is what ends the sleep.
  auto stopped =
      std::async(std::launch::async, [&] { return clock.SleepUntil(stop.get_token(), t0 + 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(clock.Sleepers(), 0u);
  // A deadline already past does not sleep at all.
  EXPECT_TRUE(clock.SleepUntil(std::stop_source().get_token(), t0));
}

}  // namespace
}  // namespace vesk
