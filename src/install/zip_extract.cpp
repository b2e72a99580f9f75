// Unpacking the downloaded archives with libzip. Every entry must land inside the destination,
// and nothing but folders and regular files is ever made: an entry that the archive marks as a
// link is written as a file holding the link's text, so no later entry can be steered through
// a link outside the destination.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/directory.h"
#include "base/intake.h"
#include "base/path.h"
#include "base/text.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

// MS-DOS attribute bit of a folder, kept in the low byte of the external attributes.
constexpr uint32_t kDosDirectory = 0x10;

std::string ZipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return "zip: " + text;
}

bool IsFolderEntry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (HasSuffix(name, "/")) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(attributes >> 16);
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS) {
    return (attributes & kDosDirectory) != 0;
  }
  return false;
}

class ZipArchive {
 public:
  explicit ZipArchive(zip_t* za) : za_(za) {}
  ~ZipArchive() {
    if (za_ != nullptr) zip_discard(za_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  zip_t* get() const { return za_; }

 private:
  zip_t* za_;
};

// The archive's bytes as libzip reads them: through the file system, so that a failing disk
// shows up as the read error it is.
class ArchiveSource {
 public:
  ArchiveSource(std::unique_ptr<RandomAccessFile> file, uint64_t size)
      : file_(std::move(file)), size_(size) {
    zip_error_init(&error_);
  }
  ~ArchiveSource() { zip_error_fini(&error_); }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // The file system's own error, when a read failed.
  const std::optional<Error>& read_error() const { return read_error_; }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<ArchiveSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const uint64_t left = self->size_ - std::min(self->offset_, self->size_);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(len, left));
        if (want == 0) return 0;
        // The archive's own bytes, no further than its size at open: each read is its own
        // bounded read (libzip seeks between them).
        Intake intake(nullptr, IntakeBudget{.max_bytes = want, .max_entries = 0}, "the archive");
        BoundedReader reader(*self->file_, self->offset_, self->offset_ + want, intake);
        Result<size_t> n = reader.Read(static_cast<char*>(data), want);
        if (!n) {
          self->read_error_ = n.error();
          zip_error_set(&self->error_, ZIP_ER_READ, EIO);
          return -1;
        }
        self->offset_ += *n;
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to =
            zip_source_seek_compute_offset(self->offset_, self->size_, data, len, &self->error_);
        if (to < 0) return -1;
        self->offset_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->offset_);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  std::unique_ptr<RandomAccessFile> file_;
  const uint64_t size_;
  uint64_t offset_ = 0;
  zip_error_t error_;
  std::optional<Error> read_error_;
};

// An entry's name in a message: a name of thousands of folders is cut after its first 64 bytes.
std::string EntryLabel(std::string_view name) {
  constexpr size_t kShown = 64;
  if (name.size() <= kShown) return GoQuote(name);
  return GoQuote(std::string(name.substr(0, kShown)) + "...");
}

// Folder levels of an entry's path below the destination: the folders it lies in, and itself
// when it is one ("a/b/c" is 2 for a file, 3 for a folder). A file in the 256th folder down is
// 256 levels deep, as deep as the deepest folder the bound admits.
size_t FolderLevels(std::string_view rel, bool folder) {
  size_t levels = folder ? 1 : 0;
  for (char c : rel) levels += c == '/' ? 1 : 0;
  return levels;
}

// The whole archive's intake (entries and unpacked bytes) and the stop of the job.
Intake ArchiveIntake(const std::stop_token& stop) {
  return Intake(stop, Error(kInstallJobStopped),
                {.max_bytes = kMaxArchiveBytes, .max_entries = kMaxArchiveEntries}, "the archive");
}

Intake EntryIntake(const std::stop_token& stop, std::string_view name) {
  return Intake(stop, Error(kInstallJobStopped), {.max_bytes = kMaxArchiveEntryBytes},
                "zip entry " + EntryLabel(name));
}

// What the archive's directory says, judged before anything is written: the number of entries,
// each entry's depth and unpacked size, and their sum. A directory can lie about sizes, so the
// bytes are counted again as they are unpacked.
Status CheckArchiveDirectory(zip_t* za, zip_int64_t count, const std::string& allowed,
                             const std::string& dest, const std::stop_token& stop) {
  Intake archive = ArchiveIntake(stop);
  if (static_cast<uint64_t>(count) > kMaxArchiveEntries) return Fail(archive.EntriesExceeded());
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    VESK_RETURN_IF_ERROR(archive.TakeEntry());
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;  // reported when the entry is reached
    const std::string name = raw;
    const std::string target = JoinPath({dest, name});
    if (!HasPrefix(target, allowed)) continue;  // likewise
    if (FolderLevels(target.substr(allowed.size()), IsFolderEntry(za, index, name)) >
        kMaxWalkDepth) {
      return Failf("zip entry {}: more than {} folder levels deep", EntryLabel(name),
                   kMaxWalkDepth);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) continue;
    Intake entry = EntryIntake(stop, name);
    VESK_RETURN_IF_ERROR(entry.TakeBytes(st.size));
    VESK_RETURN_IF_ERROR(archive.TakeBytes(st.size));
  }
  return {};
}

// The entry's bytes go to a new file beside `file_name` in `folder` that replaces it only once
// complete. Each chunk is counted against the entry's and the archive's budgets before it is
// written, and the job's stop is heard between chunks.
Status ExtractFile(zip_t* za, zip_uint64_t index, const std::string& name, Directory& folder,
                   const std::string& file_name, const ArchiveSource& source, Intake& archive,
                   const std::stop_token& stop) {
  zip_file_t* entry = zip_fopen_index(za, index, 0);
  if (entry == nullptr) {
    if (source.read_error()) return Fail(*source.read_error());
    return Failf("open zip entry {}: {}", GoQuote(name), ZipErrorText(zip_get_error(za)));
  }
  struct EntryCloser {
    zip_file_t* entry;
    ~EntryCloser() { zip_fclose(entry); }
  } closer{entry};
  Intake intake = EntryIntake(stop, name);
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> out,
                        folder.NewReplacingFile(file_name, WriteOptions{.mode = 0755}));
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) {
      if (source.read_error()) return Fail(*source.read_error());
      return Failf("read zip entry {}: {}", GoQuote(name), ZipErrorText(zip_file_get_error(entry)));
    }
    if (n == 0) break;
    VESK_RETURN_IF_ERROR(intake.TakeBytes(static_cast<uint64_t>(n)));
    VESK_RETURN_IF_ERROR(archive.TakeBytes(static_cast<uint64_t>(n)));
    VESK_RETURN_IF_ERROR(out->Append(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  return out->Close();
}

}  // namespace

Status ExtractZip(FileSystem& fs, const std::string& archive, Directory& dest,
                  const std::stop_token& stop) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<RandomAccessFile> file, fs.NewRandomAccessFile(archive));
  VESK_ASSIGN_OR_RETURN(FileInfo info, fs.Stat(archive));
  ArchiveSource source(std::move(file), info.size);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&ArchiveSource::Callback, &source, &err);
  zip_t* opened = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_RDONLY, &err);
  if (opened == nullptr) {
    if (src != nullptr) zip_source_free(src);
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    if (source.read_error()) return Fail(*source.read_error());
    return Failf("open {}: {}", archive, text);
  }
  zip_error_fini(&err);
  ZipArchive za(opened);
  const std::string allowed = CleanPath(dest.path()) + "/";
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  VESK_RETURN_IF_ERROR(CheckArchiveDirectory(za.get(), count, allowed, dest.path(), stop));
  Intake unpacked = ArchiveIntake(stop);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return Failf("read zip entry {}: {}", i, ZipErrorText(zip_get_error(za.get())));
    }
    VESK_RETURN_IF_ERROR(unpacked.TakeEntry());
    const std::string name = raw;
    const std::string target = JoinPath({dest.path(), name});
    if (!HasPrefix(target, allowed)) return Failf("invalid zip entry path {}", GoQuote(name));
    // Below the held folder, component by component, never through a link.
    const std::string rel = target.substr(allowed.size());
    if (IsFolderEntry(za.get(), index, name)) {
      if (auto made = EnterFolders(dest, rel); !made) return Fail(made.error());
      continue;
    }
    const std::string folder_rel = DirPath(rel);
    std::unique_ptr<Directory> folder;
    if (folder_rel != ".") {
      VESK_ASSIGN_OR_RETURN(folder, EnterFolders(dest, folder_rel));
    }
    VESK_RETURN_IF_ERROR(ExtractFile(za.get(), index, name, folder ? *folder : dest, BasePath(rel),
                                     source, unpacked, stop));
  }
  return {};
}

}  // namespace vesk::install::internal
