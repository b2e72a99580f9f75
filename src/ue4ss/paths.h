// Where UE4SS and the quento mod live under the game server's install root, whether UE4SS is
// present, and which of its configuration files an update must leave alone. The game's layout
// keeps its Windows names; elements are joined with "/".
#pragma once

#include <string>
#include <string_view>

#include "base/platform.h"

namespace vesk {
class GameFolders;
}

namespace vesk::ue4ss {

struct Markers {
  std::string TargetRoot;
  std::string RuntimeRoot;
  std::string LoaderPath;
  std::string RuntimeDLLPath;
  bool TargetRootExists = false;
  bool RuntimeRootExists = false;
  bool LoaderExists = false;
  bool RuntimeDLLExists = false;

  bool operator==(const Markers&) const = default;
};

// The managed UE4SS package is the Windows build: true for Windows only.
bool SupportedOn(Platform platform);
// The game's folder under Pal/Binaries: "Win64" on Windows, "Linux" on any other platform.
std::string_view BinariesFolder(Platform platform);
// <root>/Pal/Binaries/Win64 on Windows, <root>/Pal/Binaries/Linux on any other platform.
std::string TargetRoot(std::string_view install_root, Platform platform);
std::string RuntimeRoot(std::string_view install_root, Platform platform);
std::string LoaderPath(std::string_view install_root, Platform platform);
std::string RuntimeDLLPath(std::string_view install_root, Platform platform);
std::string ModsRoot(std::string_view install_root, Platform platform);
std::string QuentoRoot(std::string_view install_root, Platform platform);
std::string QuentoConfigPath(std::string_view install_root, Platform platform);
std::string ModsJSONPath(std::string_view install_root, Platform platform);
std::string ModsTxtPath(std::string_view install_root, Platform platform);
// The four paths and whether each exists (folders for the roots, regular files for the
// libraries), looked at through `folders` (the operating system's when not given) from the target
// folder held as base/held_folder.h holds a folder derived from the install root: no link is
// followed below the install root, and nothing exists for an empty install root.
Markers FindMarkers(std::string_view install_root, Platform platform);
Markers FindMarkers(std::string_view install_root, Platform platform, const GameFolders& folders);
// True for the loader settings and the two mod lists, given relative to the target folder.
bool IsProtectedConfigRelativePath(std::string_view relative_path);

}  // namespace vesk::ue4ss
