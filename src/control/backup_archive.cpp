// libzip writes the entries' data when the archive is closed, so each entry is a source that
// reads its file through the file system at that moment; the first failure a source meets is
// kept and reported when the close fails.
#include "control/backup_archive.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/path.h"
#include "base/text.h"

namespace vesk::control {
namespace {

// The first failure of any entry source of one archive.
struct ArchiveErrors {
  std::optional<Error> first;
  void Keep(Error err) {
    if (!first) first = std::move(err);
  }
};

// One file's bytes as libzip asks for them at close.
class EntrySource {
 public:
  EntrySource(FileSystem& fs, std::string path, ArchiveErrors& errors)
      : fs_(fs), path_(std::move(path)), errors_(errors) {
    zip_error_init(&error_);
  }
  ~EntrySource() { zip_error_fini(&error_); }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<EntrySource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        auto file = self->fs_.NewRandomAccessFile(self->path_);
        if (!file) return self->Failed(file.error());
        self->file_ = std::move(*file);
        self->offset_ = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        auto got =
            self->file_->Read(self->offset_, static_cast<char*>(data), static_cast<size_t>(len));
        if (!got) return self->Failed(got.error());
        self->offset_ += *got;
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
        self->file_.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  zip_int64_t Failed(Error err) {
    errors_.Keep(std::move(err));
    zip_error_set(&error_, ZIP_ER_READ, EIO);
    return -1;
  }

  FileSystem& fs_;
  const std::string path_;
  ArchiveErrors& errors_;
  std::unique_ptr<RandomAccessFile> file_;
  uint64_t offset_ = 0;
  zip_error_t error_;
};

// An archive being written; discarded unless closed.
class ArchiveWriter {
 public:
  ArchiveWriter(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~ArchiveWriter() {
    if (za_ != nullptr) zip_discard(za_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  Status Create() {
    int code = 0;
    za_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za_ == nullptr) return Fail(LibzipError("open", code));
    return {};
  }

  // Adds the file as the entry `name` (Deflate, its modification time and permission bits).
  Status AddFile(const std::string& file, const std::string& name, const FileInfo& info) {
    auto* entry = new EntrySource(fs_, file, errors_);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&EntrySource::Callback, entry, &err);
    const int code = zip_error_code_zip(&err);
    zip_error_fini(&err);
    if (src == nullptr) {
      delete entry;
      return Fail(LibzipError(name, code));
    }
    const zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);  // frees the entry
      return Fail(ArchiveError(name));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const std::time_t mtime = static_cast<std::time_t>(UnixNanos(info.mtime) / 1000000000);
    const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (info.mode & 07777)) << 16;
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(za_, i, mtime, 0) != 0 ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
      return Fail(ArchiveError(name));
    }
    ++entries_;
    return {};
  }

  // Writes the entries' data and the central directory. libzip leaves no file for an archive
  // without entries; an empty archive is then the end-of-directory record alone.
  Status Close() {
    zip_t* za = za_;
    za_ = nullptr;
    if (zip_close(za) != 0) {
      Error err = errors_.first ? *errors_.first : ArchiveError("close");
      zip_discard(za);
      return Fail(std::move(err));
    }
    if (entries_ > 0) return {};
    static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
    return fs_.WriteFile(path_, std::string_view(kEmptyArchive, sizeof kEmptyArchive), 0644);
  }

 private:
  Error LibzipError(std::string_view what, int code) const {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error out(fmt::format("zip {} {}: {}", what, path_, zip_error_strerror(&err)));
    zip_error_fini(&err);
    return out;
  }
  Error ArchiveError(std::string_view what) const {
    return Error(fmt::format("zip {} {}: {}", what, path_, zip_strerror(za_)));
  }

  FileSystem& fs_;
  const std::string path_;
  zip_t* za_ = nullptr;
  ArchiveErrors errors_;  // outlives every entry source: they go with za_
  int entries_ = 0;
};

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

Status AddSource(FileSystem& fs, ArchiveWriter& zip, const BackupSource& source,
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
  ArchiveWriter zip(fs, archive_path);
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
