// The judgement of the folders the managed record names, on a temporary install root that other
// programs have rearranged with links: where each folder really leads decides.
#include "files/managed_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;

TEST(ManagedFoldersTest, AFolderIsJudgedWhereItLeads) {
  testing::TempDir dir;
  const std::string top = fs::canonical(dir.path()).string();
  const std::string data = top + "/config/VESK/server";
  const std::string real_root = top + "/disk/PalServer";
  const std::string root = top + "/PalServer";  // the install root, a link to another disk
  fs::create_directories(data);
  fs::create_directories(real_root + "/Pal/Saved/Logs");
  fs::create_directories(top + "/elsewhere");
  fs::create_symlink(real_root, root);
  fs::create_symlink(data, real_root + "/Pal/Saved/ToData");
  fs::create_symlink(top + "/elsewhere", real_root + "/Pal/Saved/ToElsewhere");
  fs::create_symlink(real_root + "/Pal/Saved/Logs", real_root + "/Pal/Saved/ToLogs");
  const std::vector<std::string> data_dirs = {data};

  struct Case {
    std::string path;
    std::string install_root;  // empty: named by the operator
    std::string want;          // the resolved path, or "refused: <why>"
  };
  const std::vector<Case> cases = {
      {root + "/Pal/Saved/Logs", root, real_root + "/Pal/Saved/Logs"},
      {root + "/Pal/Saved/ToLogs", root, real_root + "/Pal/Saved/Logs"},
      {root + "/Pal/Saved/Missing/Deeper", root, real_root + "/Pal/Saved/Missing/Deeper"},
      {root + "/Pal/Saved/ToData", root, "refused: leads into the server's data directory"},
      {root + "/Pal/Saved/ToData/missing", root, "refused: leads into the server's data directory"},
      {root + "/Pal/Saved/ToElsewhere", root, "refused: leads outside the install root"},
      {root + "/Pal/Saved/ToElsewhere/new", root, "refused: leads outside the install root"},
      // Named by the operator: taken where it leads, but never at or around the data directory.
      {root + "/Pal/Saved/ToElsewhere", "", top + "/elsewhere"},
      {root + "/Pal/Saved/ToData", "", "refused: leads into the server's data directory"},
      {top + "/config", "", "refused: contains the server's data directory"},
      {data, "", "refused: leads into the server's data directory"},
      {"/proc/self/cwd", "", "refused: leads into /proc, /sys or /dev"},
      {"/dev/shm/outbox", "", "refused: leads into /proc, /sys or /dev"},
  };
  FileSystem& files = *FileSystem::Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.install_root);
    auto judged =
        JudgeManagedFolder(files, {"managed log folder", c.path, c.install_root}, data_dirs);
    if (!c.want.starts_with("refused: ")) {
      ASSERT_TRUE(judged) << judged.error().message();
      EXPECT_EQ(*judged, c.want);
      continue;
    }
    ASSERT_FALSE(judged) << *judged;
    EXPECT_TRUE(IsError(judged.error(), kManagedFolderRefused));
    EXPECT_EQ(judged.error().message(),
              "the managed log folder " + c.path + " " + c.want.substr(9));
  }
}

TEST(ManagedFoldersTest, RealFoldersOnly) {
  testing::TempDir dir;
  fs::create_directories(dir.Sub("real"));
  fs::create_symlink(dir.Sub("real"), dir.Sub("link"));
  dir.Write("file", "x");
  FileSystem& files = *FileSystem::Default();
  EXPECT_TRUE(RequireRealFolder(files, "outbox folder", dir.Sub("real")));
  for (const auto& [name, why] :
       {std::pair<std::string, std::string>{"link", "is a link, not a folder"},
        {"file", "is not a folder"}}) {
    Status st = RequireRealFolder(files, "outbox folder", dir.Sub(name));
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(IsError(st.error(), kManagedFolderRefused));
    EXPECT_EQ(st.error().message(), "the outbox folder " + dir.Sub(name) + " " + why);
  }
  Status missing = RequireRealFolder(files, "outbox folder", dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kFileNotExist));
}

}  // namespace
}  // namespace vesk::files
