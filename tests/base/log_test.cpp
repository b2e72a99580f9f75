/*
 * Checks the exact text of log lines: the time stamp, the key=value form of leveled records, and
 * the rules for quoting values. Capture redirects output into a string for its lifetime, and the
 * fatal path is tested in a separate process.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vesk {
namespace {

// The sink holds a pointer to this object, so a Capture must stay in place until its destructor
// removes the sink.
struct Capture {
  std::string out;
  Capture() {
    SetLogSinkForTesting([this](std::string_view line) { out.append(line); });
  }
  ~Capture() { SetLogSinkForTesting(nullptr); }
};

TEST(LogTest, PlainLineHasLocalStampAndNewline) {
  Capture c;
  Logf("config root: {}", "/tmp/x");
  EXPECT_TRUE(std::regex_match(
      c.out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config root: /tmp/x\n)")))
      << c.out;
}

TEST(LogTest, LeveledRecordQuotesValuesThatNeedIt) {
  Capture c;
  LogRecord("ERROR", "scheduled task failed",
            {{"task", "abc"}, {"error", "boom here"}, {"empty", ""}, {"eq", "a=b"}});
  EXPECT_NE(
      c.out.find(
          " ERROR scheduled task failed task=abc error=\"boom here\" empty=\"\" eq=\"a=b\"\n"),
      std::string::npos)
      << c.out;
}

TEST(LogTest, LeveledRecordQuotingFollowsTheTextHandler) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"del\x7f", "del\x7f"},          // nor does DEL
      {"<&>", "<&>"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\"b", "\"a\\\"b\""},
      {"tab\there", "\"tab\\there\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a written U+FFFD is quoted too
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const Case& c : cases) {
    Capture cap;
    // The leading space and trailing newline in the search pin the whole record after the stamp.
    LogRecord("WARN", "m", {{"k", c.value}});
    EXPECT_NE(cap.out.find(" WARN m k=" + c.want + "\n"), std::string::npos)
        << c.value << " -> " << cap.out;
  }
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  // The call runs in a child process, whose exit status and stderr are then matched, so the test
  // program itself survives.
  EXPECT_EXIT(Fatalf("load config: {}", "bad"), ::testing::ExitedWithCode(1), "load config: bad");
}

}  // namespace
}  // namespace vesk
