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

// Opens every entry's file only as the regular file the walk saw: never a FIFO's endless wait,
// never a link's target.
class RegularFileHooks : public ZipWriterHooks {
 public:
  Result<std::unique_ptr<RandomAccessFile>> OpenEntryFile(FileSystem& fs,
                                                          const std::string& path) override {
    VESK_ASSIGN_OR_RETURN(RegularFile opened, fs.OpenRegularFile(path));
    return std::move(opened.file);
  }
};

class ArchiveBuild {
 public:
  ArchiveBuild(FileSystem& fs, const std::string& archive_path,
               const std::vector<std::string>& skip_folders)
      : fs_(fs), zip_(fs, archive_path, ZipNameEncoding::kUtf8, &hooks_), skip_(skip_folders) {}

  Status Create() { return zip_.Create(); }
  Status Close() { return zip_.Close(); }
  BackupArchiveReport& report() { return report_; }

  Status AddSource(const BackupSource& source) {
    // The configured path itself may lead through links (an install root on another disk);
    // what lies below it is taken only as it is.
    VESK_ASSIGN_OR_RETURN(const std::string root, fs_.RealPath(CleanPath(source.path)));
    VESK_ASSIGN_OR_RETURN(FileInfo info, fs_.Stat(root));
    if (!info.is_dir()) return AddFile(root, source.archive_root, FileType::kRegular);
    if (Skipped(skip_, root)) return {};
    return fs_.Walk(root, [&](const std::string& rel, const DirEntry& entry) -> Result<bool> {
      const std::string path = root + "/" + rel;
      const std::string name = source.archive_root + "/" + rel;
      if (entry.type == FileType::kDir) {
        if (!SafeArchiveEntryName(name)) {
          report_.unsafe_name.push_back(name + "/");
          return false;
        }
        return !Skipped(skip_, path);
      }
      VESK_RETURN_IF_ERROR(AddFile(path, name, entry.type));
      return false;
    });
  }

 private:
  Status AddFile(const std::string& path, const std::string& name, FileType listed) {
    if (listed != FileType::kRegular) {
      report_.not_regular.push_back(name);
      return {};
    }
    // Looked at again without following a link: the listing may be older than the file.
    VESK_ASSIGN_OR_RETURN(FileInfo info, fs_.Lstat(path));
    if (info.type != FileType::kRegular) {
      report_.not_regular.push_back(name);
      return {};
    }
    if (!SafeArchiveEntryName(name)) {
      report_.unsafe_name.push_back(name);
      return {};
    }
    return zip_.AddFile(path, name, info);
  }

  FileSystem& fs_;
  RegularFileHooks hooks_;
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
