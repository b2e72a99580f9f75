/*
 * Passes file system calls on to a base file system and answers with an injected errno where a
 * fault is due. Calls that can be failed first go through State::Check, which counts them and
 * picks the fault. Files and folders opened here come back in wrappers holding the same State, so
 * later reads, writes and nested opens use one set of faults and counts. A failed operation does
 * not reach the base, except that Append first writes the kept bytes and Close first closes the
 * base file. ReadFile, ListDir, Stat, Lstat and RealPath go straight to the base, uncounted.
 */
#include "support/faulty_fs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace vesk::testing {
namespace {

// The size test must come first: with a suffix longer than s the unsigned subtraction would wrap,
// and substr would throw. An empty suffix matches every string.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Held by shared_ptr in the file system and in its wrappers, so an open file can still consult it
// after the FaultyFileSystem is gone. One mutex covers the three tables.
struct FaultyFileSystem::State {
  struct Armed {
    FsFault fault;
    int seen = 0;
  };
  // A copy of what the caller needs from the fault, so it stays valid after the fault is erased
  // and the lock released.
  struct Firing {
    int errnum = 0;
    size_t keep = 0;
  };

  // Counts the call against every matching fault; the first fault due answers it.
  std::optional<Firing> Check(FsOp op, const std::string& path, const std::string& other = "") {
    // Held only while the tables are scanned. The caller does its base I/O after Check returns, so
    // slow I/O in one thread does not block the checks of another.
    std::lock_guard lock(mu);
    // Counted before any fault is looked at, so Calls() includes failed calls as well as those
    // that match no fault.
    ++calls[op];
    std::optional<Firing> firing;
    for (auto it = faults.begin(); it != faults.end();) {
      const FsFault& f = it->fault;
      auto holds = [&](const std::string& p) {
        return !p.empty() && p.find(f.path_contains) != std::string::npos;
      };
      // Suffix and substring must both match, but for a rename they may be met by different paths:
      // the suffix by the source and the substring by the target, say. With both filters empty,
      // the operation alone decides.
      bool matches = f.op == op &&
                     (f.path_suffix.empty() || EndsWith(path, f.path_suffix) ||
                      (!other.empty() && EndsWith(other, f.path_suffix))) &&
                     (f.path_contains.empty() || holds(path) || holds(other));
      if (!matches) {
        ++it;
        continue;
      }
      // Runs on for every matching fault, even once one has fired, so the nth of each is counted
      // independently of the others.
      ++it->seen;
      // With nth = 3, a one-shot fault fails the third matching call only, while a sticky one
      // fails the third, fourth and so on. seen is already 1 at the first match, so a one-shot
      // fault with nth = 0 never comes due.
      bool due = f.sticky ? it->seen >= f.nth : it->seen == f.nth;
      // When several faults come due on one call, the one injected first supplies errnum and keep,
      // and fired rises by one only.
      if (due && !firing) {
        firing = Firing{f.errnum, f.keep};
        ++fired;
      }
      // A due one-shot fault is dropped even if an earlier fault answered the call. f refers into
      // the vector, so it must not be used after the erase, which itself yields the next element.
      if (due && !f.sticky) {
        it = faults.erase(it);
      } else {
        ++it;
      }
    }
    return firing;
  }

  mutable std::mutex mu;
  std::vector<Armed> faults;  // guarded by mu
  std::map<FsOp, int> calls;  // guarded by mu
  int fired = 0;              // guarded by mu
};

namespace {

class FaultyWritableFile final : public WritableFile {
 public:
  FaultyWritableFile(std::unique_ptr<WritableFile> base, std::string path,
                     std::shared_ptr<FaultyFileSystem::State> state)
      : base_(std::move(base)), path_(std::move(path)), state_(std::move(state)) {}

  // keep is capped at the size of the data: with keep = 10 and 4 bytes given, all 4 are written
  // and the call still fails. The base's own result is dropped, so the caller sees the injected
  // errno.
  Status Append(std::string_view data) override {
    if (auto f = state_->Check(FsOp::kWrite, path_)) {
      // The part that made it before the error stays in the file, as after a real short write.
      (void)base_->Append(data.substr(0, std::min(f->keep, data.size())));
      return Fail(ErrnoError("write", path_, f->errnum));
    }
    return base_->Append(data);
  }

  Status Sync() override {
    if (auto f = state_->Check(FsOp::kSync, path_))
      return Fail(ErrnoError("sync", path_, f->errnum));
    return base_->Sync();
  }

  Status Close() override {
    if (closed_) return {};
    // Set before the outcome is known, so a Close after a failed one returns success and is not
    // counted again.
    closed_ = true;
    // The descriptor is released whatever close(2) answers.
    Status st = base_->Close();
    // An injected error replaces the base's result, which is returned only when no fault fires.
    if (auto f = state_->Check(FsOp::kClose, path_)) {
      return Fail(ErrnoError("close", path_, f->errnum));
    }
    return st;
  }

 private:
  std::unique_ptr<WritableFile> base_;
  std::string path_;
  std::shared_ptr<FaultyFileSystem::State> state_;
  bool closed_ = false;
};

class FaultyRandomAccessFile final : public RandomAccessFile {
 public:
  FaultyRandomAccessFile(std::unique_ptr<RandomAccessFile> base, std::string path,
                         std::shared_ptr<FaultyFileSystem::State> state)
      : base_(std::move(base)), path_(std::move(path)), state_(std::move(state)) {}

  Result<size_t> Read(const RawReadPass& pass, uint64_t offset, char* buf, size_t n) override {
    if (auto f = state_->Check(FsOp::kRead, path_))
      return Fail(ErrnoError("read", path_, f->errnum));
    return base_->Read(pass, offset, buf, n);
  }
  // Not an FsOp, so it is neither counted nor failed.
  Result<uint64_t> DataBytes(uint64_t end, size_t max_ranges) override {
    return base_->DataBytes(end, max_ranges);
  }

 private:
  std::unique_ptr<RandomAccessFile> base_;
  std::string path_;
  std::shared_ptr<FaultyFileSystem::State> state_;
};

class FaultyDirectory final : public DirectoryWrapper {
 public:
  FaultyDirectory(std::unique_ptr<Directory> base, std::shared_ptr<FaultyFileSystem::State> state)
      : DirectoryWrapper(std::move(base)), state_(std::move(state)) {}

  Result<std::unique_ptr<Directory>> OpenDir(const std::string& name) override {
    const std::string path = Child(name);
    if (auto f = state_->Check(FsOp::kOpenDir, path)) {
      return Fail(ErrnoError("open", path, f->errnum));
    }
    return Wrap(base().OpenDir(name));
  }

  // Not checked itself, but the parent is wrapped too, so climbing out of a folder does not leave
  // the fault table behind.
  Result<std::unique_ptr<Directory>> OpenParent() override { return Wrap(base().OpenParent()); }

  Result<RegularFile> OpenFile(const std::string& name) override {
    const std::string path = Child(name);
    if (auto f = state_->Check(FsOp::kOpenRead, path)) {
      return Fail(ErrnoError("open", path, f->errnum));
    }
    VESK_ASSIGN_OR_RETURN(RegularFile opened, base().OpenFile(name));
    // Only the file handle is replaced; the other fields stay as the base filled them.
    opened.file = std::make_unique<FaultyRandomAccessFile>(std::move(opened.file), path, state_);
    return opened;
  }

  Status MakeDir(const std::string& name, mode_t mode) override {
    const std::string path = Child(name);
    if (auto f = state_->Check(FsOp::kMkdir, path)) {
      return Fail(ErrnoError("mkdir", path, f->errnum));
    }
    return base().MakeDir(name, mode);
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name,
                                                        const WriteOptions& options) override {
    const std::string path = Child(name);
    if (auto f = state_->Check(FsOp::kOpenWrite, path)) {
      return Fail(ErrnoError("open", path, f->errnum));
    }
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                          base().NewWritableFile(name, options));
    return std::unique_ptr<WritableFile>(
        std::make_unique<FaultyWritableFile>(std::move(file), path, state_));
  }

  Status Remove(const std::string& name) override {
    const std::string path = Child(name);
    if (auto f = state_->Check(FsOp::kRemove, path)) {
      return Fail(ErrnoError("remove", path, f->errnum));
    }
    return base().Remove(name);
  }

  // Shares kRemove with Remove, so a fault on the nth removal counts files and folders together.
  Status RemoveDir(const std::string& name) override {
    const std::string path = Child(name);
    if (auto f = state_->Check(FsOp::kRemove, path)) {
      return Fail(ErrnoError("remove", path, f->errnum));
    }
    return base().RemoveDir(name);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (auto f = state_->Check(FsOp::kRename, Child(from), Child(to))) {
      return Fail(ErrnoLinkError("rename", Child(from), Child(to), f->errnum));
    }
    return base().Rename(from, to);
  }

  // Checked as kRename with the full source and target paths, so a path filter can match on either
  // folder.
  Status MoveTo(const std::string& name, Directory& to, const std::string& to_name) override {
    const std::string to_path = to.path() + "/" + to_name;
    if (auto f = state_->Check(FsOp::kRename, Child(name), to_path)) {
      return Fail(ErrnoLinkError("rename", Child(name), to_path, f->errnum));
    }
    return base().MoveTo(name, to, to_name);
  }

 private:
  // The root is a special case so that "etc" under "/" gives "/etc", not "//etc", which a filter
  // on the full path would miss.
  std::string Child(const std::string& name) const {
    return path() == "/" ? "/" + name : path() + "/" + name;
  }
  // An error from the base passes through unchanged; only an opened folder is wrapped.
  Result<std::unique_ptr<Directory>> Wrap(Result<std::unique_ptr<Directory>> dir) {
    if (!dir) return Fail(dir.error());
    return std::unique_ptr<Directory>(std::make_unique<FaultyDirectory>(std::move(*dir), state_));
  }

  std::shared_ptr<FaultyFileSystem::State> state_;
};

}  // namespace

FaultyFileSystem::FaultyFileSystem(std::shared_ptr<FileSystem> base)
    : base_(std::move(base)), state_(std::make_shared<State>()) {}

void FaultyFileSystem::Inject(FsFault fault) {
  std::lock_guard lock(state_->mu);
  // seen starts at 0, so nth counts from this moment, whatever Calls() already shows. Adding at
  // the end gives earlier faults precedence in Check.
  state_->faults.push_back({std::move(fault), 0});
}

// No path filter is set, so writes to different files count together: with nth = 2, a write to one
// file followed by a write to another fails the second.
void FaultyFileSystem::FailNthWrite(int nth, int errnum, size_t keep) {
  Inject({.op = FsOp::kWrite, .nth = nth, .errnum = errnum, .keep = keep});
}

// Being sticky, it lasts until Clear, and each failing write still puts up to keep bytes into the
// file.
void FaultyFileSystem::FillDisk(size_t keep) {
  Inject({.op = FsOp::kWrite, .nth = 1, .errnum = ENOSPC, .keep = keep, .sticky = true});
}

// Also hits RenameNoReplace and a folder's Rename or MoveTo, whichever comes first, as they share
// kRename.
void FaultyFileSystem::FailRename(int errnum) {
  Inject({.op = FsOp::kRename, .nth = 1, .errnum = errnum});
}

// Drops sticky faults too, and files already open stop failing since they read the same table. The
// call and fired counts are kept.
void FaultyFileSystem::Clear() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

int FaultyFileSystem::Calls(FsOp op) const {
  std::lock_guard lock(state_->mu);
  // Looked up with find because operator[] would add an entry for an operation not yet seen.
  auto it = state_->calls.find(op);
  return it == state_->calls.end() ? 0 : it->second;
}

int FaultyFileSystem::FaultsFired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

Result<std::string> FaultyFileSystem::ReadFile(const std::string& path) {
  return base_->ReadFile(path);
}

Result<std::unique_ptr<RandomAccessFile>> FaultyFileSystem::NewRandomAccessFile(
    const std::string& path) {
  if (auto f = state_->Check(FsOp::kOpenRead, path)) {
    return Fail(ErrnoError("open", path, f->errnum));
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<RandomAccessFile> file, base_->NewRandomAccessFile(path));
  // The path is kept as the caller gave it, and later reads are matched against that text, not
  // against a resolved path.
  return std::unique_ptr<RandomAccessFile>(
      std::make_unique<FaultyRandomAccessFile>(std::move(file), path, state_));
}

Result<RegularFile> FaultyFileSystem::OpenRegularFile(const std::string& path) {
  if (auto f = state_->Check(FsOp::kOpenRead, path)) {
    return Fail(ErrnoError("open", path, f->errnum));
  }
  VESK_ASSIGN_OR_RETURN(RegularFile opened, base_->OpenRegularFile(path));
  opened.file = std::make_unique<FaultyRandomAccessFile>(std::move(opened.file), path, state_);
  return opened;
}

Result<std::unique_ptr<WritableFile>> FaultyFileSystem::NewWritableFile(
    const std::string& path, const WriteOptions& options) {
  if (auto f = state_->Check(FsOp::kOpenWrite, path)) {
    return Fail(ErrnoError("open", path, f->errnum));
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file, base_->NewWritableFile(path, options));
  return std::unique_ptr<WritableFile>(
      std::make_unique<FaultyWritableFile>(std::move(file), path, state_));
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto f = state_->Check(FsOp::kRename, from, to)) {
    return Fail(ErrnoLinkError("rename", from, to, f->errnum));
  }
  return base_->Rename(from, to);
}

Status FaultyFileSystem::Remove(const std::string& path) {
  if (auto f = state_->Check(FsOp::kRemove, path)) {
    return Fail(ErrnoError("remove", path, f->errnum));
  }
  return base_->Remove(path);
}

Status FaultyFileSystem::Mkdir(const std::string& path, mode_t mode) {
  if (auto f = state_->Check(FsOp::kMkdir, path)) {
    return Fail(ErrnoError("mkdir", path, f->errnum));
  }
  return base_->Mkdir(path, mode);
}

Result<std::vector<DirEntry>> FaultyFileSystem::ListDir(const std::string& path) {
  return base_->ListDir(path);
}

Result<FileInfo> FaultyFileSystem::Stat(const std::string& path) { return base_->Stat(path); }

Result<FileInfo> FaultyFileSystem::Lstat(const std::string& path) { return base_->Lstat(path); }

Result<std::string> FaultyFileSystem::RealPath(const std::string& path) {
  return base_->RealPath(path);
}

Status FaultyFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (auto f = state_->Check(FsOp::kRename, from, to)) {
    return Fail(ErrnoLinkError("rename", from, to, f->errnum));
  }
  return base_->RenameNoReplace(from, to);
}

Result<std::unique_ptr<Directory>> FaultyFileSystem::OpenDirectory(const std::string& path) {
  if (auto f = state_->Check(FsOp::kOpenDir, path)) {
    return Fail(ErrnoError("open", path, f->errnum));
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, base_->OpenDirectory(path));
  return std::unique_ptr<Directory>(std::make_unique<FaultyDirectory>(std::move(dir), state_));
}

}  // namespace vesk::testing
