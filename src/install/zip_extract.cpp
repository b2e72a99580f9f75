// Unpacking the downloaded archives with libzip. Every entry must land inside the destination,
// and nothing but folders and regular files is ever made: an entry that the archive marks as a
// link is written as a file holding the link's text, so no later entry can be steered through
// a link outside the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

// MS-DOS attribute bit of a folder, kept in the low byte of the external attributes.
constexpr uint32_t kDosDirectory = 0x10;

std::string ZipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return "zip: " + text;
}

bool IsFolderEntry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (HasSuffix(name, "/")) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(attributes >> 16);
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS) {
    return (attributes & kDosDirectory) != 0;
  }
  return false;
}

class ZipArchive {
 public:
  explicit ZipArchive(zip_t* za) : za_(za) {}
  ~ZipArchive() {
    if (za_ != nullptr) zip_discard(za_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  zip_t* get() const { return za_; }

 private:
  zip_t* za_;
};

Status ExtractFile(zip_t* za, zip_uint64_t index, const std::string& name,
                   const std::string& target) {
  zip_file_t* entry = zip_fopen_index(za, index, 0);
  if (entry == nullptr) {
    return Failf("open zip entry {}: {}", GoQuote(name), ZipErrorText(zip_get_error(za)));
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    const int err = errno;
    zip_fclose(entry);
    return Fail(ErrnoError("open", target, err));
  }
  Status st;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) {
      st = Failf("read zip entry {}: {}", GoQuote(name), ZipErrorText(zip_file_get_error(entry)));
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Fail(ErrnoError("write", target, errno));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (!st) break;
  }
  zip_fclose(entry);
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", target, errno));
  return st;
}

}  // namespace

Status ExtractZip(const std::string& archive, const std::string& dest) {
  int code = 0;
  ZipArchive za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (za.get() == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return Failf("open {}: {}", archive, text);
  }
  const std::string allowed = CleanPath(dest) + "/";
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return Failf("read zip entry {}: {}", i, ZipErrorText(zip_get_error(za.get())));
    }
    const std::string name = raw;
    const std::string target = JoinPath({dest, name});
    if (!HasPrefix(target, allowed)) return Failf("invalid zip entry path {}", GoQuote(name));
    if (IsFolderEntry(za.get(), index, name)) {
      VESK_RETURN_IF_ERROR(MkdirAll(target, 0755));
      continue;
    }
    VESK_RETURN_IF_ERROR(MkdirAll(DirPath(target), 0755));
    VESK_RETURN_IF_ERROR(ExtractFile(za.get(), index, name, target));
  }
  return {};
}

}  // namespace vesk::install::internal
