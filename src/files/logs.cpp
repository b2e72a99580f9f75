#include "files/logs.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/ids.h"
#include "base/intake.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/number.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_server.h"
#include "files/managed_folders.h"

namespace vesk::files {
namespace {

// The name the console gives the service's thread when one of its passes fails.
constexpr std::string_view kTailService = "managed log tail";

// Where the game keeps its logs inside its install, as the client shows it.
std::string PathHint(std::string_view name) { return JoinPath({"Pal", "Saved", "Logs", name}); }

// Why a file of the log folder is left out of the list and never read.
constexpr std::string_view kOtherNamesReason = "it has another name elsewhere (a hard link)";

// A context that the stop of `stop` cancels, for as long as the returned callback lives.
struct StopContext {
  explicit StopContext(const std::stop_token& stop)
      : pair(Context::WithCancel(Context::Background())),
        on_stop(stop, [cancel = pair.second] { cancel(); }) {}
  ~StopContext() { pair.second(); }
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;
  std::pair<ContextPtr, CancelFunc> pair;
  std::stop_callback<std::function<void()>> on_stop;
};

}  // namespace

void WriteJSON(JSONWriter& w, const LogListItem& item) {
  w.BeginObject()
      .Field("logId", item.log_id)
      .Field("label", item.label)
      .Field("pathHint", item.path_hint)
      .Field("isActive", item.is_active)
      .Field("lastModifiedAt", ToTS(item.last_modified_at))
      .Field("sizeBytes", item.size_bytes)
      .EndObject();
}

void WriteJSON(JSONWriter& w, const LogReadResponse& page) {
  w.BeginObject()
      .Field("logId", page.log_id)
      .Field("content", page.content)
      .Field("truncated", page.truncated);
  if (!page.next_cursor.empty()) w.Field("nextCursor", page.next_cursor);
  w.EndObject();
}

std::string TailSkipNotice(std::string_view label, uint64_t skipped) {
  return fmt::format(
      "[vesk-server] {} ({} bytes) of {} skipped: it grew faster than the live tail reads\n",
      ByteCountText(skipped), skipped, label);
}

ManagedLogService::ManagedLogService(std::shared_ptr<db::Store> store,
                                     ManagedLogServiceOptions options)
    : store_(std::move(store)),
      folders_(GameFoldersOn(std::move(options.fs))),
      tick_(options.tick),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Instance()) {}

ManagedLogService::~ManagedLogService() { Stop(); }

void ManagedLogService::SetOnTailChunk(TailListener listener) {
  std::lock_guard lock(mu_);
  on_tail_chunk_ = std::move(listener);
}

void ManagedLogService::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (thread_.joinable()) return;
  thread_ = ServiceThread(kTailService, FailurePolicy::Passes(),
                          [this](std::stop_token stop) { RunTailLoop(stop); });
}

void ManagedLogService::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = ServiceThread();
}

void ManagedLogService::RunTailLoop(const std::stop_token& stop) {
  // A pass hears the stop between two chunks and two entries, whatever the folder holds.
  const StopContext ctx(stop);
  while (!stop.stop_requested()) {
    GuardedPass(kTailService, [&] { PollTailOnce(ctx.pair.first); });
    (void)clock_->WaitUntil(wake_, stop, clock_->After(tick_));
  }
}

Result<std::optional<ManagedLogService::LogFolder>> ManagedLogService::HoldLogFolder() {
  if (!store_) return std::optional<LogFolder>();
  VESK_ASSIGN_OR_RETURN(auto paths, db::ManagedPaths(*store_));
  if (!paths) return std::optional<LogFolder>();
  std::string_view folder = TrimSpace(paths->log_path);
  if (folder.empty()) return std::optional<LogFolder>();
  // Judged by where it really leads and held open for the pass: a link in its place, or put
  // there after the judgement, must not show the data directory or anything outside the install
  // root. A missing folder is no folder, as before it is made.
  Result<HeldFolder> held = folders_.Hold(
      {"managed log folder", folder, TrimSpace(paths->install_root)}, WhenMissing::kLeave);
  const std::string refusal = held ? std::string() : held.error().message();
  // Once per refusal, not once per tail pass.
  if (refusals_.IsNew(refusal)) {
    LogRecord("WARN", "managed log folder refused", {{"reason", refusal}});
  }
  if (!held) return Fail(held.error().AlsoIs(kManagedLogsUnavailable));
  return std::optional<LogFolder>(LogFolder{std::string(folder), std::move(*held)});
}

void ManagedLogService::NoteLeftOut(const std::string& folder,
                                    const std::map<std::string, std::string>& left_out) {
  std::lock_guard lock(left_out_mu_);
  for (const auto& [name, reason] : left_out) {
    if (left_out_.contains(name) && left_out_.at(name) == reason) continue;
    LogRecord("WARN", "managed log file left out",
              {{"path", JoinPath({folder, name})}, {"reason", reason}});
  }
  // A file that comes back after it was gone (or was another file meanwhile) is said again.
  left_out_ = left_out;
}

Result<ManagedLogService::LogListing> ManagedLogService::ListManagedLogFiles(
    const std::optional<LogFolder>& folder, const ContextPtr& ctx, bool count_rest,
    const std::set<std::string>& known) {
  LogListing listing;
  if (!folder || !folder->held.dir) return listing;
  Directory& dir = *folder->held.dir;
  // However many entries the folder holds, a pass looks at kMaxLogFolderEntries of them.
  Intake intake(ctx, {.max_entries = kMaxLogFolderEntries}, folder->path);
  VESK_ASSIGN_OR_RETURN(BoundedListing entries, ListBounded(dir, intake, count_rest));
  listing.not_listed = entries.left_out;
  // A file known from the last pass is looked at by its name when the folder has grown past the
  // bound: the log the tail follows stays followed, wherever the file system lists it.
  if (entries.more) {
    std::set<std::string> listed;
    for (const DirEntry& entry : entries.entries) listed.insert(entry.name);
    size_t added = 0;
    for (const std::string& name : known) {
      if (added == kMaxLogFolderEntries) break;
      if (listed.contains(name)) continue;
      entries.entries.push_back(DirEntry{name, FileType::kRegular});
      ++added;
    }
  }
  std::map<std::string, std::string> left_out;
  for (const DirEntry& entry : entries.entries) {
    // Only regular files are logs: a folder, a link, a FIFO, a socket or a device is not one,
    // whatever its name.
    if (entry.type != FileType::kRegular) continue;
    // The entry itself, as listed: a link is not followed. A known file gone since is passed by.
    Result<FileInfo> looked = dir.Lstat(entry.name);
    if (!looked && IsError(looked.error(), kFileNotExist)) continue;
    VESK_ASSIGN_OR_RETURN(FileInfo info, std::move(looked));
    if (info.type != FileType::kRegular) continue;
    // A hard link to the database, the key or the token: the same file, whatever its name.
    if (folder->held.protect.IsDataFile(info)) {
      left_out[entry.name] = fmt::format("it is {}", kDataFileUnderAnotherName.text);
      continue;
    }
    // A file with another name elsewhere may be anyone's file linked in (the database's journal):
    // a log has one name.
    if (info.links != 1) {
      left_out[entry.name] = std::string(kOtherNamesReason);
      continue;
    }
    // The ids keep the folder's path as the record names it.
    listing.files.push_back(LogFile{JoinPath({folder->path, entry.name}), entry.name, info.mtime,
                                    static_cast<int64_t>(info.size)});
  }
  NoteLeftOut(folder->path, left_out);
  std::sort(listing.files.begin(), listing.files.end(), [](const LogFile& a, const LogFile& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.label < b.label;
  });
  return listing;
}

Result<std::vector<LogListItem>> ManagedLogService::ListLogs(uint64_t* not_listed,
                                                             const ContextPtr& ctx) {
  VESK_ASSIGN_OR_RETURN(std::optional<LogFolder> folder, HoldLogFolder());
  VESK_ASSIGN_OR_RETURN(LogListing listing,
                        ListManagedLogFiles(folder, ctx, /*count_rest=*/not_listed != nullptr,
                                            /*known=*/{}));
  if (not_listed != nullptr) *not_listed = listing.not_listed;
  const std::vector<LogFile>& files = listing.files;
  std::vector<LogListItem> items;
  items.reserve(files.size());
  for (const LogFile& f : files) {
    items.push_back(LogListItem{
        .log_id = Base64RawURLEncode(f.path),
        .label = f.label,
        .path_hint = PathHint(f.label),
        .is_active = items.empty(),
        .last_modified_at = f.mtime,
        .size_bytes = f.size,
    });
  }
  return items;
}

Result<RegularFile> ManagedLogService::OpenInLogFolder(const LogFolder& folder,
                                                       const std::string& rel) {
  if (!folder.held.dir) return Fail(ErrnoError("open", JoinPath({folder.path, rel}), ENOENT));
  // A file of a subfolder: each folder on the way opened from the one before, a link (or a
  // folder swapped for one) refused rather than followed.
  Directory* dir = folder.held.dir.get();
  std::unique_ptr<Directory> sub;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    Result<std::unique_ptr<Directory>> opened = dir->OpenDir(rel.substr(start, slash - start));
    if (!opened) {
      if (IsError(opened.error(), kNotDirectory)) return Fail(kManagedLogsUnavailable);
      return Fail(opened.error());
    }
    sub = std::move(*opened);
    dir = sub.get();
  }
  const std::string name = rel.substr(start);
  // A FIFO would hold the reading thread until a writer came, a device may never end: only a
  // regular file is opened (a link is not followed), and anything else is refused like a file
  // outside the folder.
  Result<RegularFile> opened = dir->OpenFile(name);
  if (!opened) {
    if (IsError(opened.error(), kNotRegularFile)) return Fail(kManagedLogsUnavailable);
    return Fail(opened.error());
  }
  // Judged by what was opened, so that a hard link made or renamed in since the listing is
  // recognised too.
  if (folder.held.protect.IsDataFile(opened->info)) return Fail(kManagedLogsUnavailable);
  // A file with another name elsewhere is not a log (see ListManagedLogFiles).
  if (opened->info.links != 1) return Fail(kManagedLogsUnavailable);
  return opened;
}

Result<LogReadResponse> ManagedLogService::ReadLog(std::string_view log_id,
                                                   std::string_view cursor) {
  VESK_ASSIGN_OR_RETURN(std::optional<LogFolder> folder, HoldLogFolder());
  if (!folder) return Fail(kManagedLogsUnavailable);
  VESK_ASSIGN_OR_RETURN(std::string path, Base64RawURLDecode(log_id));
  // Below the folder as the record names it, by the cleaned text alone: the file is then looked
  // up in the held folder, never by this path.
  const std::string root = CleanPath(folder->path);
  const std::string cleaned = CleanPath(path);
  if (cleaned == root || !PathWithin(root, cleaned)) return Fail(kManagedLogsUnavailable);
  const std::string rel = cleaned.substr(root == "/" ? 1 : root.size() + 1);
  VESK_ASSIGN_OR_RETURN(RegularFile opened, OpenInLogFolder(*folder, rel));

  int64_t offset = 0;
  if (!TrimSpace(cursor).empty()) {
    auto parsed = ParseInt(cursor);
    if (!parsed || *parsed < 0) return Fail(kInvalidLogCursor);
    offset = *parsed;
  }
  LogReadResponse page;
  page.log_id = std::string(log_id);
  // One page of what the file held when it was opened: whether it goes on is told by that size
  // too, so a file that grows meanwhile shows its growth on the next page, never in this one.
  const uint64_t size = opened.info.size;
  const uint64_t from = static_cast<uint64_t>(offset);
  const uint64_t end = from >= size ? from : from + std::min<uint64_t>(kLogChunkBytes, size - from);
  Intake intake(nullptr, IntakeBudget{.max_bytes = kLogChunkBytes, .max_entries = 0}, rel);
  page.content.reserve(static_cast<size_t>(end - from));
  VESK_ASSIGN_OR_RETURN(const BoundedRead read,
                        ReadBounded(*opened.file, from, end, intake, [&](std::string_view chunk) {
                          page.content.append(chunk);
                          return Status();
                        }));
  if (read.bytes == 0 || read.shrunk || end >= size) return page;
  page.truncated = true;
  page.next_cursor = std::to_string(offset + static_cast<int64_t>(read.bytes));
  return page;
}

std::optional<ManagedLogService::TailRead> ManagedLogService::CollectTailChunks(
    const std::vector<LogFile>& files) {
  std::lock_guard lock(mu_);
  const bool baseline_ready = baseline_ready_;
  std::optional<TailRead> read;
  std::map<std::string, int64_t> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    const LogFile& file = files[i];
    const bool newest = i == 0;
    seen[file.path] = file.size;
    auto known = known_sizes_.find(file.path);
    int64_t known_size = 0;
    if (known != known_sizes_.end()) {
      known_size = known->second;
    } else if (!(baseline_ready && newest)) {
      continue;  // its size is recorded below; nothing of it is read
    }
    if (newest) {
      const int64_t start = file.size < known_size ? 0 : known_size;
      if (start < file.size) read = TailRead{file, start, file.size};
    }
  }
  // The sizes are advanced before the read: bytes of a pass whose read fails are not
  // delivered later.
  known_sizes_ = std::move(seen);
  baseline_ready_ = true;
  return read;
}

Result<std::vector<LogTailChunk>> ManagedLogService::ReadTailChunks(const LogFolder& folder,
                                                                    const TailRead& read,
                                                                    const ContextPtr& ctx) {
  // The newest file as listed, by its name in the same held folder.
  VESK_ASSIGN_OR_RETURN(RegularFile opened, OpenInLogFolder(folder, read.file.label));
  const std::string log_id = Base64RawURLEncode(read.file.path);
  std::vector<LogTailChunk> chunks;
  // Never past what the file held when it was opened, nor past what it held when listed.
  const auto end = std::min<uint64_t>(static_cast<uint64_t>(read.end), opened.info.size);
  auto start = static_cast<uint64_t>(read.start);
  if (end <= start) return chunks;
  // A file that grew by more than a pass reads is moved on to its last kMaxTailBytesPerPass,
  // and the skip is said once, as a chunk of its own, as tail -F says a truncation.
  if (end - start > kMaxTailBytesPerPass) {
    const uint64_t skipped = end - kMaxTailBytesPerPass - start;
    start = end - kMaxTailBytesPerPass;
    chunks.push_back(
        LogTailChunk{log_id, TailSkipNotice(read.file.label, skipped), std::to_string(start)});
  }
  Intake intake(ctx, {.max_bytes = kMaxTailBytesPerPass}, read.file.label);
  VESK_ASSIGN_OR_RETURN(
      BoundedRead done,
      ReadBounded(
          *opened.file, start, end, intake,
          [&](std::string_view bytes) -> Status {
            start += bytes.size();
            chunks.push_back(LogTailChunk{log_id, std::string(bytes), std::to_string(start)});
            return {};
          },
          kLogChunkBytes));
  (void)done;  // a file cut short meanwhile ends the read; the next pass starts it again
  return chunks;
}

void ManagedLogService::PollTailOnce(const ContextPtr& ctx) {
  // Held once a pass: the newest file is listed and opened through the same folder.
  auto folder = HoldLogFolder();
  if (!folder) return;
  std::set<std::string> known;
  if (*folder) {
    std::lock_guard lock(mu_);
    // The paths are the folder joined with each name, as ListManagedLogFiles makes them.
    std::string prefix = JoinPath({(*folder)->path, "x"});
    prefix.pop_back();
    for (const auto& [path, size] : known_sizes_) {
      if (path.starts_with(prefix)) known.insert(path.substr(prefix.size()));
    }
  }
  auto listing = ListManagedLogFiles(*folder, ctx, /*count_rest=*/false, known);
  if (!listing) return;
  std::optional<TailRead> read = CollectTailChunks(listing->files);
  // A file to read was listed, so there is a folder.
  if (!read || !*folder) return;
  auto chunks = ReadTailChunks(**folder, *read, ctx);
  if (!chunks) return;
  TailListener listener;
  {
    std::lock_guard lock(mu_);
    listener = on_tail_chunk_;
  }
  if (!listener) return;
  for (const LogTailChunk& chunk : *chunks) listener(chunk);
}

}  // namespace vesk::files
