// What SteamCMD's output lines say about a job, and how its streams are cut into lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "install/internal.h"

namespace vesk::install::internal {
namespace {

struct Case {
  std::string line;
  std::string phase;    // "" = no change
  std::string message;  // "" = the fallback stays
  std::optional<int> percent;
};

TEST(DeriveProgressTest, EveryLineOfTheFakeSteamCMD) {
  const std::string kFallback = "fallback summary";
  const std::vector<Case> cases = {
      {"[  0%] Checking for available updates...", "preparing", "Checking for available updates.",
       0},
      {"[----] Verifying installation...", "validating", "Validating installed files.",
       std::nullopt},
      {"[  0%] Downloading update...", "downloading", "Downloading managed server files.", 0},
      {"[ 45%] Downloading update (17,358 of 38,574 KB)...", "downloading",
       "Downloading managed server files.", 45},
      {"[----] Download complete.", "downloading", "Downloading managed server files.",
       std::nullopt},
      {"[----] Extracting package...", "installing", "Extracting downloaded content.",
       std::nullopt},
      {"[----] Installing update...", "installing", "Installing managed server files.",
       std::nullopt},
      {"[----] Update complete, launching Steamcmd...", "validating",
       "Finishing managed install/update.", std::nullopt},
      {"Connecting anonymously to Steam Public...OK", "preparing",
       "Logging in to Steam anonymously.", std::nullopt},
      {"Waiting for client config...OK", "preparing", "Logging in to Steam anonymously.",
       std::nullopt},
      {"Waiting for user info...OK", "preparing", "Logging in to Steam anonymously.", std::nullopt},
      {" Update state (0x3) reconfiguring, progress: 0.00 (0 / 0)", "installing",
       "Installing managed server files.", 0},
      // "downloading," carries no trailing space: no phase, only the percentage.
      {" Update state (0x61) downloading, progress: 45.23 (3758096384 / 8308523418)", "", "", 45},
      // 99.50 rounds half away from zero.
      {" Update state (0x81) verifying update, progress: 99.50 (8267981000 / 8308523418)", "", "",
       100},
      {" Update state (0x101) committing, progress: 100.00 (8308523418 / 8308523418)", "installing",
       "Installing managed server files.", 100},
      {"Success! App '2394010' fully installed.", "validating", "Finishing managed install/update.",
       std::nullopt},
      // 0.29 * 100 falls just below 29 in double precision and is cut toward zero.
      {"download 29/100", "", "", 28},
      {"download 1/3", "", "", 33},
      {"download 5/0", "", "", std::nullopt},
      {"Loading Steam API...OK", "", "", std::nullopt},
      // The bracket form wants an integer; the state form is clamped.
      {"[99999999999999999999%] x", "", "", std::nullopt},
      {"[ 250%] x", "", "", 100},
      {"UPDATE STATE (0x5) Something, PROGRESS: 12.5", "", "", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DerivedProgress got = DeriveProgress(c.line, kFallback);
    EXPECT_EQ(got.phase, c.phase);
    EXPECT_EQ(got.message, c.message.empty() ? kFallback : c.message);
    EXPECT_EQ(got.percent, c.percent);
  }
}

std::vector<std::string> Split(const std::vector<std::string>& chunks, size_t max_bytes,
                               bool finish = true) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, max_bytes);
  for (const std::string& c : chunks) splitter.Feed(c);
  if (finish) splitter.Finish();
  return lines;
}

TEST(LineSplitterTest, LinesEndAtLineFeedsAndLongLinesAreCut) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split({"a\r\nb\n", "c"}, 100), (V{"a", "b", "c"}));
  EXPECT_EQ(Split({"par", "tial\r", "\nnext\n"}, 100), (V{"partial", "next"}));
  EXPECT_EQ(Split({"a\rb\n"}, 100), (V{"a\rb"})) << "only a CR before the LF is dropped";
  EXPECT_EQ(Split({"\n\n"}, 100), (V{"", ""}));
  EXPECT_EQ(Split({"tail"}, 100, /*finish=*/false), V{});
  // At most max_bytes of a line, the rest counted and said, whether the line arrives at once or
  // in pieces; the next line starts whole.
  EXPECT_EQ(Split({"abcdefghij\nk\n"}, 4), (V{"abcd [line cut: 6 bytes left out]", "k"}));
  EXPECT_EQ(Split({"ab", "cd", "ef", "\n"}, 4), (V{"abcd [line cut: 2 bytes left out]"}));
  EXPECT_EQ(Split({"abcd\n"}, 4), (V{"abcd"}));
  EXPECT_EQ(Split({"abcd", "\n"}, 4), (V{"abcd"}));
  EXPECT_EQ(Split({"abcd\r\n"}, 4), (V{"abcd"})) << "the CR is no part of the line";
  EXPECT_EQ(Split({"abcd", "e"}, 4), (V{"abcd [line cut: 1 bytes left out]"}));
  EXPECT_EQ(Split({std::string(3 << 20, 'x') + "\n"}, 4), (V{"xxxx [line cut: 3.0 MiB left out]"}));
  // Never inside a character: the two bytes of "é" stay together or go together.
  EXPECT_EQ(Split({"abc\xC3\xA9z\n"}, 4), (V{"abc [line cut: 3 bytes left out]"}));
}

}  // namespace
}  // namespace vesk::install::internal
