#include "files/file_copy.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/held_folder.h"
#include "base/ids.h"
#include "base/intake.h"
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

Error SourceProtected() {
  return FileError(kPathDenied, "the source path is protected and cannot be copied");
}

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

Status CopyRun::WalkTree(Directory& source, const std::function<Status(const std::string&)>& folder,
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
      // The data folder moved or mounted into the tree: known by what it is.
      auto opened_info = (*below)->Info();
      if (!opened_info) return Fail(FileError(kCopyFailed, "a source folder could not be read"));
      if (protect_.IsDataDirectory(*opened_info)) return Fail(SourceProtected());
      VESK_RETURN_IF_ERROR(folder(rel));
      return below;
    }
    auto opened = parent.OpenFile(entry.name);
    if (!opened) {
      VESK_RETURN_IF_ERROR(InspectTreeEntry(parent, entry.name));
      return Fail(FileError(kCopyFailed, "a source file could not be opened"));
    }
    // A file of the data folder under another name (a hard link): the file opened is what counts.
    if (protect_.IsDataFile(opened->info)) return Fail(SourceProtected());
    VESK_RETURN_IF_ERROR(file(rel, std::move(*opened)));
    return nullptr;
  };
  // The run's stop is heard by `visit` before each entry; the budget bounds what a tree of
  // folders and special files (which the file limit does not count) costs the walk.
  Intake entries(nullptr, IntakeBudget{.max_bytes = 0, .max_entries = kMaxCopyEntries},
                 "the source folder");
  Status walked = FileSystem::WalkWithin(source, entries, visit, [](const std::string&) -> Status {
    return Fail(FileError("file_copy_too_large", fmt::format("the copy exceeds the {} folder "
                                                             "level limit",
                                                             kMaxWalkDepth)));
  });
  if (!walked && entries.cut()) {
    return Fail(FileError("file_copy_too_large",
                          fmt::format("the copy exceeds the {} entry limit", kMaxCopyEntries)));
  }
  if (!walked && AsFileError(walked.error()) == nullptr) {
    // The walk's own failure: a folder in it could not be listed.
    return Fail(FileError(kCopyFailed, "a source folder could not be read"));
  }
  return walked;
}

Status CopyRun::ReadOpened(const RegularFile& source,
                           const std::function<Status(std::string_view)>& sink) {
  // Its budget is what was charged for it; the stop is the run's, heard before each chunk.
  Intake intake(nullptr, IntakeBudget{.max_bytes = source.info.size, .max_entries = 0},
                "a source file");
  auto read = ReadBounded(
      *source.file, 0, source.info.size, intake,
      [&](std::string_view chunk) -> Status {
        VESK_RETURN_IF_ERROR(sink(chunk));
        return CheckContext();
      },
      kCopyChunkBytes);
  if (!read) return Fail(CopyStreamError(read.error()));
  // Cut short while it was read: what was copied is counted, not what was charged.
  if (read->shrunk) counters_.bytes_written -= static_cast<int64_t>(source.info.size - read->bytes);
  return {};
}

Result<size_t> CopyRun::ReadZipEntry(const RawReadPass& pass, ZipWriterHooks& hooks,
                                     RandomAccessFile& file, uint64_t offset, char* buf, size_t n) {
  VESK_RETURN_IF_ERROR(CheckContext());
  auto got = hooks.ZipWriterHooks::ReadEntryFile(pass, file, offset, buf,
                                                 n < kCopyChunkBytes ? n : kCopyChunkBytes);
  if (!got) return Fail(CopyStreamError(got.error()));
  return got;
}

}  // namespace internal

namespace {

// The name the console gives a copy worker when a copy throws.
constexpr std::string_view kCopyService = "script file copy";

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

Result<std::string> ResolveSourcePath(FileSystem& fs, std::string_view source,
                                      const FileCopyRoots& roots) {
  if (roots.source.empty()) {
    return Fail(FileError(kPathDenied, "no source roots are configured"));
  }
  std::string joined =
      IsAbsPath(source) ? std::string(source) : JoinPath({roots.source.front(), source});
  auto resolved = ResolveThroughExistingAncestor(fs, joined);
  if (!resolved) return Fail(FileError(kSourceInvalid, "the source path could not be read"));
  if (IsDenied(*resolved, roots.denied)) {
    return Fail(FileError(kPathDenied, "the source path is protected and cannot be copied"));
  }
  if (RootOf(*resolved, roots.source) == nullptr) {
    return Fail(FileError(kPathDenied, "the source path is outside the allowed folders"));
  }
  return std::move(*resolved);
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
  if (RootOf(*resolved, roots.destination) == nullptr) {
    return Fail(FileError(kPathDenied, "the destination path is outside the allowed folders"));
  }
  return std::move(*resolved);
}

// The folder at the resolved `path` (absolute, its links resolved), opened from "/" one
// component at a time with no link followed, the missing ones made with `make` (never through a
// link): a link that stands on the way by now fails with kNotDirectory.
Result<std::unique_ptr<Directory>> OpenResolvedFolder(FileSystem& fs, const std::string& path,
                                                      std::optional<mode_t> make = std::nullopt) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> top, fs.OpenDirectory("/"));
  return Directory::Descend(std::move(top), path, make);
}

// The source as the copy holds it: the folder of copy_dir, or the open file of copy_file.
struct HeldSource {
  std::unique_ptr<Directory> dir;
  std::optional<RegularFile> file;
};

// The resolved source held: its folder opened along the resolved path with no link followed
// anywhere (OpenResolvedFolder), the item looked at and opened relative to it without
// following a link, and checked by what was opened: never the data folder or below it, nor one
// of its files under another name. A link or anything irregular standing anywhere on the way
// by then counts as a link on the way.
Result<HeldSource> HoldSource(FileSystem& fs, const std::string& source, bool dir,
                              const ProtectedItems& protect) {
  const Error unreadable = FileError(kSourceInvalid, "the source path could not be read");
  const Error through_link =
      FileError(kPathDenied, "the source path passes through a link or junction");
  auto parent = OpenResolvedFolder(fs, DirPath(source));
  if (!parent) return Fail(IsError(parent.error(), kNotDirectory) ? through_link : unreadable);
  const std::string name = BasePath(source);
  auto info = (*parent)->Lstat(name);
  if (!info) return Fail(unreadable);
  if (info->type == FileType::kSymlink || info->type == FileType::kOther) {
    return Fail(through_link);
  }
  if (dir && !info->is_dir()) return Fail(FileError(kSourceInvalid, "copy_dir requires a folder"));
  if (!dir && info->type != FileType::kRegular) {
    return Fail(FileError(kSourceInvalid, "copy_file requires a regular file"));
  }
  // Swapped for a link or anything else since the look.
  const Error changed = FileError(kPathDenied, "links and junctions cannot be copied");
  HeldSource held;
  if (dir) {
    auto opened = (*parent)->OpenDir(name);
    if (!opened) return Fail(IsError(opened.error(), kNotDirectory) ? changed : unreadable);
    auto place = protect.PlaceOf(**opened);
    if (!place) return Fail(unreadable);
    if (*place == ProtectedPlace::kDataDirectory || *place == ProtectedPlace::kSystemFolder) {
      return Fail(internal::SourceProtected());
    }
    held.dir = std::move(*opened);
    return held;
  }
  auto opened = (*parent)->OpenFile(name);
  if (!opened) {
    if (IsError(opened.error(), kNotRegularFile)) return Fail(changed);
    return Fail(FileError(kCopyFailed, "a source file could not be opened"));
  }
  if (protect.IsDataFile(opened->info)) return Fail(internal::SourceProtected());
  held.file = std::move(*opened);
  return held;
}

// The resolved destination folder held: opened from "/" along the resolved path with no link
// followed, each missing folder made on the way (never through a link), and checked by what was
// opened: never the data folder or below it, nor /proc, /sys or /dev.
Result<std::unique_ptr<Directory>> HoldDestination(FileSystem& fs, const std::string& destination,
                                                   const ProtectedItems& protect) {
  const Error not_made = FileError(kCopyFailed, "the destination folder could not be created");
  auto held = OpenResolvedFolder(fs, destination, mode_t{0755});
  if (!held) {
    if (IsError(held.error(), kNotDirectory)) {
      return Fail(FileError(kPathDenied, "the destination path passes through a link or junction"));
    }
    return Fail(not_made);
  }
  auto place = protect.PlaceOf(**held);
  if (!place) return Fail(FileError(kCopyFailed, "the destination could not be inspected"));
  if (*place == ProtectedPlace::kDataDirectory || *place == ProtectedPlace::kSystemFolder) {
    return Fail(FileError(kPathDenied, "the destination path is protected and cannot be written"));
  }
  return std::move(*held);
}

std::string ZipName(std::string name) {
  if (name.size() >= 4 && AsciiToLower(std::string_view(name).substr(name.size() - 4)) == ".zip") {
    return name;
  }
  return name + ".zip";
}

// Copies the regular file opened in `source` to a new file `name` in the held `folder`,
// charged to the run before any read.
Status CopyRegularFile(CopyRun& run, RegularFile source, Directory& folder,
                       const std::string& name) {
  VESK_RETURN_IF_ERROR(run.CheckContext());
  VESK_RETURN_IF_ERROR(run.Charge(source.info.size));
  auto out = folder.NewWritableFile(name, WriteOptions{.mode = 0644, .exclusive = true});
  if (!out) return Fail(FileError(kCopyFailed, "a destination file could not be created"));
  // As far as its size at open, which is what was charged: a file that grows meanwhile is
  // copied as it was, never past the limit.
  VESK_RETURN_IF_ERROR(run.ReadOpened(source, [&](std::string_view chunk) -> Status {
    if (auto st = (*out)->Append(chunk); !st) return Fail(internal::CopyStreamError(st.error()));
    return {};
  }));
  if (!(*out)->Close()) {
    return Fail(FileError(kCopyFailed, "a destination file could not be written"));
  }
  return {};
}

// Copies the tree of the held folder `source` into a new folder `name` in the held `staging`,
// each folder made in the one above it as the walk goes down.
Status CopyTree(CopyRun& run, Directory& source, Directory& staging, const std::string& name) {
  auto make = [](Directory& parent,
                 const std::string& child) -> Result<std::unique_ptr<Directory>> {
    if (parent.MakeDir(child, 0755)) {
      if (auto made = parent.OpenDir(child)) return made;
    }
    return Fail(FileError(kCopyFailed, "a destination folder could not be created"));
  };
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> top, make(staging, name));
  MirrorFolders mirror(*top);
  return run.WalkTree(
      source,
      [&](const std::string& rel) -> Status {
        VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> made,
                              make(mirror.FolderOf(rel), BasePath(rel)));
        mirror.Enter(rel, std::move(made));
        return {};
      },
      [&](const std::string& rel, RegularFile file) {
        return CopyRegularFile(run, std::move(file), mirror.FolderOf(rel), BasePath(rel));
      });
}

// The staging folder of one copy: a folder of the manager's own (OwnFolder: a name of its own,
// mode 0700, its marker) in the held destination; the copy is built in its work folder. However
// the copy ends it is removed with whatever is left in it, through the descriptor it is held by,
// and its name only while it still leads there.
class StagingFolder {
 public:
  static Result<std::unique_ptr<StagingFolder>> Make(Directory& destination) {
    const Error not_made = FileError(kCopyFailed, "a staging folder could not be created");
    auto own = OwnFolder::Make(destination, kCopyStagingPrefix);
    if (!own) return Fail(not_made);
    auto work = (*own)->dir().OpenOrMakeDir(std::string(kCopyStagingWork), 0700);
    if (!work) return Fail(not_made);
    return std::unique_ptr<StagingFolder>(new StagingFolder(std::move(*own), std::move(*work)));
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  Directory& dir() { return *dir_; }

 private:
  StagingFolder(std::unique_ptr<OwnFolder> own, std::unique_ptr<Directory> dir)
      : own_(std::move(own)), dir_(std::move(dir)) {}

  std::unique_ptr<OwnFolder> own_;  // the staging folder, removed last
  std::unique_ptr<Directory> dir_;  // its work folder
};

// Moves the built copy `name` from the staging folder into the held destination. Without
// overwrite a target that appeared since it was checked is never replaced. With overwrite the
// old target is moved aside into the staging folder first (and goes with it), and moved back
// when the new copy cannot be put in place (unless something else took its name meanwhile).
Status Publish(Directory& staging, Directory& destination, const std::string& name,
               bool overwrite) {
  const Error not_published =
      FileError(kCopyFailed, "the copy could not be published to the destination");
  if (!overwrite) {
    auto st = staging.MoveTo(name, destination, name);
    if (st) return {};
    if (st.error().Is(kFileExists)) {
      return Fail(FileError("file_target_exists",
                            "the destination already exists and overwrite was not requested"));
    }
    return Fail(not_published);
  }
  // Beside the built copy, under a name that cannot be the copy's own.
  const std::string aside = name == ".previous" ? ".previous-target" : ".previous";
  bool moved_aside = false;
  auto existing = destination.Lstat(name);
  if (existing) {
    if (!destination.MoveTo(name, staging, aside)) {
      return Fail(FileError(kCopyFailed, "the existing destination could not be replaced"));
    }
    moved_aside = true;
  } else if (!existing.error().Is(kFileNotExist)) {
    return Fail(FileError(kCopyFailed, "the existing destination could not be replaced"));
  }
  if (staging.MoveTo(name, destination, name)) return {};
  if (moved_aside) (void)staging.MoveTo(aside, destination, name);
  return Fail(not_published);
}

}  // namespace

Result<FileCopyOutcome> PerformFileCopy(const ContextPtr& ctx, std::string_view action,
                                        const FileCopyInput& input, const FileCopyRoots& roots,
                                        const FileCopyOptions& options) {
  FileSystem& fs = FileSystemOrDefault(options.fs);
  const bool dir = action == "copy_dir";
  ProtectedItems protect = ProtectedItems::Look(fs, roots.denied);

  VESK_ASSIGN_OR_RETURN(const std::string source, ResolveSourcePath(fs, input.source, roots));
  VESK_ASSIGN_OR_RETURN(HeldSource held_source, HoldSource(fs, source, dir, protect));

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

  // From here on the destination is the folder held, never its path.
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> held_destination,
                        HoldDestination(fs, destination, protect));
  if (auto existing = held_destination->Lstat(name); existing) {
    if (!input.overwrite) {
      return Fail(FileError("file_target_exists",
                            "the destination already exists and overwrite was not requested"));
    }
  } else if (!existing.error().Is(kFileNotExist)) {
    return Fail(FileError(kCopyFailed, "the destination could not be inspected"));
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<StagingFolder> staging,
                        StagingFolder::Make(*held_destination));

  CopyRun run(ctx, fs, std::move(protect));
  const std::string entry = BasePath(source);
  if (input.compress && dir) {
    VESK_RETURN_IF_ERROR(
        internal::ZipDirectory(run, *held_source.dir, entry, staging->dir(), name));
  } else if (input.compress) {
    VESK_RETURN_IF_ERROR(
        internal::ZipFile(run, std::move(*held_source.file), entry, staging->dir(), name));
  } else if (dir) {
    VESK_RETURN_IF_ERROR(CopyTree(run, *held_source.dir, staging->dir(), name));
  } else {
    VESK_RETURN_IF_ERROR(run.CheckContext());
    VESK_RETURN_IF_ERROR(CopyRegularFile(run, std::move(*held_source.file), staging->dir(), name));
  }

  if (options.claim_publish && !options.claim_publish()) return Fail(internal::CopyCancelled());
  VESK_RETURN_IF_ERROR(Publish(staging->dir(), *held_destination, name, input.overwrite));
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
    // The root (resolved where the managed record names it) is opened with no link on the way
    // and walked by descriptors; each leftover is judged and emptied through the folder opened,
    // so a folder exchanged with a link or renamed meanwhile is neither entered nor emptied.
    auto visit = [&](const std::string& rel, const DirEntry& entry,
                     Directory& parent) -> Result<std::unique_ptr<Directory>> {
      if (entry.type != FileType::kDir) return nullptr;
      auto below = parent.OpenDir(entry.name);
      // Gone or no longer a folder since it was listed: nothing of ours below it.
      if (!below &&
          (IsError(below.error(), kNotDirectory) || IsError(below.error(), kFileNotExist))) {
        return nullptr;
      }
      if (!below || !entry.name.starts_with(kCopyStagingPrefix)) return below;
      const std::string path = JoinPath({root, rel});
      if (!IsOwnLeftover(**below)) {
        LogRecord("INFO", "folder named like a copy staging folder left alone", {{"path", path}});
        return below;
      }
      if (Status st = parent.RemoveAllOf(entry.name, **below); !st) {
        LogRecord("WARN", "leftover copy staging folder not removed",
                  {{"path", path}, {"error", st.error().message()}});
      } else {
        LogRecord("INFO", "removed leftover copy staging folder", {{"path", path}});
      }
      return nullptr;
    };
    auto too_deep = [&](const std::string& rel) -> Status {
      LogRecord("WARN", "search for leftover copy staging folders passed a folder by",
                {{"path", JoinPath({root, rel})},
                 {"error",
                  fmt::format("its contents lie more than {} folder levels deep", kMaxWalkDepth)}});
      return {};
    };
    auto held = OpenResolvedFolder(fs, root);
    // A game's install holds some tens of thousands of entries; past the budget the search
    // stops and says so below.
    Intake entries(nullptr, IntakeBudget{.max_bytes = 0, .max_entries = kMaxLeftoverSearchEntries},
                   "the search for leftover copy staging folders in " + root);
    Status walked = held ? FileSystem::WalkWithin(**held, entries, visit, too_deep)
                         : Status(Fail(held.error()));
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
    workers_.push_back(Worker{ServiceThread(kCopyService, FailurePolicy::Passes(),
                                            [work = std::move(work), finished] {
                                              GuardedPass(kCopyService, work);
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
