// What a held folder is and hands out: a folder held open by its descriptor (Directory), the
// files opened through it (RegularFile, WritableFile), what the kernel says of an entry
// (FileInfo, DirEntry), and the walk from a held folder. Nothing declared here takes a path: a
// name is a single component beneath a held descriptor, and a path in these types only names
// what failed in a message. This is all a service that works in the game's folders sees
// (base/held_folder.h and base/game_folders.h include only this); the file system that opens
// paths (base/fs.h) is for the composition root, the manager's own places and tests, and
// scripts/check-held-folders.sh refuses it anywhere else. Errors read like Go's os package
// ("open <path>: no such file or directory"), because operators and the companion client see
// these texts and the tests compare them.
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

#include "base/error.h"
#include "base/time.h"

namespace vesk {

// The sentinel a missing file maps to (errors.Is(err, fs.ErrNotExist)).
inline const ErrorKind kFileNotExist{"file does not exist"};
// The sentinel a name already taken maps to (errors.Is(err, fs.ErrExist)).
inline const ErrorKind kFileExists{"file already exists"};
// A name that is not a regular file where one was to be read (a link, folder, FIFO, device or
// socket): "open <path>: not a regular file".
inline const ErrorKind kNotRegularFile{"not a regular file"};
// A regular file larger than its reader's cap: "read <path>: file too large".
inline const ErrorKind kFileTooLarge{"file too large"};
// A rewrite in place found another file under the name than the one it read (the name was
// replaced, or linked to another file, meanwhile): "open <path>: file replaced since it was read".
inline const ErrorKind kFileReplaced{"file replaced since it was read"};
// A rewrite in place found the file it read changed since (another size or modification time:
// another program wrote to it meanwhile): "open <path>: file changed since it was read".
inline const ErrorKind kFileChangedSinceRead{"file changed since it was read"};

// The errno text in Go's lower-case form ("no such file or directory",
// "connection refused").
std::string ErrnoText(int errnum);
// "<op> <path>: <ErrnoText(errnum)>", with kFileNotExist identity for ENOENT and kFileExists
// for EEXIST.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);
// "<op> <from> <to>: <ErrnoText(errnum)>": a failure between two paths (a rename).
Error ErrnoLinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);

enum class FileType { kRegular, kDir, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kRegular;
  uint64_t size = 0;
  Time mtime;
  mode_t mode = 0;  // permission bits (07777)
  // Who the item is to the kernel: two names of one file (a hard link, a folder reached by two
  // paths) have the same device and inode.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;  // how many names the item has (st_nlink)
  uint32_t owner = 0;  // the account that owns it (st_uid)
  bool is_dir() const { return type == FileType::kDir; }
  bool SameItem(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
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
  // For a name some other program may have put there: the name is looked at without following
  // a link and opened with O_NOFOLLOW | O_NONBLOCK, and only a regular file is truncated and
  // written (or created, with `exclusive` only where the name lies: a dangling link there fails
  // with kFileExists). A link, a folder, a FIFO, a device or a socket fails with the
  // kNotRegularFile identity, untouched.
  bool no_follow = false;
  // With `no_follow`, for a file that is there: handed what fstat(2) says of the file opened,
  // before anything is truncated or written; an error leaves the file untouched and is what the
  // open fails with.
  std::function<Status(const FileInfo&)> confirm;
  // With `no_follow`, for a file that is there: the bytes it must hold. The file is opened for
  // reading too, and after `confirm` its bytes are read through the very descriptor opened, just
  // before it is truncated: other bytes (an edit of the same size inside one tick of the file
  // system's clock included, which size and time cannot tell) fail with kFileChangedSinceRead,
  // the file untouched.
  std::optional<std::string_view> expect_bytes;
};

// What a rewrite in place read of a file that was there: its bytes, put back should the write
// fail, and what fstat(2) said of it, so that only that very file is written.
struct FileRead {
  std::string_view bytes;
  FileInfo info;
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

class BoundedReader;
class Intake;

// The right to make a file's raw read. Only the bounded reader (base/intake.h) makes one, for
// the one read it is making; a file that wraps another hands the one it was given on to the file
// it wraps. Without one no code can read a file's bytes, so no reader keeps a loop of its own.
class RawReadPass {
 public:
  RawReadPass(const RawReadPass&) = delete;
  RawReadPass& operator=(const RawReadPass&) = delete;

 private:
  RawReadPass() = default;
  friend class BoundedReader;
};

// A file open for reading at any offset. Its bytes are read only through the bounded reader
// (base/intake.h: BoundedReader, ReadBounded): never past the size the caller had at open, with
// a budget and the stop heard before each chunk. The raw read takes the pass only the bounded
// reader makes, so no reader can keep a loop of its own that runs to wherever the file ends now.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // The raw read: up to `n` bytes at `offset` into `buf`; fewer only at the end of the file (0
  // there). What an implementation provides; a wrapping file passes `pass` on.
  virtual Result<size_t> Read(const RawReadPass& pass, uint64_t offset, char* buf, size_t n) = 0;
  // How many of the bytes before `end` lie in the file's data ranges (SEEK_DATA / SEEK_HOLE):
  // what a sparse file really holds, its holes left out, found without reading a byte. At most
  // `max_ranges` ranges are looked at and whatever lies past them counts as data, as does the
  // whole file where the file system tells no holes. By default every byte is data.
  virtual Result<uint64_t> DataBytes(uint64_t end, size_t max_ranges) {
    (void)max_ranges;
    return end;
  }
};

// A regular file opened for reading by OpenRegularFile, with what fstat(2) said of it.
struct RegularFile {
  std::unique_ptr<RandomAccessFile> file;
  FileInfo info;
};

// A folder's entries read one at a time, in the order the file system keeps them (not sorted),
// without "." and "..": what a reader does not take is never held, however many entries the
// folder has.
class DirStream {
 public:
  virtual ~DirStream() = default;
  // The next entry, nullopt after the last.
  virtual Result<std::optional<DirEntry>> Next() = 0;
  // Where the stream stands (telldir(3)), for a new stream of the same folder to go on from
  // (Seek); nullopt where that cannot be told.
  virtual std::optional<int64_t> Position() { return std::nullopt; }
  // Goes on from a Position of another stream of the same folder (seekdir(3)); false where
  // that cannot be done (the caller then skips what it took).
  virtual bool Seek(int64_t /*position*/) { return false; }
};

// A name that is not a folder where one was to be entered (a link, a file, a FIFO):
// "open <path>: not a directory".
inline const ErrorKind kNotDirectory{"not a directory"};

// How many levels of folders a walk or a removal goes below its root. Anyone who writes below
// the game's folders can make a chain of folders as deep as they like (each made relative to
// the last, so no path grows long); a real save or mod tree is a dozen levels at most, and a
// path the kernel still resolves (PATH_MAX) reaches some two thousand. What lies deeper is left
// out and named, never followed.
inline constexpr size_t kMaxWalkDepth = 256;
// How many levels a removal goes below the folder it removes: twice a walk's, so that what a
// bounded walk built a few levels down in a folder of the manager's (a copy in its staging
// folder) is still removed whole.
inline constexpr size_t kMaxRemoveDepth = 2 * kMaxWalkDepth;
// How many folders from the root down a walk keeps open; a deeper one is let go of while the
// walk is below it and reached again through ".." (checked to be the same folder), so a walk
// holds few descriptors however deep it goes.
inline constexpr size_t kHeldWalkLevels = 16;
// How many entries of a folder a walk reads from its stream at a time (and sorts by name).
inline constexpr size_t kWalkBatch = 256;
// A folder whose contents lie deeper than kMaxWalkDepth: "walk <path>: too many levels of
// folders".
inline const ErrorKind kTooDeep{"too many levels of folders"};
// A folder that a walk let go of and reached again through ".." was no longer the one it left
// (moved away meanwhile): "walk <path>: moved while it was walked".
inline const ErrorKind kMovedDuringWalk{"moved while it was walked"};

// A folder held open by its descriptor: what lies in it is looked at, opened, made, moved and
// removed by name relative to that descriptor, never through a path, so a folder above that
// another program renames or swaps for a link meanwhile cannot lead it elsewhere. Names are
// single components (no "/", not "." or ".."; anything else fails with "invalid argument"), as
// List gives them; paths in messages are path() joined with the name.
//
// The virtual members are the primitives, one system call each, so that a test double can
// wrap them (DirectoryWrapper) and fail any of them; the others are built on them.
class Directory {
 public:
  virtual ~Directory() = default;
  // The path the folder was opened as; the paths in messages are this joined with the name.
  virtual const std::string& path() const = 0;
  // The descriptor the folder is held by, for calls relative to two folders (MoveTo).
  virtual int descriptor() const = 0;
  // The entries sorted by name (bytes), without "." and "..", as ListDir gives them.
  virtual Result<std::vector<DirEntry>> List() = 0;
  // The entries one at a time from the folder's start, unsorted (for a folder that may hold
  // more than anyone should collect: see base/intake.h, ListBounded).
  virtual Result<std::unique_ptr<DirStream>> Stream() = 0;
  // The folder itself (fstat(2)): its device and inode say which folder is held.
  virtual Result<FileInfo> Info() = 0;
  // The entry itself, a symbolic link not followed (fstatat(2) with AT_SYMLINK_NOFOLLOW).
  virtual Result<FileInfo> Lstat(const std::string& name) = 0;
  // The folder `name` in this one, opened without following a link (O_DIRECTORY | O_NOFOLLOW):
  // a link or anything else that is not a folder fails with the kNotDirectory identity, a name
  // that is gone with kFileNotExist.
  virtual Result<std::unique_ptr<Directory>> OpenDir(const std::string& name) = 0;
  // The folder that holds this one ("..", which is never a link), whatever its name now; the
  // root folder answers itself. Its path is this one's parent path.
  virtual Result<std::unique_ptr<Directory>> OpenParent() = 0;
  // The file `name` in this one, opened as OpenRegularFile opens a path: looked at without
  // following a link, opened with O_NOFOLLOW | O_NONBLOCK, and what was opened must be a regular
  // file (kNotRegularFile otherwise, unread; kFileNotExist for a name that is gone). A regular
  // file renamed over the name between the look and the open is taken: it is what the name
  // holds now.
  virtual Result<RegularFile> OpenFile(const std::string& name) = 0;
  // Makes the folder `name` here (mkdirat(2), `mode` narrowed by the umask); kFileExists when
  // anything is there already, a link included.
  virtual Status MakeDir(const std::string& name, mode_t mode) = 0;
  // Opens the file `name` here for writing as NewWritableFile opens a path with
  // WriteOptions::no_follow, whatever `options.no_follow` says: created only where its name
  // lies (O_CREAT | O_EXCL | O_NOFOLLOW) or, unless `options.exclusive`, the regular file there
  // truncated; a link, a folder, a FIFO, a device or a socket fails with kNotRegularFile.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name,
                                                                const WriteOptions& options) = 0;
  // Removes the entry `name`, never a folder (unlinkat(2)): a link is removed itself, never
  // what it leads to.
  virtual Status Remove(const std::string& name) = 0;
  // Removes the empty folder `name` (unlinkat(2) with AT_REMOVEDIR).
  virtual Status RemoveDir(const std::string& name) = 0;
  // Renames `from` to `to` within this folder, replacing what `to` names (renameat(2)): a link
  // there is replaced itself.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Moves the entry `name` (a link as a link) into the folder `to` as `to_name` without
  // replacing anything there (renameat2(2) with RENAME_NOREPLACE): kFileExists when the name is
  // taken, by anything.
  virtual Status MoveTo(const std::string& name, Directory& to, const std::string& to_name) = 0;
  // The folder `rel` ("a/b": single names, no ".." and not empty) below this one, reached so
  // that it cannot leave this folder and follows no link on the way: a link, or anything else
  // that is not a folder, fails with the kNotDirectory identity, a missing component with
  // kFileNotExist. The real folder asks the kernel in one call (openat2 with RESOLVE_BENEATH,
  // RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS) and walks component by component where the
  // kernel lacks it; this default is that walk, each component opened by OpenDir, so a test
  // double that wraps OpenDir sees every step.
  virtual Result<std::unique_ptr<Directory>> OpenBeneath(std::string_view rel);

  // OpenDir, after making the folder when it is missing: a link or anything else standing there
  // fails with kNotDirectory, as OpenDir.
  Result<std::unique_ptr<Directory>> OpenOrMakeDir(const std::string& name, mode_t mode);
  // The folder `rel` ("a/b", relative; "" or "." is `from` itself) below `from`, reached by
  // OpenBeneath, so no link on the way is followed and nothing outside `from` is reached; with
  // `make_mode`, missing components are made (OpenOrMakeDir from the one before, never through a
  // link). ".." is refused as OpenDir refuses it.
  static Result<std::unique_ptr<Directory>> Descend(std::unique_ptr<Directory> from,
                                                    std::string_view rel,
                                                    std::optional<mode_t> make_mode = std::nullopt);
  // The whole of the regular file `name` (OpenFile), refused unread with kFileTooLarge when it
  // holds more than `max_bytes`, as FileSystem::ReadRegularFile. `info`, when given, receives
  // what fstat said of the file that was read (to tell a file of the data directory under
  // another name).
  Result<std::string> ReadRegularFile(const std::string& name, uint64_t max_bytes,
                                      FileInfo* info = nullptr);
  // FileSystem::RewriteRegularFileInPlace for the file `name` in this folder, which writes only
  // the file that was read, as it was read: one that was there (`previous`) is opened without
  // truncating and written only when it is that very file (device and inode, else
  // kFileReplaced) with the size, modification time and bytes the read saw, the bytes compared
  // through the descriptor opened just before the write (else kFileChangedSinceRead: written
  // meanwhile); and never when `refuse` (when given) fails on it
  // (its error is returned). Either way nothing is truncated or written. After a failed write the
  // previous bytes are put back only while the file is as the write left it: a change made
  // meanwhile is never written over.
  Status RewriteInPlace(const std::string& name, std::string_view data,
                        const std::optional<FileRead>& previous, mode_t mode,
                        const std::function<Status(const FileInfo&)>& refuse = {});
  // FileSystem::NewReplacingFile for the file `name` in this folder: a temporary file beside it
  // whose Close renames it over `name`. The file must not outlive this folder.
  Result<std::unique_ptr<WritableFile>> NewReplacingFile(const std::string& name,
                                                         const WriteOptions& options);
  // Removes the entry `name` and, when it is a folder, everything in it, each folder opened as
  // OpenDir opens it: a link is removed itself, never followed. Gone already: no error. Goes no
  // deeper than kMaxRemoveDepth (kTooDeep, naming the folder, with everything above it left)
  // and holds few descriptors, as a walk does.
  Status RemoveAll(const std::string& name);
  // Removes the folder `name`, which `opened` holds (OpenDir of it): what is in it is removed
  // through `opened` (RemoveAll of each entry), then the name is moved aside to a fresh name
  // (".vesk-removing-<random>") and the emptied folder removed there only when that is the very
  // folder (device and inode), so a folder put under the name meanwhile is left as it is (moved
  // back under its name, should it have been put there before the move).
  Status RemoveAllOf(const std::string& name, Directory& opened);
};

// Forwards every primitive to the folder it wraps: a test double overrides what it changes
// (and wraps the folders it opens, so that they are changed too).
class DirectoryWrapper : public Directory {
 public:
  explicit DirectoryWrapper(std::unique_ptr<Directory> base) : base_(std::move(base)) {}
  Directory& base() { return *base_; }

  const std::string& path() const override { return base_->path(); }
  int descriptor() const override { return base_->descriptor(); }
  Result<std::vector<DirEntry>> List() override { return base_->List(); }
  Result<std::unique_ptr<DirStream>> Stream() override { return base_->Stream(); }
  Result<FileInfo> Info() override { return base_->Info(); }
  Result<FileInfo> Lstat(const std::string& name) override { return base_->Lstat(name); }
  Result<std::unique_ptr<Directory>> OpenDir(const std::string& name) override {
    return base_->OpenDir(name);
  }
  Result<std::unique_ptr<Directory>> OpenParent() override { return base_->OpenParent(); }
  Result<RegularFile> OpenFile(const std::string& name) override { return base_->OpenFile(name); }
  Status MakeDir(const std::string& name, mode_t mode) override {
    return base_->MakeDir(name, mode);
  }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name,
                                                        const WriteOptions& options) override {
    return base_->NewWritableFile(name, options);
  }
  Status Remove(const std::string& name) override { return base_->Remove(name); }
  Status RemoveDir(const std::string& name) override { return base_->RemoveDir(name); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_->Rename(from, to);
  }
  Status MoveTo(const std::string& name, Directory& to, const std::string& to_name) override {
    return base_->MoveTo(name, to, to_name);
  }

 private:
  std::unique_ptr<Directory> base_;
};

// The folders of a copy being filled while a walk (FileSystem::WalkWithin) goes down the source:
// the walk takes a folder before its contents and goes depth-first, so the copy of the folder
// that holds an entry is always on the way from the copy's top to the folder entered last.
class MirrorFolders {
 public:
  // `top` receives what lies directly in the walk's root; it must outlive this.
  explicit MirrorFolders(Directory& top) : top_(top) {}
  // The copy of the folder that holds the entry at `rel` (the walk's relative path); the copies
  // of folders the walk has left are let go of.
  Directory& FolderOf(const std::string& rel);
  // `dir` is the copy of the folder at `rel`, which the walk enters next.
  void Enter(std::string rel, std::unique_ptr<Directory> dir);

 private:
  Directory& top_;
  std::vector<std::pair<std::string, std::unique_ptr<Directory>>> open_;
};

// The whole of a regular file already opened (`path` names it in errors), refused with the
// kFileTooLarge identity when it held more than `max_bytes` when it was opened. Read through the
// bounded reader as far as its size at open: a file that grows meanwhile is read as it was, one
// cut short gives what it still held.
Result<std::string> ReadOpenedFile(RegularFile opened, const std::string& path, uint64_t max_bytes);

// What a walk from a held folder (WalkWithin) hands each entry to, and what it does with a folder
// too deep to enter: see FileSystem::WalkWithin, which this walk is.
using DirectoryWalkFunc = std::function<Result<std::unique_ptr<Directory>>(
    const std::string& rel, const DirEntry& entry, Directory& parent)>;
using TooDeepFunc = std::function<Status(const std::string& rel)>;
// Visits everything below the held folder `root`, each folder before its contents, by
// descriptors only (FileSystem::WalkWithin from a held folder).
Status WalkWithin(Directory& root, Intake& intake, const DirectoryWalkFunc& visit,
                  const TooDeepFunc& too_deep = nullptr);

}  // namespace vesk
