#include "control/backup_archive.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/path.h"
#include "base/text.h"
#include "base/zip_writer.h"

namespace vesk::control {
namespace {

// How many names a warning lists before it only counts the rest.
constexpr size_t kNamesPerWarning = 10;

bool Skipped(const std::vector<std::string>& skip_folders, const std::string& folder) {
  for (const std::string& skip : skip_folders) {
    if (PathContains(skip, folder)) return true;
  }
  return false;
}

// Whether opening an entry failed because it is no longer what the listing showed: gone, or
// now of another kind (a folder swapped for a link, a file for a FIFO).
bool ChangedUnderTheWalk(const Error& err) {
  return IsError(err, kFileNotExist) || IsError(err, kNotRegularFile) ||
         IsError(err, kNotDirectory);
}

class ArchiveBuild {
 public:
  ArchiveBuild(FileSystem& fs, const std::string& archive_path,
               const std::vector<std::string>& skip_folders)
      : fs_(fs), zip_(fs, archive_path, ZipNameEncoding::kUtf8), skip_(skip_folders) {}

  Status Create() { return zip_.Create(); }
  Status Close() { return zip_.Close(); }
  BackupArchiveReport& report() { return report_; }

  Status AddSource(const BackupSource& source) {
    // The configured path itself may lead through links (an install root on another disk);
    // what lies below it is taken only as it is, reached through the descriptors of the folders
    // above it and never by its path, so a folder swapped for a link during the walk leads
    // nowhere.
    VESK_ASSIGN_OR_RETURN(const std::string root, fs_.RealPath(CleanPath(source.path)));
    VESK_ASSIGN_OR_RETURN(FileInfo info, fs_.Stat(root));
    if (!info.is_dir()) {
      const std::string& name = source.archive_root;
      Result<RegularFile> opened = fs_.OpenRegularFile(root);
      if (!opened && IsError(opened.error(), kNotRegularFile)) {
        report_.not_regular.push_back(name);
        return {};
      }
      if (!SafeArchiveEntryName(name)) {
        report_.unsafe_name.push_back(name);
        return {};
      }
      return AddOpened(std::move(opened), name);
    }
    if (Skipped(skip_, root)) return {};
    return fs_.WalkWithin(root,
                          [&](const std::string& rel, const DirEntry& entry, Directory& parent) {
                            return Visit(source.archive_root + "/" + rel, entry, parent);
                          });
  }

 private:
  // One entry of the walk, to be packed as `name`: a folder is opened to be walked, a regular
  // file to be packed.
  Result<std::unique_ptr<Directory>> Visit(const std::string& name, const DirEntry& entry,
                                           Directory& parent) {
    if (entry.type == FileType::kDir) {
      if (!SafeArchiveEntryName(name)) {
        report_.unsafe_name.push_back(name + "/");
        return nullptr;
      }
      if (Skipped(skip_, parent.path() + "/" + entry.name)) return nullptr;
      auto below = parent.OpenDir(entry.name);
      if (!below && ChangedUnderTheWalk(below.error())) {
        report_.changed.push_back(name);
        return nullptr;
      }
      return below;
    }
    if (entry.type != FileType::kRegular) {
      report_.not_regular.push_back(name);
      return nullptr;
    }
    if (!SafeArchiveEntryName(name)) {
      report_.unsafe_name.push_back(name);
      return nullptr;
    }
    VESK_RETURN_IF_ERROR(AddOpened(parent.OpenFile(entry.name), name));
    return nullptr;
  }

  // Packs a file opened where the walk met it; one that is gone or no longer a regular file
  // by then is left out and reported, any other failure ends the build.
  Status AddOpened(Result<RegularFile> opened, const std::string& name) {
    if (!opened) {
      if (!ChangedUnderTheWalk(opened.error())) return Fail(opened.error());
      report_.changed.push_back(name);
      return {};
    }
    return zip_.AddOpenedFile(std::move(opened->file), name, opened->info);
  }

  FileSystem& fs_;
  ZipWriter zip_;
  const std::vector<std::string>& skip_;
  BackupArchiveReport report_;
};

std::string NamesSentence(const std::vector<std::string>& names, std::string_view why) {
  std::string listed;
  for (size_t i = 0; i < names.size() && i < kNamesPerWarning; ++i) {
    if (i > 0) listed += ", ";
    listed += ToValidUTF8(names[i]);
  }
  if (names.size() > kNamesPerWarning) {
    listed += fmt::format(" and {} more", names.size() - kNamesPerWarning);
  }
  return fmt::format("{} {} left out of the archive ({}): {}.", names.size(),
                     names.size() == 1 ? "item was" : "items were", why, listed);
}

}  // namespace

std::vector<std::string> BackupArchiveReport::Warnings() const {
  std::vector<std::string> out;
  if (!not_regular.empty()) {
    out.push_back(NamesSentence(not_regular, "not a regular file or folder"));
  }
  if (!unsafe_name.empty()) {
    out.push_back(NamesSentence(unsafe_name, "a name not safe for every extractor"));
  }
  if (!changed.empty()) {
    out.push_back(NamesSentence(changed, "changed or removed while the backup ran"));
  }
  return out;
}

bool SafeArchiveEntryName(std::string_view name) {
  if (!ValidUTF8(name)) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("\\:*?\"<>|").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

Result<BackupArchiveReport> CreateBackupArchive(FileSystem& fs, const std::string& archive_path,
                                                const std::vector<BackupSource>& sources,
                                                const std::vector<std::string>& skip_folders) {
  ArchiveBuild build(fs, archive_path, skip_folders);
  VESK_RETURN_IF_ERROR(build.Create());
  for (const BackupSource& source : sources) VESK_RETURN_IF_ERROR(build.AddSource(source));
  VESK_RETURN_IF_ERROR(build.Close());
  return std::move(build.report());
}

Status RemoveIfExists(FileSystem& fs, const std::string& path) {
  if (TrimSpace(path).empty()) return {};
  Status st = fs.Remove(path);
  if (!st && !IsError(st.error(), kFileNotExist)) return st;
  return {};
}

}  // namespace vesk::control
