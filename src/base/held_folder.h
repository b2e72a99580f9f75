// The folders the managed record names (the log folder, the saved-data root and the save folder,
// the settings file's folder, the outbox and its folders), judged by where they really lead
// before anything below them is read, walked or moved, and held open for the work; and the
// places nothing of the manager's may read from or write into, which backup destinations are
// judged against too. files/managed_folders.h judges against the server's own data directory.
//
// Anyone who can write below the game's install root (the game, a mod, a user with a shell
// there) can put a link where one of these folders should be. Judged by its path as written,
// such a link would hand the manager's own secrets to a log reader or an archive, or let the
// outbox consumer move files out of any folder. So a folder is taken where it resolves (the
// links of its existing part followed, a missing rest as written): one derived from the install
// root must resolve inside the resolved install root (the root itself may be a link, to another
// disk say); one the operator named is taken where it resolves. Either way it is refused when,
// as written or as resolved, it is, lies inside or contains the server's data directory, or lies
// under /proc, /sys or /dev.
//
// A judgement on a path holds only for the moment it is made: a writer of the game's folders can
// exchange a real folder and a link between the judgement and the use. So a folder is used only
// as HoldManagedFolder hands it back: resolved once, then opened along the resolved path with no
// link followed on the way, checked by its descriptor (device and inode, not its name) against
// the data directory and /proc, /sys and /dev, and used through that descriptor for the whole
// pass: listed, read, made, moved and removed relative to it, never by its name again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/directory.h"
#include "base/error.h"

namespace vesk {

class FileSystem;

// A folder that must not be used; the text names it and says why.
inline const ErrorKind kManagedFolderRefused{"managed folder refused"};
// A file met in a managed folder that is one of the data directory's files under another name
// (ProtectedItems::IsDataFile): never read, listed or packed.
inline const ErrorKind kDataFileUnderAnotherName{
    "one of the server's data files under another name"};

// A name in a held folder that is not the kind of entry a step expected there (a link, a FIFO,
// a device or a socket where a regular file or a folder belongs); UnexpectedEntry's text.
inline const ErrorKind kUnexpectedEntry{"unexpected kind of entry"};

// What the entry `name` of `folder` is itself, a link not followed: "a regular file", "a folder",
// "a symbolic link", "a FIFO", "a character device", "a block device", "a socket", or "nothing"
// when it is missing (or cannot be looked at).
std::string DescribeEntry(Directory& folder, const std::string& name);
// kUnexpectedEntry for `name` in `folder`, which should have been `expected` ("a regular file",
// "a folder"): "<path> is a symbolic link, not a regular file; nothing was read from or written
// through it".
Error UnexpectedEntry(Directory& folder, const std::string& name, std::string_view expected);

// A place nothing of the manager's may read from or write into.
enum class ProtectedPlace {
  kNone,
  kDataDirectory,       // at or inside the server's data directory: its database, keys, tokens
  kAboveDataDirectory,  // a folder that holds the data directory
  kSystemFolder,        // at or inside /proc, /sys or /dev
};

// What `path` (absolute) meets: one of `data_dirs` (resolved) at or above it, or, when
// `or_containing`, below it; /proc, /sys or /dev at or above it. Lexical: the caller asks for
// the path as written and as resolved.
ProtectedPlace FindProtectedPlace(std::string_view path, const std::vector<std::string>& data_dirs,
                                  bool or_containing);

struct ManagedFolder {
  std::string_view label;  // what the folder is to the operator: "managed log folder"
  std::string_view path;   // as the managed record names it
  // The install root the path was derived from, which it must not leave once resolved; empty
  // for a folder the operator named.
  std::string_view install_root;
  // Whether a folder that holds the data directory may be used (a backup destination: only what
  // lies inside the data directory is out of bounds for a file written there, never read).
  bool may_hold_data_directory = false;
};

// Where the folder resolves, when it may be used. Otherwise kManagedFolderRefused with a text
// that names the folder and the reason: it leads outside the install root, into or around the
// data directory (each of `data_dirs`, resolved; around it only unless
// `may_hold_data_directory`), or into /proc, /sys or /dev, or it cannot be resolved at all. A
// folder that does not exist is judged by where it would be.
Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                       const std::vector<std::string>& data_dirs);

// The server's data directory and /proc, /sys and /dev as the kernel knows them (device and
// inode), looked at once per judgement, so that a folder or a file reached under another name
// (a hard link, a folder moved or mounted elsewhere) is still recognised.
class ProtectedItems {
 public:
  ProtectedItems() = default;
  // Looks at `data_dirs` (resolved paths) and their files now; a data directory that cannot be
  // looked at (not made yet) is judged by its path alone.
  static ProtectedItems Look(FileSystem& fs, const std::vector<std::string>& data_dirs);

  const std::vector<std::string>& data_dirs() const { return data_dirs_; }
  // Whether `info` is one of the files that lie in a data directory (its database and journal,
  // config.json, the certificate, the key, the token), whatever name it was reached by.
  bool IsDataFile(const FileInfo& info) const;
  // Whether `info` is a data directory itself.
  bool IsDataDirectory(const FileInfo& info) const;
  // What the held folder is or lies inside (a data directory, /proc, /sys or /dev: its folders
  // up to "/" are looked at through "..", which no link can redirect), else whether it holds a
  // data directory; kNone otherwise.
  Result<ProtectedPlace> PlaceOf(Directory& folder) const;

 private:
  std::vector<std::string> data_dirs_;
  std::vector<FileInfo> data_dir_items_;   // each data directory that exists
  std::vector<FileInfo> above_data_dirs_;  // the folders that hold one, up to "/"
  std::vector<FileInfo> system_items_;     // /proc, /sys, /dev
  std::vector<FileInfo> data_files_;       // what lies in a data directory
};

// What to do when the folder (or part of its way) does not exist.
enum class WhenMissing {
  kLeave,  // hand back no folder
  kMake,   // make it, each missing component below the last existing one (never through a link)
};

// A managed folder as HoldManagedFolder hands it back.
struct HeldFolder {
  std::string resolved;  // where the folder was found to lie
  // The folder, open; null when it does not exist (WhenMissing::kLeave).
  std::unique_ptr<Directory> dir;
  // What its files are checked against: no data directory file is read or listed through it.
  ProtectedItems protect;
};

// The folder, judged as JudgeManagedFolder judges it and then held, in one step: the install
// root (for a derived folder) or "/" (for one the operator named) is resolved once, the folder's
// components below that very resolution are taken component by component (a folder that does
// not lie below it is refused, "leads outside the install root"), the root is opened along its
// resolved path with no link followed, and the folder is reached from that descriptor by a
// descent that cannot leave it and follows no link (Directory::Descend), then the descriptor is
// checked (ProtectedItems::PlaceOf). A link on the root's way that another program re-points
// meanwhile can only refuse the folder for this pass; a link that appears on the way below the
// root refuses it too (kManagedFolderRefused, "changed while it was opened: ..."). Nothing is
// done by its name, and every refusal is an error, never an exception.
Result<HeldFolder> HoldManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                     const ProtectedItems& protect,
                                     WhenMissing missing = WhenMissing::kLeave, mode_t mode = 0755);

// The last refusal of a folder judged on every pass, so that a refusal that stands is logged
// once per reason rather than on every pass (and again once it comes back after the folder was
// accepted in between).
class RefusalMemo {
 public:
  // Notes `reason` ("" when the folder was accepted): whether it is a refusal other than the
  // last one noted.
  bool IsNew(const std::string& reason) {
    std::lock_guard lock(mu_);
    if (reason == last_) return false;
    last_ = reason;
    return !reason.empty();
  }

 private:
  std::mutex mu_;
  std::string last_;  // guarded by mu_
};

}  // namespace vesk
