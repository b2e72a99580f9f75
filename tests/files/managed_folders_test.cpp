// The judgement of the folders the managed record names, on a temporary install root that other
// programs have rearranged with links: where each folder really leads decides.
#include "files/managed_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/racers.h"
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

// The folder is held where the judgement found it: opened without following any link from
// the resolved install root (or "/"), made when asked, and refused when a link stands on the
// way by the time it is opened, or when what was opened is the data directory by its identity.
TEST(ManagedFoldersTest, AFolderIsHeldWhereItWasJudged) {
  testing::TempDir dir;
  const std::string top = fs::canonical(dir.path()).string();
  const std::string data = top + "/config/VESK/server";
  const std::string real_root = top + "/disk/PalServer";
  const std::string root = top + "/PalServer";  // a link the operator made
  fs::create_directories(data);
  fs::create_directories(real_root + "/Pal/Saved/Logs");
  fs::create_symlink(real_root, root);
  fs::create_symlink(real_root + "/Pal/Saved/Logs", real_root + "/Pal/Saved/ToLogs");
  std::ofstream(real_root + "/Pal/Saved/Logs/Pal.log") << "log";
  FileSystem& files = *FileSystem::Default();
  const ProtectedItems protect = ProtectedItems::Look(files, {data});

  auto held =
      HoldManagedFolder(files, {"managed log folder", root + "/Pal/Saved/ToLogs", root}, protect);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_NE(held->dir, nullptr);
  EXPECT_EQ(held->resolved, real_root + "/Pal/Saved/Logs");
  EXPECT_EQ(held->dir->path(), real_root + "/Pal/Saved/Logs");
  EXPECT_TRUE(held->dir->OpenFile("Pal.log"));

  // Missing: left, or made below the install root.
  auto missing = HoldManagedFolder(files, {"outbox", root + "/Pal/Outbox/pending", root}, protect);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->dir, nullptr);
  EXPECT_FALSE(fs::exists(real_root + "/Pal/Outbox"));
  auto made = HoldManagedFolder(files, {"outbox", root + "/Pal/Outbox/pending", root}, protect,
                                WhenMissing::kMake);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_NE(made->dir, nullptr);
  EXPECT_TRUE(fs::is_directory(real_root + "/Pal/Outbox/pending"));

  // The data directory moved into the install root after it was looked at: the path says
  // nothing, the identity does.
  fs::rename(real_root + "/Pal/Saved/Logs", real_root + "/Pal/Saved/Logs-aside");
  fs::rename(data, real_root + "/Pal/Saved/Logs");
  auto moved =
      HoldManagedFolder(files, {"managed log folder", root + "/Pal/Saved/Logs", root}, protect);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "the managed log folder " + root +
                                         "/Pal/Saved/Logs leads into the server's data directory");
  fs::rename(real_root + "/Pal/Saved/Logs", data);
  fs::rename(real_root + "/Pal/Saved/Logs-aside", real_root + "/Pal/Saved/Logs");
  // A folder that holds the data directory, reached by a path the lexical check cannot see.
  auto above = HoldManagedFolder(files, {"backup destination", top + "/config", ""}, protect);
  ASSERT_FALSE(above);
  EXPECT_TRUE(IsError(above.error(), kManagedFolderRefused));
}

// A file of the data directory is known by its identity under any other name: a hard link in
// the log folder is one of them; a copy is not.
TEST(ManagedFoldersTest, DataFilesAreKnownUnderAnyName) {
  testing::TempDir dir;
  const std::string data = dir.Sub("config/VESK/server");
  fs::create_directories(data);
  std::ofstream(data + "/server-key.pem") << "key";
  fs::create_directories(dir.Sub("logs"));
  fs::create_hard_link(data + "/server-key.pem", dir.Sub("logs/Pal-key.log"));
  fs::copy_file(data + "/server-key.pem", dir.Sub("logs/copy.log"));
  FileSystem& files = *FileSystem::Default();
  const ProtectedItems protect = ProtectedItems::Look(files, {fs::canonical(data).string()});
  EXPECT_TRUE(protect.IsDataFile(*files.Lstat(dir.Sub("logs/Pal-key.log"))));
  EXPECT_FALSE(protect.IsDataFile(*files.Lstat(dir.Sub("logs/copy.log"))));
  EXPECT_TRUE(protect.IsDataDirectory(*files.Stat(data)));
  EXPECT_FALSE(protect.IsDataDirectory(*files.Stat(dir.Sub("logs"))));
}

// Another program exchanges the log folder with a link to the data directory as fast as it
// can while the folder is held again and again: each hold is refused or holds the real folder,
// and nothing listed through a held folder is ever a file of the data directory.
TEST(ManagedFoldersTest, AFolderExchangedWithALinkIsNeverHeldThere) {
  testing::TempDir dir;
  const std::string top = fs::canonical(dir.path()).string();
  const std::string data = top + "/config/VESK/server";
  const std::string root = top + "/PalServer";
  const std::string logs = root + "/Pal/Saved/Logs";
  fs::create_directories(data);
  fs::create_directories(logs);
  for (const char* name : {"vesk.db", "server-key.pem"}) {
    std::ofstream(data + "/" + name) << "secret";
    std::ofstream(logs + "/" + name) << "decoy";
  }
  fs::create_symlink(data, logs + "-link");
  FileSystem& files = *FileSystem::Default();
  const ProtectedItems protect = ProtectedItems::Look(files, {data});

  testing::Racers racers;
  std::atomic<int> exchanges{0};
  racers.Start([&] { testing::ExchangeWithLinks({logs}, exchanges); });
  int held_count = 0;
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto held = HoldManagedFolder(files, {"managed log folder", logs, root}, protect);
    if (!held) {
      EXPECT_TRUE(IsError(held.error(), kManagedFolderRefused)) << held.error().message();
      ++refused;
      continue;
    }
    ASSERT_NE(held->dir, nullptr);
    EXPECT_FALSE(protect.IsDataDirectory(*held->dir->Info()));
    ++held_count;
    auto listed = held->dir->List();
    ASSERT_TRUE(listed) << listed.error().message();
    for (const DirEntry& e : *listed) {
      auto file = held->dir->OpenFile(e.name);
      ASSERT_TRUE(file) << e.name;
      EXPECT_FALSE(protect.IsDataFile(file->info)) << e.name;
      std::string bytes(16, '\0');
      bytes.resize(*file->file->Read(0, bytes.data(), bytes.size()));
      EXPECT_EQ(bytes, "decoy") << e.name;
    }
  }
  racers.Stop();
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_GT(held_count, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vesk::files
