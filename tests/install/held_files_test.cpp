// The copies the jobs make inside the game's folders, on trees a writer of the staging archive
// or of the game's folders shaped: one bounded walk, whatever the depth.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "fakes/install_fakes.h"
#include "install/internal.h"
#include "support/folder_chain.h"
#include "support/temp_dir.h"

namespace vesk::install::internal {
namespace {

namespace fs = std::filesystem;

// "d/d/…/d": `levels` folders of the chain.
std::string ChainRel(size_t levels) {
  std::string rel = "d";
  for (size_t i = 1; i < levels; ++i) rel += "/d";
  return rel;
}

// A staging tree far deeper than any walk goes (an archive's entry can name one): the copy ends
// with the walk's bound, naming the folder where it stopped, and copies nothing deeper.
TEST(CopyTreeTest, AStagingTreeDeeperThanTheBoundEndsTheCopyWithAnError) {
  vesk::testing::TempDir dir;
  fs::create_directories(dir.Sub("staging"));
  fs::create_directories(dir.Sub("target"));
  dir.Write("staging/dwmapi.dll", "loader");
  vesk::testing::FolderChain chain(dir.Sub("staging"), "d", static_cast<int>(kMaxWalkDepth) + 60);
  ASSERT_TRUE(chain.ok());
  FileSystem& files = *FileSystem::Default();
  auto from = files.OpenDirectory(dir.Sub("staging"));
  auto to = files.OpenDirectory(dir.Sub("target"));
  ASSERT_TRUE(from && to);

  Status st = CopyTree(**from, **to, CopyTreeRules{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kTooDeep)) << st.error().message();
  EXPECT_EQ(st.error().message(), "walk " + dir.Sub("staging/" + ChainRel(kMaxWalkDepth)) +
                                      ": too many levels of folders");
  EXPECT_TRUE(fs::is_directory(dir.Sub("target/" + ChainRel(kMaxWalkDepth))));
  EXPECT_FALSE(fs::exists(dir.Sub("target/" + ChainRel(kMaxWalkDepth + 1))));
  // The walk stopped before the file after the chain.
  EXPECT_FALSE(fs::exists(dir.Sub("target/dwmapi.dll")));
  vesk::testing::FolderChain::RemoveExisting(dir.Sub("target"), "d", kMaxWalkDepth);
}

// Within the bound the whole tree is copied, each folder made in the copy of the one above it:
// a protected file already there is kept, a skipped folder left out, a file the walk meets
// after coming back up lands in its own folder.
TEST(CopyTreeTest, ATreeWithinTheBoundIsCopiedWhole) {
  vesk::testing::TempDir dir;
  dir.Write("staging/a/b/c/deep.txt", "deep");
  dir.Write("staging/a/after.txt", "after");
  dir.Write("staging/keep.ini", "archive's");
  dir.Write("staging/Runtime/skipped.txt", "no");
  dir.Write("staging/z.txt", "z");
  dir.Write("target/keep.ini", "operator's");
  FileSystem& files = *FileSystem::Default();
  auto from = files.OpenDirectory(dir.Sub("staging"));
  auto to = files.OpenDirectory(dir.Sub("target"));
  ASSERT_TRUE(from && to);
  Status st =
      CopyTree(**from, **to,
               CopyTreeRules{.keep = [](const std::string& rel) { return rel == "keep.ini"; },
                             .skip = [](const std::string& rel) { return rel == "Runtime"; }});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(vesk::testing::ReadAll(dir.Sub("target/a/b/c/deep.txt")), "deep");
  EXPECT_EQ(vesk::testing::ReadAll(dir.Sub("target/a/after.txt")), "after");
  EXPECT_EQ(vesk::testing::ReadAll(dir.Sub("target/keep.ini")), "operator's");
  EXPECT_EQ(vesk::testing::ReadAll(dir.Sub("target/z.txt")), "z");
  EXPECT_FALSE(fs::exists(dir.Sub("target/Runtime")));
}

// The climb for the payload from the program's folders: a complete "Mods/Quento" that lies in the
// install root or the SteamCMD folder (as written or where it leads) was put there by a writer of
// the game's folders and is passed by; the program's own, further up, is found.
TEST(BundledQuentoTest, APayloadInTheGamesFoldersIsNotTheProgramsOwn) {
  vesk::testing::TempDir dir;
  const std::string top = fs::canonical(dir.path()).string();
  const std::string own = vesk::testing::WriteQuentoPayload(top);
  const std::string game = top + "/srv/game";
  const std::string steamcmd = top + "/srv/steamcmd";
  const std::string outside = top + "/srv/elsewhere";
  for (const std::string& d : {game + "/Pal/Binaries/Win64", steamcmd + "/bin", outside}) {
    fs::create_directories(d);
  }
  // A writer of the game's folders puts complete payloads in them, and a link to one beside a
  // folder outside them.
  vesk::testing::WriteQuentoPayload(game + "/Pal");
  vesk::testing::WriteQuentoPayload(steamcmd);
  fs::create_directories(top + "/srv/elsewhere/Mods");
  fs::create_symlink(game + "/Pal/Mods/Quento", outside + "/Mods/Quento");
  FileSystem& files = *FileSystem::Default();
  const std::vector<std::string> game_folders = {game, steamcmd};

  struct Case {
    std::string candidate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {game + "/Pal/Binaries/Win64", own},
      {steamcmd + "/bin", own},
      {outside, own},
      {top + "/srv", own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(ResolveBundledQuentoRootImpl(files, {c.candidate}, game_folders), c.want);
  }
  // A payload that lies there by the time it is copied is refused, nothing copied.
  fs::create_directories(dir.Sub("mod"));
  auto mod = files.OpenDirectory(dir.Sub("mod"));
  ASSERT_TRUE(mod);
  Status copied = CopyBundledQuento(files, outside + "/Mods/Quento", **mod, {}, game_folders);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), outside +
                                          "/Mods/Quento lies in the game's folders and is not the "
                                          "program's own");
  EXPECT_TRUE(fs::is_empty(dir.Sub("mod")));
  ASSERT_TRUE(CopyBundledQuento(files, own, **mod, {}, game_folders));
  EXPECT_TRUE(fs::exists(dir.Sub("mod/Scripts/main.lua")));
}

}  // namespace
}  // namespace vesk::install::internal
