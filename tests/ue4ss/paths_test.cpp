#include "ue4ss/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vesk::ue4ss {
namespace {

TEST(Ue4ssPaths, SupportedOnlyOnWindows) {
  EXPECT_TRUE(SupportedOnGOOS("windows"));
  EXPECT_TRUE(SupportedOnGOOS("  Windows \t"));
  EXPECT_TRUE(SupportedOnGOOS("WINDOWS"));
  EXPECT_FALSE(SupportedOnGOOS("linux"));
  EXPECT_FALSE(SupportedOnGOOS(""));
  EXPECT_FALSE(SupportedOnGOOS("windowsx"));
}

TEST(Ue4ssPaths, LayoutUnderTheInstallRoot) {
  const std::string root = "  /srv/Servers/Palworld ";
  EXPECT_EQ(TargetRootForGOOS(root, "WINDOWS"), "/srv/Servers/Palworld/Pal/Binaries/Win64");
  EXPECT_EQ(TargetRootForGOOS(root, "linux"), "/srv/Servers/Palworld/Pal/Binaries/Linux");
  EXPECT_EQ(RuntimeRootForGOOS(root, "windows"), "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss");
  EXPECT_EQ(LoaderPathForGOOS(root, "windows"),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/dwmapi.dll");
  EXPECT_EQ(RuntimeDLLPathForGOOS(root, "windows"),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/UE4SS.dll");
  EXPECT_EQ(ModsRootForGOOS(root, "windows"),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods");
  EXPECT_EQ(QuentoRootForGOOS(root, "windows"),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/Quento");
  EXPECT_EQ(QuentoConfigPathForGOOS(root, "windows"),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/Quento/Scripts/config.lua");
  EXPECT_EQ(ModsJSONPathForGOOS(root, "windows"),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/mods.json");
  EXPECT_EQ(ModsTxtPathForGOOS(root, "windows"),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/mods.txt");
  // The join cleans the result and skips an empty root.
  EXPECT_EQ(TargetRootForGOOS("/srv/pal/../pal//", "windows"), "/srv/pal/Pal/Binaries/Win64");
  EXPECT_EQ(TargetRootForGOOS("", "windows"), "Pal/Binaries/Win64");
}

TEST(Ue4ssPaths, ProtectedConfigFiles) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"ue4ss/Mods/mods.txt", true},
      {"ue4ss\\Mods\\mods.txt", true},
      {"ue4ss/Mods/../Mods/mods.json", true},
      {"  ./ue4ss/UE4SS-settings.ini ", true},
      {"ue4ss//Mods/./mods.json", true},
      {"UE4SS/Mods/mods.txt", false},
      {"ue4ss/Mods/Quento/Scripts/config.lua", false},
      {"ue4ss/Mods/mods.txt.bak", false},
      {"dwmapi.dll", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProtectedConfigRelativePath(c.path), c.want) << c.path;
  }
}

TEST(Ue4ssPaths, MarkersReportWhatExists) {
  vesk::testing::TempDir dir;
  Markers none = MarkersForGOOS(dir.path(), "windows");
  EXPECT_EQ(none.TargetRoot, dir.path() + "/Pal/Binaries/Win64");
  EXPECT_EQ(none.RuntimeRoot, dir.path() + "/Pal/Binaries/Win64/ue4ss");
  EXPECT_EQ(none.LoaderPath, dir.path() + "/Pal/Binaries/Win64/dwmapi.dll");
  EXPECT_EQ(none.RuntimeDLLPath, dir.path() + "/Pal/Binaries/Win64/ue4ss/UE4SS.dll");
  EXPECT_FALSE(none.TargetRootExists || none.RuntimeRootExists || none.LoaderExists ||
               none.RuntimeDLLExists);

  // Loader present, runtime folder missing: partial files.
  dir.Write("Pal/Binaries/Win64/dwmapi.dll", "MZ");
  Markers partial = MarkersForGOOS(dir.path(), "windows");
  EXPECT_TRUE(partial.TargetRootExists);
  EXPECT_TRUE(partial.LoaderExists);
  EXPECT_FALSE(partial.RuntimeRootExists);
  EXPECT_FALSE(partial.RuntimeDLLExists);

  // A folder where the runtime library should be is not the library.
  ASSERT_EQ(mkdir((dir.path() + "/Pal/Binaries/Win64/ue4ss").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/Pal/Binaries/Win64/ue4ss/UE4SS.dll").c_str(), 0755), 0);
  Markers folder = MarkersForGOOS(dir.path(), "windows");
  EXPECT_TRUE(folder.RuntimeRootExists);
  EXPECT_FALSE(folder.RuntimeDLLExists);

  vesk::testing::TempDir full_dir;
  full_dir.Write("Pal/Binaries/Win64/dwmapi.dll", "MZ");
  full_dir.Write("Pal/Binaries/Win64/ue4ss/UE4SS.dll", "MZ");
  Markers full = MarkersForGOOS(full_dir.path(), " Windows ");
  EXPECT_TRUE(full.TargetRootExists && full.RuntimeRootExists && full.LoaderExists &&
              full.RuntimeDLLExists);
  // Another platform name looks elsewhere.
  EXPECT_FALSE(MarkersForGOOS(full_dir.path(), "linux").LoaderExists);
}

}  // namespace
}  // namespace vesk::ue4ss
