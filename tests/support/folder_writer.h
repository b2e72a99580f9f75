// Another program's hand on a folder it keeps open: it looks, writes and removes by name relative
// to the folder, wherever the folder's name leads meanwhile, so a test that keeps exchanging the
// folder with a link (racers.h) still feeds the real folder.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "support/racers.h"
#include "support/wait_until.h"

namespace vesk::testing {

class FolderWriter {
 public:
  explicit FolderWriter(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~FolderWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Whether anything stands at `name` (a link not followed).
  bool Has(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // Writes `bytes` beside `name` first and renames them over it, as the mod writes its files,
  // last modified `age` ago.
  bool Put(const std::string& name, const std::string& bytes,
           std::chrono::seconds age = std::chrono::seconds(0)) const {
    const std::string tmp = "." + name + ".tmp";
    int fd =
        ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const timespec when = {std::time(nullptr) - static_cast<time_t>(age.count()), 0};
    const timespec times[2] = {when, when};
    ok = ::futimens(fd, times) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok && ::renameat(fd_, tmp.c_str(), fd_, name.c_str()) == 0;
  }
  bool Remove(const std::string& name) const { return ::unlinkat(fd_, name.c_str(), 0) == 0; }

 private:
  int fd_;
};

// Another program exchanges `folder` with a link beside it ("<folder>-link", made here, leading
// to `target`) as fast as it can, and calls `feed` over and over on a thread of its own, until
// `done` holds (true) or `timeout` passed (false). The real folder stands at `folder` again
// afterwards; `exchanges` counts the exchanges made.
inline bool RaceWithLink(const std::string& folder, const std::string& target,
                         const std::function<void()>& feed, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout, std::atomic<int>& exchanges) {
  if (::symlink(target.c_str(), (folder + "-link").c_str()) != 0) return false;
  Racers racers;
  racers.Start([&] { ExchangeWithLinks({folder}, exchanges); });
  racers.Start(feed);
  const bool reached = WaitUntil(done, timeout);
  racers.Stop();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, (folder + "-link").c_str(), RENAME_EXCHANGE);
  }
  return reached;
}

}  // namespace vesk::testing
