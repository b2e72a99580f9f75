// Where UE4SS and the quento mod live under the game server's install root, whether UE4SS is
// present, and which of its configuration files an update must leave alone. The game's layout
// keeps its Windows names; elements are joined with "/".
#pragma once

#include <string>
#include <string_view>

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

// True when the name, trimmed, is "windows" in any letter case.
bool SupportedOnGOOS(std::string_view goos);
// <root>/Pal/Binaries/Win64 for "windows", <root>/Pal/Binaries/Linux for any other name.
std::string TargetRootForGOOS(std::string_view install_root, std::string_view goos);
std::string RuntimeRootForGOOS(std::string_view install_root, std::string_view goos);
std::string LoaderPathForGOOS(std::string_view install_root, std::string_view goos);
std::string RuntimeDLLPathForGOOS(std::string_view install_root, std::string_view goos);
std::string ModsRootForGOOS(std::string_view install_root, std::string_view goos);
std::string QuentoRootForGOOS(std::string_view install_root, std::string_view goos);
std::string QuentoConfigPathForGOOS(std::string_view install_root, std::string_view goos);
std::string ModsJSONPathForGOOS(std::string_view install_root, std::string_view goos);
std::string ModsTxtPathForGOOS(std::string_view install_root, std::string_view goos);
// The four paths and whether each exists (folders for the roots, files for the libraries).
Markers MarkersForGOOS(std::string_view install_root, std::string_view goos);
// True for the loader settings and the two mod lists, given relative to the target folder.
bool IsProtectedConfigRelativePath(std::string_view relative_path);

}  // namespace vesk::ue4ss
