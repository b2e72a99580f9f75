// The way into the game's folders for code outside src/base. A service that works in the game's
// folders (the install root, the SteamCMD folder, a folder the operator named) receives a
// GameFolders, not a FileSystem: it can judge a managed folder and hold it, against the
// manager's own places it was given (its data directories), and nothing else. What it holds is a
// Directory, whose every operation is by name beneath the held descriptor, so such a service has
// no way to name a path at all, and the compiler refuses what a check of call shapes could only
// approximate (tests/layering/game_folders_fixture.cpp). The file system it works on stays
// private; a test gives it a wrapping double.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/held_folder.h"

namespace vesk {

class FileSystem;

class GameFolders {
 public:
  // The manager's own places (its data directories, resolved): nothing judged or held through
  // the capability may show them. Asked at every judgement, so a place made later is known.
  using DataDirs = std::function<std::vector<std::string>()>;

  // JudgeManagedFolder against the manager's own places.
  Result<std::string> Judge(const ManagedFolder& folder) const;
  // ProtectedItems::Look of the manager's own places.
  ProtectedItems LookProtectedItems() const;
  // HoldManagedFolder against the manager's own places, looked at now.
  Result<HeldFolder> Hold(const ManagedFolder& folder, WhenMissing missing = WhenMissing::kLeave,
                          mode_t mode = 0755) const;
  // The same against places looked at once for several holds.
  Result<HeldFolder> Hold(const ManagedFolder& folder, const ProtectedItems& protect,
                          WhenMissing missing = WhenMissing::kLeave, mode_t mode = 0755) const;

 private:
  // Made only by GameFoldersMaker (base/fs.h), which only the composition root, the manager's own
  // places and tests see: a consumer is handed its capability, it cannot make one over a file
  // system of its choosing.
  friend class GameFoldersMaker;
  // Over `fs` (null: the default file system), with the manager's own places `data_dirs` (null:
  // none).
  GameFolders(std::shared_ptr<FileSystem> fs, DataDirs data_dirs);

  std::vector<std::string> OwnPlaces() const;

  std::shared_ptr<FileSystem> fs_;
  DataDirs data_dirs_;
};

}  // namespace vesk
