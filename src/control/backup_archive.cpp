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

// Whether opening an entry failed because it is no longer what the listing showed: gone, or
// now of another kind (a folder swapped for a link, a file for a FIFO).
bool ChangedUnderTheWalk(const Error& err) {
  return IsError(err, kFileNotExist) || IsError(err, kNotRegularFile) ||
         IsError(err, kNotDirectory);
}

class ArchiveBuild {
 public:
  ArchiveBuild(FileSystem& fs, const std::string& archive_path, const BackupSources& sources)
      : zip_(fs, archive_path, ZipNameEncoding::kUtf8),
        sources_(sources),
        protect_(sources.protect) {}

  Status Create() { return zip_.Create(); }
  Status Close() { return zip_.Close(); }
  BackupArchiveReport& report() { return report_; }

  Status AddSource(const BackupSource& source) {
    // The source was held where it was judged (its configured path may lead through links the
    // operator made, an install root on another disk): what lies below is taken only as it is,
    // reached through the descriptors of the folders above it and never by its path, so a
    // folder swapped for a link meanwhile leads nowhere.
    if (!source.file.empty()) {
      const std::string& name = source.archive_root;
      Result<RegularFile> opened = source.dir->OpenFile(source.file);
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
    VESK_ASSIGN_OR_RETURN(FileInfo held, source.dir->Info());
    if (sources_.Skipped(held)) return {};
    return FileSystem::WalkWithin(
        *source.dir,
        [&](const std::string& rel, const DirEntry& entry, Directory& parent) {
          return Visit(source.archive_root + "/" + rel, entry, parent);
        },
        [&](const std::string& rel) -> Status {
          report_.too_deep.push_back(source.archive_root + "/" + rel + "/");
          return {};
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
      auto below = parent.OpenDir(entry.name);
      if (!below) {
        if (!ChangedUnderTheWalk(below.error())) return below;
        report_.changed.push_back(name);
        return nullptr;
      }
      // A destination or the backup root, under whatever name it has by now, and the data
      // directory moved or mounted into the source: known by what they are.
      VESK_ASSIGN_OR_RETURN(FileInfo info, (*below)->Info());
      if (sources_.Skipped(info)) return nullptr;
      if (protect_.IsDataDirectory(info)) {
        report_.data_directory.push_back(name);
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
  // by then is left out and reported, and so is a file of the data directory under another
  // name (a hard link: the file opened is what counts); any other failure ends the build.
  Status AddOpened(Result<RegularFile> opened, const std::string& name) {
    if (!opened) {
      if (!ChangedUnderTheWalk(opened.error())) return Fail(opened.error());
      report_.changed.push_back(name);
      return {};
    }
    if (protect_.IsDataFile(opened->info)) {
      report_.data_directory.push_back(name);
      return {};
    }
    return zip_.AddOpenedFile(std::move(opened->file), name, opened->info);
  }

  ZipWriter zip_;
  const BackupSources& sources_;
  const ProtectedItems& protect_;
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
  if (!too_deep.empty()) {
    out.push_back(NamesSentence(
        too_deep, fmt::format("contents more than {} folder levels deep", kMaxWalkDepth)));
  }
  if (!data_directory.empty()) {
    out.push_back(NamesSentence(data_directory, "a file or folder of the server's data directory"));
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
                                                const BackupSources& sources) {
  ArchiveBuild build(fs, archive_path, sources);
  VESK_RETURN_IF_ERROR(build.Create());
  for (const BackupSource& source : sources.sources) VESK_RETURN_IF_ERROR(build.AddSource(source));
  VESK_RETURN_IF_ERROR(build.Close());
  return std::move(build.report());
}

Status RemoveArchiveCopy(FileSystem& fs, const std::string& artifact,
                         const ProtectedItems& protect) {
  if (TrimSpace(artifact).empty()) return {};
  const std::string path = CleanPath(TrimSpace(artifact));
  VESK_ASSIGN_OR_RETURN(HeldFolder held, HoldManagedFolder(fs,
                                                           {.label = kBackupDestinationLabel,
                                                            .path = DirPath(path),
                                                            .install_root = "",
                                                            .may_hold_data_directory = true},
                                                           protect, WhenMissing::kLeave));
  if (!held.dir) return {};
  Status st = held.dir->Remove(BasePath(path));
  if (!st && !IsError(st.error(), kFileNotExist)) return st;
  return {};
}

}  // namespace vesk::control
