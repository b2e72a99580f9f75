#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ids.h"
#include "base/path.h"

namespace vesk {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The system cuts a path at its first NUL byte and would act on another file; Go's os package
// refuses such a path as an invalid argument.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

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
  return err;
}

Result<std::string> ReadFile(const std::string& path) {
  if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return Fail(ErrnoError("open", path, errno));
  VESK_RETURN_IF_ERROR(WriteAll(f.fd, data, path));
  if (::close(f.release()) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
  std::string tmp = path + ".tmp-" + RandomID().substr(0, 12);
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (f.fd < 0) return Fail(ErrnoError("open", tmp, errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto st = WriteAll(f.fd, data, tmp); !st) {
    cleanup();
    return st;
  }
  // The mode given to open is filtered by the umask; the target gets exactly `mode`.
  if (::fchmod(f.fd, mode) != 0 || ::fsync(f.fd) != 0) {
    int e = errno;
    cleanup();
    return Fail(ErrnoError("sync", tmp, e));
  }
  if (::close(f.release()) != 0) {
    int e = errno;
    cleanup();
    return Fail(ErrnoError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return Fail(Errorf("rename {} {}: {}", tmp, path, ErrnoText(e)));
  }
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (HasNul(path)) return Fail(ErrnoError("mkdir", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirPath(path);
  if (parent != path && parent != "." && parent != "/") {
    VESK_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && DirExists(path)) return {};
    return Fail(ErrnoError("mkdir", path, e));
  }
  return {};
}

bool FileExists(const std::string& path) {
  if (HasNul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  if (HasNul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  if (HasNul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vesk
