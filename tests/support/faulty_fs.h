// A file system that wraps a real one and fails chosen operations, so tests can show what a
// service leaves behind when a write breaks halfway, a rename fails or the disk is full.
// Faults are added per test and may be added from any thread while the service runs.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"

namespace vesk::testing {

// Each operation counts by its path and in an open folder alike (the folder's path joined with
// the name): kOpenRead opens a file to read it, kOpenWrite to write it, kOpenDir opens a folder,
// kMkdir makes one, kRemove removes a file or an empty folder, kRename renames or moves.
enum class FsOp {
  kOpenWrite,
  kWrite,
  kSync,
  kClose,
  kRename,
  kRemove,
  kMkdir,
  kRead,
  kOpenRead,
  kOpenDir
};

struct FsFault {
  FsOp op = FsOp::kWrite;
  // The nth matching call from when the fault is added fails (1 = the next one).
  int nth = 1;
  int errnum = EIO;
  // kWrite only: this many bytes of the call's data reach the file before the error, so the
  // file is left truncated and partly written (a short write).
  size_t keep = 0;
  // Every matching call from the nth on fails, not only the nth (a disk that stays full).
  bool sticky = false;
  // Only calls whose path (for a rename: either path) ends with this count; empty = any.
  std::string path_suffix;
  // Only calls whose path (for a rename: either path) holds this text count; empty = any.
  // A file written through a temporary one ("<path>.tmp-...") is matched this way.
  std::string path_contains;
};

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(std::shared_ptr<FileSystem> base = FileSystem::Default());

  void Inject(FsFault fault);
  // The nth data write from now fails with `errnum` after `keep` bytes reached the file.
  void FailNthWrite(int nth, int errnum = EIO, size_t keep = 0);
  // Every data write from now fails with ENOSPC after `keep` bytes of its data.
  void FillDisk(size_t keep = 0);
  // The next rename fails (EXDEV: the two paths are on different file systems).
  void FailRename(int errnum = EXDEV);
  // Removes every fault not yet used up.
  void Clear();

  // Calls of `op` seen so far, and faults that fired.
  int Calls(FsOp op) const;
  int FaultsFired() const;

  Result<std::string> ReadFile(const std::string& path) override;
  // kRead faults fail a Read of the opened file.
  Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(const std::string& path) override;
  Result<RegularFile> OpenRegularFile(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        const WriteOptions& options) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status Mkdir(const std::string& path, mode_t mode) override;
  Result<std::vector<DirEntry>> ListDir(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::string> RealPath(const std::string& path) override;
  // Counted and failed as kRename.
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  // The folders it opens, and those opened through them, fail kOpenDir and kOpenRead opens and
  // kRead reads of their files.
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override;

  // The fault table, shared with the files the double opens (they may outlive a call).
  struct State;

 private:
  std::shared_ptr<FileSystem> base_;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::testing
