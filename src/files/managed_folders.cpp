#include "files/managed_folders.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "files/file_copy.h"

namespace vesk::files {
namespace {

Error FolderRefusal(const ManagedFolder& folder, std::string_view why) {
  return Error(fmt::format("the {} {} {}", folder.label, folder.path, why))
      .AlsoIs(kManagedFolderRefused);
}

}  // namespace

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

Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder,
                                       const std::vector<std::string>& data_dirs) {
  auto resolved = ResolveThroughExistingAncestor(fs, folder.path);
  if (!resolved) {
    return Fail(FolderRefusal(folder, "cannot be resolved: " + resolved.error().message()));
  }
  // Both as written and as resolved: a link in /proc such as /proc/self/cwd leads out of it.
  const std::string written = CleanPath(folder.path);
  const std::string* const paths[] = {&written, &*resolved};
  for (const std::string* path : paths) {
    switch (FindProtectedPlace(*path, data_dirs, true)) {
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
  if (!TrimSpace(folder.install_root).empty()) {
    auto root = ResolveThroughExistingAncestor(fs, TrimSpace(folder.install_root));
    if (!root) return Fail(FolderRefusal(folder, "cannot be resolved: " + root.error().message()));
    if (!PathWithin(*root, *resolved)) {
      return Fail(FolderRefusal(folder, "leads outside the install root"));
    }
  }
  return std::move(*resolved);
}

Result<std::string> JudgeManagedFolder(FileSystem& fs, const ManagedFolder& folder) {
  return JudgeManagedFolder(fs, folder, DeniedCopyPaths(fs));
}

Status RequireRealFolder(FileSystem& fs, std::string_view label, const std::string& path) {
  VESK_ASSIGN_OR_RETURN(FileInfo info, fs.Lstat(path));
  if (info.type == FileType::kDir) return {};
  const ManagedFolder folder{label, path, ""};
  if (info.type == FileType::kSymlink)
    return Fail(FolderRefusal(folder, "is a link, not a folder"));
  return Fail(FolderRefusal(folder, "is not a folder"));
}

}  // namespace vesk::files
