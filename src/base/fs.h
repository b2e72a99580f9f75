// File access behind one small interface, so that every service can be handed a file system
// that fails on demand in tests (LevelDB's Env idea). Errors read like Go's os package
// ("open <path>: no such file or directory"), because operators and the companion client see
// these texts and the tests compare them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vesk {

// The sentinel a missing file maps to (errors.Is(err, fs.ErrNotExist)).
inline const ErrorKind kFileNotExist{"file does not exist"};

// The errno text in Go's lower-case form ("no such file or directory",
// "connection refused").
std::string ErrnoText(int errnum);
// "<op> <path>: <ErrnoText(errnum)>", with kFileNotExist identity for ENOENT.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);
// "<op> <from> <to>: <ErrnoText(errnum)>": a failure between two paths (a rename).
Error ErrnoLinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);

enum class FileType { kRegular, kDir, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kRegular;
  uint64_t size = 0;
  Time mtime;
  mode_t mode = 0;  // permission bits (07777)
  bool is_dir() const { return type == FileType::kDir; }
};

struct DirEntry {
  std::string name;                    // the base name
  FileType type = FileType::kRegular;  // of the entry itself: a symbolic link is not followed
};

struct WriteOptions {
  // Permission bits of a created file, narrowed by the umask like any created file.
  mode_t mode = 0644;
  // Fail with "file exists" instead of truncating a file that is there (O_EXCL).
  bool exclusive = false;
  // Set the bits to exactly `mode` before the first byte is written: neither the umask nor the
  // bits of a file that is being truncated survive (for secrets and atomic replacements).
  bool exact_mode = false;
};

// A file open for writing. Close it to learn whether the bytes made it; destroying it without
// Close closes it and drops the result.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view data) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;  // once; a second call does nothing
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
  // os.MkdirAll.
  Status MkdirAll(const std::string& path, mode_t mode);
  // os.RemoveAll: removes `path` and, when it is a folder, everything in it; a symbolic link is
  // removed itself, never followed. A missing path is no error. Stops at the first failure.
  Status RemoveAll(const std::string& path);
  bool FileExists(const std::string& path);  // a regular file (or anything not a folder)
  bool DirExists(const std::string& path);
  bool PathExists(const std::string& path);  // any kind; any error means "no"
};

// What a service holds when its options name no file system: `fs` itself, else the default.
FileSystem& FileSystemOrDefault(const std::shared_ptr<FileSystem>& fs);

// The same operations on the default file system.
Result<std::string> ReadFile(const std::string& path);
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Status MkdirAll(const std::string& path, mode_t mode);
Status RemoveAll(const std::string& path);
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
bool PathExists(const std::string& path);

}  // namespace vesk
