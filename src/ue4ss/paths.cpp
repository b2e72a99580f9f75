#include "ue4ss/paths.h"

#include <algorithm>

#include "base/fs.h"
#include "base/game_folders.h"
#include "base/held_folder.h"
#include "base/path.h"
#include "base/text.h"

namespace vesk::ue4ss {

bool SupportedOn(Platform platform) { return platform == Platform::kWindows; }

std::string_view BinariesFolder(Platform platform) {
  return platform == Platform::kWindows ? "Win64" : "Linux";
}

std::string TargetRoot(std::string_view install_root, Platform platform) {
  return JoinPath({TrimSpace(install_root), "Pal", "Binaries", BinariesFolder(platform)});
}

std::string RuntimeRoot(std::string_view install_root, Platform platform) {
  return JoinPath({TargetRoot(install_root, platform), "ue4ss"});
}

std::string LoaderPath(std::string_view install_root, Platform platform) {
  return JoinPath({TargetRoot(install_root, platform), "dwmapi.dll"});
}

std::string RuntimeDLLPath(std::string_view install_root, Platform platform) {
  return JoinPath({RuntimeRoot(install_root, platform), "UE4SS.dll"});
}

std::string ModsRoot(std::string_view install_root, Platform platform) {
  return JoinPath({RuntimeRoot(install_root, platform), "Mods"});
}

std::string QuentoRoot(std::string_view install_root, Platform platform) {
  return JoinPath({ModsRoot(install_root, platform), "Quento"});
}

std::string QuentoConfigPath(std::string_view install_root, Platform platform) {
  return JoinPath({QuentoRoot(install_root, platform), "Scripts", "config.lua"});
}

std::string ModsJSONPath(std::string_view install_root, Platform platform) {
  return JoinPath({ModsRoot(install_root, platform), "mods.json"});
}

std::string ModsTxtPath(std::string_view install_root, Platform platform) {
  return JoinPath({ModsRoot(install_root, platform), "mods.txt"});
}

Markers FindMarkers(std::string_view install_root, Platform platform) {
  return FindMarkers(install_root, platform, GameFoldersMaker::Over(nullptr));
}

Markers FindMarkers(std::string_view install_root, Platform platform, const GameFolders& folders) {
  Markers m;
  m.TargetRoot = TargetRoot(install_root, platform);
  m.RuntimeRoot = RuntimeRoot(install_root, platform);
  m.LoaderPath = LoaderPath(install_root, platform);
  m.RuntimeDLLPath = RuntimeDLLPath(install_root, platform);
  // Looked at through the held target folder: a link, a FIFO or a device a writer of the game's
  // folders left at a marker's name is no marker, and a folder that leads out of the install
  // root is none either.
  if (TrimSpace(install_root).empty()) return m;
  auto held = folders.Hold({"UE4SS target folder", m.TargetRoot, install_root}, ProtectedItems());
  if (!held || !held->dir) return m;
  m.TargetRootExists = true;
  auto regular = [](Directory& in, const std::string& name) {
    auto look = in.Lstat(name);
    return look && look->type == FileType::kRegular;
  };
  m.LoaderExists = regular(*held->dir, "dwmapi.dll");
  auto runtime = held->dir->OpenDir("ue4ss");
  if (!runtime) return m;
  m.RuntimeRootExists = true;
  m.RuntimeDLLExists = regular(**runtime, "UE4SS.dll");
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
