#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ids.h"
#include "base/intake.h"
#include "base/path.h"

namespace vesk {

namespace {

// The system cuts a path at its first NUL byte and would act on another file; Go's os package
// refuses such a path as an invalid argument.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDir;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

Error NotRegular(std::string_view path) {
  return Error(fmt::format("open {}: {}", path, kNotRegularFile.text)).AlsoIs(kNotRegularFile);
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOfMode(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime = FromUnixNanos(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  info.mode = st.st_mode & 07777;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.owner = static_cast<uint32_t>(st.st_uid);
  return info;
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixWritableFile(const PosixWritableFile&) = delete;
  PosixWritableFile& operator=(const PosixWritableFile&) = delete;

  Status Append(std::string_view data) override {
    if (fd_ < 0) return Fail(ErrnoError("write", path_, EBADF));
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", path_, errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  Status Sync() override {
    if (fd_ < 0) return Fail(ErrnoError("sync", path_, EBADF));
    if (::fsync(fd_) != 0) return Fail(ErrnoError("sync", path_, errno));
    return {};
  }

  Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixRandomAccessFile() override { ::close(fd_); }
  PosixRandomAccessFile(const PosixRandomAccessFile&) = delete;
  PosixRandomAccessFile& operator=(const PosixRandomAccessFile&) = delete;

 private:
  Result<size_t> Read(const RawReadPass& /*pass*/, uint64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", path_, errno));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  Result<uint64_t> DataBytes(uint64_t end, size_t max_ranges) override {
    uint64_t data = 0;
    uint64_t at = 0;
    for (size_t ranges = 0; at < end; ++ranges) {
      if (ranges >= max_ranges) return data + (end - at);
      const off_t from = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
      if (from < 0) {
        if (errno == ENXIO) return data;  // no data past `at`: the rest is a hole
        if (errno == EINVAL || errno == EOPNOTSUPP) return data + (end - at);
        return Fail(ErrnoError("seek", path_, errno));
      }
      if (static_cast<uint64_t>(from) >= end) return data;
      const off_t to = ::lseek(fd_, from, SEEK_HOLE);
      if (to < 0) {
        if (errno == ENXIO) return data;  // cut short meanwhile
        return Fail(ErrnoError("seek", path_, errno));
      }
      const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(to), end);
      data += stop - static_cast<uint64_t>(from);
      at = std::max<uint64_t>(stop, static_cast<uint64_t>(from) + 1);
    }
    return data;
  }

 private:
  const int fd_;
  const std::string path_;
};

// The check after an open by a name that was looked at first: what `fd` opened is a regular file
// and, given what the look saw (`before`), that very file. Clears O_NONBLOCK, which only mattered
// for the open: reads and writes of a regular file never wait. `path` names it in errors.
Result<struct stat> ConfirmOpenedRegular(int fd, const std::string& path,
                                         const struct stat* before) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(opened.st_mode) ||
      (before && (opened.st_dev != before->st_dev || opened.st_ino != before->st_ino))) {
    return Fail(NotRegular(path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return opened;
}

// Opens `name` relative to `dirfd` (AT_FDCWD: a path) only when it is a regular file: looked at
// without following a link, so that nothing else is ever opened (a device's open may act on
// it, a FIFO's waits for a writer), opened with O_NOFOLLOW | O_NONBLOCK, and what was opened
// must be a regular file too; with `same_file`, the very one that was looked at. `path` names
// it in errors.
Result<RegularFile> OpenRegularAt(int dirfd, const std::string& name, const std::string& path,
                                  bool same_file) {
  struct stat before {};
  if (::fstatat(dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("open", path, errno));
  }
  if (!S_ISREG(before.st_mode)) return Fail(NotRegular(path));
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: a link since the look; ENXIO, ENODEV: a socket or a device.
    if (errno == ELOOP || errno == ENXIO || errno == ENODEV) return Fail(NotRegular(path));
    return Fail(ErrnoError("open", path, errno));
  }
  auto file = std::make_unique<PosixRandomAccessFile>(fd, path);
  auto opened = ConfirmOpenedRegular(fd, path, same_file ? &before : nullptr);
  if (!opened) return Fail(opened.error());
  return RegularFile{std::move(file), InfoOf(*opened)};
}

// Whether the file open at `fd` holds exactly `want` now, read through that descriptor from its
// start (no more than one byte past `want`): else kFileChangedSinceRead, naming `path`.
Status HoldsExactly(int fd, const std::string& path, std::string_view want) {
  std::string now(want.size() + 1, '\0');
  size_t got = 0;
  while (got < now.size()) {
    const ssize_t n = ::pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (std::string_view(now.data(), got) == want) return {};
  return Fail(Error(fmt::format("open {}: {}", path, kFileChangedSinceRead.text))
                  .AlsoIs(kFileChangedSinceRead));
}

// Opens `name` relative to `dirfd` (AT_FDCWD: a path) for writing as WriteOptions::no_follow
// asks: the name looked at itself, opened without following a link and without truncating, and
// only what fstat shows to be that same regular file (and what `options.confirm` accepts)
// truncated; a missing one created only where its name lies. `path` names it in errors.
Result<std::unique_ptr<WritableFile>> OpenRegularForWriteAt(int dirfd, const std::string& name,
                                                            const std::string& path,
                                                            const WriteOptions& options) {
  struct stat before {};
  const bool existed = ::fstatat(dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existed && errno != ENOENT) return Fail(ErrnoError("open", path, errno));
  if (existed && options.exclusive) return Fail(ErrnoError("open", path, EEXIST));
  if (existed && !S_ISREG(before.st_mode)) return Fail(NotRegular(path));
  const bool compare = existed && options.expect_bytes.has_value();
  const int flags = (compare ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (existed ? 0 : O_EXCL);
  int fd = ::openat(dirfd, name.c_str(), flags, options.mode);
  if (fd < 0) {
    // ELOOP: the name became a link since the look; ENXIO: a FIFO without a reader.
    if (errno == ELOOP || errno == ENXIO) return Fail(NotRegular(path));
    return Fail(ErrnoError("open", path, errno));
  }
  auto file = std::make_unique<PosixWritableFile>(fd, path);
  auto opened = ConfirmOpenedRegular(fd, path, existed ? &before : nullptr);
  if (!opened) return Fail(opened.error());
  if (existed && options.confirm) VESK_RETURN_IF_ERROR(options.confirm(InfoOf(*opened)));
  if (compare) VESK_RETURN_IF_ERROR(HoldsExactly(fd, path, *options.expect_bytes));
  if (existed && ::ftruncate(fd, 0) != 0) return Fail(ErrnoError("truncate", path, errno));
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
    return Fail(ErrnoError("chmod", path, errno));
  }
  return std::unique_ptr<WritableFile>(std::move(file));
}

// The entry `ent` of the open folder stream `dir` as listed ("." and ".." are the caller's to
// skip): its type as the listing gives it, looked at without following a link where the file
// system leaves it out.
DirEntry EntryOf(DIR* dir, const dirent& ent) {
  DirEntry entry{std::string(ent.d_name), FileType::kOther};
  switch (ent.d_type) {
    case DT_REG:
      entry.type = FileType::kRegular;
      break;
    case DT_DIR:
      entry.type = FileType::kDir;
      break;
    case DT_LNK:
      entry.type = FileType::kSymlink;
      break;
    case DT_UNKNOWN: {
      // Some file systems leave the type out of the listing.
      struct stat st {};
      if (::fstatat(::dirfd(dir), ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.type = TypeOfMode(st.st_mode);
      }
      break;
    }
    default:
      break;
  }
  return entry;
}

bool DotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// The entries of an open folder stream sorted by name, without "." and ".."; closes the stream.
Result<std::vector<DirEntry>> ReadEntries(DIR* dir, const std::string& path) {
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return Fail(ErrnoError("readdirent", path, e));
      break;
    }
    if (DotOrDotDot(ent->d_name)) continue;
    out.push_back(EntryOf(dir, *ent));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// A folder's entries one at a time from a stream of its own; the C library fetches them from
// the kernel a buffer at a time, so nothing more than one buffer is held whatever the folder's
// size.
class PosixDirStream final : public DirStream {
 public:
  PosixDirStream(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~PosixDirStream() override { ::closedir(dir_); }
  PosixDirStream(const PosixDirStream&) = delete;
  PosixDirStream& operator=(const PosixDirStream&) = delete;

  Result<std::optional<DirEntry>> Next() override {
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir_);
      if (ent == nullptr) {
        if (errno != 0) return Fail(ErrnoError("readdirent", path_, errno));
        return std::optional<DirEntry>();
      }
      if (!DotOrDotDot(ent->d_name)) return std::optional<DirEntry>(EntryOf(dir_, *ent));
    }
  }
  std::optional<int64_t> Position() override {
    const long at = ::telldir(dir_);
    if (at < 0) return std::nullopt;
    return static_cast<int64_t>(at);
  }
  bool Seek(int64_t position) override {
    ::seekdir(dir_, static_cast<long>(position));
    return true;
  }

 private:
  DIR* dir_;
  const std::string path_;
};

Error NotDirectory(std::string_view path) {
  return Error(fmt::format("open {}: {}", path, kNotDirectory.text)).AlsoIs(kNotDirectory);
}

// Opens the folder `name` relative to `dirfd` (AT_FDCWD: a path) without following a link in
// the last component; a link or anything but a folder is kNotDirectory.
Result<int> OpenFolderAt(int dirfd, const std::string& name, const std::string& path) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // ELOOP: a link; ENOTDIR: a file, a FIFO or anything else that is not a folder.
  if (errno == ELOOP || errno == ENOTDIR) return Fail(NotDirectory(path));
  return Fail(ErrnoError("open", path, errno));
}

// A name of more than one component would be resolved through the folders it names, links
// followed.
bool SingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The single names of a relative path ("a/b" -> a, b), "" and "." left out; nullopt when one of
// them is not a single name ("..", a NUL).
std::optional<std::vector<std::string>> NamesOf(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (!SingleName(name)) return std::nullopt;
    out.push_back(std::move(name));
  }
  return out;
}

// openat2(2) through syscall(2): the C library may not wrap it. The kernel's own struct where the
// headers have it, the same three fields otherwise.
#ifdef RESOLVE_BENEATH
using OpenHow = struct open_how;
constexpr uint64_t kResolveBeneath = RESOLVE_BENEATH;
constexpr uint64_t kResolveNoSymlinks = RESOLVE_NO_SYMLINKS;
constexpr uint64_t kResolveNoMagicLinks = RESOLVE_NO_MAGICLINKS;
#else
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t kResolveBeneath = 0x08;
constexpr uint64_t kResolveNoSymlinks = 0x04;
constexpr uint64_t kResolveNoMagicLinks = 0x02;
#endif
#ifdef SYS_openat2
constexpr long kSysOpenat2 = SYS_openat2;
#else
constexpr long kSysOpenat2 = 437;  // the same number on every architecture
#endif

// The folder `rel` below `dirfd`, resolved by the kernel so that it cannot leave `dirfd` and
// follows no link: the descriptor; -1 with errno set otherwise.
int OpenFolderBeneath(int dirfd, const std::string& rel) {
  OpenHow how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = kResolveBeneath | kResolveNoSymlinks | kResolveNoMagicLinks;
  for (;;) {
    const long fd = ::syscall(kSysOpenat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -1;
  }
}

class PosixDirectory final : public Directory {
 public:
  PosixDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { ::close(fd_); }
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;

  const std::string& path() const override { return path_; }
  int descriptor() const override { return fd_; }

  Result<std::vector<DirEntry>> List() override {
    VESK_ASSIGN_OR_RETURN(DIR * dir, OpenStream());
    return ReadEntries(dir, path_);
  }

  Result<std::unique_ptr<DirStream>> Stream() override {
    VESK_ASSIGN_OR_RETURN(DIR * dir, OpenStream());
    return std::unique_ptr<DirStream>(std::make_unique<PosixDirStream>(dir, path_));
  }

  Result<FileInfo> Info() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", path_, errno));
    return InfoOf(st);
  }

  Result<FileInfo> Lstat(const std::string& name) override {
    const std::string path = Child(name);
    if (!SingleName(name)) return Fail(ErrnoError("lstat", path, EINVAL));
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("lstat", path, errno));
    }
    return InfoOf(st);
  }

  Result<std::unique_ptr<Directory>> OpenDir(const std::string& name) override {
    std::string path = Child(name);
    if (!SingleName(name)) return Fail(ErrnoError("open", path, EINVAL));
    VESK_ASSIGN_OR_RETURN(int fd, OpenFolderAt(fd_, name, path));
    return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(fd, std::move(path)));
  }

  Result<std::unique_ptr<Directory>> OpenBeneath(std::string_view rel) override {
    const std::optional<std::vector<std::string>> names = NamesOf(rel);
    std::string joined;
    if (names) {
      for (const std::string& name : *names) joined += (joined.empty() ? "" : "/") + name;
    }
    const std::string path = joined.empty() ? Child(std::string(rel)) : Child(joined);
    if (!names || names->empty()) return Fail(ErrnoError("open", path, EINVAL));
    const int fd = OpenFolderBeneath(fd_, joined);
    if (fd >= 0) {
      return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(fd, path));
    }
    switch (errno) {
      case ELOOP:    // a link on the way
      case ENOTDIR:  // a file, a FIFO or anything else that is not a folder
      case EXDEV:    // a way out of this folder
        return Fail(NotDirectory(path));
      case ENOSYS:  // a kernel without openat2 (or a filter that refuses it)
      case EPERM:
      case EINVAL:
      case E2BIG:
      case EAGAIN:  // a rename elsewhere raced the lookup: walked instead
        return Directory::OpenBeneath(joined);
      default:
        return Fail(ErrnoError("open", path, errno));
    }
  }

  Result<std::unique_ptr<Directory>> OpenParent() override {
    std::string parent = DirPath(path_);
    int fd = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", parent, errno));
    return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(fd, std::move(parent)));
  }

  Result<RegularFile> OpenFile(const std::string& name) override {
    const std::string path = Child(name);
    if (!SingleName(name)) return Fail(ErrnoError("open", path, EINVAL));
    // A regular file renamed over the name since the look is what the name holds now.
    return OpenRegularAt(fd_, name, path, false);
  }

  Status MakeDir(const std::string& name, mode_t mode) override {
    const std::string path = Child(name);
    if (!SingleName(name)) return Fail(ErrnoError("mkdir", path, EINVAL));
    if (::mkdirat(fd_, name.c_str(), mode) != 0) return Fail(ErrnoError("mkdir", path, errno));
    return {};
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name,
                                                        const WriteOptions& options) override {
    const std::string path = Child(name);
    if (!SingleName(name)) return Fail(ErrnoError("open", path, EINVAL));
    return OpenRegularForWriteAt(fd_, name, path, options);
  }

  Status Remove(const std::string& name) override {
    const std::string path = Child(name);
    if (!SingleName(name)) return Fail(ErrnoError("remove", path, EINVAL));
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return Fail(ErrnoError("remove", path, errno));
    return {};
  }

  Status RemoveDir(const std::string& name) override {
    const std::string path = Child(name);
    if (!SingleName(name)) return Fail(ErrnoError("remove", path, EINVAL));
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) {
      return Fail(ErrnoError("remove", path, errno));
    }
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (!SingleName(from) || !SingleName(to)) {
      return Fail(ErrnoLinkError("rename", Child(from), Child(to), EINVAL));
    }
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
      return Fail(ErrnoLinkError("rename", Child(from), Child(to), errno));
    }
    return {};
  }

  Status MoveTo(const std::string& name, Directory& to, const std::string& to_name) override {
    const std::string from_path = Child(name);
    const std::string to_path = to.path() + "/" + to_name;
    if (!SingleName(name) || !SingleName(to_name)) {
      return Fail(ErrnoLinkError("rename", from_path, to_path, EINVAL));
    }
    if (::renameat2(fd_, name.c_str(), to.descriptor(), to_name.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(ErrnoLinkError("rename", from_path, to_path, errno));
    }
    return {};
  }

 private:
  // A stream over the folder from its start. It takes a descriptor of its own and closes it;
  // the folder's stays for the opens.
  Result<DIR*> OpenStream() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrnoError("open", path_, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("open", path_, e));
    }
    // The duplicate shares its position with the folder's descriptor: list from the start.
    ::rewinddir(dir);
    return dir;
  }

  // The root folder's children are "/name", not "//name".
  std::string Child(const std::string& name) const {
    return path_ == "/" ? "/" + name : path_ + "/" + name;
  }

  const int fd_;
  const std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return Fail(ErrnoError("read", path, e));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    return std::unique_ptr<RandomAccessFile>(std::make_unique<PosixRandomAccessFile>(fd, path));
  }

  Result<RegularFile> OpenRegularFile(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
    // Another file swapped in under the same name since the look is refused as well.
    return OpenRegularAt(AT_FDCWD, path, path, true);
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        const WriteOptions& options) override {
    if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
    if (options.no_follow) return OpenRegularForWriteAt(AT_FDCWD, path, path, options);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, options.mode);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    auto file = std::make_unique<PosixWritableFile>(fd, path);
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
      return Fail(ErrnoError("chmod", path, errno));
    }
    return std::unique_ptr<WritableFile>(std::move(file));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (HasNul(from) || HasNul(to)) return Fail(ErrnoLinkError("rename", from, to, EINVAL));
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(ErrnoLinkError("rename", from, to, errno));
    }
    return {};
  }

  Status Remove(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("remove", path, EINVAL));
    if (::unlink(path.c_str()) == 0) return {};
    int e = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    // Both failed: the folder's answer explains more unless the path was no folder at all.
    if (errno != ENOTDIR) e = errno;
    return Fail(ErrnoError("remove", path, e));
  }

  Status Mkdir(const std::string& path, mode_t mode) override {
    if (HasNul(path)) return Fail(ErrnoError("mkdir", path, EINVAL));
    if (::mkdir(path.c_str(), mode) != 0) return Fail(ErrnoError("mkdir", path, errno));
    return {};
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
    return ReadEntries(dir, path);
  }

  Result<FileInfo> Stat(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("stat", path, EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
    return InfoOf(st);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("lstat", path, EINVAL));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
    return InfoOf(st);
  }

  Result<std::string> RealPath(const std::string& path) override {
    if (HasNul(path)) return Fail(ErrnoError("realpath", path, EINVAL));
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Fail(ErrnoError("realpath", path, errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (HasNul(from) || HasNul(to)) return Fail(ErrnoLinkError("rename", from, to, EINVAL));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(ErrnoLinkError("rename", from, to, errno));
    }
    return {};
  }

  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    if (HasNul(path) || path.empty()) return Fail(ErrnoError("open", path, EINVAL));
    // One component at a time from the start, each relative to the folder before it and none
    // followed if it is a link: a path whose every component is a real folder is the folder its
    // text names, whatever another program renames meanwhile. (openat2's RESOLVE_NO_SYMLINKS
    // would do the same in one call on newer kernels; one way for every kernel is kept.)
    const bool absolute = IsAbsPath(path);
    const std::string start = absolute ? "/" : ".";
    int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", start, errno));
    std::string walked;  // the path up to the component opened last, for messages
    std::string_view rest = path;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      walked += (absolute || !walked.empty() ? "/" : "") + name;
      Result<int> next = name == ".." ? OpenDotDot(fd, walked) : OpenFolderAt(fd, name, walked);
      ::close(fd);
      if (!next) return Fail(next.error());
      fd = *next;
    }
    return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(fd, path));
  }

 private:
  static Result<int> OpenDotDot(int dirfd, const std::string& path) {
    int fd = ::openat(dirfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    return fd;
  }
};

}  // namespace

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // Lower-case the first letter unless the text starts with an acronym ("I/O error" stays).
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  Error err(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
  if (errnum == ENOENT) err = err.AlsoIs(kFileNotExist);
  if (errnum == EEXIST) err = err.AlsoIs(kFileExists);
  return err;
}

Error ErrnoLinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  Error err(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(errnum)));
  if (errnum == ENOENT) err = err.AlsoIs(kFileNotExist);
  if (errnum == EEXIST) err = err.AlsoIs(kFileExists);
  return err;
}

Result<std::string> ReadOpenedFile(RegularFile opened, const std::string& path,
                                   uint64_t max_bytes) {
  if (opened.info.size > max_bytes) {
    return Fail(Error(fmt::format("read {}: {}", path, kFileTooLarge.text)).AlsoIs(kFileTooLarge));
  }
  // As far as its size at open, whatever it grows to meanwhile; a file cut short meanwhile
  // gives what it still held.
  std::string out;
  out.reserve(static_cast<size_t>(opened.info.size));
  Intake intake(nullptr, IntakeBudget{.max_bytes = max_bytes, .max_entries = 0}, path);
  VESK_RETURN_IF_ERROR(
      ReadBounded(*opened.file, 0, opened.info.size, intake, [&](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
      }));
  return out;
}

Result<std::string> FileSystem::ReadRegularFile(const std::string& path, uint64_t max_bytes) {
  VESK_ASSIGN_OR_RETURN(RegularFile opened, OpenRegularFile(path));
  return ReadOpenedFile(std::move(opened), path, max_bytes);
}

Result<std::string> Directory::ReadRegularFile(const std::string& name, uint64_t max_bytes,
                                               FileInfo* info) {
  VESK_ASSIGN_OR_RETURN(RegularFile opened, OpenFile(name));
  if (info != nullptr) *info = opened.info;
  return ReadOpenedFile(std::move(opened), path() + "/" + name, max_bytes);
}

const std::shared_ptr<FileSystem>& FileSystem::Default() {
  // Never destroyed, so that a service torn down during exit can still reach it.
  static const auto* fs = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>());
  return *fs;
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError("getwd", "", errno));
  return JoinPath({buf, path});
}

Result<std::string> ResolveThroughExistingAncestor(FileSystem& fs, std::string_view path) {
  VESK_ASSIGN_OR_RETURN(const std::string absolute, AbsolutePath(path));
  std::string current = absolute;
  std::vector<std::string> aside;  // the missing components, last first
  for (;;) {
    auto resolved = fs.RealPath(current);
    if (resolved) {
      std::string out = *resolved;
      for (auto it = aside.rbegin(); it != aside.rend(); ++it) out = JoinPath({out, *it});
      return out;
    }
    if (!resolved.error().Is(kFileNotExist)) return Fail(resolved.error());
    std::string parent = DirPath(current);
    if (parent == current) return absolute;
    aside.push_back(BasePath(current));
    current = std::move(parent);
  }
}

FileSystem& FileSystemOrDefault(const std::shared_ptr<FileSystem>& fs) {
  return fs ? *fs : *FileSystem::Default();
}

Status FileSystem::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                        NewWritableFile(path, WriteOptions{.mode = mode}));
  VESK_RETURN_IF_ERROR(file->Append(data));
  return file->Close();
}

Status FileSystem::WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                        NewReplacingFile(path, WriteOptions{.mode = mode, .exact_mode = true}));
  VESK_RETURN_IF_ERROR(file->Append(data));
  return file->Close();
}

namespace {

// Writes to a temporary file and renames it over the target at Close (`publish`); anything
// short of a successful Close removes the temporary file (`discard`).
class ReplacingFile final : public WritableFile {
 public:
  ReplacingFile(std::unique_ptr<WritableFile> tmp, std::string tmp_path,
                std::function<Status()> publish, std::function<void()> discard)
      : tmp_(std::move(tmp)),
        tmp_path_(std::move(tmp_path)),
        publish_(std::move(publish)),
        discard_(std::move(discard)) {}
  ~ReplacingFile() override { abandon(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  Status Append(std::string_view data) override {
    if (!tmp_) return Fail(ErrnoError("write", tmp_path_, EBADF));
    return tmp_->Append(data);
  }

  Status Sync() override {
    if (!tmp_) return Fail(ErrnoError("sync", tmp_path_, EBADF));
    return tmp_->Sync();
  }

  Status Close() override {
    if (!tmp_) return {};
    Status st = tmp_->Sync();
    if (st) {
      st = tmp_->Close();
    } else {
      (void)tmp_->Close();
    }
    if (st) st = publish_();
    if (st) {
      tmp_.reset();
      return st;
    }
    abandon();
    return st;
  }

 private:
  void abandon() {
    if (!tmp_) return;
    (void)tmp_->Close();
    tmp_.reset();
    discard_();
  }

  std::unique_ptr<WritableFile> tmp_;  // null once closed or abandoned
  const std::string tmp_path_;
  const std::function<Status()> publish_;
  const std::function<void()> discard_;
};

// The name of the temporary file beside `name` that a replacing file writes first.
std::string ReplacingTempName(const std::string& name) {
  return name + ".tmp-" + RandomID().substr(0, 12);
}

WriteOptions ReplacingTempOptions(const WriteOptions& options) {
  WriteOptions tmp_options = options;
  tmp_options.exclusive = true;
  return tmp_options;
}

}  // namespace

Result<std::unique_ptr<WritableFile>> FileSystem::NewReplacingFile(const std::string& path,
                                                                   const WriteOptions& options) {
  if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
  std::string tmp = ReplacingTempName(path);
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                        NewWritableFile(tmp, ReplacingTempOptions(options)));
  return std::unique_ptr<WritableFile>(std::make_unique<ReplacingFile>(
      std::move(file), tmp, [this, tmp, path] { return Rename(tmp, path); },
      [this, tmp] { (void)Remove(tmp); }));
}

Result<std::unique_ptr<WritableFile>> Directory::NewReplacingFile(const std::string& name,
                                                                  const WriteOptions& options) {
  std::string tmp = ReplacingTempName(name);
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                        NewWritableFile(tmp, ReplacingTempOptions(options)));
  return std::unique_ptr<WritableFile>(std::make_unique<ReplacingFile>(
      std::move(file), path() + "/" + tmp, [this, tmp, name] { return Rename(tmp, name); },
      [this, tmp] { (void)Remove(tmp); }));
}

Status FileSystem::CopyFile(const std::string& from, const std::string& to) {
  VESK_ASSIGN_OR_RETURN(RegularFile in, OpenRegularFile(from));
  mode_t perm = in.info.mode & 0777;
  if (perm == 0) perm = 0644;
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> out,
                        NewReplacingFile(to, WriteOptions{.mode = perm}));
  // The bytes it held when it was opened, however it grows meanwhile.
  Intake intake(nullptr, IntakeBudget{.max_bytes = in.info.size, .max_entries = 0}, from);
  VESK_RETURN_IF_ERROR(ReadBounded(*in.file, 0, in.info.size, intake,
                                   [&](std::string_view chunk) { return out->Append(chunk); }));
  return out->Close();
}

namespace {

Error TooDeepError(const std::string& path) {
  return Error(kTooDeep).Rewrite(fmt::format("walk {}: {}", path, kTooDeep.text));
}

// The folders from a walk's root down to the one it is in, each with its stream, the batch of
// entries read from it and how far the walk has gone through that batch. Kept on the heap, one
// level per folder, so a chain of folders costs memory in proportion to its depth (which the
// walks bound) and never the call stack, and a folder costs one batch, never its whole listing.
// Only the folder the walk is in holds a stream; the first kHeldWalkLevels folders stay open,
// a deeper one is let go of while the walk is below it and reached again through ".." when the
// walk comes back up, checked by device and inode to be the folder that was left. A folder's
// stream is opened again where it stood when the walk comes back into it.
class FolderStack {
 public:
  struct Level {
    Directory* dir = nullptr;  // null while let go of
    std::unique_ptr<Directory> owned;
    FileInfo info;                      // the folder's identity, taken when it is let go of
    std::string rel;                    // its path relative to the root ("" for the root)
    std::string name;                   // its name in the folder above
    std::unique_ptr<DirStream> stream;  // only while the walk is in this folder
    std::optional<int64_t> position;    // where the stream stood when it was let go of
    uint64_t read = 0;                  // entries read from the folder so far
    bool ended = false;                 // its stream has given its last entry
    std::vector<DirEntry> batch;
    size_t next = 0;  // the next entry of the batch to take
  };

  // `from_start`: a folder the walk comes back into is read again from its start, not from
  // where its stream stood (a removal, which takes away what it read: what is left is the rest).
  explicit FolderStack(Directory& root, bool from_start = false) : from_start_(from_start) {
    levels_.push_back(Level{.dir = &root});
  }
  bool empty() const { return levels_.empty(); }
  size_t depth() const { return levels_.size() - 1; }  // 0 at the root
  Level& top() { return levels_.back(); }

  // The top folder's next entry, nullopt once it has none left; reads the next batch from its
  // stream when the one in hand is taken.
  Result<std::optional<DirEntry>> Next() {
    Level& at = levels_.back();
    if (at.next == at.batch.size()) {
      at.batch.clear();
      at.next = 0;
      if (at.ended) return std::optional<DirEntry>();
      VESK_RETURN_IF_ERROR(Refill(at));
      if (at.batch.empty()) return std::optional<DirEntry>();
    }
    return std::optional<DirEntry>(std::move(at.batch[at.next++]));
  }

  // Enters the folder `below` of the top one. Only the folder the walk is in reads from a
  // stream (a descriptor of its own): the one above lets go of its stream, noting where it
  // stood, and opens it again there when the walk comes back.
  Status Push(std::unique_ptr<Directory> below, std::string rel, std::string name) {
    Level& top = levels_.back();
    if (top.stream) top.position = top.stream->Position();
    top.stream.reset();
    if (levels_.size() > kHeldWalkLevels) {
      VESK_ASSIGN_OR_RETURN(top.info, top.dir->Info());
      top.owned.reset();
      top.dir = nullptr;
    }
    Directory* dir = below.get();
    levels_.push_back(Level{
        .dir = dir, .owned = std::move(below), .rel = std::move(rel), .name = std::move(name)});
    return {};
  }

  // Leaves the top folder for the one above it (none after the root).
  Status Pop() {
    Level left = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty() || levels_.back().dir != nullptr) return {};
    Level& up = levels_.back();
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> parent, left.dir->OpenParent());
    VESK_ASSIGN_OR_RETURN(FileInfo info, parent->Info());
    if (!info.SameItem(up.info)) {
      return Fail(Error(kMovedDuringWalk)
                      .Rewrite(fmt::format("walk {}: {}", parent->path(), kMovedDuringWalk.text)));
    }
    up.dir = parent.get();
    up.owned = std::move(parent);
    return {};
  }

 private:
  // Up to kWalkBatch more entries of the folder, sorted by name.
  Status Refill(Level& at) {
    if (!at.stream) {
      VESK_ASSIGN_OR_RETURN(at.stream, at.dir->Stream());
      if (at.read > 0 && !from_start_) {
        // Back from a folder below: on from where the stream stood, or past what was read.
        const bool moved = at.position && at.stream->Seek(*at.position);
        for (uint64_t skipped = 0; !moved && skipped < at.read; ++skipped) {
          VESK_ASSIGN_OR_RETURN(std::optional<DirEntry> gone, at.stream->Next());
          if (!gone) break;
        }
      }
      at.position.reset();
    }
    while (at.batch.size() < kWalkBatch) {
      VESK_ASSIGN_OR_RETURN(std::optional<DirEntry> entry, at.stream->Next());
      if (!entry) {
        at.ended = true;
        at.stream.reset();
        break;
      }
      ++at.read;
      at.batch.push_back(std::move(*entry));
    }
    std::sort(at.batch.begin(), at.batch.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return {};
  }

  const bool from_start_;
  std::vector<Level> levels_;
};

Status WalkWithinFrom(Directory& root, Intake& intake, const FileSystem::DirectoryWalkFunc& visit,
                      const FileSystem::TooDeepFunc& too_deep) {
  FolderStack folders(root);
  while (!folders.empty()) {
    VESK_ASSIGN_OR_RETURN(std::optional<DirEntry> next, folders.Next());
    if (!next) {
      VESK_RETURN_IF_ERROR(folders.Pop());
      continue;
    }
    // The stop, then the user's budget, between two entries.
    VESK_RETURN_IF_ERROR(intake.TakeEntry());
    FolderStack::Level& at = folders.top();
    const DirEntry e = std::move(*next);
    std::string child = at.rel.empty() ? e.name : at.rel + "/" + e.name;
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> below, visit(child, e, *at.dir));
    if (!below) continue;
    // The contents of `below` lie two levels below the folder the walk is in.
    if (folders.depth() + 1 >= kMaxWalkDepth) {
      if (!too_deep) return Fail(TooDeepError(below->path()));
      VESK_RETURN_IF_ERROR(too_deep(child));
      continue;
    }
    VESK_RETURN_IF_ERROR(folders.Push(std::move(below), std::move(child), e.name));
  }
  return {};
}

// Go's os.MkdirTemp and os.CreateTemp give up after this many names that were taken.
constexpr int kTempAttempts = 10000;

std::string TempName(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  return fmt::format("{}/{}{}{}", dir, prefix, RandomID().substr(0, 12), suffix);
}

}  // namespace

Status FileSystem::WalkWithin(const std::string& root, Intake& intake,
                              const DirectoryWalkFunc& visit, const TooDeepFunc& too_deep) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, OpenDirectory(root));
  return WalkWithinFrom(*dir, intake, visit, too_deep);
}

Status FileSystem::WalkWithin(Directory& root, Intake& intake, const DirectoryWalkFunc& visit,
                              const TooDeepFunc& too_deep) {
  return WalkWithinFrom(root, intake, visit, too_deep);
}

Result<std::string> FileSystem::MakeTempDir(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = TempName(parent, prefix, "");
    Status st = Mkdir(name, 0700);
    if (st) return name;
    if (!IsError(st.error(), kFileExists) || attempt + 1 >= kTempAttempts) return Fail(st.error());
  }
}

Result<TempFile> FileSystem::CreateTemp(const std::string& dir, std::string_view prefix,
                                        std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = TempName(dir, prefix, suffix);
    auto file = NewWritableFile(name, WriteOptions{.mode = 0600, .exclusive = true});
    if (file) return TempFile{std::move(name), std::move(*file)};
    if (!IsError(file.error(), kFileExists) || attempt + 1 >= kTempAttempts) {
      return Fail(file.error());
    }
  }
}

namespace {

// How a rewrite in place reaches its file: opened for writing with the options given, removed;
// and, when given, asked after a failed write whether the previous bytes may be put back (no
// when the file is no longer as the write left it).
struct RewriteTarget {
  std::function<Result<std::unique_ptr<WritableFile>>(const WriteOptions&)> open;
  std::function<Status()> remove;
  std::function<bool()> may_put_back;
};

// Writes `data` through a file opened with `options` and closes it.
Status WriteThrough(const RewriteTarget& target, std::string_view data,
                    const WriteOptions& options) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file, target.open(options));
  VESK_RETURN_IF_ERROR(file->Append(data));
  return file->Close();
}

// RewriteInPlace, the file opened with `open` (a missing file created where `previous` is empty).
Status RewriteInPlaceWith(const RewriteTarget& target, std::string_view data,
                          std::optional<std::string_view> previous, const WriteOptions& open) {
  WriteOptions first = open;
  // Only a file that did not exist is to be created: never one put there meanwhile.
  first.exclusive = open.no_follow && !previous;
  // A failure to open leaves the file as it was: nothing to put back.
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file, target.open(first));
  Status st = file->Append(data);
  if (st) {
    st = file->Close();
  } else {
    (void)file->Close();
  }
  if (st) return st;

  if (previous) {
    if (target.may_put_back && !target.may_put_back()) {
      return Fail(st.error().Rewrite(
          fmt::format("{}; the previous content was not put back: the file changed meanwhile",
                      st.error().message())));
    }
    if (Status undo = WriteThrough(target, *previous, open); !undo) {
      return Fail(st.error().Rewrite(fmt::format("{}; restoring the previous content failed: {}",
                                                 st.error().message(), undo.error().message())));
    }
  } else if (Status undo = target.remove(); !undo && !IsError(undo.error(), kFileNotExist)) {
    return Fail(st.error().Rewrite(fmt::format("{}; removing the partial file failed: {}",
                                               st.error().message(), undo.error().message())));
  }
  return st;
}

RewriteTarget PathTarget(FileSystem& fs, const std::string& path) {
  return {[&fs, &path](const WriteOptions& o) { return fs.NewWritableFile(path, o); },
          [&fs, &path] { return fs.Remove(path); }};
}

}  // namespace

Status FileSystem::RewriteInPlace(const std::string& path, std::string_view data,
                                  std::optional<std::string_view> previous, mode_t mode) {
  return RewriteInPlaceWith(PathTarget(*this, path), data, previous, WriteOptions{.mode = mode});
}

Status FileSystem::RewriteRegularFileInPlace(const std::string& path, std::string_view data,
                                             std::optional<std::string_view> previous,
                                             mode_t mode) {
  return RewriteInPlaceWith(PathTarget(*this, path), data, previous,
                            WriteOptions{.mode = mode, .no_follow = true});
}

Status Directory::RewriteInPlace(const std::string& name, std::string_view data,
                                 const std::optional<FileRead>& previous, mode_t mode,
                                 const std::function<Status(const FileInfo&)>& refuse) {
  // The name is looked up anew at the open: another program may have renamed or linked another
  // file there since the read (one of the manager's own, say), or written to the file itself
  // (the game saving its settings). The file the open reached is written only when it is the
  // one that was read, as it was read (its size, modification time and bytes); the put-back after a
  // failed write only when it still holds nothing but what the failed write left.
  std::optional<FileInfo> expect;
  if (previous) expect = previous->info;
  WriteOptions options{.mode = mode, .no_follow = true};
  std::string left_by_failure;
  const RewriteTarget target{
      [this, &name](const WriteOptions& o) { return NewWritableFile(name, o); },
      [this, &name] { return Remove(name); },
      [this, &name, &expect, &options, &left_by_failure, data] {
        // Still the file that was read, holding no more than the part of `data` the failed
        // write got to, as the size and time it has now say; anything else is a change made
        // meanwhile. The put-back (opened with `options`) then writes only a file that still
        // holds exactly that part.
        FileInfo now;
        auto left = ReadRegularFile(name, data.size(), &now);
        if (!left || !expect || !now.SameItem(*expect) || !data.starts_with(*left)) return false;
        expect = now;
        left_by_failure = std::move(*left);
        options.expect_bytes = left_by_failure;
        return true;
      }};
  options.confirm = [&](const FileInfo& opened) -> Status {
    if (expect && !opened.SameItem(*expect)) {
      return Fail(Error(fmt::format("open {}/{}: {}", path(), name, kFileReplaced.text))
                      .AlsoIs(kFileReplaced));
    }
    auto changed = [&] {
      return Fail(Error(fmt::format("open {}/{}: {}", path(), name, kFileChangedSinceRead.text))
                      .AlsoIs(kFileChangedSinceRead));
    };
    if (expect && (opened.size != expect->size || opened.mtime != expect->mtime)) return changed();
    if (refuse) return refuse(opened);
    return {};
  };
  // Size and time do not tell every change: an edit of the same size inside one tick of the file
  // system's clock keeps both. So the bytes the opened file holds are compared with those the
  // read saw as the last step before the write.
  if (previous) options.expect_bytes = previous->bytes;
  std::optional<std::string_view> bytes;
  if (previous) bytes = previous->bytes;
  return RewriteInPlaceWith(target, data, bytes, options);
}

Result<std::unique_ptr<Directory>> Directory::OpenOrMakeDir(const std::string& name, mode_t mode) {
  if (Status made = MakeDir(name, mode); !made && !IsError(made.error(), kFileExists)) {
    return Fail(made.error());
  }
  // Made now or there before (by another program too): only a real folder is entered.
  return OpenDir(name);
}

Result<std::unique_ptr<Directory>> Directory::OpenBeneath(std::string_view rel) {
  const std::optional<std::vector<std::string>> names = NamesOf(rel);
  if (!names || names->empty()) {
    return Fail(ErrnoError("open", path() + "/" + std::string(rel), EINVAL));
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> at, OpenDir(names->front()));
  for (size_t i = 1; i < names->size(); ++i) {
    VESK_ASSIGN_OR_RETURN(at, at->OpenDir((*names)[i]));
  }
  return at;
}

Result<std::unique_ptr<Directory>> Directory::Descend(std::unique_ptr<Directory> from,
                                                      std::string_view rel,
                                                      std::optional<mode_t> make_mode) {
  const std::optional<std::vector<std::string>> names = NamesOf(rel);
  if (!names) return Fail(ErrnoError("open", from->path() + "/" + std::string(rel), EINVAL));
  if (names->empty()) return from;
  auto reached = from->OpenBeneath(rel);
  if (reached || !make_mode || !IsError(reached.error(), kFileNotExist)) return reached;
  // Something is missing: made one component at a time, each opened from the one before
  // without following a link.
  for (const std::string& name : *names) {
    VESK_ASSIGN_OR_RETURN(from, from->OpenOrMakeDir(name, *make_mode));
  }
  return from;
}

Status Directory::RemoveAll(const std::string& name) {
  Status st = Remove(name);
  if (st || IsError(st.error(), kFileNotExist)) return {};
  // Not removable as a file: a folder, emptied through its own descriptor first, and each
  // folder in it the same way, the deepest first.
  auto dir = OpenDir(name);
  if (!dir) {
    if (IsError(dir.error(), kFileNotExist)) return {};
    return st;
  }
  // Each folder read a batch at a time, never listed whole, and read again from its start when
  // the removal comes back into it: what it read is gone by then.
  FolderStack folders(*this, /*from_start=*/true);
  VESK_RETURN_IF_ERROR(folders.Push(std::move(*dir), name, name));
  while (folders.depth() > 0) {
    VESK_ASSIGN_OR_RETURN(std::optional<DirEntry> next, folders.Next());
    if (!next) {
      const std::string emptied = folders.top().name;
      VESK_RETURN_IF_ERROR(folders.Pop());
      Status rm = folders.top().dir->RemoveDir(emptied);
      if (!rm && !IsError(rm.error(), kFileNotExist)) return rm;
      continue;
    }
    const std::string entry = next->name;
    Directory& in = *folders.top().dir;
    Status removed = in.Remove(entry);
    if (removed || IsError(removed.error(), kFileNotExist)) continue;
    auto below = in.OpenDir(entry);
    if (!below) {
      if (IsError(below.error(), kFileNotExist)) continue;
      return removed;
    }
    // Depth 1 is the folder `name`: the contents of `below` lie a level deeper than it.
    if (folders.depth() >= kMaxRemoveDepth) return Fail(TooDeepError((*below)->path()));
    VESK_RETURN_IF_ERROR(folders.Push(std::move(*below), "", entry));
  }
  return {};
}

Status Directory::RemoveAllOf(const std::string& name, Directory& opened) {
  VESK_ASSIGN_OR_RETURN(const FileInfo held, opened.Info());
  VESK_ASSIGN_OR_RETURN(const std::vector<DirEntry> entries, opened.List());
  for (const DirEntry& e : entries) VESK_RETURN_IF_ERROR(opened.RemoveAll(e.name));
  // Looking at the name and then removing it would remove whatever another program put under
  // the name between the two. So the name is first moved aside to a fresh one of its own, and
  // only what that holds is checked by identity and removed: a folder put under `name` before
  // the move is moved back, one put there after it is never reached.
  const std::string aside = ".vesk-removing-" + RandomID().substr(0, 12);
  if (Status moved = MoveTo(name, *this, aside); !moved) {
    return IsError(moved.error(), kFileNotExist) ? Status() : moved;
  }
  auto there = Lstat(aside);
  if (!there) return IsError(there.error(), kFileNotExist) ? Status() : Status(Fail(there.error()));
  if (!there->SameItem(held)) {
    // Not the folder that was emptied: back under its name, unless that is taken again.
    (void)MoveTo(aside, *this, name);
    return {};
  }
  Status rm = RemoveDir(aside);
  if (!rm && !IsError(rm.error(), kFileNotExist)) {
    // Left whole under its name, as a failed removal leaves a folder.
    (void)MoveTo(aside, *this, name);
    return rm;
  }
  return {};
}

Directory& MirrorFolders::FolderOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
  while (!open_.empty() && open_.back().first != parent) open_.pop_back();
  return open_.empty() ? top_ : *open_.back().second;
}

void MirrorFolders::Enter(std::string rel, std::unique_ptr<Directory> dir) {
  open_.emplace_back(std::move(rel), std::move(dir));
}

Status FileSystem::MkdirAll(const std::string& path, mode_t mode) {
  if (HasNul(path)) return Fail(ErrnoError("mkdir", path, EINVAL));
  if (auto info = Stat(path)) {
    if (info->is_dir()) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirPath(path);
  if (parent != path && parent != "." && parent != "/") {
    VESK_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  Status st = Mkdir(path, mode);
  // Another thread or process may have made it meanwhile.
  if (!st && DirExists(path)) return {};
  return st;
}

bool FileSystem::FileExists(const std::string& path) {
  auto info = Stat(path);
  return info && !info->is_dir();
}

bool FileSystem::DirExists(const std::string& path) {
  auto info = Stat(path);
  return info && info->is_dir();
}

bool FileSystem::PathExists(const std::string& path) { return Stat(path).has_value(); }

Result<std::string> ReadFile(const std::string& path) {
  return FileSystem::Default()->ReadFile(path);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return FileSystem::Default()->WriteFile(path, data, mode);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return FileSystem::Default()->WriteFileAtomic(path, data, mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  return FileSystem::Default()->MkdirAll(path, mode);
}

bool FileExists(const std::string& path) { return FileSystem::Default()->FileExists(path); }

bool DirExists(const std::string& path) { return FileSystem::Default()->DirExists(path); }

bool PathExists(const std::string& path) { return FileSystem::Default()->PathExists(path); }

}  // namespace vesk
