// The ZIP archives of copy_file and copy_dir with compress. libzip writes the entries' data
// when the archive is closed, so each entry is a source that reads its file through the file
// system in chunks, checking the run's context before each one; the first coded error a source
// meets is kept and reported when the close fails. The walk charges each file and checks the
// context before each entry, as the plain copy does.
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/path.h"
#include "eventing/file_copy.h"
#include "eventing/file_copy_internal.h"

namespace vesk::eventing::internal {
namespace {

// What every entry source of one archive shares: the first coded error any of them met.
struct ArchiveErrors {
  std::optional<Error> first;
  void Keep(Error err) {
    if (!first) first = std::move(err);
  }
};

// One file's bytes as libzip asks for them at close.
class EntrySource {
 public:
  EntrySource(CopyRun& run, std::string path, ArchiveErrors& errors)
      : run_(run), path_(std::move(path)), errors_(errors) {
    zip_error_init(&error_);
  }
  ~EntrySource() { zip_error_fini(&error_); }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<EntrySource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        auto file = self->run_.fs().NewRandomAccessFile(self->path_);
        if (!file) return self->Failed(FileError(kCopyFailed, "a source file could not be opened"));
        self->file_ = std::move(*file);
        self->offset_ = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        auto got = self->run_.ReadChunk(*self->file_, self->offset_, static_cast<char*>(data),
                                        static_cast<size_t>(len));
        if (!got) return self->Failed(CopyStreamError(got.error()));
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

  CopyRun& run_;
  const std::string path_;
  ArchiveErrors& errors_;
  std::unique_ptr<RandomAccessFile> file_;
  uint64_t offset_ = 0;
  zip_error_t error_;
};

// An archive being written; discarded unless closed.
class ZipWriter {
 public:
  ZipWriter(CopyRun& run, std::string path) : run_(run), path_(std::move(path)) {}
  ~ZipWriter() {
    if (za_ != nullptr) zip_discard(za_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status Create() {
    int code = 0;
    za_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za_ == nullptr) return Fail(FileError(kCopyFailed, "the archive could not be created"));
    return {};
  }

  // Counts the file and adds it as the entry `name` (Deflate, its modification time and
  // permission bits). Its data is read at Close.
  Status AddEntry(const std::string& file, const std::string& name, const FileInfo& info) {
    VESK_RETURN_IF_ERROR(run_.Charge(info.size));
    auto* entry = new EntrySource(run_, file, errors_);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&EntrySource::Callback, entry, &err);
    zip_error_fini(&err);
    if (src == nullptr) {
      delete entry;
      return Fail(FileError(kCopyFailed, "an archive entry could not be described"));
    }
    const zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(src);  // frees the entry
      return Fail(FileError(kCopyFailed, "an archive entry could not be created"));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const std::time_t mtime = static_cast<std::time_t>(UnixNanos(info.mtime) / 1000000000);
    const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (info.mode & 07777)) << 16;
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(za_, i, mtime, 0) != 0 ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
      return Fail(FileError(kCopyFailed, "an archive entry could not be described"));
    }
    ++entries_;
    return {};
  }

  // Writes the entries' data and the directory. libzip leaves no file for an archive without
  // entries; an empty archive is then the end-of-directory record alone.
  Status Close() {
    zip_t* za = za_;
    za_ = nullptr;
    if (zip_close(za) != 0) {
      zip_discard(za);
      if (errors_.first) return Fail(*errors_.first);
      return Fail(FileError(kCopyFailed, "the archive could not be finalized"));
    }
    if (entries_ > 0) return {};
    static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
    return run_.fs().WriteFile(path_, std::string_view(kEmptyArchive, sizeof kEmptyArchive), 0644);
  }

 private:
  CopyRun& run_;
  const std::string path_;
  zip_t* za_ = nullptr;
  ArchiveErrors errors_;  // outlives every entry source: they go with za_
  int entries_ = 0;
};

Status AddTree(CopyRun& run, ZipWriter& zip, const std::string& folder, const std::string& prefix) {
  auto entries = run.fs().ListDir(folder);
  if (!entries) return Fail(FileError(kCopyFailed, "a source folder could not be read"));
  for (const DirEntry& entry : *entries) {
    VESK_RETURN_IF_ERROR(run.CheckContext());
    const std::string path = JoinPath({folder, entry.name});
    VESK_ASSIGN_OR_RETURN(FileInfo info, run.InspectTreeEntry(path));
    const std::string name = prefix + "/" + entry.name;
    if (info.is_dir()) {
      VESK_RETURN_IF_ERROR(AddTree(run, zip, path, name));
    } else {
      VESK_RETURN_IF_ERROR(zip.AddEntry(path, name, info));
    }
  }
  return {};
}

}  // namespace

Status ZipFile(CopyRun& run, const std::string& source, const std::string& archive) {
  ZipWriter zip(run, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  auto info = run.fs().Lstat(source);
  if (!info) return Fail(FileError(kSourceInvalid, "the source path could not be read"));
  VESK_RETURN_IF_ERROR(zip.AddEntry(source, BasePath(source), *info));
  return zip.Close();
}

Status ZipDirectory(CopyRun& run, const std::string& source, const std::string& archive) {
  ZipWriter zip(run, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  VESK_RETURN_IF_ERROR(AddTree(run, zip, source, BasePath(source)));
  return zip.Close();
}

}  // namespace vesk::eventing::internal
