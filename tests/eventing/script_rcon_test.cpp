/*
 * Exercises the rules for server commands sent by scripts: cleaning the command text, reading and
 * bounding the timeout, the preview reply, cutting long replies and the rate limit. Most of the
 * checks are tables, whose loops compare a result with the one expected for that row. The limiter
 * tests pass in a FakeSteady clock, so tokens refill only when a test advances it and nothing has
 * to sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "script/rcon.h"
#include "script_values.h"

namespace vesk::eventing {

using script::AllowServerCommand;
using script::ClampRCONTimeout;
using script::NewRCONRateLimiter;
using script::NormalizeRCONCommand;
using script::ParseRCONTimeout;
using script::PreviewRCONResponse;
using script::RCONRateLimiter;
using script::ScriptValue;
using script::TruncatedRCONResponse;
using script::TruncateRCONResponse;

namespace {

using namespace std::chrono_literals;
using V = ScriptValue;

TEST(ScriptRCONTest, NormalizeCommand) {
  struct Case {
    std::string command;
    std::string want;  // the command, or the error
  };
  const std::string kRequired = "a server command is required";
  const std::string kBreaks = "server commands cannot contain line breaks or null characters";
  // Trimming comes before the check for breaks: "Save\n" passes as "Save", while a break between
  // other characters is refused. The row with a null byte gives its length, 13, because a plain
  // literal would end at the null and test only "Broadcast a".
  const Case cases[] = {
      {"  ShowPlayers ", "ShowPlayers"},
      {"   ", kRequired},
      {"", kRequired},
      {"Broadcast a\nb", kBreaks},
      {"Broadcast a\rb", kBreaks},
      {std::string("Broadcast a\0b", 13), kBreaks},
      {"Save\n", "Save"},
      {"\r\nSave\r\n", "Save"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = NormalizeRCONCommand(c.command);
    // Success and error share one string column, so a command wrongly accepted or refused shows up
    // as a text mismatch.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.command;
  }
}

TEST(ScriptRCONTest, Timeouts) {
  const std::string kPositive = "timeout must be greater than zero";
  const std::string kTooLong = "timeout must not exceed 30s";
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    V value;
    std::string want;  // nanoseconds, or the error
  };
  // Numbers are seconds, so 0.5 gives 500000000 ns. Undefined, null and blank text fall back to 5
  // s, but an explicit zero is an error. 9.3e9 s would be 9.3e18 ns, more than a signed 64-bit
  // count holds, and must still come out as too long; the oversized "9999999999h" is reported as
  // invalid instead.
  const Case cases[] = {
      {V(), "5000000000"},
      {V::Null(), "5000000000"},
      {V::FromNumber(0.5), "500000000"},
      {V::FromNumber(30), "30000000000"},
      {V::FromNumber(31), kTooLong},
      {V::FromNumber(0), kPositive},
      {V::FromNumber(-1), kPositive},
      {V::FromNumber(1e-10), kPositive},  // below a nanosecond
      {V::FromNumber(kNaN), kPositive},
      {V::FromNumber(kInf), kTooLong},
      {V::FromNumber(-kInf), kPositive},
      {V::FromNumber(1e300), kTooLong},
      {V::FromNumber(9.3e9), kTooLong},
      {V::FromString("500ms"), "500000000"},
      {V::FromString(" 1m "), kTooLong},
      {V::FromString("1.5s"), "1500000000"},
      {V::FromString("30s"), "30000000000"},
      {V::FromString("30.000000001s"), kTooLong},
      {V::FromString("250\xC2\xB5s"), "250000"},
      {V::FromString("5"), "invalid timeout \"5\"; use values like 500ms, 1s, or 3s"},
      {V::FromString("0"), kPositive},
      {V::FromString("-1s"), kPositive},
      {V::FromString(""), "5000000000"},
      {V::FromString("  "), "5000000000"},
      {V::FromString("9999999999h"),
       "invalid timeout \"9999999999h\"; use values like 500ms, 1s, or 3s"},
      {V::FromBool(true), "invalid timeout \"true\"; use values like 500ms, 1s, or 3s"},
      {V::EmptyObject(), "invalid timeout \"{}\"; use values like 500ms, 1s, or 3s"},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseRCONTimeout(c.value);
    EXPECT_EQ(got ? std::to_string(got->count()) : got.error().message(), c.want)
        << c.value.String();
  }
  // The upper bound is inclusive: exactly 30 s passes and one nanosecond more fails.
  EXPECT_EQ(*ClampRCONTimeout(30s), Duration(30s));
  EXPECT_EQ(ClampRCONTimeout(30s + 1ns).error().message(), kTooLong);
  EXPECT_EQ(ClampRCONTimeout(Duration::zero()).error().message(), kPositive);
}

TEST(ScriptRCONTest, PreviewResponse) {
  EXPECT_EQ(PreviewRCONResponse("  Info "), "[preview rcon response for Info]");
  EXPECT_EQ(PreviewRCONResponse(" \n"), "[preview rcon response]");
}

std::string NumberedLines(int n, std::string_view sep = "\n") {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += sep;
    out += "line " + std::to_string(i);
  }
  return out;
}

TEST(ScriptRCONTest, TruncateResponse) {
  // The two lines hold 16000 + 384 = 16384 bytes without the newline between them. The last row
  // expects both kept, so that newline does not count towards the limit, and the single byte "c"
  // is what passes it.
  std::string long_reply(16000, 'a');
  long_reply.append("\n").append(384, 'b');
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
    bool truncated;
  };
  // Blank lines after the 64th do not mark a reply as truncated. A first line that is too long
  // leaves empty text with the flag set.
  const Case cases[] = {
      {"empty", "", "", false},
      {"lines trimmed, blank ones dropped, CR LF as LF", "  a \r\n\r\n\tb\r\n  \n", "a\nb", false},
      {"a lone CR stays inside a line", "a\rb\n", "a\rb", false},
      {"64 lines and blank ones after", NumberedLines(64) + "\n\n  \r\n", NumberedLines(64), false},
      {"70 lines", NumberedLines(70, "\r\n"), NumberedLines(64), true},
      {"one line of 20000 bytes", std::string(20000, 'x'), "", true},
      {"the line that passes 16384 bytes is dropped whole", long_reply + "\nc", long_reply, true},
  };
  for (const auto& c : cases) {
    TruncatedRCONResponse got = TruncateRCONResponse(c.reply);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
  }
}

using testing::FakeSteady;

TEST(ScriptRCONTest, RateLimiter) {
  FakeSteady clock(std::chrono::seconds(1));
  std::shared_ptr<RCONRateLimiter> limiter = NewRCONRateLimiter(clock.Fn());
  int allowed = 0;
  for (int i = 0; i < 9; ++i) allowed += limiter->Allow();
  EXPECT_EQ(allowed, 8);  // nine at once: the ninth is refused
  EXPECT_FALSE(limiter->Allow());
  clock.Advance(249ms);
  EXPECT_FALSE(limiter->Allow());
  // The refused call at 249 ms must not discard the partial refill: 249 + 1 ms together earn the
  // one token.
  clock.Advance(1ms);
  EXPECT_TRUE(limiter->Allow());  // 250 ms later, one more
  EXPECT_FALSE(limiter->Allow());

  // A clock that goes back adds nothing; two seconds of quiet refill the bucket, no more.
  clock.Advance(-10s);
  EXPECT_FALSE(limiter->Allow());
  // Undoes the step back and adds 5 s, enough for 20 tokens at one per 250 ms, yet the cap lets
  // only 8 of the 20 calls through.
  clock.Advance(10s + 5s);
  allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += limiter->Allow();
  EXPECT_EQ(allowed, 8);

  // No limiter means no limit. The next check relies on the loop above having emptied the bucket.
  EXPECT_TRUE(AllowServerCommand(nullptr));
  EXPECT_FALSE(AllowServerCommand(limiter.get()));
}

TEST(ScriptRCONTest, RateLimiterSharedByThreads) {
  FakeSteady clock(std::chrono::seconds(1));
  std::shared_ptr<RCONRateLimiter> limiter = NewRCONRateLimiter(clock.Fn());
  std::atomic<int> allowed{0};
  {
    // The jthreads join when this block closes, so the total is read only after the last call.
    std::vector<std::jthread> threads;
    // The clock stands still, so 800 calls compete for 8 tokens; a race in taking them could admit
    // more.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) allowed += limiter->Allow();
      });
    }
  }
  EXPECT_EQ(allowed.load(), 8);
}

}  // namespace
}  // namespace vesk::eventing
