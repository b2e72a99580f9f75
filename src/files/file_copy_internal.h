// What the plain copy (file_copy.cpp) and the ZIP writer (file_copy_zip.cpp) share: the state
// of one copy in progress and its checks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/held_folder.h"
#include "base/zip_writer.h"
#include "script/files.h"

namespace vesk::files::internal {

inline constexpr std::string_view kCopyFailed = "file_copy_failed";
inline constexpr std::string_view kPathDenied = "file_path_denied";
inline constexpr std::string_view kSourceInvalid = "file_source_invalid";

// "file_copy_cancelled", "the copy was cancelled".
Error CopyCancelled();
// A coded error as it is; anything else "file_copy_failed", "the copy could not be completed".
Error CopyStreamError(const Error& err);

// "file_path_denied", "the source path is protected and cannot be copied".
Error SourceProtected();

// One copy in progress: the run's context, the file system, what no copy may read (the data
// folder, by identity) and the counters.
class CopyRun {
 public:
  CopyRun(ContextPtr ctx, FileSystem& fs, ProtectedItems protect = {})
      : ctx_(std::move(ctx)), fs_(fs), protect_(std::move(protect)) {}

  FileSystem& fs() { return fs_; }
  const script::FileCopyOutcome& counters() const { return counters_; }

  // CopyCancelled once the run's context has ended.
  Status CheckContext() const;
  // Counts one file of `size` bytes before it is read: above 2000 files "the copy exceeds the
  // 2000 file limit", above 2147483648 bytes "the copy exceeds the 2147483648 byte limit"
  // (both "file_copy_too_large").
  Status Charge(uint64_t size);

  // A tree entry without following it: its information when it is a folder or a regular
  // file; refused when it cannot be read ("a source entry could not be inspected"), is a link
  // ("the source folder contains a link or junction") or anything else ("the source folder
  // contains a special file").
  Result<FileInfo> InspectTreeEntry(Directory& parent, const std::string& name);

  // Walks the tree of the held folder `source` by descriptors (FileSystem::WalkWithin), so a
  // folder swapped for a link meanwhile is never entered: checks the context before each entry,
  // refuses as InspectTreeEntry does, calls `folder` before a folder's contents and `file` with
  // each regular file opened relative to its folder. An entry that turns into a link or a
  // special file between the look and the open is refused the same way; one that cannot be
  // opened otherwise gives "a source folder could not be read" or "a source file could not be
  // opened". A folder that is the data folder, or a file that is one of its files under another
  // name (a hard link), refuses the copy as SourceProtected. A folder whose contents lie more
  // than kMaxWalkDepth levels down refuses it with "the copy exceeds the 256 folder level limit"
  // ("file_copy_too_large").
  Status WalkTree(Directory& source, const std::function<Status(const std::string&)>& folder,
                  const std::function<Status(const std::string&, RegularFile)>& file);

  // The bytes of the regular file `source` as far as its size when it was opened (what Charge
  // counted for it), handed to `sink` in chunks of kCopyChunkBytes through the bounded reader,
  // the context checked before each: a file that grows meanwhile is copied as it was opened.
  Status ReadOpened(const RegularFile& source, const std::function<Status(std::string_view)>& sink);
  // The context checked, then a read of the ZIP writer's entry (itself bounded by the entry's
  // size at open) worded as a copy failure.
  Result<size_t> ReadZipEntry(const RawReadPass& pass, ZipWriterHooks& hooks,
                              RandomAccessFile& file, uint64_t offset, char* buf, size_t n);

 private:
  const ContextPtr ctx_;
  FileSystem& fs_;
  const ProtectedItems protect_;
  script::FileCopyOutcome counters_;
};

// Writes a ZIP archive `archive` in the held folder `folder` (the copy's staging folder) holding
// the opened file `source` as one entry named `entry`.
Status ZipFile(CopyRun& run, RegularFile source, const std::string& entry, Directory& folder,
               const std::string& archive);
// Writes a ZIP archive `archive` in the held folder `folder` holding the tree of the held folder
// `source` under one top-level folder named `top`; folders get no entries of their own.
Status ZipDirectory(CopyRun& run, Directory& source, const std::string& top, Directory& folder,
                    const std::string& archive);

}  // namespace vesk::files::internal
