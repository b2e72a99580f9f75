// The game server's log files: the list of the managed log folder, pages of one file by byte
// cursor, and the live tail of the newest file, whose new bytes go to a listener once a tick.
//
// A log id is the file's full path in the URL-safe Base64 alphabet without padding; a cursor
// is the decimal text of a byte offset. Pages and tail chunks are at most 16384 bytes, as read:
// a page edge may split a UTF-8 character (the JSON writer shows such bytes as U+FFFD).
//
// The log folder is held, not named: each list, read and tail pass judges it by where it leads
// (files/managed_folders.h) and opens it once along that way with no link followed, then does
// everything through the open folder. One that resolves outside the install root, into or around
// the server's data directory, or into /proc, /sys or /dev, or that is swapped for a link while
// it is opened, is refused for that pass like a missing configuration, and the reason is logged
// once. Its files are listed and looked at relative to the held folder, and a file is read by
// its name in it (a file in a subfolder through each folder in turn), a link never followed: a
// link in the log folder, or the folder swapped for one after the hold, cannot expose another
// file. Only a regular file is ever opened: a FIFO, a device, a socket or a link is refused
// like a file outside the folder, unread, and only regular files are listed. A file that is one
// of the data directory's files under another name, or any file with another name elsewhere (a
// hard link: anyone's file linked in), is never listed, read or tailed; the list leaves it out
// and says so once in the log.
//
// What the game's side holds is taken in bounded amounts (base/intake.h): a list or a tail pass
// looks at a bounded number of the folder's entries, a tail pass reads a bounded number of bytes
// of the newest file and never past the size it had when opened, and both hear the stop between
// two entries or chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/directory.h"
#include "base/error.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "base/wake_queue.h"
#include "files/managed_folders.h"

namespace vesk {
class FileSystem;
class JSONWriter;
}  // namespace vesk
namespace vesk::db {
class Store;
}

namespace vesk::files {

// No log folder is configured, the folder is refused, or the id names a file outside it or no
// regular file.
inline const ErrorKind kManagedLogsUnavailable{"managed logs unavailable"};
inline const ErrorKind kInvalidLogCursor{"invalid log cursor"};

// The most bytes one page or one tail chunk holds.
inline constexpr size_t kLogChunkBytes = 16384;
// The most entries of the log folder one list or one tail pass looks at: a folder of a million
// files costs each pass this many, not the million. The rest are not listed (the list says how
// many they are).
inline constexpr uint64_t kMaxLogFolderEntries = 1000;
// The most bytes one tail pass reads of the newest file. A file that grew by more since the
// last pass is moved on: what lies before its last kMaxTailBytesPerPass bytes is skipped, and
// the skip said once in a chunk of its own (TailSkipNotice) before the bytes read.
inline constexpr uint64_t kMaxTailBytesPerPass = 1 << 20;

// The content of the chunk that says a skip: "[vesk-server] 8.0 GiB (8588886016 bytes) of
// Pal.log skipped: it grew faster than the live tail reads\n". Its cursor is the offset the
// tail goes on from.
std::string TailSkipNotice(std::string_view label, uint64_t skipped);

struct LogListItem {
  std::string log_id;
  std::string label;       // the file name
  std::string path_hint;   // "Pal/Saved/Logs/<name>", whatever the real folder is
  bool is_active = false;  // the newest file
  Time last_modified_at;
  int64_t size_bytes = 0;
};
// {"logId","label","pathHint","isActive","lastModifiedAt","sizeBytes"}.
void WriteJSON(JSONWriter& w, const LogListItem& item);

struct LogReadResponse {
  std::string log_id;   // as requested
  std::string content;  // the bytes read
  bool truncated = false;
  std::string next_cursor;  // empty unless truncated
};
// {"logId","content","truncated","nextCursor" (left out when empty)}.
void WriteJSON(JSONWriter& w, const LogReadResponse& page);

struct LogTailChunk {
  std::string log_id;
  std::string content;
  std::string next_cursor;  // the offset just after the content
};

struct ManagedLogServiceOptions {
  std::shared_ptr<FileSystem> fs;        // null: the default
  std::chrono::milliseconds tick{1000};  // between two tail passes
  std::shared_ptr<Clock> clock;          // the tail's sleeps; null: the system clock
};

class ManagedLogService {
 public:
  using TailListener = std::function<void(const LogTailChunk&)>;

  explicit ManagedLogService(std::shared_ptr<db::Store> store,
                             ManagedLogServiceOptions options = {});
  // Stops the tail.
  ~ManagedLogService();
  ManagedLogService(const ManagedLogService&) = delete;
  ManagedLogService& operator=(const ManagedLogService&) = delete;

  // Installs or replaces the listener; it runs on the tail thread, once per chunk, in order.
  void SetOnTailChunk(TailListener listener);
  // Starts the tail (a pass at once, then one per tick) unless it runs.
  void Start();
  // Stops the tail and waits for a pass in progress, so no listener call follows. The sizes
  // seen so far stay: a later Start goes on from them. Not to be called from the listener.
  void Stop();

  // The regular files with one name of the held log folder (none of the data directory's files
  // under other names), newest first, equal times by name; the first is active. Empty without a
  // managed server, a log folder or the folder itself; a refused folder fails with its reason (and
  // kManagedLogsUnavailable). At most kMaxLogFolderEntries entries of the folder are looked at:
  // `not_listed`, when given, receives how many entries past them were not (counted, none kept; the
  // stop of `ctx` heard).
  Result<std::vector<LogListItem>> ListLogs(uint64_t* not_listed = nullptr,
                                            const ContextPtr& ctx = nullptr);
  // Up to 16384 bytes of the file `log_id` from `cursor` (blank: 0; otherwise a decimal offset
  // of at least 0, else kInvalidLogCursor). The id's path, cleaned, must lie below the log folder
  // as the record names it; the file is then opened through the held folder.
  // kManagedLogsUnavailable without a log folder, for a refused one, for a file outside it, for one
  // reached through a link, for one that is not a regular file and for one of the data directory's
  // files; the decoding, store and file errors as they are.
  Result<LogReadResponse> ReadLog(std::string_view log_id, std::string_view cursor);

  // One tail pass, as the loop runs it: holds the folder, lists its files, plans at most one read
  // (the newest file, from its last size, or from 0 when it is new or shrank), records every
  // size, then opens the newest file through the same held folder, reads and hands the chunks to
  // the listener. The first pass only records sizes. Any error ends the pass silently.
  // `ctx` ends the pass between two chunks or entries (the loop's is cancelled by Stop).
  void PollTailOnce(const ContextPtr& ctx = nullptr);

 private:
  struct LogFile {
    std::string path;   // the record's log folder joined with the name: what the id encodes
    std::string label;  // the name in the held folder
    Time mtime;
    int64_t size = 0;
  };
  struct TailRead {
    LogFile file;
    int64_t start = 0;
    int64_t end = 0;
  };
  // The managed log folder as the record names it (trimmed), and the folder itself, held for
  // one pass (its `dir` null when it does not exist).
  struct LogFolder {
    std::string path;
    HeldFolder held;
  };

  // The log folder, judged and held; nullopt without a store, a record or a log path. A refusal
  // is logged when it is new and fails with kManagedLogsUnavailable.
  Result<std::optional<LogFolder>> HoldLogFolder();
  struct LogListing {
    std::vector<LogFile> files;
    uint64_t not_listed = 0;  // entries past kMaxLogFolderEntries (counted when asked)
  };
  // The regular files with one name among the first kMaxLogFolderEntries entries of the held
  // `folder`, listed and looked at through it; none without one. A file of the data directory
  // under another name, or with more than one name, is left out (and logged once). When the
  // folder holds more, the `known` names (as many again at most) are looked at as well.
  Result<LogListing> ListManagedLogFiles(const std::optional<LogFolder>& folder,
                                         const ContextPtr& ctx, bool count_rest,
                                         const std::set<std::string>& known);
  std::optional<TailRead> CollectTailChunks(const std::vector<LogFile>& files);
  // At most kMaxTailBytesPerPass bytes of the planned read, never past the size the file had when
  // opened; a longer stretch is skipped to its end with one notice chunk first.
  Result<std::vector<LogTailChunk>> ReadTailChunks(const LogFolder& folder, const TailRead& read,
                                                   const ContextPtr& ctx);
  // Opens the file `rel` (a name, or "sub/name" for one in a subfolder) of the held folder, each
  // component relative to the one before and no link followed, when it is a regular file that is
  // none of the data directory's files; anything else is kManagedLogsUnavailable.
  Result<RegularFile> OpenInLogFolder(const LogFolder& folder, const std::string& rel);
  // Notes the files `left_out` of this listing (name and reason) and logs those that were not
  // left out before for that reason.
  void NoteLeftOut(const std::string& folder, const std::map<std::string, std::string>& left_out);
  void RunTailLoop(const std::stop_token& stop);

  const std::shared_ptr<db::Store> store_;
  // The only way into the game's folders: it judges and holds, and names no path.
  const GameFolders folders_;
  const std::chrono::milliseconds tick_;
  const std::shared_ptr<Clock> clock_;

  // Held by Start and Stop for their whole call, so a Start waits for a Stop's join.
  std::mutex lifecycle_mu_;
  ServiceThread thread_;  // guarded by lifecycle_mu_
  WakeQueue wake_;        // the tail's sleep; a stop ends it

  std::mutex mu_;
  TailListener on_tail_chunk_;                  // guarded by mu_
  bool baseline_ready_ = false;                 // guarded by mu_
  std::map<std::string, int64_t> known_sizes_;  // guarded by mu_
  RefusalMemo refusals_;                        // the log folder's refusal last logged
  std::mutex left_out_mu_;
  std::map<std::string, std::string> left_out_;  // the last listing's, with reasons; left_out_mu_
};

}  // namespace vesk::files
