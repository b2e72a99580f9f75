// The capability into the game's folders: it judges and holds against the manager's own places
// it was given, asked afresh at every judgement, and hands back only held folders.
#include "base/game_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

TEST(GameFoldersTest, JudgesAndHoldsAgainstTheOwnPlacesItWasGiven) {
  testing::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(base + "/data");
  std::atomic<int> asked{0};
  GameFolders folders = GameFoldersMaker::Over(nullptr, [&] {
    ++asked;
    return std::vector<std::string>{base + "/data"};
  });

  // A folder the operator named, made and held; what is done there is by name beneath it.
  auto held = folders.Hold({"managed log folder", base + "/game/Logs", ""}, WhenMissing::kMake);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_NE(held->dir, nullptr);
  ASSERT_TRUE(held->dir->MakeDir("Old", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/game/Logs/Old"));

  // The data directory, and a folder inside it, are refused with the reason, never held.
  for (const std::string& path : {base + "/data", base + "/data/Logs"}) {
    SCOPED_TRACE(path);
    auto refused = folders.Hold({"managed log folder", path, ""}, WhenMissing::kMake);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsError(refused.error(), kManagedFolderRefused)) << refused.error().message();
    EXPECT_FALSE(folders.Judge({"managed log folder", path, ""}));
  }
  EXPECT_FALSE(std::filesystem::exists(base + "/data/Logs"));
  // Asked at every judgement, not once.
  EXPECT_GE(asked.load(), 5);

  // Without own places nothing of the manager's is known to it, but /proc still is.
  const GameFolders bare = GameFoldersMaker::Over(nullptr);
  EXPECT_FALSE(bare.Judge({"managed log folder", "/proc/self", ""}));
  EXPECT_TRUE(bare.Judge({"managed log folder", base + "/game/Logs", ""}));
}

}  // namespace
}  // namespace vesk
