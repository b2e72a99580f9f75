// The ZIP archives of copy_file and copy_dir with compress. Each entry's file is opened when the
// walk meets it (relative to its folder, as the plain copy opens it) and held until the archive
// is closed; its data is read then, through the run in chunks that check the run's context
// before each one; the first coded error an entry's file meets is what the close reports. The
// walk charges each file and checks the context before each entry, as the plain copy does.
//
// libzip writes an archive at a path (a temporary file beside it, then a rename). The archive
// goes into the copy's staging folder, which lies in the game's folders, so that path is taken
// through the staging folder's own descriptor (/proc/self/fd/<n>/<name>): the kernel resolves it
// to the folder held, whatever another program renames or links meanwhile; and the one file the
// writer creates itself (the archive without entries) is created only where its name lies.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/zip_writer.h"
#include "files/file_copy.h"
#include "files/file_copy_internal.h"

namespace vesk::files::internal {

using script::FileError;

namespace {

// Reads entries through the run and words every failure as a copy failure. Every entry's file
// is opened before it is added, so none is opened by its path here.
class CopyZipHooks : public ZipWriterHooks {
 public:
  explicit CopyZipHooks(CopyRun& run) : run_(run) {}

  Result<size_t> ReadEntryFile(const RawReadPass& pass, RandomAccessFile& file, uint64_t offset,
                               char* buf, size_t n) override {
    return run_.ReadZipEntry(pass, *this, file, offset, buf, n);
  }

  Error LibzipFailure(ZipStep step, const std::string& /*archive*/, const std::string& /*entry*/,
                      const std::string& /*message*/) override {
    switch (step) {
      case ZipStep::kCreate:
        return FileError(kCopyFailed, "the archive could not be created");
      case ZipStep::kAddEntry:
        return FileError(kCopyFailed, "an archive entry could not be created");
      case ZipStep::kClose:
        return FileError(kCopyFailed, "the archive could not be finalized");
      case ZipStep::kEntrySource:
      case ZipStep::kEntryDetails:
        break;
    }
    return FileError(kCopyFailed, "an archive entry could not be described");
  }

 private:
  CopyRun& run_;
};

// The run's file system, except that a file it writes is created, never truncated, and only
// where its name lies (O_CREAT | O_EXCL | O_NOFOLLOW): a link or a hard link put in the staging
// folder under the archive's name is never written through.
class CreateOnlyFileSystem final : public FileSystemWrapper {
 public:
  // Borrows `fs`, which outlives this.
  explicit CreateOnlyFileSystem(FileSystem& fs)
      : FileSystemWrapper(std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &fs)) {}
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        const WriteOptions& options) override {
    WriteOptions created = options;
    created.exclusive = true;
    created.no_follow = true;
    return base().NewWritableFile(path, created);
  }
};

// The path of `name` in the held `folder` through its descriptor.
std::string PathThrough(Directory& folder, const std::string& name) {
  return fmt::format("/proc/self/fd/{}/{}", folder.descriptor(), name);
}

// A copy's archive: entry names as libzip guesses their encoding, each file charged to the run.
class CopyZip {
 public:
  CopyZip(CopyRun& run, Directory& folder, const std::string& name)
      : run_(run),
        hooks_(run),
        fs_(run.fs()),
        zip_(fs_, PathThrough(folder, name), ZipNameEncoding::kGuess, &hooks_) {
    // Each entry is read as far as its size at open, which the run charged: together no more
    // than the copy's limit.
    zip_.SetByteBudget(static_cast<uint64_t>(kMaxCopyBytes), "the copy");
  }

  Status Create() { return zip_.Create(); }
  Status AddEntry(RegularFile file, const std::string& name) {
    VESK_RETURN_IF_ERROR(run_.Charge(file.info.size));
    return zip_.AddOpenedFile(std::move(file.file), name, file.info);
  }
  Status Close() { return zip_.Close(); }

 private:
  CopyRun& run_;
  CopyZipHooks hooks_;
  CreateOnlyFileSystem fs_;
  ZipWriter zip_;
};

}  // namespace

Status ZipFile(CopyRun& run, RegularFile source, const std::string& entry, Directory& folder,
               const std::string& archive) {
  CopyZip zip(run, folder, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  VESK_RETURN_IF_ERROR(zip.AddEntry(std::move(source), entry));
  return zip.Close();
}

Status ZipDirectory(CopyRun& run, Directory& source, const std::string& top, Directory& folder,
                    const std::string& archive) {
  CopyZip zip(run, folder, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  VESK_RETURN_IF_ERROR(run.WalkTree(
      source, [](const std::string&) -> Status { return {}; },
      [&](const std::string& rel, RegularFile file) {
        return zip.AddEntry(std::move(file), top + "/" + rel);
      }));
  return zip.Close();
}

}  // namespace vesk::files::internal
