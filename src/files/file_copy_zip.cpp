// The ZIP archives of copy_file and copy_dir with compress. The entries' data is read when the
// archive is closed, through the run in chunks that check the run's context before each one;
// the first coded error an entry's file meets is what the close reports. The walk charges each
// file and checks the context before each entry, as the plain copy does.
#include <memory>
#include <string>

#include "base/path.h"
#include "base/zip_writer.h"
#include "files/file_copy.h"
#include "files/file_copy_internal.h"

namespace vesk::files::internal {

using script::FileError;

namespace {

// Reads entries through the run and words every failure as a copy failure.
class CopyZipHooks : public ZipWriterHooks {
 public:
  explicit CopyZipHooks(CopyRun& run) : run_(run) {}

  Result<std::unique_ptr<RandomAccessFile>> OpenEntryFile(FileSystem& fs,
                                                          const std::string& path) override {
    auto file = fs.NewRandomAccessFile(path);
    if (!file) return Fail(FileError(kCopyFailed, "a source file could not be opened"));
    return file;
  }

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
  Status AddEntry(const std::string& file, const std::string& name, const FileInfo& info) {
    VESK_RETURN_IF_ERROR(run_.Charge(info.size));
    return zip_.AddFile(file, name, info);
  }
  Status Close() { return zip_.Close(); }

 private:
  CopyRun& run_;
  CopyZipHooks hooks_;
  ZipWriter zip_;
};

Status AddTree(CopyRun& run, CopyZip& zip, const std::string& folder, const std::string& prefix) {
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
  CopyZip zip(run, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  auto info = run.fs().Lstat(source);
  if (!info) return Fail(FileError(kSourceInvalid, "the source path could not be read"));
  VESK_RETURN_IF_ERROR(zip.AddEntry(source, BasePath(source), *info));
  return zip.Close();
}

Status ZipDirectory(CopyRun& run, const std::string& source, const std::string& archive) {
  CopyZip zip(run, archive);
  VESK_RETURN_IF_ERROR(zip.Create());
  VESK_RETURN_IF_ERROR(AddTree(run, zip, source, BasePath(source)));
  return zip.Close();
}

}  // namespace vesk::files::internal
