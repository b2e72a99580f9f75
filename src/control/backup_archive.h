// The backup archive: one ZIP file of the backup's sources, every file an entry of its own
// (Deflate, with its size, modification time and permission bits; folders get none), folders
// walked depth-first with the entries of each in ascending byte order, and the removal of an
// archive file.
// The files packed are read through the FileSystem given, so tests can fail any read; libzip
// writes the archive itself at its path.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "control/backup_paths.h"

namespace vesk::control {

// Writes the archive at `archive_path` (replacing a file there): each source in order, a file
// as one entry named by its archive root, a folder as one entry per file below it named by the
// archive root, "/" and the file's relative path. Folders at or below one of `skip_folders` are
// not entered. The first failure ends the build, also a read failure that libzip meets while it
// writes the entries' data when the archive is finished; the archive is then incomplete and must
// not be used.
Status CreateBackupArchive(FileSystem& fs, const std::string& archive_path,
                           const std::vector<BackupSource>& sources,
                           const std::vector<std::string>& skip_folders = {});

// Removes the file; a blank path does nothing and a file already gone is no failure.
Status RemoveIfExists(FileSystem& fs, const std::string& path);

}  // namespace vesk::control
