/*
 * Turns instants into calendar fields and RFC 3339 text, reads such text and duration strings
 * back, and supplies the default clock behaviour. The writers go through ToCivil and
 * FormatSeconds, then add a fraction or zone suffix. ParseRFC3339Wide yields whole seconds and
 * nanoseconds, which ParseRFC3339 narrows to an int64 count after a range check. Both text parsers
 * eat a view from the front and keep the original text whole for error messages. The Clock
 * defaults run on the real steady clock.
 */
#include "base/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <ctime>

#include "base/text.h"
#include "base/wake_queue.h"

namespace vesk {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The quoting of the time package's messages: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed, and a negative value shifted right would index outside kLowerHex.
    // The bytes C3 A9 come out as \xc3\xa9.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

CivilTime ToCivil(Time t) { return vesk::ToCivil(ToWide(t)); }

std::string FormatSeconds(const CivilTime& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits, or (when !fixed) one or two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out changes, so the caller's error quotes the text from the bad field
  // on. With fixed false, "7:05" yields 7 and leaves ":05".
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Needs a month from 1 to 12. The calendar library settles leap years: February gives 29 for 2024
// and 28 for 1900.
unsigned DaysIn(int month, int year) {
  return static_cast<unsigned>(
      (date::year(year) / date::month(static_cast<unsigned>(month)) / date::last).day());
}

// Error texts of Go's time parser.
Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return Errorf("parsing time {} as {}: cannot parse {} as {}", TimeQuote(value),
                TimeQuote(kRFC3339Layout), TimeQuote(rest), TimeQuote(elem));
}
Error OutOfRange(std::string_view value, std::string_view what) {
  return Errorf("parsing time {}: {} out of range", TimeQuote(value), what);
}

// Duration text units.
bool UnitNanos(std::string_view u, uint64_t& out) {
  static constexpr struct {
    std::string_view name;
    uint64_t nanos;
  } kUnits[] = {{"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
                {"ms", 1000000},     {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000}};
  for (const auto& unit : kUnits) {
    if (unit.name == u) {
      out = unit.nanos;
      return true;
    }
  }
  return false;
}

}  // namespace

CivilTime ToCivil(const WideInstant& t) {
  int64_t day_number = t.unix_seconds / 86400;
  int64_t second_of_day = t.unix_seconds % 86400;
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder.
  // Second -1 starts as day 0 with -1 and becomes day -1 with 86399, or 1969-12-31 23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day_number;
  }
  date::sys_days day{date::days(day_number)};
  date::year_month_day ymd(day);
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(second_of_day / 3600),
                   static_cast<unsigned>(second_of_day / 60 % 60),
                   static_cast<unsigned>(second_of_day % 60),
                   t.nanos,
                   date::weekday(day).c_encoding()};
}

std::string ToTS(Time t) {
  // kZeroTime is the smallest int64 count and would otherwise print as a date in 1677.
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  CivilTime c = ToCivil(t);
  std::string out = FormatSeconds(c);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", then ".005".
    // A nonzero value has a nonzero digit, so the trimming loop ends.
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Offset(Time t, std::chrono::seconds offset) {
  std::string out = FormatSeconds(ToCivil(t + offset));
  if (offset.count() == 0) return out + "Z";
  int64_t minutes = offset.count() / 60;
  char sign = '+';
  // With the sign taken off first, quotient and remainder are both non-negative: -12600 seconds is
  // -210 minutes, written "-03:30".
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  return out + fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

std::string FormatRFC3339Local(Time t) {
  // The offset is looked up for t itself, so daylight saving follows the instant written, not the
  // present. A failed lookup leaves it at 0, giving UTC.
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm local{};
  long offset = 0;
  if (localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  return FormatRFC3339Offset(t, seconds(offset));
}

std::string FormatRFC3339Seconds(Time t) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  return FormatSeconds(ToCivil(t)) + "Z";
}

Result<WideInstant> ParseRFC3339Wide(std::string_view text) {
  std::string_view v = text;
  // Year: exactly four digits.
  if (v.size() < 4 || !IsDigitAt(v, 0) || !IsDigitAt(v, 1) || !IsDigitAt(v, 2) ||
      !IsDigitAt(v, 3)) {
    return Fail(CannotParse(text, v, "2006"));
  }
  int year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  auto literal = [&](char c, std::string_view elem) -> Status {
    if (v.empty() || v[0] != c) return Fail(CannotParse(text, v, elem));
    v.remove_prefix(1);
    return {};
  };
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  VESK_RETURN_IF_ERROR(literal('-', "-"));
  if (!GetNum(v, true, month)) return Fail(CannotParse(text, v, "01"));
  if (month < 1 || month > 12) return Fail(OutOfRange(text, "month"));
  VESK_RETURN_IF_ERROR(literal('-', "-"));
  if (!GetNum(v, true, day)) return Fail(CannotParse(text, v, "02"));
  VESK_RETURN_IF_ERROR(literal('T', "T"));
  if (!GetNum(v, false, hour)) return Fail(CannotParse(text, v, "15"));
  if (hour >= 24) return Fail(OutOfRange(text, "hour"));
  VESK_RETURN_IF_ERROR(literal(':', ":"));
  if (!GetNum(v, true, minute)) return Fail(CannotParse(text, v, "04"));
  if (minute >= 60) return Fail(OutOfRange(text, "minute"));
  VESK_RETURN_IF_ERROR(literal(':', ":"));
  if (!GetNum(v, true, second)) return Fail(CannotParse(text, v, "05"));
  if (second >= 60) return Fail(OutOfRange(text, "second"));

  // Fraction: "." or "," and any number of digits; digits past nanoseconds are dropped.
  int64_t nanos = 0;
  // A separator with no digit after it stays in place, so "12:00:00.Z" fails at the zone step with
  // ".Z" as the unread rest.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigitAt(v, 1)) {
    size_t n = 1;
    int64_t scale = 100000000;
    while (IsDigitAt(v, n)) {
      // n is also the digit's place after the separator. For ".25" the sum is 2 * 100000000 + 5 *
      // 10000000 = 250000000.
      if (n <= 9) {
        nanos += (v[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    v.remove_prefix(n);
  }

  int64_t offset_seconds = 0;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':') return Fail(CannotParse(text, v, "Z07:00"));
    char sign = v[0];
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int oh = 0, om = 0;
    // A part that could not be read stays 0 and passes the range checks. So "+25:xx" is reported
    // as an hour out of range, "+xx:10" as a syntax error.
    bool bad = !GetNum(hh, true, oh) || !GetNum(mm, true, om) || (sign != '+' && sign != '-');
    // As in Go's time.Parse, a range problem of the parts that did read is reported before a
    // syntax problem, and the minute's before the hour's.
    if (om > 60) return Fail(OutOfRange(text, "time zone offset minute"));
    if (oh > 24) return Fail(OutOfRange(text, "time zone offset hour"));
    if (bad) return Fail(CannotParse(text, v, "Z07:00"));
    offset_seconds = (oh * 60 + om) * 60;
    if (sign == '-') offset_seconds = -offset_seconds;
    v.remove_prefix(6);
  }
  if (!v.empty()) {
    return Fail(Errorf("parsing time {}: extra text: {}", TimeQuote(text), TimeQuote(v)));
  }
  // The day is checked last, so syntax errors come first: February 30 with a broken zone fails on
  // the zone.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(month, year)) {
    return Fail(OutOfRange(text, "day"));
  }

  date::sys_days d = date::year(year) / date::month(static_cast<unsigned>(month)) /
                     date::day(static_cast<unsigned>(day));
  // Zone time is UTC plus the offset, hence the subtraction: 1970-01-02T00:00:00+01:00 gives 86400
  // - 3600 = 82800.
  int64_t secs = static_cast<int64_t>(d.time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset_seconds;
  return WideInstant{secs, nanos};
}

Result<Time> ParseRFC3339(std::string_view text) {
  // Seconds since the epoch in 64 bits first, then a range check for the nanosecond form.
  VESK_ASSIGN_OR_RETURN(WideInstant wide, ParseRFC3339Wide(text));
  // The stored zero instant reads back as itself.
  constexpr int64_t kYearOneSeconds = -62135596800;
  // Year 1 lies outside the int64 nanosecond range, so without this case the text ToTS writes for
  // kZeroTime would be refused below.
  if (wide.unix_seconds == kYearOneSeconds && wide.nanos == 0) return kZeroTime;
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000;
  // kMaxSecs is 9223372036. Refusing that edge second itself leaves room for the nanoseconds:
  // 9223372035 * 1000000000 + 999999999 still fits in int64.
  if (wide.unix_seconds >= kMaxSecs || wide.unix_seconds <= -kMaxSecs) {
    return Fail(OutOfRange(text, "year"));
  }
  return FromUnixNanos(wide.unix_seconds * 1000000000 + wide.nanos);
}

Duration SaturatingSub(const WideInstant& a, const WideInstant& b) {
  // Parsed years can lie nearly 10000 years apart, about 3e20 ns, more than int64 holds. A
  // negative nanos difference borrows by itself: {2, 0} minus {0, 500000000} is 1500000000.
  __int128 ns =
      (static_cast<__int128>(a.unix_seconds) - b.unix_seconds) * 1000000000 + (a.nanos - b.nanos);
  if (ns > INT64_MAX) return Duration(INT64_MAX);
  if (ns < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(ns));
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", TimeQuote(text))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // The running total may reach 2^63, one more than a positive Duration holds, so that the most
  // negative value can be read. Without a minus sign it is refused at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops growing at overflow, which is not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // The remaining digits are still consumed; otherwise the unit scan below would stop on
        // them and report a missing unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Fail(Errorf("time: missing unit in duration {}", TimeQuote(text)));
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (!UnitNanos(unit_text, unit)) {
      return Fail(
          Errorf("time: unknown unit {} in duration {}", TimeQuote(unit_text), TimeQuote(text)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5s", f is 5 and scale is 10, which adds 5 * (1000000000 / 10) = 500000000. Anything
    // below a nanosecond is cut off.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(-total));  // -2^63 wraps to itself
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

double DurationSeconds(Duration d) {
  int64_t ns = d.count();
  // Seconds and remainder are converted separately, because a large nanosecond count has more
  // digits than a double can hold.
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(rem) / 1e9;
}

std::string FormatDuration(Duration d) {
  // The cast truncates toward zero, so a negative duration under a millisecond becomes 0 and
  // prints "0s" without a sign.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string out;
  uint64_t u = static_cast<uint64_t>(ms);
  if (ms < 0) {
    out += '-';
    u = 0 - u;
  }
  if (u == 0) return out + "0s";
  if (u < 1000) return out + std::to_string(u) + "ms";
  // 3723040 ms gives 1 hour, 62 % 60 = 2 minutes, 3 seconds and 40 ms. The 40 is padded through
  // 1040 to "040" and trimmed, so the text is "1h2m3.04s".
  const uint64_t hours = u / 3600000, minutes = u / 60000 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(u / 1000 % 60);
  if (uint64_t frac = u % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out + "s";
}

SteadyTime Clock::SteadyNow() const { return std::chrono::steady_clock::now(); }

Duration Clock::BlockingSlice(SteadyTime deadline) const {
  // Negative once the deadline has passed. SteadyNow is virtual, so an overriding clock's own
  // reading counts here.
  return std::chrono::duration_cast<Duration>(deadline - SteadyNow());
}

bool Clock::WaitUntil(WakeQueue& wake, const std::stop_token& stop, SteadyTime deadline) const {
  // The queue compares the deadline with the real steady clock, not with SteadyNow(), so a clock
  // that overrides one needs to override the other.
  return wake.WaitUntil(stop, deadline);
}

bool Clock::SleepUntil(const std::stop_token& stop, SteadyTime deadline) const {
  // A queue of its own that nobody wakes: only the deadline or the stop ends the sleep.
  WakeQueue never;
  (void)WaitUntil(never, stop, deadline);
  // The wait returns false for both endings, so the stop token decides. A stop requested by now
  // wins even if the deadline also came.
  return !stop.stop_requested();
}

Time SystemClock::Now() const {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

const std::shared_ptr<Clock>& SystemClock::Instance() {
  static const std::shared_ptr<Clock> instance = std::make_shared<SystemClock>();
  return instance;
}

Time Now() { return SystemClock{}.Now(); }

}  // namespace vesk
