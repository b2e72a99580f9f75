#include "base/held_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/path.h"
#include "base/text.h"

namespace vesk {
namespace {

Error FolderRefusal(const ManagedFolder& folder, std::string_view why) {
  return Error(fmt::format("the {} {} {}", folder.label, folder.path, why))
      .AlsoIs(kManagedFolderRefused);
}

}  // namespace

std::string DescribeEntry(Directory& folder, const std::string& name) {
  struct stat st {};
  if (name.find('/') != std::string::npos ||
      ::fstatat(folder.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return "nothing";
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a folder";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "an entry of unknown kind";
  }
}

Error UnexpectedEntry(Directory& folder, const std::string& name, std::string_view expected) {
  const std::string path = folder.path() == "/" ? "/" + name : folder.path() + "/" + name;
  return Error(fmt::format("{} is {}, not {}; nothing was read from or written through it", path,
                           DescribeEntry(folder, name), expected))
      .AlsoIs(kUnexpectedEntry);
}

ProtectedPlace FindProtectedPlace(std::string_view path, const std::vector<std::string>& data_dirs,
                                  bool or_containing) {
  if (!IsAbsPath(path)) return ProtectedPlace::kNone;
  for (const std::string& data_dir : data_dirs) {
    if (PathWithin(data_dir, path)) return ProtectedPlace::kDataDirectory;
    if (or_containing && PathWithin(path, data_dir)) return ProtectedPlace::kAboveDataDirectory;
  }
  for (std::string_view system : {"/proc", "/sys", "/dev"}) {
    if (PathWithin(system, path)) return ProtectedPlace::kSystemFolder;
  }
  return ProtectedPlace::kNone;
}

namespace {

// Where a folder was judged to lie: beneath the install root (or "/") as it resolved for this
// judgement, `rel` below it.
struct Judged {
  std::string resolved;  // the folder
  std::string base;      // the install root, resolved; "/" for a folder the operator named
  std::string rel;       // the folder's components below `base` ("" for `base` itself)
};

// The judgement of JudgeManagedFolder. The install root is resolved once, here, and the folder
// is held from that very resolution: a link on the root's way that another program re-points
// meanwhile can only make the folder be refused for this pass, never held elsewhere.
Result<Judged> Judge(FileSystem& fs, const ManagedFolder& folder,
                     const std::vector<std::string>& data_dirs) {
  auto resolved = ResolveThroughExistingAncestor(fs, folder.path);
  if (!resolved) {
    return Fail(FolderRefusal(folder, "cannot be resolved: " + resolved.error().message()));
  }
  // Both as written and as resolved: a link in /proc such as /proc/self/cwd leads out of it.
  const std::string written = CleanPath(folder.path);
  const std::string* const paths[] = {&written, &*resolved};
  for (const std::string* path : paths) {
    switch (FindProtectedPlace(*path, data_dirs, !folder.may_hold_data_directory)) {
      case ProtectedPlace::kDataDirectory:
        return Fail(FolderRefusal(folder, "leads into the server's data directory"));
      case ProtectedPlace::kAboveDataDirectory:
        return Fail(FolderRefusal(folder, "contains the server's data directory"));
      case ProtectedPlace::kSystemFolder:
        return Fail(FolderRefusal(folder, "leads into /proc, /sys or /dev"));
      case ProtectedPlace::kNone:
        break;
    }
  }
  std::string base = "/";
  if (std::string_view root = TrimSpace(folder.install_root); !root.empty()) {
    auto root_resolved = ResolveThroughExistingAncestor(fs, root);
    if (!root_resolved) {
      return Fail(FolderRefusal(folder, "cannot be resolved: " + root_resolved.error().message()));
    }
    base = std::move(*root_resolved);
  }
  std::optional<std::string> rel = PathBelow(base, *resolved);
  if (!rel) return Fail(FolderRefusal(folder, "leads outside the install root"));
  return Judged{std::move(*resolved), std::move(base), std::move(*rel)};
}

}  // namespace

Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                       const std::vector<std::string>& data_dirs) {
  VESK_ASSIGN_OR_RETURN(Judged judged, Judge(fs, folder, data_dirs));
  return std::move(judged.resolved);
}

namespace {

bool Contains(const std::vector<FileInfo>& items, const FileInfo& info) {
  for (const FileInfo& item : items) {
    if (item.SameItem(info)) return true;
  }
  return false;
}

// The folders that hold `dir`, nearest first, up to "/" (which holds itself).
Result<std::vector<FileInfo>> FoldersAbove(Directory& dir) {
  std::vector<FileInfo> out;
  VESK_ASSIGN_OR_RETURN(FileInfo here, dir.Info());
  std::unique_ptr<Directory> at;
  Directory* current = &dir;
  // Deep enough for any real path; a loop of mounts cannot keep it going.
  for (int depth = 0; depth < 4096; ++depth) {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> parent, current->OpenParent());
    VESK_ASSIGN_OR_RETURN(FileInfo above, parent->Info());
    if (above.SameItem(here)) break;
    out.push_back(above);
    here = above;
    at = std::move(parent);
    current = at.get();
  }
  return out;
}

}  // namespace

ProtectedItems ProtectedItems::Look(FileSystem& fs, const std::vector<std::string>& data_dirs) {
  ProtectedItems out;
  out.data_dirs_ = data_dirs;
  for (const std::string& path : data_dirs) {
    // Resolved already; a data directory not made yet holds nothing to protect by identity.
    auto dir = fs.OpenDirectory(path);
    if (!dir) continue;
    auto self = (*dir)->Info();
    if (!self) continue;
    out.data_dir_items_.push_back(*self);
    if (auto above = FoldersAbove(**dir)) {
      out.above_data_dirs_.insert(out.above_data_dirs_.end(), above->begin(), above->end());
    }
    auto entries = (*dir)->List();
    if (!entries) continue;
    for (const DirEntry& entry : *entries) {
      if (auto info = (*dir)->Lstat(entry.name); info && info->type == FileType::kRegular) {
        out.data_files_.push_back(*info);
      }
    }
  }
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    if (auto info = fs.Lstat(system); info && info->is_dir()) out.system_items_.push_back(*info);
  }
  return out;
}

bool ProtectedItems::IsDataFile(const FileInfo& info) const { return Contains(data_files_, info); }

bool ProtectedItems::IsDataDirectory(const FileInfo& info) const {
  return Contains(data_dir_items_, info);
}

Result<ProtectedPlace> ProtectedItems::PlaceOf(Directory& folder) const {
  VESK_ASSIGN_OR_RETURN(FileInfo self, folder.Info());
  VESK_ASSIGN_OR_RETURN(std::vector<FileInfo> above, FoldersAbove(folder));
  above.insert(above.begin(), self);
  for (const FileInfo& item : above) {
    if (Contains(data_dir_items_, item)) return ProtectedPlace::kDataDirectory;
    if (Contains(system_items_, item)) return ProtectedPlace::kSystemFolder;
  }
  if (Contains(above_data_dirs_, self)) return ProtectedPlace::kAboveDataDirectory;
  return ProtectedPlace::kNone;
}

Result<HeldFolder> HoldManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                     const ProtectedItems& protect, WhenMissing missing,
                                     mode_t mode) {
  VESK_ASSIGN_OR_RETURN(Judged judged, Judge(fs, folder, protect.data_dirs()));
  // A link met on the way was put there after the resolution; anything else that fails the
  // open is said as it is. A folder missing on the way is only made below the install root.
  auto not_held = [&](const Error& err) -> Result<HeldFolder> {
    if (IsError(err, kFileNotExist) && missing == WhenMissing::kLeave) {
      return HeldFolder{std::move(judged.resolved), nullptr, protect};
    }
    if (IsError(err, kNotDirectory)) {
      return Fail(FolderRefusal(folder, "changed while it was opened: " + err.message()));
    }
    return Fail(FolderRefusal(folder, "cannot be opened: " + err.message()));
  };
  // Held from where the judgement vouches for the way: the install root as it was resolved for
  // it (itself possibly reached through a link the operator made), or "/", opened with no link
  // followed; the folder is reached from that descriptor and cannot leave it.
  auto opened = fs.OpenDirectory(judged.base);
  if (!opened) return not_held(opened.error());
  const std::optional<mode_t> make =
      missing == WhenMissing::kMake ? std::optional<mode_t>(mode) : std::nullopt;
  auto held = Directory::Descend(std::move(*opened), judged.rel, make);
  if (!held) return not_held(held.error());
  // Judged again by what was opened: a folder renamed onto the resolved path meanwhile (the
  // data directory itself, say) is recognised by its identity.
  VESK_ASSIGN_OR_RETURN(ProtectedPlace place, protect.PlaceOf(**held));
  switch (place) {
    case ProtectedPlace::kDataDirectory:
      return Fail(FolderRefusal(folder, "leads into the server's data directory"));
    case ProtectedPlace::kAboveDataDirectory:
      if (folder.may_hold_data_directory) break;
      return Fail(FolderRefusal(folder, "contains the server's data directory"));
    case ProtectedPlace::kSystemFolder:
      return Fail(FolderRefusal(folder, "leads into /proc, /sys or /dev"));
    case ProtectedPlace::kNone:
      break;
  }
  return HeldFolder{std::move(judged.resolved), std::move(*held), protect};
}

}  // namespace vesk
