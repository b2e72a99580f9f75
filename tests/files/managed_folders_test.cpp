// The judgement of the folders the managed record names, on a temporary install root that other
// programs have rearranged with links: where each folder really leads decides.
#include "files/managed_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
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
      auto bytes = ReadOpenedFile(std::move(*file), e.name, 16);
      ASSERT_TRUE(bytes) << e.name;
      EXPECT_EQ(*bytes, "decoy") << e.name;
    }
  }
  racers.Stop();
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_GT(held_count, 0);
  EXPECT_GT(refused, 0);
}

// A writer that owns the folder above the install root re-points a link on the root's way
// between two looks of the hold: after the `switch_after`-th resolution through the link, it
// leads to another copy of the install root, whose path is as long as the first, shorter or
// longer.
class RePointingFileSystem final : public FileSystemWrapper {
 public:
  RePointingFileSystem(std::string link, std::string other, int switch_after)
      : FileSystemWrapper(FileSystem::Default()),
        link_(std::move(link)),
        other_(std::move(other)),
        switch_after_(switch_after) {}

  Result<std::string> RealPath(const std::string& path) override {
    auto out = base().RealPath(path);
    if (path.starts_with(link_) && ++calls_ == switch_after_) {
      // Replaced in one step, as a writer would.
      fs::create_symlink(other_, link_ + ".new");
      fs::rename(link_ + ".new", link_);
    }
    return out;
  }

 private:
  const std::string link_;
  const std::string other_;
  const int switch_after_;
  int calls_ = 0;
};

// However the root's way changes between the looks of one hold, the folder is held beneath the
// install root as it was resolved for the judgement, and where the judgement says, or refused
// with the reason; no folder is made anywhere else, and nothing is thrown.
TEST(ManagedFoldersTest, ALinkOnTheRootsWayRePointedDuringAHoldNeverLeadsItElsewhere) {
  testing::TempDir dir;
  const std::string top = fs::canonical(dir.path()).string();
  const std::string first = top + "/t/AAAA";
  const std::vector<std::string> others = {top + "/t/BBBB", top + "/t/C",
                                           top + "/t/DDDDDDDDDDDDDDDD"};
  std::set<std::string> prepared;
  for (const std::string& target : {first, others[0], others[1], others[2]}) {
    fs::create_directories(target + "/root/Pal/Saved");
    for (const char* rel : {"", "/root", "/root/Pal", "/root/Pal/Saved"}) {
      prepared.insert(target + rel);
    }
  }
  const std::string way = top + "/way";
  const std::string root = way + "/root";
  const ProtectedItems protect = ProtectedItems::Look(*FileSystem::Default(), {top + "/data"});
  struct Case {
    std::string path;
    WhenMissing missing;
  };
  const std::vector<Case> cases = {{root + "/Pal/Saved/Outbox", WhenMissing::kMake},
                                   {root + "/Pal/Saved", WhenMissing::kLeave},
                                   {root + "/Pal", WhenMissing::kLeave}};
  for (const Case& c : cases) {
    for (const std::string& other : others) {
      for (int switch_after = 1; switch_after <= 5; ++switch_after) {
        SCOPED_TRACE(c.path + " re-pointed to " + other + " after look " +
                     std::to_string(switch_after));
        fs::remove(way);
        fs::create_symlink(first, way);
        RePointingFileSystem files(way, other, switch_after);
        Result<HeldFolder> held = Fail(Error("not run"));
        EXPECT_NO_THROW(held =
                            HoldManagedFolder(files, {"outbox", c.path, root}, protect, c.missing));
        std::string made_at;  // where the hold says the folder lies
        if (!held) {
          EXPECT_TRUE(IsError(held.error(), kManagedFolderRefused)) << held.error().message();
        } else if (held->dir == nullptr) {
          ADD_FAILURE() << "nothing held, though " << held->resolved << " is there";
        } else {
          made_at = held->resolved;
          // What was held is the folder where the judgement says it lies.
          struct stat there {};
          EXPECT_TRUE(::stat(held->resolved.c_str(), &there) == 0 &&
                      held->dir->Info()->inode == there.st_ino)
              << held->resolved << " is not what was held";
          EXPECT_TRUE(PathWithin(first + "/root", held->resolved) ||
                      PathWithin(other + "/root", held->resolved))
              << held->resolved;
        }
        // Nothing made in any copy but the folder held.
        std::set<std::string> folders;
        for (const auto& e : fs::recursive_directory_iterator(top + "/t")) {
          folders.insert(e.path().string());
        }
        std::set<std::string> want = prepared;
        if (!made_at.empty()) want.insert(made_at);
        EXPECT_EQ(folders, want);
        for (const std::string& f : folders) {
          if (!prepared.contains(f)) fs::remove_all(f);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk::files
