// The folders the manager makes for its own work in places other programs share (the system's
// temporary folder, a copy's destination in the game's folders): made under a fresh name with
// mode 0700, holding a marker that names the folder's own device and inode, locked (flock(2))
// while in use, and removed through the folder that holds them, by descriptor, never by a path.
//
// A process that dies during the work leaves its folder behind; a sweep at the next start takes
// only what is provably the manager's own: a folder owned by this account with mode 0700 that
// holds a marker of this account naming that very folder (or that holds nothing any more: one
// whose removal was cut short after its contents went), and that no live run holds locked.
// Anything else under such a name (another account's folder, one without the marker, the
// operator's backups folder renamed) is left as it is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/directory.h"
#include "base/error.h"

namespace vesk {

class FileSystem;

// The marker file an own folder holds: "<device>:<inode>\n" of the folder itself.
inline constexpr std::string_view kOwnFolderMarker = "made-by-vesk";

class OwnFolder {
 public:
  // Makes "<prefix><random>" in `parent` (which must outlive it) with mode 0700 and its marker,
  // holds it and locks it. Names already taken are passed by, as os.MkdirTemp does.
  static Result<std::unique_ptr<OwnFolder>> Make(Directory& parent, std::string_view prefix);
  // Removes it (Remove), dropping the result.
  ~OwnFolder();
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  Directory& dir() { return *dir_; }
  const std::string& name() const { return name_; }
  // Where it was made: the parent's path joined with its name.
  std::string path() const;
  // Removes what is in it through its descriptor and then its name, only while the name still
  // leads to it (Directory::RemoveAllOf); once.
  Status Remove();

 private:
  OwnFolder(Directory& parent, std::string name) : parent_(parent), name_(std::move(name)) {}

  Directory& parent_;
  const std::string name_;
  std::unique_ptr<Directory> dir_;  // null once removed
};

// Whether `folder` is one the manager made and no live run holds: owned by this account, mode
// 0700, holding a marker of this account that names it (or holding nothing), and not locked.
// When it is, it stays locked through `folder` until that is closed.
bool IsOwnLeftover(Directory& folder);

// The shared folder `path` (the system's temporary folder, say) held where it resolves, opened
// with no link on the way.
Result<std::unique_ptr<Directory>> HoldSharedFolder(FileSystem& fs, std::string_view path);

}  // namespace vesk
