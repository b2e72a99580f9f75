/*
 * Binds one file system to one source of own places and hands both to the free functions that
 * judge and hold managed folders, keeping no result between calls.
 */
#include "base/game_folders.h"

#include <utility>

#include "base/fs.h"

namespace vesk {

// A null `fs` is replaced here, so the methods below dereference `fs_` without a check.
GameFolders::GameFolders(std::shared_ptr<FileSystem> fs, DataDirs data_dirs)
    : fs_(fs ? std::move(fs) : FileSystem::Default()), data_dirs_(std::move(data_dirs)) {}

GameFolders GameFoldersMaker::Over(std::shared_ptr<FileSystem> fs,
                                   std::function<std::vector<std::string>()> data_dirs) {
  return GameFolders(std::move(fs), std::move(data_dirs));
}

std::vector<std::string> GameFolders::OwnPlaces() const {
  // Calling an empty std::function throws std::bad_function_call, hence the test first.
  return data_dirs_ ? data_dirs_() : std::vector<std::string>();
}

Result<std::string> GameFolders::Judge(const ManagedFolder& folder) const {
  return JudgeManagedFolder(*fs_, folder, OwnPlaces());
}

ProtectedItems GameFolders::LookProtectedItems() const {
  return ProtectedItems::Look(*fs_, OwnPlaces());
}

Result<HeldFolder> GameFolders::Hold(const ManagedFolder& folder, WhenMissing missing,
                                     mode_t mode) const {
  return HoldManagedFolder(*fs_, folder, LookProtectedItems(), missing, mode);
}

Result<HeldFolder> GameFolders::Hold(const ManagedFolder& folder, const ProtectedItems& protect,
                                     WhenMissing missing, mode_t mode) const {
  // Never asks `data_dirs_`: a place added after the caller's look goes unnoticed, unlike in the
  // overload above.
  return HoldManagedFolder(*fs_, folder, protect, missing, mode);
}

}  // namespace vesk
