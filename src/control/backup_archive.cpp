#include "control/backup_archive.h"

#include <string>

#include "base/path.h"
#include "base/text.h"
#include "base/zip_writer.h"

namespace vesk::control {
namespace {

bool Skipped(const std::vector<std::string>& skip_folders, const std::string& folder) {
  for (const std::string& skip : skip_folders) {
    if (PathContains(skip, folder)) return true;
  }
  return false;
}

// A file entry's information: the item itself, or what a symbolic link points at.
Result<FileInfo> EntryInfo(FileSystem& fs, const std::string& path, FileType type) {
  if (type == FileType::kSymlink) return fs.Stat(path);
  return fs.Lstat(path);
}

Status AddSource(FileSystem& fs, ZipWriter& zip, const BackupSource& source,
                 const std::vector<std::string>& skip_folders) {
  const std::string root = CleanPath(source.path);
  VESK_ASSIGN_OR_RETURN(FileInfo info, fs.Stat(root));
  if (!info.is_dir()) return zip.AddFile(root, source.archive_root, info);
  if (Skipped(skip_folders, root)) return {};
  return fs.Walk(root, [&](const std::string& rel, const DirEntry& entry) -> Result<bool> {
    const std::string path = root + "/" + rel;
    if (entry.type == FileType::kDir) return !Skipped(skip_folders, path);
    VESK_ASSIGN_OR_RETURN(FileInfo file, EntryInfo(fs, path, entry.type));
    VESK_RETURN_IF_ERROR(zip.AddFile(path, source.archive_root + "/" + rel, file));
    return false;
  });
}

}  // namespace

Status CreateBackupArchive(FileSystem& fs, const std::string& archive_path,
                           const std::vector<BackupSource>& sources,
                           const std::vector<std::string>& skip_folders) {
  ZipWriter zip(fs, archive_path, ZipNameEncoding::kUtf8);
  VESK_RETURN_IF_ERROR(zip.Create());
  for (const BackupSource& source : sources) {
    VESK_RETURN_IF_ERROR(AddSource(fs, zip, source, skip_folders));
  }
  return zip.Close();
}

Status RemoveIfExists(FileSystem& fs, const std::string& path) {
  if (TrimSpace(path).empty()) return {};
  Status st = fs.Remove(path);
  if (!st && !IsError(st.error(), kFileNotExist)) return st;
  return {};
}

}  // namespace vesk::control
