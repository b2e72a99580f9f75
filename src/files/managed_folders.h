// The managed folders judged and held against the server's own data directory (DeniedCopyPaths):
// base/held_folder.h with the data directory filled in, under the names the services use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/directory.h"
#include "base/error.h"
#include "base/game_folders.h"
#include "base/held_folder.h"

namespace vesk {
class FileSystem;
}  // namespace vesk

namespace vesk::files {

using vesk::FindProtectedPlace;
using vesk::GameFolders;
using vesk::HeldFolder;
using vesk::HoldManagedFolder;
using vesk::JudgeManagedFolder;
using vesk::kManagedFolderRefused;
using vesk::ManagedFolder;
using vesk::ProtectedItems;
using vesk::ProtectedPlace;
using vesk::RefusalMemo;
using vesk::WhenMissing;

// The game's folders over `fs` (null: the default), against the server's data directory: what a
// service that works in the game's folders holds instead of a file system.
GameFolders GameFoldersOn(std::shared_ptr<FileSystem> fs);

// JudgeManagedFolder against the server's data directory.
Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder);
// ProtectedItems::Look of the server's data directory.
ProtectedItems LookProtectedItems(FileSystem& fs);
// HoldManagedFolder against the server's data directory.
Result<HeldFolder> HoldManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                     WhenMissing missing = WhenMissing::kLeave, mode_t mode = 0755);

}  // namespace vesk::files
