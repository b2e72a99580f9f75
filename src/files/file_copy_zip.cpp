// The ZIP archives of copy_file and copy_dir with compress. Each entry's file is opened when the
// walk meets it (relative to its folder, as the plain copy opens it) and held until the archive
// is closed; its data is read then, through the run in chunks that check the run's context
// before each one; the first coded error an entry's file meets is what the close reports. The
// walk charges each file and checks the context before each entry, as the plain copy does.
#include <memory>
#include <string>

#include "base/path.h"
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

  Result<size_t> ReadEntryFile(RandomAccessFile& file, uint64_t offset, char* buf,
                               size_t n) override {
    auto got = run_.ReadChunk(file, offset, buf, n);
    if (!got) return Fail(CopyStreamError(got.error()));
    return got;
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

// A copy's archive: entry names as libzip guesses their encoding, each file charged to the run.
class CopyZip {
 public:
  CopyZip(CopyRun& run, std::string path)
      : run_(run), hooks_(run), zip_(run.fs(), std::move(path), ZipNameEncoding::kGuess, &hooks_) {}

  Status Create() { return zip_.Create(); }
  Status AddEntry(RegularFile file, const std::string& name) {
    VESK_RETURN_IF_ERROR(run_.Charge(file.info.size));
    return zip_.AddOpenedFile(std::move(file.file), name, file.info);
  }
  Status Close() { return zip_.Close(); }

 private:
  CopyRun& run_;
  CopyZipHooks hooks_;
  ZipWriter zip_;
};

}  // namespace

Status ZipFile(CopyRun& run, const std::string& source, const std::string& archive) {
  CopyZip zip(run, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  auto opened = run.fs().OpenRegularFile(source);
  if (!opened) return Fail(FileError(kCopyFailed, "a source file could not be opened"));
  VESK_RETURN_IF_ERROR(zip.AddEntry(std::move(*opened), BasePath(source)));
  return zip.Close();
}

Status ZipDirectory(CopyRun& run, const std::string& source, const std::string& archive) {
  CopyZip zip(run, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  const std::string top = BasePath(source);
  VESK_RETURN_IF_ERROR(run.WalkTree(
      source, [](const std::string&) -> Status { return {}; },
      [&](const std::string& rel, RegularFile file) {
        return zip.AddEntry(std::move(file), top + "/" + rel);
      }));
  return zip.Close();
}

}  // namespace vesk::files::internal
