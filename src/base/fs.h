// File helpers. Errors read like Go's os package: "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// The sentinel a missing file maps to (errors.Is(err, fs.ErrNotExist)).
inline const ErrorKind kFileNotExist{"file does not exist"};

// The errno text in Go's lower-case form ("no such file or directory",
// "connection refused").
std::string ErrnoText(int errnum);
// "<op> <path>: <ErrnoText(errnum)>", with kFileNotExist identity for ENOENT.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates and writes in one pass (os.WriteFile).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes to a temporary file beside `path`, syncs it and renames it over `path`, so a
// reader never sees half a file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// os.MkdirAll.
Status MkdirAll(const std::string& path, mode_t mode);
bool FileExists(const std::string& path);  // a regular file (or anything not a folder)
bool DirExists(const std::string& path);
bool PathExists(const std::string& path);  // any kind; any stat error means "no"

}  // namespace vesk
