// The sandboxed file copy behind copy_file and copy_dir: a file or a folder, plain or as a ZIP
// archive, copied between the managed server's folders and nowhere else.
//
// A copy resolves its source (links followed, then checked) and its destination folder
// against the allowed roots once, refuses the program's own data folder, links and special
// files anywhere on the way or in the tree, and counts every file against 2000 files and
// 2147483648 bytes before reading it. What was resolved is then held, not named again: the
// source's folder and the destination folder are opened along the resolved paths with no link
// followed anywhere (a link put on the way meanwhile refuses the copy) and checked by what was
// opened (never the data folder, nor one of its files under another name, nor /proc, /sys or
// /dev); the tree is walked by descriptors from the held source. It builds the result in a
// staging folder ".vesk-copy-<random>" made inside the held destination folder and publishes
// it with one rename relative to both held folders: without overwrite the rename never replaces
// a target that appeared meanwhile; with overwrite the old target is moved aside into the
// staging folder first and moved back when the publish fails. The staging folder goes on every
// path, removed relative to the held destination, so a failed or cancelled copy leaves the
// destination as it was.
//
// Paths are compared byte for byte (a case-blind match would reach sibling folders on this
// platform); letter case is ignored only where that refuses more: the denied folder, and a
// copy_dir destination inside its source.
//
// FileCopier is what the script backend's CopyPath forwards to: it reads the allowed folders
// from the store at every copy and runs each copy on a worker thread of its own, which the run
// stops waiting for when its context ends. Worker and run share one hand-off: the worker claims
// the publish before it touches the target; once the run has answered "file_copy_cancelled"
// the claim fails and nothing is published, and once the worker holds it the run waits for the
// outcome (a rename or two).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/own_folder.h"
#include "base/service_thread.h"
#include "script/files.h"
#include "script/value.h"

namespace vesk::db {
class Store;
}

namespace vesk::files {

inline constexpr int64_t kMaxCopyFiles = 2000;
inline constexpr int64_t kMaxCopyBytes = int64_t{2147483648};
// Streams move this much per read; each read first checks the run's context.
inline constexpr size_t kCopyChunkBytes = 32 * 1024;
// The entries (files, folders and anything else) a copy's walk of a folder takes: folders do
// not count against the file limit, so a tree of a million empty folders would otherwise be
// walked and made whole.
inline constexpr uint64_t kMaxCopyEntries = 20'000;
// The entries the start-up search for leftover staging folders walks in one root.
inline constexpr uint64_t kMaxLeftoverSearchEntries = 1'000'000;
// The staging folder's name: this prefix and a random suffix.
inline constexpr std::string_view kCopyStagingPrefix = ".vesk-copy-";
// The file a staging folder holds beside the copy's own folder: it names the staging folder's
// device and inode, so that a leftover is known as one this manager made and not by its name.
inline constexpr std::string_view kCopyStagingMarker = kOwnFolderMarker;
// The folder in a staging folder that the copy is built in.
inline constexpr std::string_view kCopyStagingWork = "copy";

// The folders a copy may read from and write into, and those it may do neither in (with
// everything below them). The first path of a list is the base of relative paths.
struct FileCopyRoots {
  std::vector<std::string> source;
  std::vector<std::string> destination;
  std::vector<std::string> denied;
};

struct FileCopyOptions {
  std::shared_ptr<FileSystem> fs;  // null: the default
  // Asked once, after the copy is built and before the target is touched; false gives the
  // copy up ("file_copy_cancelled", "the copy was cancelled") with nothing published. Unset:
  // always granted.
  std::function<bool()> claim_publish;
};

// One copy: `action` "copy_dir" copies a folder, anything else one file. Every refusal and
// failure is a FileError (files.h), except that a finished archive that cannot be
// closed gives the platform's error.
Result<script::FileCopyOutcome> PerformFileCopy(const ContextPtr& ctx, std::string_view action,
                                                const script::FileCopyInput& input,
                                                const FileCopyRoots& roots,
                                                const FileCopyOptions& options = {});

// The program's data folder ("VESK/server" under the user's configuration folder), resolved
// through its nearest existing ancestor (as joined when that fails); empty when the user's
// configuration folder is unknown.
std::vector<std::string> DeniedCopyPaths(FileSystem& fs);

// The allowed folders from the managed install root and backup folder, in that order: each
// trimmed, skipped when blank or when it does not resolve, and set as both a source and a
// destination root; the denied list from DeniedCopyPaths. "file_copy_unavailable", "No managed
// server folders are configured." when neither is left.
Result<FileCopyRoots> CopyRootsFromPaths(FileSystem& fs, std::string_view install_root,
                                         std::string_view backup_path);

// Removes the staging folders that copies cut short by the death of an earlier process left
// anywhere below `roots` (resolved folders), logging each removal. A folder is one only when
// the manager made it: named with kCopyStagingPrefix, owned by this account with mode 0700, and
// holding kCopyStagingMarker, a regular file of this account that names the folder's own device
// and inode; a folder that merely has the name (the backups folder renamed, say) is left alone.
// Each root is opened with no link on the way and walked by descriptors, no deeper than
// kMaxWalkDepth (a folder deeper is logged and passed by), and each staging folder is emptied
// through the descriptor it was judged by and then removed only while its name still leads to
// it. Meant for the start, before any copy runs; nothing found below the roots stops the start.
void RemoveCopyLeftovers(FileSystem& fs, const std::vector<std::string>& roots);

// The threads of copies: each runs alone and is joined when it is done (at the next Start) or
// when the owner goes.
class CopyWorkers {
 public:
  CopyWorkers() = default;
  ~CopyWorkers() { JoinAll(); }
  CopyWorkers(const CopyWorkers&) = delete;
  CopyWorkers& operator=(const CopyWorkers&) = delete;

  void Start(std::function<void()> work);
  // Waits for every worker started so far.
  void JoinAll();

 private:
  struct Worker {
    ServiceThread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;  // guarded by mu_
};

struct FileCopierOptions {
  std::shared_ptr<FileSystem> fs;  // null: the default
};

class FileCopier {
 public:
  explicit FileCopier(std::shared_ptr<db::Store> store, FileCopierOptions options = {});
  // Waits for copies still running after their run gave up on them.
  ~FileCopier() = default;

  // The backend's CopyPath: a preview answers at once and touches nothing; otherwise the roots
  // are read afresh and the copy runs on a worker until it ends or `ctx` does ("file_copy_
  // cancelled", "The copy was cancelled before it finished."). Never a script error.
  script::ScriptValue CopyPath(const ContextPtr& ctx, std::string_view action,
                               const script::FileCopyInput& input, bool preview);

  // The allowed folders of the managed record: "file_copy_unavailable" with "Managed server
  // paths are not available." (no store), "Managed server paths could not be read.", "The
  // managed server is not configured yet." or CopyRootsFromPaths's refusal.
  Result<FileCopyRoots> CopyRoots();

  // RemoveCopyLeftovers below the destination roots of the managed record; nothing when there
  // are none.
  void RemoveLeftovers();

  // Runs PerformFileCopy on a worker with its own copies of the inputs and waits for its
  // outcome, or for the end of `ctx` while the copy is not yet publishing.
  Result<script::FileCopyOutcome> RunCopyWorker(const ContextPtr& ctx, std::string_view action,
                                                const script::FileCopyInput& input,
                                                FileCopyRoots roots);

  // Waits for every worker, also those whose run gave up on them (tests; shutdown).
  void JoinWorkers() { workers_.JoinAll(); }

 private:
  const std::shared_ptr<db::Store> store_;
  const std::shared_ptr<FileSystem> fs_;
  CopyWorkers workers_;  // last: joined before the rest goes
};

}  // namespace vesk::files
