// A file system whose next call of any look or open throws once armed, as a library or a
// bad_alloc on a hostile input would inside a background pass: for tests that show the service
// logs the failure and goes on.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/fs.h"

namespace vesk::testing {

class ThrowingOnceFileSystem final : public FileSystemWrapper {
 public:
  static constexpr const char* kWhat = "disk double threw";

  ThrowingOnceFileSystem() : FileSystemWrapper(FileSystem::Default()) {}
  void Arm() { armed_ = true; }
  bool Thrown() const { return !armed_; }

  Result<std::string> RealPath(const std::string& path) override {
    MaybeThrow();
    return FileSystemWrapper::RealPath(path);
  }
  Result<FileInfo> Lstat(const std::string& path) override {
    MaybeThrow();
    return FileSystemWrapper::Lstat(path);
  }
  Result<FileInfo> Stat(const std::string& path) override {
    MaybeThrow();
    return FileSystemWrapper::Stat(path);
  }
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    MaybeThrow();
    return FileSystemWrapper::OpenDirectory(path);
  }

 private:
  void MaybeThrow() {
    if (armed_.exchange(false)) throw std::runtime_error(kWhat);
  }
  std::atomic<bool> armed_{false};
};

}  // namespace vesk::testing
