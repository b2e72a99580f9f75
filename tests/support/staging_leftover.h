// The folders of the manager's own that a run cut short by the death of its process leaves.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/own_folder.h"
#include "files/file_copy.h"

namespace vesk::testing {

// A folder of the manager's own as a run cut short by the death of its process leaves it (a
// backup's temporary folder, a copy's staging folder): made with mode 0700, its marker naming the
// folder's device and inode. `marker` replaces the marker's text (a forged one; "" leaves the
// marker out); `mode` the folder's mode at the end; `owner`, when given, the folder's account.
inline void LeaveOwnFolder(const std::string& path,
                           std::optional<std::string> marker = std::nullopt, mode_t mode = 0700,
                           std::optional<uid_t> owner = std::nullopt) {
  if (::mkdir(path.c_str(), 0700) != 0) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const std::string text = marker ? *marker : fmt::format("{}:{}\n", st.st_dev, st.st_ino);
  if (!text.empty()) {
    if (std::FILE* f = std::fopen((path + "/" + std::string(kOwnFolderMarker)).c_str(), "wb")) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
  }
  if (owner) {
    (void)::chown((path + "/" + std::string(kOwnFolderMarker)).c_str(), *owner, *owner);
    (void)::chown(path.c_str(), *owner, *owner);
  }
  ::chmod(path.c_str(), mode);
}

// A copy's staging folder as a copy cut short leaves it: an own folder with a half-built copy in
// its work folder.
inline void LeaveStaging(const std::string& path, std::optional<std::string> marker = std::nullopt,
                         mode_t mode = 0700) {
  LeaveOwnFolder(path, std::move(marker), 0700);
  const std::string work = path + "/" + std::string(files::kCopyStagingWork);
  ::mkdir(work.c_str(), 0700);
  if (std::FILE* half = std::fopen((work + "/half.sav").c_str(), "wb")) std::fclose(half);
  ::chmod(path.c_str(), mode);
}

}  // namespace vesk::testing
