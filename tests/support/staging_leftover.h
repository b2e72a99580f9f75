// A copy's staging folder as a copy cut short by the death of its process leaves it: mode 0700,
// its marker naming the folder's device and inode, a half-built copy in its work folder.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "files/file_copy.h"

namespace vesk::testing {

// `marker` replaces the marker's text (a forged one); `mode` the folder's mode at the end.
inline void LeaveStaging(const std::string& path, std::optional<std::string> marker = std::nullopt,
                         mode_t mode = 0700) {
  if (::mkdir(path.c_str(), 0700) != 0) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const std::string text = marker ? *marker : fmt::format("{}:{}\n", st.st_dev, st.st_ino);
  if (std::FILE* f =
          std::fopen((path + "/" + std::string(files::kCopyStagingMarker)).c_str(), "wb")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  const std::string work = path + "/" + std::string(files::kCopyStagingWork);
  ::mkdir(work.c_str(), 0700);
  if (std::FILE* half = std::fopen((work + "/half.sav").c_str(), "wb")) std::fclose(half);
  ::chmod(path.c_str(), mode);
}

}  // namespace vesk::testing
