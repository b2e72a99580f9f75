#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vesk {
namespace {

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
  EXPECT_TRUE(std::regex_match(c.out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config root: /tmp/x\n)")))
      << c.out;
}

TEST(LogTest, LeveledRecordQuotesValuesThatNeedIt) {
  Capture c;
  LogRecord("ERROR", "scheduled task failed",
            {{"task", "abc"}, {"error", "boom here"}, {"empty", ""}, {"eq", "a=b"}});
  EXPECT_NE(c.out.find(" ERROR scheduled task failed task=abc error=\"boom here\" empty=\"\" eq=\"a=b\"\n"),
            std::string::npos)
      << c.out;
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("load config: {}", "bad"), ::testing::ExitedWithCode(1), "load config: bad");
}

}  // namespace
}  // namespace vesk
