// Instants, clocks and the time texts the system writes and reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

class WakeQueue;

// An instant in UTC with nanosecond precision (int64 ns since the Unix epoch, so years
// 1678..2262 are representable). `Time{}` is the Unix epoch; the "zero instant" of the
// stored formats (year 1) is kZeroTime.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
inline constexpr Time kZeroTime = Time::min();
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

// Stored form: UTC "YYYY-MM-DDTHH:MM:SS[.fraction]Z", fraction = up to nine digits with
// trailing zeros dropped, omitted when zero. kZeroTime gives "0001-01-01T00:00:00Z".
std::string ToTS(Time t);
// UTC to the second: "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatRFC3339Seconds(Time t);
// RFC 3339 to the second in the zone `offset` east of UTC: "Z" at zero, else "+hh:mm" or
// "-hh:mm" (time.Format with time.RFC3339).
std::string FormatRFC3339Offset(Time t, std::chrono::seconds offset);
// The same in the machine's local time zone.
std::string FormatRFC3339Local(Time t);
// RFC 3339 as Go's time.Parse reads it: upper-case "T" and "Z", optional fraction
// of any length ("," or "." as separator; digits past nine truncated), offset "Z" or
// "+hh:mm"/"-hh:mm". Field ranges are checked. Years outside the representable range fail.
Result<Time> ParseRFC3339(std::string_view text);
// The same parse over the whole range the text can write (years 0000 to 9999), for callers
// that only measure between instants and saturate instead of refusing distant years. The
// stored zero instant is simply year 1 here.
struct WideInstant {
  int64_t unix_seconds = 0;
  int64_t nanos = 0;  // 0 to 999999999
};
Result<WideInstant> ParseRFC3339Wide(std::string_view text);
// a - b in nanoseconds, limited to the int64 range (Go's Time.Sub).
Duration SaturatingSub(const WideInstant& a, const WideInstant& b);

// time.ParseDuration.
Result<Duration> ParseDuration(std::string_view text);
// Duration.Seconds().
double DurationSeconds(Duration d);
// A duration to the millisecond as messages write it: "0s"; under a second the whole
// milliseconds ("250ms"); then seconds with up to three decimals, trailing zeros dropped
// ("1s", "1.5s", "59.999s"), after whole minutes ("1m0s", "10m0s") and whole hours ("1h0m0s").
// What lies below a millisecond is dropped; a negative duration starts with "-".
std::string FormatDuration(Duration d);

// Unix nanoseconds of an instant.
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNanos(int64_t ns) { return Time(Duration(ns)); }
// The instant as whole seconds and nanoseconds since the epoch.
inline WideInstant ToWide(Time t) {
  int64_t ns = UnixNanos(t);
  int64_t secs = ns / 1000000000, rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return {secs, rem};
}

// The calendar fields of an instant in UTC (proleptic Gregorian).
struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
  unsigned weekday;  // 0 is Sunday
};
CivilTime ToCivil(const WideInstant& t);

// A point of the monotonic clock: intervals, deadlines and the rhythm of loops.
using SteadyTime = std::chrono::steady_clock::time_point;

// The one seam of time: the instant ("now"), the monotonic clock and the wait of every loop.
// Production uses the system clock; tests give a fake one (tests/support/fake_clock.h) that
// moves only when told to and ends the waits whose deadline it passes.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // The monotonic clock: only differences between two readings mean anything. By default the
  // real steady clock.
  virtual SteadyTime SteadyNow() const;
  // Sleeps until a wake-up is taken from `wake` (true), SteadyNow() reaches `deadline` or `stop`
  // is requested (false). By default on the real steady clock.
  virtual bool WaitUntil(WakeQueue& wake, const std::stop_token& stop, SteadyTime deadline) const;
  // How long a blocking system call (a poll of a socket) that waits for `deadline` may sleep in
  // real time before it looks at this clock again: by default what is left on the real clock.
  // A test clock answers a short slice, so that its deadlines pass soon after it moves.
  virtual Duration BlockingSlice(SteadyTime deadline) const;
  // A sleep that nothing but `stop` ends early: true when `deadline` came, false on stop.
  bool SleepUntil(const std::stop_token& stop, SteadyTime deadline) const;
  // The steady instant `d` from now.
  template <class Rep, class Period>
  SteadyTime After(std::chrono::duration<Rep, Period> d) const {
    return SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(d);
  }
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
  static const std::shared_ptr<Clock>& Instance();
};

// The current instant from the system clock.
Time Now();

}  // namespace vesk
