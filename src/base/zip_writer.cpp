/*
 * Packs files into a zip archive through libzip, which takes entries as sources and reads their
 * bytes when the archive is closed. Each entry is a heap object that libzip drives by callback: it
 * opens the file, then reads through the writer's hooks and an intake shared by the whole archive.
 * A callback can hand libzip no more than an error code, so the writer keeps the first real error
 * and Close returns it. Create must succeed before entries are added, and Close comes once, at the
 * end.
 */
#include "base/zip_writer.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <string_view>

#include "base/intake.h"
#include "base/time.h"

namespace vesk {
namespace {

ZipWriterHooks& DefaultHooks() {
  static ZipWriterHooks hooks;
  return hooks;
}

}  // namespace

Result<size_t> ZipWriterHooks::ReadEntryFile(const RawReadPass& pass, RandomAccessFile& file,
                                             uint64_t offset, char* buf, size_t n) {
  return file.Read(pass, offset, buf, n);
}

Error ZipWriterHooks::LibzipFailure(ZipStep step, const std::string& archive,
                                    const std::string& entry, const std::string& message) {
  // Opening and closing concern no single entry, so a fixed word stands where the entry's name
  // would: "zip open a.zip: ...".
  std::string_view what = entry;
  if (step == ZipStep::kCreate) what = "open";
  if (step == ZipStep::kClose) what = "close";
  return Error(fmt::format("zip {} {}: {}", what, archive, message));
}

// Reads through the writer's hooks, so a caller's ReadEntryFile sees every read.
class HookedFile final : public RandomAccessFile {
 public:
  HookedFile(ZipWriterHooks& hooks, RandomAccessFile& file) : hooks_(hooks), file_(file) {}
  Result<size_t> Read(const RawReadPass& pass, uint64_t offset, char* buf, size_t n) override {
    return hooks_.ReadEntryFile(pass, file_, offset, buf, n);
  }

 private:
  ZipWriterHooks& hooks_;
  RandomAccessFile& file_;
};

// One file's bytes as libzip asks for them at close: read no further than the size the file had
// when it was opened (a file that grows meanwhile is packed as it was), through an intake that
// hears the writer's stop between two reads.
class ZipWriter::EntrySource {
 public:
  EntrySource(ZipWriter& writer, std::string name, ZipEntryOpener open,
              std::optional<RegularFile> opened, ZipEntryDone done)
      : writer_(writer),
        name_(std::move(name)),
        open_(std::move(open)),
        opened_(std::move(opened)),
        done_(std::move(done)) {
    zip_error_init(&error_);
  }
  ~EntrySource() { zip_error_fini(&error_); }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  // libzip's one way into the entry: cmd says what is wanted and how data and len are used. After
  // a negative return libzip fetches the details with ZIP_SOURCE_ERROR.
  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<EntrySource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        if (Status st = self->Open(); !st) return self->Failed(st.error());
        return 0;
      }
      case ZIP_SOURCE_READ: {
        if (!self->reader_) return 0;
        auto got = self->reader_->Read(static_cast<char*>(data), static_cast<size_t>(len));
        if (!got) return self->Failed(got.error());
        // The archive's budget spent: an archive with an entry cut short is never finished.
        if (*got == 0 && self->reader_->done().cut) {
          return self->Failed(self->writer_.BudgetSpent());
        }
        // Zero bytes mean the end of the file, so the outcome is reported here. A read that ends
        // early is reported by the close command instead.
        if (*got == 0) self->Finish();
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
        // The report needs reader_, so it comes before the resets. These go from user to used: the
        // reader refers to hooked_, which refers to the file.
        self->Finish();
        self->reader_.reset();
        self->hooked_.reset();
        self->file_.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        // No field is marked as known, the size included, so libzip finds the length by reading to
        // the end.
        zip_stat_init(st);
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        // libzip owns the entry once the source is created, and this command ends its life.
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
  // The file, as given, opened now by the opener, or by path through the hooks; the size it has
  // now (fstat) is the most that is read.
  Status Open() {
    reported_ = false;
    read_ = ZipEntryRead{};
    uint64_t size = std::numeric_limits<uint64_t>::max();
    RandomAccessFile* reading = nullptr;
    // A file given already open stays in opened_ until the entry is freed. One from the opener
    // goes into file_ and is released at close, so it is held just while being packed.
    if (opened_) {
      reading = opened_->file.get();
      size = opened_->info.size;
    } else if (open_) {
      VESK_ASSIGN_OR_RETURN(RegularFile file, open_());
      file_ = std::move(file.file);
      reading = file_.get();
      size = file.info.size;
    }
    read_.size = size;
    if (reading == nullptr) return {};  // nothing to pack: an empty entry
    hooked_ = std::make_unique<HookedFile>(writer_.hooks_, *reading);
    reader_ = std::make_unique<BoundedReader>(*hooked_, 0, size, writer_.SharedIntake());
    return {};
  }

  // Tells the caller once how the read went: how far, and whether the file was cut short or
  // grew while it was read (one more byte past its size at open says so).
  void Finish() {
    if (reported_ || !reader_) return;
    reported_ = true;
    read_.bytes = reader_->done().bytes;
    read_.shrunk = reader_->done().shrunk;
    // The look past the end makes sense only when the file was read to a known size. If that look
    // itself fails, the file counts as not grown.
    if (!read_.shrunk && read_.size != std::numeric_limits<uint64_t>::max()) {
      auto grew = reader_->GrewPastEnd();
      read_.grew = grew && *grew;
    }
    if (done_) done_(read_);
  }

  // Keeps the real error in the writer and gives libzip a general read error, which makes
  // zip_close fail.
  zip_int64_t Failed(Error err) {
    writer_.KeepEntryError(std::move(err));
    zip_error_set(&error_, ZIP_ER_READ, EIO);
    return -1;
  }

  ZipWriter& writer_;
  const std::string name_;             // the entry's name, for the intake's messages
  ZipEntryOpener open_;                // called at each open
  std::optional<RegularFile> opened_;  // the file given, kept until the source goes
  ZipEntryDone done_;
  std::unique_ptr<RandomAccessFile> file_;  // between open and close
  std::unique_ptr<HookedFile> hooked_;
  std::unique_ptr<BoundedReader> reader_;
  ZipEntryRead read_;
  bool reported_ = false;
  zip_error_t error_;
};

ZipWriter::ZipWriter(FileSystem& fs, std::string path, ZipNameEncoding names, ZipWriterHooks* hooks)
    : fs_(fs),
      path_(std::move(path)),
      names_(names),
      hooks_(hooks != nullptr ? *hooks : DefaultHooks()) {}

ZipWriter::~ZipWriter() {
  // za_ is still set when Close was never called; discarding drops the pending entries without
  // writing the archive.
  if (za_ != nullptr) zip_discard(za_);
}

Status ZipWriter::Create() {
  int code = 0;
  za_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // No archive object exists to ask for a message here, so the text is made from the bare code.
  if (za_ == nullptr) return Fail(LibzipCodeFailure(ZipStep::kCreate, "", code));
  return {};
}

Status ZipWriter::AddOpenedFile(std::unique_ptr<RandomAccessFile> file, const std::string& name,
                                const FileInfo& info, ZipEntryDone done) {
  return AddEntry(
      new EntrySource(*this, name, nullptr, RegularFile{std::move(file), info}, std::move(done)),
      name, info);
}

Status ZipWriter::AddFileWhenPacked(ZipEntryOpener open, const std::string& name,
                                    const FileInfo& info, ZipEntryDone done) {
  // Nothing is opened yet. info supplies the entry's time and mode now, while the read limit comes
  // from the file the opener returns later.
  return AddEntry(new EntrySource(*this, name, std::move(open), std::nullopt, std::move(done)),
                  name, info);
}

// Takes over entry on success and failure alike. Until the source exists it is deleted by hand;
// after that, freeing the source deletes it, and a successful zip_file_add passes the source to
// the archive.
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
  // Unix type and mode bits belong in the upper 16 bits: mode 0644 gives 0x81A4, stored as
  // 0x81A40000.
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
  // Cleared first so that the destructor does not discard the archive again. zip_close frees it on
  // success; on failure it remains and is discarded below, after its message has been read.
  za_ = nullptr;
  if (zip_close(za) != 0) {
    Error err = first_entry_error_
                    ? *first_entry_error_
                    : hooks_.LibzipFailure(ZipStep::kClose, path_, "", zip_strerror(za));
    zip_discard(za);
    return Fail(std::move(err));
  }
  // libzip writes no file for an archive without entries, so a fixed empty one is written here.
  // The bytes not listed are zero, and sizeof keeps them in the text.
  if (entries_ > 0) return {};
  static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
  return fs_.WriteFile(path_, std::string_view(kEmptyArchive, sizeof kEmptyArchive), 0644);
}

Error ZipWriter::LibzipCodeFailure(ZipStep step, const std::string& entry, int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The message belongs to err, so the Error is built before err is released.
  Error out = hooks_.LibzipFailure(step, path_, entry, zip_error_strerror(&err));
  zip_error_fini(&err);
  return out;
}

Error ZipWriter::ArchiveFailure(ZipStep step, const std::string& entry) {
  return hooks_.LibzipFailure(step, path_, entry, zip_strerror(za_));
}

void ZipWriter::SetByteBudget(uint64_t max_bytes, std::string what) {
  // Set this before the first entry is read: the intake is built once from these values and not
  // rebuilt.
  budget_.max_bytes = max_bytes;
  budget_what_ = std::move(what);
}

Intake& ZipWriter::SharedIntake() {
  // Built at first use, then reused, so the budget covers the entries together and not each one
  // anew.
  if (!intake_) intake_ = std::make_unique<Intake>(ctx_, budget_, budget_what_);
  return *intake_;
}

Error ZipWriter::BudgetSpent() const {
  return Error(fmt::format("{}: more than {}; the archive was not finished", budget_what_,
                           ByteCountText(budget_.max_bytes)))
      .AlsoIs(kIntakeExceeded);
}

void ZipWriter::KeepEntryError(Error err) {
  if (!first_entry_error_) first_entry_error_ = std::move(err);
}

}  // namespace vesk
