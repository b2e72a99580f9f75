/*
 * Forwards to the general folder functions in vesk, adding what DeniedCopyPaths yields for the
 * same file system, worked out anew rather than stored here.
 */
#include "files/managed_folders.h"

#include <utility>

#include "files/file_copy.h"

namespace vesk::files {

GameFolders GameFoldersOn(std::shared_ptr<FileSystem> fs) {
  std::shared_ptr<FileSystem> own = fs ? std::move(fs) : FileSystem::Default();
  // The lambda copies the shared pointer, so the file system lives as long as the callback, which
  // computes the paths when run.
  return GameFoldersMaker::Over(own, [own] { return DeniedCopyPaths(*own); });
}

Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder) {
  return vesk::JudgeManagedFolder(fs, folder, DeniedCopyPaths(fs));
}

ProtectedItems LookProtectedItems(FileSystem& fs) {
  return ProtectedItems::Look(fs, DeniedCopyPaths(fs));
}

Result<HeldFolder> HoldManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                     WhenMissing missing, mode_t mode) {
  return vesk::HoldManagedFolder(fs, folder, LookProtectedItems(fs), missing, mode);
}

}  // namespace vesk::files
