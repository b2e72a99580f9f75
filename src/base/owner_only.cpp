#include "base/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/log.h"

namespace vesk {
namespace {

// The file at `path` opened to look at its mode: never waiting on a FIFO, never a device's open
// acting on it. -1 with errno ENOENT when nothing is there.
int OpenToLook(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// What fstat says of the regular file at `path`; nullopt when it is missing or something else.
// The descriptor stays open in `fd` for a change of mode by it.
Result<std::optional<struct stat>> LookAtRegular(const std::string& path, int& fd) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Fail(ErrnoError("stat", path, errno));
  }
  // A device or a FIFO is never opened, also at the end of a link: its open may act or wait.
  if (S_ISLNK(before.st_mode) && ::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Fail(ErrnoError("stat", path, errno));
  }
  if (!S_ISREG(before.st_mode)) return std::optional<struct stat>();
  fd = OpenToLook(path);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Fail(ErrnoError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::optional<struct stat>();
  return std::optional<struct stat>(st);
}

class ScopedFd {
 public:
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

}  // namespace

Result<bool> CreateOwnerOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Fail(ErrnoError("open", path, errno));
  }
  ::close(fd);
  return true;
}

Result<std::optional<mode_t>> NarrowToOwner(const std::string& path) {
  ScopedFd file;
  VESK_ASSIGN_OR_RETURN(std::optional<struct stat> st, LookAtRegular(path, file.fd));
  if (!st || (st->st_mode & kOthersBits) == 0) return std::optional<mode_t>();
  const mode_t was = st->st_mode & 07777;
  if (::fchmod(file.fd, was & 0700) != 0) return Fail(ErrnoError("chmod", path, errno));
  return std::optional<mode_t>(was);
}

void NarrowToOwnerLogged(std::string_view component, const std::string& path) {
  auto narrowed = NarrowToOwner(path);
  if (!narrowed) {
    Logf("{}: {} (it may be readable by other accounts)", component, narrowed.error());
  } else if (*narrowed) {
    Logf("{}: {} was readable by other accounts (mode {:04o}): narrowed to {:04o}", component, path,
         **narrowed, **narrowed & 0700);
  }
}

Result<std::optional<mode_t>> ReadableByOthers(const std::string& path) {
  ScopedFd file;
  VESK_ASSIGN_OR_RETURN(std::optional<struct stat> st, LookAtRegular(path, file.fd));
  if (!st || (st->st_mode & 044) == 0) return std::optional<mode_t>();
  return std::optional<mode_t>(st->st_mode & 07777);
}

}  // namespace vesk
