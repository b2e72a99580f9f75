// A chain of nested folders as deep as a writer of the game's folders likes: each level made
// relative to the one above it, so no path grows long, and removed the same way with one
// descriptor open at a time (std::filesystem::remove_all keeps one per level and runs out of
// them long before the bottom of such a chain).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vesk::testing {

class FolderChain {
 public:
  // Makes `levels` folders named `name`, the first in `parent`, each in the one before.
  FolderChain(const std::string& parent, std::string name, int levels)
      : parent_(parent), name_(std::move(name)), levels_(levels) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels_ && fd >= 0; ++i) {
      if (::mkdirat(fd, name_.c_str(), 0755) != 0) break;
      const int below = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = below;
      ++made_;
    }
    if (fd >= 0) ::close(fd);
  }
  ~FolderChain() { Remove(); }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  bool ok() const { return made_ == levels_; }

  // Removes the chain from the bottom up (whatever else was put in it stays, and so does every
  // level above it). Also at destruction.
  void Remove() {
    if (made_ == 0) return;
    RemoveExisting(parent_, name_, made_);
    made_ = 0;
  }

  // Removes a chain of up to `levels` folders named `name` from `parent` that something else
  // made (a program under test), as Remove does.
  static void RemoveExisting(const std::string& parent, const std::string& name, size_t levels) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t depth = 0;
    while (fd >= 0 && depth < levels) {
      const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) break;
      ::close(fd);
      fd = below;
      ++depth;
    }
    while (fd >= 0 && depth > 0) {
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
      if (fd >= 0) (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
      --depth;
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  const std::string parent_;
  const std::string name_;
  const int levels_;
  int made_ = 0;
};

}  // namespace vesk::testing
