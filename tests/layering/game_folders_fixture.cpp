// A consumer of the game's folders. It builds only as it should be written (VESK_FIXTURE_FORM 0):
// holding a folder through the capability and acting by name beneath it. Each other form tries to
// name a path, through the capability or around it with what its headers bring, and must not
// build (tests/layering/CMakeLists.txt). What a type cannot refuse (a system call by path with
// its own libc header included) is refused by scripts/check-held-folders.sh.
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
#elif VESK_FIXTURE_FORM == 5
  // The default file system, asked for by name beside the capability.
  (void)FileSystem::Default()->ReadFile(path);
#elif VESK_FIXTURE_FORM == 6
  // A free path function of the file system's header.
  (void)ReadFile(path);
#elif VESK_FIXTURE_FORM == 7
  // A free removal by path.
  (void)RemoveAll(path);
#elif VESK_FIXTURE_FORM == 8
  // The standard library's file system, which none of the capability's headers brings.
  std::filesystem::remove(path);
#elif VESK_FIXTURE_FORM == 9
  // The C library's open by path, which none of the capability's headers brings.
  (void)::open(path.c_str(), 0);
#elif VESK_FIXTURE_FORM == 10
  // The C streams by path, which none of the capability's headers brings.
  (void)::fopen(path.c_str(), "r");
#elif VESK_FIXTURE_FORM == 11
  // A capability made by the consumer itself over a file system of its choosing.
  const GameFolders mine(nullptr, nullptr);
  (void)mine;
#elif VESK_FIXTURE_FORM == 13
  // The same through the maker, which only the file system's header declares.
  (void)GameFoldersMaker::Over(nullptr);
#elif VESK_FIXTURE_FORM == 12
  // A hold around the capability, over a file system of its own.
  (void)HoldManagedFolder(*FileSystem::Default(), {"managed log folder", path, ""}, held.protect);
#endif
  return held.dir->MakeDir("note", 0755);
}

}  // namespace vesk
