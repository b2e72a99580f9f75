// A consumer of the game's folders. It builds only as it should be written (VESK_FIXTURE_FORM 0):
// holding a folder through the capability and acting by name beneath it. Each other form tries to
// name a path through the capability, and must not build (tests/layering/CMakeLists.txt).
#include <string>

#include "base/game_folders.h"

namespace vesk {

Status SaveNote(const GameFolders& folders, const std::string& path) {
  VESK_ASSIGN_OR_RETURN(HeldFolder held, folders.Hold({"managed log folder", path, ""}));
  if (!held.dir) return {};
#if VESK_FIXTURE_FORM == 1
  // A path member, asked of the capability itself.
  (void)folders.ReadFile(path);
#elif VESK_FIXTURE_FORM == 2
  // The capability taken as a file system.
  FileSystem& disk = folders;
  (void)disk.ReadFile(path);
#elif VESK_FIXTURE_FORM == 3
  // The file system it works on, reached past it.
  (void)folders.fs_->ReadFile(path);
#elif VESK_FIXTURE_FORM == 4
  // A file system handed back by it.
  (void)folders.fs().ReadFile(path);
#endif
  return held.dir->MakeDir("note", 0755);
}

}  // namespace vesk
