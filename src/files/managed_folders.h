// The folders the managed record names (the log folder, the saved-data root and the save folder,
// the outbox and its folders), judged by where they really lead before anything below them is
// read, walked or moved; and the places nothing of the manager's may read from or write into,
// which backup destinations are judged against too.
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
// A judgement holds for the moment it is made: callers judge again on every use, and do what
// they can relative to the resolved path it hands back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace vesk::files {

// A folder that must not be used; the text names it and says why.
inline const ErrorKind kManagedFolderRefused{"managed folder refused"};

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
};

// Where the folder resolves, when it may be used. Otherwise kManagedFolderRefused with a text
// that names the folder and the reason: it leads outside the install root, into or around the
// data directory (each of `data_dirs`, resolved), or into /proc, /sys or /dev, or it cannot be
// resolved at all. A folder that does not exist is judged by where it would be.
Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                       const std::vector<std::string>& data_dirs);
// The same against the server's data directory (DeniedCopyPaths).
Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder);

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

// A folder that must be a real folder where it lies, never a link (also one to a folder):
// kManagedFolderRefused naming it otherwise; the look's own failure (kFileNotExist for a
// missing one) as it is.
Status RequireRealFolder(FileSystem& fs, std::string_view label, const std::string& path);

}  // namespace vesk::files
