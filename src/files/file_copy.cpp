#include "files/file_copy.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/wake_queue.h"
#include "config/config.h"
#include "db/managed_server.h"
#include "files/file_copy_internal.h"

namespace vesk::files {

using script::AsFileError;
using script::FileCopyFailureResult;
using script::FileCopyInput;
using script::FileCopyOutcome;
using script::FileCopyPreviewResult;
using script::FileCopySuccessResult;
using script::FileError;
using script::ScriptValue;

using internal::CopyRun;
using internal::kCopyFailed;
using internal::kPathDenied;
using internal::kSourceInvalid;

namespace internal {

Error CopyCancelled() { return FileError("file_copy_cancelled", "the copy was cancelled"); }

Error CopyStreamError(const Error& err) {
  if (AsFileError(err) != nullptr) return err;
  return FileError(kCopyFailed, "the copy could not be completed");
}

Status CopyRun::CheckContext() const {
  if (ctx_ && ctx_->Done()) return Fail(CopyCancelled());
  return {};
}

Status CopyRun::Charge(uint64_t size) {
  ++counters_.file_count;
  if (counters_.file_count > kMaxCopyFiles) {
    return Fail(FileError("file_copy_too_large",
                          fmt::format("the copy exceeds the {} file limit", kMaxCopyFiles)));
  }
  // Sizes above the limit are clamped so that the sum cannot wrap.
  const int64_t add =
      size > static_cast<uint64_t>(kMaxCopyBytes) ? kMaxCopyBytes + 1 : static_cast<int64_t>(size);
  counters_.bytes_written += add;
  if (counters_.bytes_written > kMaxCopyBytes) {
    return Fail(FileError("file_copy_too_large",
                          fmt::format("the copy exceeds the {} byte limit", kMaxCopyBytes)));
  }
  return {};
}

Result<FileInfo> CopyRun::InspectTreeEntry(Directory& parent, const std::string& name) {
  auto info = parent.Lstat(name);
  if (!info) return Fail(FileError(kCopyFailed, "a source entry could not be inspected"));
  if (info->type == FileType::kSymlink) {
    return Fail(FileError(kPathDenied, "the source folder contains a link or junction"));
  }
  if (info->type == FileType::kOther) {
    return Fail(FileError(kPathDenied, "the source folder contains a special file"));
  }
  return info;
}

Status CopyRun::WalkTree(const std::string& source,
                         const std::function<Status(const std::string&)>& folder,
                         const std::function<Status(const std::string&, RegularFile)>& file) {
  auto visit = [&](const std::string& rel, const DirEntry& entry,
                   Directory& parent) -> Result<std::unique_ptr<Directory>> {
    VESK_RETURN_IF_ERROR(CheckContext());
    VESK_ASSIGN_OR_RETURN(FileInfo info, InspectTreeEntry(parent, entry.name));
    if (info.is_dir()) {
      auto below = parent.OpenDir(entry.name);
      if (!below) {
        // Changed since the look: say what it is now.
        VESK_RETURN_IF_ERROR(InspectTreeEntry(parent, entry.name));
        return Fail(FileError(kCopyFailed, "a source folder could not be read"));
      }
      VESK_RETURN_IF_ERROR(folder(rel));
      return below;
    }
    auto opened = parent.OpenFile(entry.name);
    if (!opened) {
      VESK_RETURN_IF_ERROR(InspectTreeEntry(parent, entry.name));
      return Fail(FileError(kCopyFailed, "a source file could not be opened"));
    }
    VESK_RETURN_IF_ERROR(file(rel, std::move(*opened)));
    return nullptr;
  };
  Status walked = fs_.WalkWithin(source, visit);
  if (!walked && AsFileError(walked.error()) == nullptr) {
    // The walk's own failure: the source or a folder in it could not be opened or listed.
    return Fail(FileError(kCopyFailed, "a source folder could not be read"));
  }
  return walked;
}

Result<size_t> CopyRun::ReadChunk(RandomAccessFile& file, uint64_t offset, char* buf, size_t n) {
  VESK_RETURN_IF_ERROR(CheckContext());
  return file.Read(offset, buf, n < kCopyChunkBytes ? n : kCopyChunkBytes);
}

}  // namespace internal

namespace {

// A blank root holds nothing; otherwise byte for byte, after cleaning.
bool WithinRoot(std::string_view root, std::string_view path) {
  return !TrimSpace(root).empty() && PathWithin(root, path);
}

// The same ignoring letter case: only where a match refuses.
bool WithinRootFold(std::string_view root, std::string_view path) {
  return !TrimSpace(root).empty() && PathWithin(ToLower(root), ToLower(path));
}

bool IsDenied(std::string_view path, const std::vector<std::string>& denied) {
  for (const std::string& d : denied) {
    if (WithinRootFold(d, path)) return true;
  }
  return false;
}

// The first root that holds `path`, nullptr when none does.
const std::string* RootOf(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (WithinRoot(root, path)) return &root;
  }
  return nullptr;
}

// Whether the way from `root` down to `path` passes anything but folders and regular files:
// each component is looked at without following it, up to the first one that does not exist.
// Anything that cannot be examined, or a path that leaves the root, counts as a link.
bool ContainsLink(FileSystem& fs, std::string_view path, std::string_view root) {
  const std::string r = CleanPath(root);
  const std::string p = CleanPath(path);
  if (!PathWithin(r, p)) return true;
  std::string_view rest = std::string_view(p).substr(r.size());
  std::string current = r;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return true;
    current = JoinPath({current, part});
    auto info = fs.Lstat(current);
    if (!info) return !info.error().Is(kFileNotExist);
    if (info->type == FileType::kSymlink || info->type == FileType::kOther) return true;
  }
  return false;
}

Result<std::string> ResolveSourcePath(FileSystem& fs, std::string_view source,
                                      const FileCopyRoots& roots) {
  if (roots.source.empty()) {
    return Fail(FileError(kPathDenied, "no source roots are configured"));
  }
  std::string joined =
      IsAbsPath(source) ? std::string(source) : JoinPath({roots.source.front(), source});
  auto resolved = fs.RealPath(joined);
  if (!resolved) return Fail(FileError(kSourceInvalid, "the source path could not be read"));
  auto absolute = AbsolutePath(*resolved);
  if (!absolute) return Fail(FileError(kSourceInvalid, "the source path could not be resolved"));
  if (IsDenied(*absolute, roots.denied)) {
    return Fail(FileError(kPathDenied, "the source path is protected and cannot be copied"));
  }
  const std::string* root = RootOf(*absolute, roots.source);
  if (root == nullptr) {
    return Fail(FileError(kPathDenied, "the source path is outside the allowed folders"));
  }
  if (ContainsLink(fs, *absolute, *root)) {
    return Fail(FileError(kPathDenied, "the source path passes through a link or junction"));
  }
  return *absolute;
}

Result<std::string> ResolveDestinationPath(FileSystem& fs, std::string_view destination,
                                           const FileCopyRoots& roots) {
  if (roots.destination.empty()) {
    return Fail(FileError(kPathDenied, "no destination roots are configured"));
  }
  std::string joined = IsAbsPath(destination) ? std::string(destination)
                                              : JoinPath({roots.destination.front(), destination});
  auto resolved = ResolveThroughExistingAncestor(fs, joined);
  if (!resolved) {
    return Fail(FileError(kPathDenied, "the destination path could not be resolved"));
  }
  if (IsDenied(*resolved, roots.denied)) {
    return Fail(FileError(kPathDenied, "the destination path is protected and cannot be written"));
  }
  const std::string* root = RootOf(*resolved, roots.destination);
  if (root == nullptr) {
    return Fail(FileError(kPathDenied, "the destination path is outside the allowed folders"));
  }
  if (ContainsLink(fs, *resolved, *root)) {
    return Fail(FileError(kPathDenied, "the destination path passes through a link or junction"));
  }
  return *resolved;
}

std::string ZipName(std::string name) {
  if (name.size() >= 4 && AsciiToLower(std::string_view(name).substr(name.size() - 4)) == ".zip") {
    return name;
  }
  return name + ".zip";
}

// Copies the regular file opened in `source` to `target`, charged to the run before any read.
Status CopyRegularFile(CopyRun& run, RegularFile source, const std::string& target) {
  VESK_RETURN_IF_ERROR(run.CheckContext());
  VESK_RETURN_IF_ERROR(run.Charge(source.info.size));
  auto out = run.fs().NewWritableFile(target, WriteOptions{.mode = 0644});
  if (!out) return Fail(FileError(kCopyFailed, "a destination file could not be created"));
  std::string buf(kCopyChunkBytes, '\0');
  for (uint64_t offset = 0;;) {
    auto got = run.ReadChunk(*source.file, offset, buf.data(), buf.size());
    if (!got) return Fail(internal::CopyStreamError(got.error()));
    if (*got == 0) break;
    if (auto st = (*out)->Append(std::string_view(buf.data(), *got)); !st) {
      return Fail(internal::CopyStreamError(st.error()));
    }
    offset += *got;
  }
  if (!(*out)->Close()) {
    return Fail(FileError(kCopyFailed, "a destination file could not be written"));
  }
  return {};
}

Status CopyTree(CopyRun& run, const std::string& source, const std::string& target) {
  auto make_folder = [&](const std::string& rel) -> Status {
    if (!run.fs().MkdirAll(rel.empty() ? target : JoinPath({target, rel}), 0755)) {
      return Fail(FileError(kCopyFailed, "a destination folder could not be created"));
    }
    return {};
  };
  VESK_RETURN_IF_ERROR(make_folder(""));
  return run.WalkTree(source, make_folder, [&](const std::string& rel, RegularFile file) {
    return CopyRegularFile(run, std::move(file), JoinPath({target, rel}));
  });
}

// Removes the staging folder, with whatever is left in it, however the copy ends.
class StagingFolder {
 public:
  StagingFolder(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~StagingFolder() { (void)fs_.RemoveAll(path_); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  FileSystem& fs_;
  const std::string path_;
};

// Moves the built copy to the target. Without overwrite a target that appeared since it was
// checked is never replaced. With overwrite the old target is moved aside into the staging
// folder first (and goes with it), and moved back when the new copy cannot be put in place.
Status Publish(FileSystem& fs, const StagingFolder& staging, const std::string& built,
               const std::string& name, const std::string& target, bool overwrite) {
  const Error not_published =
      FileError(kCopyFailed, "the copy could not be published to the destination");
  if (!overwrite) {
    auto st = fs.RenameNoReplace(built, target);
    if (st) return {};
    if (st.error().Is(kFileExists)) {
      return Fail(FileError("file_target_exists",
                            "the destination already exists and overwrite was not requested"));
    }
    return Fail(not_published);
  }
  // Beside the built copy, under a name that cannot be the copy's own.
  const std::string aside =
      JoinPath({staging.path(), name == ".previous" ? ".previous-target" : ".previous"});
  bool moved_aside = false;
  auto existing = fs.Lstat(target);
  if (existing) {
    if (!fs.Rename(target, aside)) {
      return Fail(FileError(kCopyFailed, "the existing destination could not be replaced"));
    }
    moved_aside = true;
  } else if (!existing.error().Is(kFileNotExist)) {
    return Fail(FileError(kCopyFailed, "the existing destination could not be replaced"));
  }
  if (fs.RenameNoReplace(built, target)) return {};
  if (moved_aside) (void)fs.Rename(aside, target);
  return Fail(not_published);
}

}  // namespace

Result<FileCopyOutcome> PerformFileCopy(const ContextPtr& ctx, std::string_view action,
                                        const FileCopyInput& input, const FileCopyRoots& roots,
                                        const FileCopyOptions& options) {
  FileSystem& fs = FileSystemOrDefault(options.fs);
  const bool dir = action == "copy_dir";

  VESK_ASSIGN_OR_RETURN(const std::string source, ResolveSourcePath(fs, input.source, roots));
  auto info = fs.Lstat(source);
  if (!info) return Fail(FileError(kSourceInvalid, "the source path could not be read"));
  if (info->type == FileType::kSymlink) {
    return Fail(FileError(kPathDenied, "links and junctions cannot be copied"));
  }
  if (dir && !info->is_dir()) return Fail(FileError(kSourceInvalid, "copy_dir requires a folder"));
  if (!dir && info->type != FileType::kRegular) {
    return Fail(FileError(kSourceInvalid, "copy_file requires a regular file"));
  }

  VESK_ASSIGN_OR_RETURN(const std::string destination,
                        ResolveDestinationPath(fs, input.destination, roots));
  if (dir && WithinRootFold(source, destination)) {
    return Fail(
        FileError("invalid_argument", "the destination cannot be inside the source folder"));
  }

  std::string name = input.destination_name.empty() ? BasePath(source) : input.destination_name;
  if (input.compress) name = ZipName(std::move(name));
  const std::string target = JoinPath({destination, name});
  if (IsDenied(target, roots.denied)) {
    return Fail(FileError(kPathDenied, "the destination path is protected and cannot be written"));
  }
  if (RootOf(target, roots.destination) == nullptr) {
    return Fail(FileError(kPathDenied, "the destination path is outside the allowed folders"));
  }
  if (auto existing = fs.Lstat(target); existing) {
    if (!input.overwrite) {
      return Fail(FileError("file_target_exists",
                            "the destination already exists and overwrite was not requested"));
    }
  } else if (!existing.error().Is(kFileNotExist)) {
    return Fail(FileError(kCopyFailed, "the destination could not be inspected"));
  }

  if (!fs.MkdirAll(destination, 0755)) {
    return Fail(FileError(kCopyFailed, "the destination folder could not be created"));
  }
  auto staging_path = fs.MakeTempDir(destination, kCopyStagingPrefix);
  if (!staging_path) return Fail(FileError(kCopyFailed, "a staging folder could not be created"));
  const StagingFolder staging(fs, *staging_path);

  CopyRun run(ctx, fs);
  const std::string built = JoinPath({staging.path(), name});
  if (input.compress && dir) {
    VESK_RETURN_IF_ERROR(internal::ZipDirectory(run, source, built));
  } else if (input.compress) {
    VESK_RETURN_IF_ERROR(internal::ZipFile(run, source, built));
  } else if (dir) {
    VESK_RETURN_IF_ERROR(CopyTree(run, source, built));
  } else {
    VESK_RETURN_IF_ERROR(run.CheckContext());
    auto opened = fs.OpenRegularFile(source);
    if (!opened) return Fail(FileError(kCopyFailed, "a source file could not be opened"));
    VESK_RETURN_IF_ERROR(CopyRegularFile(run, std::move(*opened), built));
  }

  if (options.claim_publish && !options.claim_publish()) return Fail(internal::CopyCancelled());
  VESK_RETURN_IF_ERROR(Publish(fs, staging, built, name, target, input.overwrite));
  FileCopyOutcome outcome = run.counters();
  outcome.target_path = target;
  return outcome;
}

std::vector<std::string> DeniedCopyPaths(FileSystem& fs) {
  auto config_dir = config::UserConfigDir();
  if (!config_dir) return {};
  const std::string joined = JoinPath({*config_dir, "VESK", "server"});
  auto resolved = ResolveThroughExistingAncestor(fs, joined);
  return {resolved ? *resolved : joined};
}

Result<FileCopyRoots> CopyRootsFromPaths(FileSystem& fs, std::string_view install_root,
                                         std::string_view backup_path) {
  FileCopyRoots roots;
  for (std::string_view path : {install_root, backup_path}) {
    path = TrimSpace(path);
    if (path.empty()) continue;
    auto resolved = ResolveThroughExistingAncestor(fs, path);
    if (!resolved) continue;
    roots.source.push_back(*resolved);
    roots.destination.push_back(*resolved);
  }
  if (roots.source.empty()) {
    return Fail(FileError("file_copy_unavailable", "No managed server folders are configured."));
  }
  roots.denied = DeniedCopyPaths(fs);
  return roots;
}

void RemoveCopyLeftovers(FileSystem& fs, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    Status walked = fs.Walk(root, [&](const std::string& rel, const DirEntry& entry) {
      if (entry.type != FileType::kDir) return Result<bool>(false);
      if (!BasePath(rel).starts_with(kCopyStagingPrefix)) return Result<bool>(true);
      const std::string path = JoinPath({root, rel});
      if (Status st = fs.RemoveAll(path); !st) {
        LogRecord("WARN", "leftover copy staging folder not removed",
                  {{"path", path}, {"error", st.error().message()}});
      } else {
        LogRecord("INFO", "removed leftover copy staging folder", {{"path", path}});
      }
      return Result<bool>(false);
    });
    if (!walked) {
      LogRecord("WARN", "search for leftover copy staging folders failed",
                {{"root", root}, {"error", walked.error().message()}});
    }
  }
}

void CopyWorkers::Start(std::function<void()> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<Worker> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    workers_.push_back(Worker{std::thread([work = std::move(work), finished] {
                                work();
                                finished->store(true);
                              }),
                              finished});
  }
  for (Worker& w : done) w.thread.join();
}

void CopyWorkers::JoinAll() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  for (Worker& w : all) w.thread.join();
}

FileCopier::FileCopier(std::shared_ptr<db::Store> store, FileCopierOptions options)
    : store_(std::move(store)), fs_(options.fs ? std::move(options.fs) : FileSystem::Default()) {}

Result<FileCopyRoots> FileCopier::CopyRoots() {
  constexpr std::string_view kUnavailable = "file_copy_unavailable";
  if (!store_) return Fail(FileError(kUnavailable, "Managed server paths are not available."));
  auto paths = db::ManagedPaths(*store_);
  if (!paths) return Fail(FileError(kUnavailable, "Managed server paths could not be read."));
  if (!*paths) return Fail(FileError(kUnavailable, "The managed server is not configured yet."));
  return CopyRootsFromPaths(*fs_, (*paths)->install_root, (*paths)->backup_path);
}

void FileCopier::RemoveLeftovers() {
  auto roots = CopyRoots();
  if (roots) RemoveCopyLeftovers(*fs_, roots->destination);
}

namespace {

// What a copy's worker and its run share.
struct CopyHandOff {
  enum class Phase { kCopying, kPublishing, kGivenUp, kDone };
  std::mutex mu;
  // Woken when the phase becomes kDone and when the run's context is cancelled.
  WakeQueue wake;
  Phase phase = Phase::kCopying;                   // guarded by mu
  std::optional<Result<FileCopyOutcome>> outcome;  // guarded by mu; set with kDone
};

}  // namespace

Result<FileCopyOutcome> FileCopier::RunCopyWorker(const ContextPtr& run_ctx,
                                                  std::string_view action,
                                                  const FileCopyInput& input, FileCopyRoots roots) {
  using Phase = CopyHandOff::Phase;
  const ContextPtr ctx = run_ctx ? run_ctx : Context::Background();
  auto hand_off = std::make_shared<CopyHandOff>();
  workers_.Start(
      [hand_off, ctx, action = std::string(action), input, roots = std::move(roots), fs = fs_] {
        FileCopyOptions options{.fs = fs, .claim_publish = [hand_off] {
                                  std::lock_guard lock(hand_off->mu);
                                  if (hand_off->phase == Phase::kGivenUp) return false;
                                  hand_off->phase = Phase::kPublishing;
                                  return true;
                                }};
        auto outcome = PerformFileCopy(ctx, action, input, roots, options);
        std::lock_guard lock(hand_off->mu);
        if (hand_off->phase == Phase::kGivenUp) return;  // nobody is waiting any more
        hand_off->outcome = std::move(outcome);
        hand_off->phase = Phase::kDone;
        hand_off->wake.Wake();
      });

  // A cancelled context ends the wait at once; a deadline is waited for as such, on the clock
  // the context reads it on (a wake-up left pending between a look and the sleep is not lost).
  const uint64_t token = ctx->OnCancel([hand_off] { hand_off->wake.Wake(); });
  const Clock& clock = ctx->clock();
  const std::optional<Context::SteadyTime> deadline = ctx->Deadline();
  std::unique_lock lock(hand_off->mu);
  for (;;) {
    if (hand_off->phase == Phase::kDone) break;
    const bool ended = ctx->Done();
    if (ended && hand_off->phase == Phase::kCopying) {
      hand_off->phase = Phase::kGivenUp;
      lock.unlock();
      ctx->RemoveOnCancel(token);
      return Fail(FileError("file_copy_cancelled", "The copy was cancelled before it finished."));
    }
    lock.unlock();
    // Publishing (a rename or two) is waited out; so is a copy without a deadline, a day at a
    // time: the loop looks again whenever the wait ends.
    SteadyTime until = clock.After(std::chrono::hours(24));
    if (!ended && deadline && *deadline < until) until = *deadline;
    (void)clock.WaitUntil(hand_off->wake, std::stop_token{}, until);
    lock.lock();
  }
  Result<FileCopyOutcome> outcome = std::move(*hand_off->outcome);
  lock.unlock();
  ctx->RemoveOnCancel(token);
  return outcome;
}

ScriptValue FileCopier::CopyPath(const ContextPtr& ctx, std::string_view action,
                                 const FileCopyInput& input, bool preview) {
  if (preview) return FileCopyPreviewResult(action, input);
  auto roots = CopyRoots();
  if (!roots) return FileCopyFailureResult(action, roots.error());
  auto outcome = RunCopyWorker(ctx, action, input, std::move(*roots));
  if (!outcome) return FileCopyFailureResult(action, outcome.error());
  return FileCopySuccessResult(action, input, *outcome);
}

}  // namespace vesk::files
