// The file system that opens paths, behind one small interface, so that every service can be
// handed a file system that fails on demand in tests (LevelDB's Env idea). A path is looked up
// anew at every call, and anyone who writes below the game's folders can swap a folder for a link
// between two calls, so this header is for the composition root, the manager's own places (its
// data directory: config, TLS identity, database) and tests; scripts/check-held-folders.sh
// refuses it anywhere else. A service that works in the game's folders receives a GameFolders
// (base/game_folders.h) and sees only the held types of base/directory.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/error.h"

namespace vesk {

// A fresh temporary file: its path and the file, open for writing.
struct TempFile {
  std::string path;
  std::unique_ptr<WritableFile> file;
};

// The primitives are virtual so that a test double can wrap the real implementation and fail
// any of them; the composite operations below are built on the primitives only, so a double
// fails them as well.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The operating system's file system; lives as long as the process.
  static const std::shared_ptr<FileSystem>& Default();

  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(
      const std::string& path) = 0;
  // Opens a file that some other program may have put there (anything below the game's folders)
  // only when it is a regular file: the name is looked at without following a link, then opened
  // with O_NOFOLLOW | O_NONBLOCK, and what was opened must be that same regular file. A link, a
  // folder, a FIFO, a device or a socket fails with the kNotRegularFile identity and is never
  // read (a FIFO's open does not wait for a writer).
  virtual Result<RegularFile> OpenRegularFile(const std::string& path) = 0;
  // Creates the file, or truncates it when it exists (unless options.exclusive), and opens it
  // for writing.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                const WriteOptions& options) = 0;
  // Replaces `to` in one step (rename(2)); both must be on one file system.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty folder (os.Remove).
  virtual Status Remove(const std::string& path) = 0;
  virtual Status Mkdir(const std::string& path, mode_t mode) = 0;
  // The entries of a folder sorted by name (bytes), without "." and "..".
  virtual Result<std::vector<DirEntry>> ListDir(const std::string& path) = 0;
  // Follows symbolic links; a missing path has the kFileNotExist identity.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The item itself, a symbolic link not followed (lstat(2)): its type is kSymlink.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // The absolute path with every symbolic link, "." and ".." resolved (realpath(3)); the path
  // must exist (kFileNotExist otherwise).
  virtual Result<std::string> RealPath(const std::string& path) = 0;
  // Renames like Rename, but fails with the kFileExists identity instead of replacing a `to`
  // that exists (renameat2(2) with RENAME_NOREPLACE).
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Opens the folder at `path` without following a link anywhere on the way: from "/" (or the
  // working folder for a relative path) each component is opened relative to the one before
  // with O_DIRECTORY | O_NOFOLLOW, so a link at any component fails with the kNotDirectory
  // identity naming the path up to it. A path the operator wrote through links is resolved
  // first (RealPath), then opened this way: a link put on the way between the two is refused.
  virtual Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) = 0;

  // The whole of a file opened with OpenRegularFile, refused unread with the kFileTooLarge
  // identity when it held more than `max_bytes` when it was opened; read through the bounded
  // reader as far as that size, however it grows meanwhile (ReadOpenedFile).
  Result<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes);
  // Creates or truncates and writes in one pass (os.WriteFile).
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
  // Writes to a temporary file beside `path` with exactly `mode`, syncs it and renames it over
  // `path`, so a reader never sees half a file; the temporary file is removed on failure.
  Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
  // Rewrites a file in place (same file, created with `mode` when missing) for files whose
  // identity others hold on to. If the write fails once the file was truncated, `previous`
  // (the bytes the file held) is written back, or, when the file did not exist before
  // (`previous` empty), the partial file is removed, so a failure never leaves half a file.
  // The write's error is returned; if putting things back fails too, its text says so.
  Status RewriteInPlace(const std::string& path, std::string_view data,
                        std::optional<std::string_view> previous, mode_t mode);
  // RewriteInPlace for a file that some other program may have put there (WriteOptions::
  // no_follow): only the regular file at `path` itself is ever truncated, written or put back,
  // and one that did not exist (`previous` empty) is created only where its name lies. A link,
  // a folder, a FIFO, a device or a socket there fails with the kNotRegularFile identity and
  // nothing is created or written.
  Status RewriteRegularFileInPlace(const std::string& path, std::string_view data,
                                   std::optional<std::string_view> previous, mode_t mode);
  // Opens a temporary file beside `path` (exclusive, `options.mode`, `options.exact_mode`) whose
  // Close syncs it, closes it and renames it over `path`: readers see the old file or the whole
  // new one. A failed Close, or a file destroyed before Close, removes the temporary file and
  // leaves `path` as it was. The file must not outlive this file system.
  Result<std::unique_ptr<WritableFile>> NewReplacingFile(const std::string& path,
                                                         const WriteOptions& options);
  // Copies the bytes of the file `from` to `to` in one replacement (NewReplacingFile), with
  // the permission bits of `from` (0644 when it has none) narrowed by the umask. The folder of
  // `to` must exist. A failure leaves `to` as it was.
  Status CopyFile(const std::string& from, const std::string& to);
  // Visits everything below `root`, each folder before its contents, by descriptors, for trees
  // other programs may change meanwhile: `root` is opened with OpenDirectory and each folder
  // below relative to its parent, so a folder swapped for a link during the walk is never
  // entered. `visit` gets each entry as listed with the open folder that holds it, opens what it
  // takes by name through that folder, and answers the opened folder to descend into
  // (`parent.OpenDir(entry.name)`) or null to pass it by. Its failure, or a folder that cannot
  // be listed, ends the walk.
  //
  // Each folder is read as a stream (Directory::Stream) a batch of kWalkBatch entries at a time,
  // so a walk never holds a folder's names, however many it has: within a batch the entries come
  // sorted by name, the batches in the file system's order (a folder of no more than kWalkBatch
  // entries therefore comes whole in name order). Every entry is taken from `intake` before it is
  // visited (Intake::TakeEntry): the stop ends the walk between two entries with its error, and
  // the entry past the user's entry budget ends it with the intake's "<what>: more than N
  // entries; the rest was left out" (kIntakeExceeded), `intake.cut()` set.
  //
  // The walk keeps an explicit stack, not one call per level, and never enters a folder whose
  // contents lie deeper than kMaxWalkDepth below the root: such a folder is handed to
  // `too_deep` (by its relative path), whose failure ends the walk, or, without one, ends the
  // walk with kTooDeep. Only the folders of the first kHeldWalkLevels levels stay open while the
  // walk is below them; a deeper one is let go of and reached again through ".." (it must be the
  // folder that was left, kMovedDuringWalk otherwise). Only the folder the walk is in holds a
  // stream: a folder's stream is let go of while the walk is below it, and read on from where it
  // stood (DirStream::Position) when the walk comes back. `parent` is valid only during the call.
  using DirectoryWalkFunc = vesk::DirectoryWalkFunc;
  using TooDeepFunc = vesk::TooDeepFunc;
  Status WalkWithin(const std::string& root, Intake& intake, const DirectoryWalkFunc& visit,
                    const TooDeepFunc& too_deep = nullptr);
  // The same from a folder already held.
  static Status WalkWithin(Directory& root, Intake& intake, const DirectoryWalkFunc& visit,
                           const TooDeepFunc& too_deep = nullptr);
  // os.MkdirTemp: a new folder "<parent>/<prefix><random>" with mode 0700.
  Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);
  // os.CreateTemp: a new file "<dir>/<prefix><random><suffix>" with mode 0600, open for writing.
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                              std::string_view suffix);
  // os.MkdirAll.
  Status MkdirAll(const std::string& path, mode_t mode);
  bool FileExists(const std::string& path);  // a regular file (or anything not a folder)
  bool DirExists(const std::string& path);
  bool PathExists(const std::string& path);  // any kind; any error means "no"
};

// Forwards every primitive to the file system it wraps: a test double overrides what it changes.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(std::shared_ptr<FileSystem> base) : base_(std::move(base)) {}
  FileSystem& base() { return *base_; }

  Result<std::string> ReadFile(const std::string& path) override { return base_->ReadFile(path); }
  Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(const std::string& path) override {
    return base_->NewRandomAccessFile(path);
  }
  Result<RegularFile> OpenRegularFile(const std::string& path) override {
    return base_->OpenRegularFile(path);
  }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        const WriteOptions& options) override {
    return base_->NewWritableFile(path, options);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_->Rename(from, to);
  }
  Status Remove(const std::string& path) override { return base_->Remove(path); }
  Status Mkdir(const std::string& path, mode_t mode) override { return base_->Mkdir(path, mode); }
  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    return base_->ListDir(path);
  }
  Result<FileInfo> Stat(const std::string& path) override { return base_->Stat(path); }
  Result<FileInfo> Lstat(const std::string& path) override { return base_->Lstat(path); }
  Result<std::string> RealPath(const std::string& path) override { return base_->RealPath(path); }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return base_->RenameNoReplace(from, to);
  }
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    return base_->OpenDirectory(path);
  }

 private:
  std::shared_ptr<FileSystem> base_;
};

// The path made absolute against the working folder, and cleaned.
Result<std::string> AbsolutePath(std::string_view path);
// The path made absolute and cleaned, with the links of its longest existing ancestor resolved
// and the missing rest joined back on; the absolute path as it is when no ancestor exists.
// Errors other than a missing component are returned.
Result<std::string> ResolveThroughExistingAncestor(FileSystem& fs, std::string_view path);

// What a service holds when its options name no file system: `fs` itself, else the default.
FileSystem& FileSystemOrDefault(const std::shared_ptr<FileSystem>& fs);

class GameFolders;
// The one way a GameFolders (base/game_folders.h) is made: over `fs` (null: the default file
// system), with the manager's own places `data_dirs` (null: none). Here, beside the file system,
// so that only who may have the file system can make the capability over it.
class GameFoldersMaker {
 public:
  static GameFolders Over(std::shared_ptr<FileSystem> fs,
                          std::function<std::vector<std::string>()> data_dirs = nullptr);
};

// The same operations on the default file system.
Result<std::string> ReadFile(const std::string& path);
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Status MkdirAll(const std::string& path, mode_t mode);
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
bool PathExists(const std::string& path);

}  // namespace vesk
