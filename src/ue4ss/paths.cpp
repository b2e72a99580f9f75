#include "ue4ss/paths.h"

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace vesk::ue4ss {

bool SupportedOnGOOS(std::string_view goos) { return EqualFold(TrimSpace(goos), "windows"); }

std::string TargetRootForGOOS(std::string_view install_root, std::string_view goos) {
  std::string_view platform = SupportedOnGOOS(goos) ? "Win64" : "Linux";
  return JoinPath({TrimSpace(install_root), "Pal", "Binaries", platform});
}

std::string RuntimeRootForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({TargetRootForGOOS(install_root, goos), "ue4ss"});
}

std::string LoaderPathForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({TargetRootForGOOS(install_root, goos), "dwmapi.dll"});
}

std::string RuntimeDLLPathForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({RuntimeRootForGOOS(install_root, goos), "UE4SS.dll"});
}

std::string ModsRootForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({RuntimeRootForGOOS(install_root, goos), "Mods"});
}

std::string QuentoRootForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({ModsRootForGOOS(install_root, goos), "Quento"});
}

std::string QuentoConfigPathForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({QuentoRootForGOOS(install_root, goos), "Scripts", "config.lua"});
}

std::string ModsJSONPathForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({ModsRootForGOOS(install_root, goos), "mods.json"});
}

std::string ModsTxtPathForGOOS(std::string_view install_root, std::string_view goos) {
  return JoinPath({ModsRootForGOOS(install_root, goos), "mods.txt"});
}

Markers MarkersForGOOS(std::string_view install_root, std::string_view goos) {
  Markers m;
  m.TargetRoot = TargetRootForGOOS(install_root, goos);
  m.RuntimeRoot = RuntimeRootForGOOS(install_root, goos);
  m.LoaderPath = LoaderPathForGOOS(install_root, goos);
  m.RuntimeDLLPath = RuntimeDLLPathForGOOS(install_root, goos);
  m.TargetRootExists = DirExists(m.TargetRoot);
  m.RuntimeRootExists = DirExists(m.RuntimeRoot);
  m.LoaderExists = FileExists(m.LoaderPath);
  m.RuntimeDLLExists = FileExists(m.RuntimeDLLPath);
  return m;
}

bool IsProtectedConfigRelativePath(std::string_view relative_path) {
  // Archive entries and callers may use either separator; both name the same file here, as
  // they do on the game's own platform.
  std::string path(TrimSpace(relative_path));
  std::replace(path.begin(), path.end(), '\\', '/');
  path = CleanPath(path);
  if (HasPrefix(path, "./")) path.erase(0, 2);
  return path == "ue4ss/Mods/mods.txt" || path == "ue4ss/Mods/mods.json" ||
         path == "ue4ss/UE4SS-settings.ini";
}

}  // namespace vesk::ue4ss
