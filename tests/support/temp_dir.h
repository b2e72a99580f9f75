// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/fs.h"

namespace vesk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating its folders) and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// The folder at `path`, made with its parents when missing, held open (FileSystem::OpenDirectory:
// no link on the way); throws when it cannot be.
std::unique_ptr<Directory> OpenMadeFolder(const std::string& path);

// Reads a whole file or fails the test.
std::string ReadAll(const std::string& path);
// The permission bits (07777) of what `path` leads to (a link followed); a failed look fails the
// test.
mode_t ModeOf(const std::string& path);

}  // namespace vesk::testing
