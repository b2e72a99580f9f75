/*
 * Makes private working folders in shared places, removes them, and recognises those that a dead
 * process left behind. Make creates, opens, locks and marks a folder, in that order, and Remove or
 * the destructor takes it away again. IsOwnLeftover tests for the same mode, marker text and lock
 * that Make sets up, so a change to one must be matched in the other.
 */
#include "base/own_folder.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/ids.h"

namespace vesk {
namespace {

std::string MarkerText(const FileInfo& info) {
  return fmt::format("{}:{}\n", info.device, info.inode);
}

bool Lock(Directory& folder) { return ::flock(folder.descriptor(), LOCK_EX | LOCK_NB) == 0; }

// As many tries as os.MkdirTemp makes before it gives up on names that are taken.
constexpr int kNameAttempts = 10000;

}  // namespace

Result<std::unique_ptr<OwnFolder>> OwnFolder::Make(Directory& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = std::string(prefix) + RandomID().substr(0, 12);
    Status made = parent.MakeDir(name, 0700);
    if (!made) {
      // Only a taken name leads to another try; any other error, or running out of attempts, is
      // returned.
      if (IsError(made.error(), kFileExists) && attempt + 1 < kNameAttempts) continue;
      return Fail(made.error());
    }
    std::unique_ptr<OwnFolder> own(new OwnFolder(parent, std::move(name)));
    auto dir = parent.OpenDir(own->name_);
    // dir_ is still null here, so the destructor would remove nothing; the new folder has to be
    // deleted by name.
    if (!dir) {
      (void)parent.RemoveDir(own->name_);
      return Fail(dir.error());
    }
    own->dir_ = std::move(*dir);
    // From here on the destructor removes it, through its descriptor.
    if (!Lock(*own->dir_)) return Fail(ErrnoError("flock", own->path(), errno));
    VESK_ASSIGN_OR_RETURN(FileInfo info, own->dir_->Info());
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> marker,
                          own->dir_->NewWritableFile(
                              std::string(kOwnFolderMarker),
                              WriteOptions{.mode = 0600, .exclusive = true, .exact_mode = true}));
    VESK_RETURN_IF_ERROR(marker->Append(MarkerText(info)));
    VESK_RETURN_IF_ERROR(marker->Close());
    return own;
  }
}

OwnFolder::~OwnFolder() { (void)Remove(); }

std::string OwnFolder::path() const {
  return parent_.path() == "/" ? "/" + name_ : parent_.path() + "/" + name_;
}

Status OwnFolder::Remove() {
  if (!dir_) return {};
  // dir_ is emptied first, so a second call, such as the destructor's, returns success without
  // another attempt even if this one fails.
  std::unique_ptr<Directory> dir = std::move(dir_);
  return parent_.RemoveAllOf(name_, *dir);
}

bool IsOwnLeftover(Directory& folder) {
  auto info = folder.Info();
  if (!info || info->owner != ::geteuid() || info->mode != 0700) return false;
  FileInfo marker_info;
  auto marker = folder.ReadRegularFile(std::string(kOwnFolderMarker), 64, &marker_info);
  if (marker) {
    if (marker_info.owner != ::geteuid() || *marker != MarkerText(*info)) return false;
  } else {
    // With no marker text to compare, just an empty folder passes. A marker that exists but can't
    // be read is still an entry, so it refuses the folder.
    auto entries = folder.List();
    if (!entries || !entries->empty()) return false;
  }
  // A live run holds it locked.
  return Lock(folder);
}

Result<std::unique_ptr<Directory>> HoldSharedFolder(FileSystem& fs, std::string_view path) {
  VESK_ASSIGN_OR_RETURN(std::string resolved, ResolveThroughExistingAncestor(fs, path));
  return fs.OpenDirectory(resolved);
}

}  // namespace vesk
