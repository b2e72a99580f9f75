#include "base/zip_writer.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "base/time.h"

namespace vesk {
namespace {

ZipWriterHooks& DefaultHooks() {
  static ZipWriterHooks hooks;
  return hooks;
}

}  // namespace

Result<std::unique_ptr<RandomAccessFile>> ZipWriterHooks::OpenEntryFile(FileSystem& fs,
                                                                        const std::string& path) {
  return fs.NewRandomAccessFile(path);
}

Result<size_t> ZipWriterHooks::ReadEntryFile(RandomAccessFile& file, uint64_t offset, char* buf,
                                             size_t n) {
  return file.Read(offset, buf, n);
}

Error ZipWriterHooks::LibzipFailure(ZipStep step, const std::string& archive,
                                    const std::string& entry, const std::string& message) {
  std::string_view what = entry;
  if (step == ZipStep::kCreate) what = "open";
  if (step == ZipStep::kClose) what = "close";
  return Error(fmt::format("zip {} {}: {}", what, archive, message));
}

// One file's bytes as libzip asks for them at close.
class ZipWriter::EntrySource {
 public:
  EntrySource(ZipWriter& writer, std::string path) : writer_(writer), path_(std::move(path)) {
    zip_error_init(&error_);
  }
  EntrySource(ZipWriter& writer, std::unique_ptr<RandomAccessFile> opened)
      : writer_(writer), opened_(std::move(opened)) {
    zip_error_init(&error_);
  }
  ~EntrySource() { zip_error_fini(&error_); }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<EntrySource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        self->offset_ = 0;
        if (self->opened_) {
          self->reading_ = self->opened_.get();
          return 0;
        }
        auto file = self->writer_.hooks_.OpenEntryFile(self->writer_.fs_, self->path_);
        if (!file) return self->Failed(file.error());
        self->file_ = std::move(*file);
        self->reading_ = self->file_.get();
        return 0;
      }
      case ZIP_SOURCE_READ: {
        auto got = self->writer_.hooks_.ReadEntryFile(
            *self->reading_, self->offset_, static_cast<char*>(data), static_cast<size_t>(len));
        if (!got) return self->Failed(got.error());
        self->offset_ += *got;
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
        self->reading_ = nullptr;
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
    writer_.KeepEntryError(std::move(err));
    zip_error_set(&error_, ZIP_ER_READ, EIO);
    return -1;
  }

  ZipWriter& writer_;
  const std::string path_;                    // opened at each open; empty with opened_
  std::unique_ptr<RandomAccessFile> opened_;  // the file given, kept until the source goes
  std::unique_ptr<RandomAccessFile> file_;    // the file opened by path, between open and close
  RandomAccessFile* reading_ = nullptr;
  uint64_t offset_ = 0;
  zip_error_t error_;
};

ZipWriter::ZipWriter(FileSystem& fs, std::string path, ZipNameEncoding names, ZipWriterHooks* hooks)
    : fs_(fs),
      path_(std::move(path)),
      names_(names),
      hooks_(hooks != nullptr ? *hooks : DefaultHooks()) {}

ZipWriter::~ZipWriter() {
  if (za_ != nullptr) zip_discard(za_);
}

Status ZipWriter::Create() {
  int code = 0;
  za_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za_ == nullptr) return Fail(LibzipCodeFailure(ZipStep::kCreate, "", code));
  return {};
}

Status ZipWriter::AddFile(const std::string& file, const std::string& name, const FileInfo& info) {
  return AddEntry(new EntrySource(*this, file), name, info);
}

Status ZipWriter::AddOpenedFile(std::unique_ptr<RandomAccessFile> file, const std::string& name,
                                const FileInfo& info) {
  return AddEntry(new EntrySource(*this, std::move(file)), name, info);
}

Status ZipWriter::AddEntry(EntrySource* entry, const std::string& name, const FileInfo& info) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&EntrySource::Callback, entry, &err);
  const int code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  if (src == nullptr) {
    delete entry;
    return Fail(LibzipCodeFailure(ZipStep::kEntrySource, name, code));
  }
  const zip_flags_t encoding =
      names_ == ZipNameEncoding::kUtf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
  const zip_int64_t index = zip_file_add(za_, name.c_str(), src, encoding);
  if (index < 0) {
    zip_source_free(src);  // frees the entry
    return Fail(ArchiveFailure(ZipStep::kAddEntry, name));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const std::time_t mtime = static_cast<std::time_t>(UnixNanos(info.mtime) / 1000000000);
  const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (info.mode & 07777)) << 16;
  if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(za_, i, mtime, 0) != 0 ||
      zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
    return Fail(ArchiveFailure(ZipStep::kEntryDetails, name));
  }
  ++entries_;
  return {};
}

Status ZipWriter::Close() {
  zip_t* za = za_;
  za_ = nullptr;
  if (zip_close(za) != 0) {
    Error err = first_entry_error_
                    ? *first_entry_error_
                    : hooks_.LibzipFailure(ZipStep::kClose, path_, "", zip_strerror(za));
    zip_discard(za);
    return Fail(std::move(err));
  }
  if (entries_ > 0) return {};
  static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
  return fs_.WriteFile(path_, std::string_view(kEmptyArchive, sizeof kEmptyArchive), 0644);
}

Error ZipWriter::LibzipCodeFailure(ZipStep step, const std::string& entry, int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  Error out = hooks_.LibzipFailure(step, path_, entry, zip_error_strerror(&err));
  zip_error_fini(&err);
  return out;
}

Error ZipWriter::ArchiveFailure(ZipStep step, const std::string& entry) {
  return hooks_.LibzipFailure(step, path_, entry, zip_strerror(za_));
}

void ZipWriter::KeepEntryError(Error err) {
  if (!first_entry_error_) first_entry_error_ = std::move(err);
}

}  // namespace vesk
