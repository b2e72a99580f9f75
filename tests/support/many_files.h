// A folder of many entries made fast, as a writer of the game's folders can leave one: empty
// files made relative to the folder, one open and close each.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vesk::testing {

// Makes `count` empty files "<prefix><i>" in the folder `folder`; whether all were made.
inline bool MakeEmptyFiles(const std::string& folder, const std::string& prefix, int count) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const int fd = ::openat(dir, (prefix + std::to_string(i)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ok = fd >= 0;
    if (ok) ::close(fd);
  }
  ::close(dir);
  return ok;
}

}  // namespace vesk::testing
