#include "ue4ss/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vesk::ue4ss {
namespace {

TEST(Ue4ssPaths, SupportedOnlyOnWindows) {
  EXPECT_TRUE(SupportedOn(Platform::kWindows));
  EXPECT_FALSE(SupportedOn(Platform::kLinux));
  EXPECT_FALSE(SupportedOn(Platform::kOther));
  // Names as an operator might write them read as today's.
  EXPECT_TRUE(SupportedOn(ParsePlatform("  Windows \t")));
  EXPECT_FALSE(SupportedOn(ParsePlatform("windowsx")));
}

TEST(Ue4ssPaths, LayoutUnderTheInstallRoot) {
  const std::string root = "  /srv/Servers/Palworld ";
  EXPECT_EQ(TargetRoot(root, Platform::kWindows), "/srv/Servers/Palworld/Pal/Binaries/Win64");
  EXPECT_EQ(TargetRoot(root, Platform::kLinux), "/srv/Servers/Palworld/Pal/Binaries/Linux");
  EXPECT_EQ(RuntimeRoot(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss");
  EXPECT_EQ(LoaderPath(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/dwmapi.dll");
  EXPECT_EQ(RuntimeDLLPath(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/UE4SS.dll");
  EXPECT_EQ(ModsRoot(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods");
  EXPECT_EQ(QuentoRoot(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/Quento");
  EXPECT_EQ(QuentoConfigPath(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/Quento/Scripts/config.lua");
  EXPECT_EQ(ModsJSONPath(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/mods.json");
  EXPECT_EQ(ModsTxtPath(root, Platform::kWindows),
            "/srv/Servers/Palworld/Pal/Binaries/Win64/ue4ss/Mods/mods.txt");
  // The join cleans the result and skips an empty root.
  EXPECT_EQ(TargetRoot("/srv/pal/../pal//", Platform::kWindows), "/srv/pal/Pal/Binaries/Win64");
  EXPECT_EQ(TargetRoot("", Platform::kWindows), "Pal/Binaries/Win64");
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
  Markers none = FindMarkers(dir.path(), Platform::kWindows);
  EXPECT_EQ(none.TargetRoot, dir.path() + "/Pal/Binaries/Win64");
  EXPECT_EQ(none.RuntimeRoot, dir.path() + "/Pal/Binaries/Win64/ue4ss");
  EXPECT_EQ(none.LoaderPath, dir.path() + "/Pal/Binaries/Win64/dwmapi.dll");
  EXPECT_EQ(none.RuntimeDLLPath, dir.path() + "/Pal/Binaries/Win64/ue4ss/UE4SS.dll");
  EXPECT_FALSE(none.TargetRootExists || none.RuntimeRootExists || none.LoaderExists ||
               none.RuntimeDLLExists);

  // Loader present, runtime folder missing: partial files.
  dir.Write("Pal/Binaries/Win64/dwmapi.dll", "MZ");
  Markers partial = FindMarkers(dir.path(), Platform::kWindows);
  EXPECT_TRUE(partial.TargetRootExists);
  EXPECT_TRUE(partial.LoaderExists);
  EXPECT_FALSE(partial.RuntimeRootExists);
  EXPECT_FALSE(partial.RuntimeDLLExists);

  // A folder where the runtime library should be is not the library.
  ASSERT_EQ(mkdir((dir.path() + "/Pal/Binaries/Win64/ue4ss").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/Pal/Binaries/Win64/ue4ss/UE4SS.dll").c_str(), 0755), 0);
  Markers folder = FindMarkers(dir.path(), Platform::kWindows);
  EXPECT_TRUE(folder.RuntimeRootExists);
  EXPECT_FALSE(folder.RuntimeDLLExists);

  vesk::testing::TempDir full_dir;
  full_dir.Write("Pal/Binaries/Win64/dwmapi.dll", "MZ");
  full_dir.Write("Pal/Binaries/Win64/ue4ss/UE4SS.dll", "MZ");
  Markers full = FindMarkers(full_dir.path(), Platform::kWindows);
  EXPECT_TRUE(full.TargetRootExists && full.RuntimeRootExists && full.LoaderExists &&
              full.RuntimeDLLExists);
  // Another platform name looks elsewhere.
  EXPECT_FALSE(FindMarkers(full_dir.path(), Platform::kLinux).LoaderExists);
}

}  // namespace
}  // namespace vesk::ue4ss
