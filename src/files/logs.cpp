#include "files/logs.h"

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/number.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_server.h"
#include "files/managed_folders.h"

namespace vesk::files {
namespace {

// Where the game keeps its logs inside its install, as the client shows it.
std::string PathHint(std::string_view name) { return JoinPath({"Pal", "Saved", "Logs", name}); }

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

ManagedLogService::ManagedLogService(std::shared_ptr<db::Store> store,
                                     ManagedLogServiceOptions options)
    : store_(std::move(store)),
      fs_(options.fs ? std::move(options.fs) : FileSystem::Default()),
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
  thread_ = std::jthread([this](std::stop_token stop) { RunTailLoop(stop); });
}

void ManagedLogService::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

void ManagedLogService::RunTailLoop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    PollTailOnce();
    (void)clock_->WaitUntil(wake_, stop, clock_->After(tick_));
  }
}

Result<std::optional<ManagedLogService::LogFolder>> ManagedLogService::JudgedLogFolder() {
  if (!store_) return std::optional<LogFolder>();
  VESK_ASSIGN_OR_RETURN(auto paths, db::ManagedPaths(*store_));
  if (!paths) return std::optional<LogFolder>();
  std::string_view folder = TrimSpace(paths->log_path);
  if (folder.empty()) return std::optional<LogFolder>();
  // Where the folder really leads, judged before anything in it is listed or read: a link in
  // its place must not show the data directory or anything outside the install root.
  Result<std::string> resolved =
      JudgeManagedFolder(*fs_, {"managed log folder", folder, TrimSpace(paths->install_root)});
  const std::string refusal = resolved ? std::string() : resolved.error().message();
  // Once per refusal, not once per tail pass.
  if (refusals_.IsNew(refusal)) {
    LogRecord("WARN", "managed log folder refused", {{"reason", refusal}});
  }
  if (!resolved) return Fail(resolved.error().AlsoIs(kManagedLogsUnavailable));
  return std::optional<LogFolder>(LogFolder{std::string(folder), std::move(*resolved)});
}

Result<std::vector<ManagedLogService::LogFile>> ManagedLogService::ListManagedLogFiles(
    const std::optional<LogFolder>& folder) {
  std::vector<LogFile> files;
  if (!folder) return files;
  // Listed where the folder was judged to lie; the ids keep the folder's path as the record
  // names it.
  auto entries = fs_->ListDir(folder->resolved);
  if (!entries) {
    if (entries.error().Is(kFileNotExist)) return files;
    return Fail(entries.error());
  }
  for (const DirEntry& entry : *entries) {
    if (entry.type == FileType::kDir) continue;
    // The entry itself, as listed: a link is not followed.
    VESK_ASSIGN_OR_RETURN(FileInfo info, fs_->Lstat(JoinPath({folder->resolved, entry.name})));
    files.push_back(LogFile{JoinPath({folder->path, entry.name}), entry.name, info.mtime,
                            static_cast<int64_t>(info.size)});
  }
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.label < b.label;
  });
  return files;
}

Result<std::vector<LogListItem>> ManagedLogService::ListLogs() {
  VESK_ASSIGN_OR_RETURN(std::optional<LogFolder> folder, JudgedLogFolder());
  VESK_ASSIGN_OR_RETURN(std::vector<LogFile> files, ListManagedLogFiles(folder));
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

Result<std::string> ManagedLogService::ResolveInsideLogFolder(const LogFolder& folder,
                                                              const std::string& path) {
  if (!PathWithin(CleanPath(folder.path), CleanPath(path))) return Fail(kManagedLogsUnavailable);
  VESK_ASSIGN_OR_RETURN(std::string resolved, fs_->RealPath(path));
  // Against where the folder was judged to lie, not where it leads now: a folder swapped for a
  // link since then takes the file out of it.
  if (!PathWithin(folder.resolved, resolved)) return Fail(kManagedLogsUnavailable);
  return resolved;
}

Result<std::unique_ptr<RandomAccessFile>> ManagedLogService::OpenInsideLogFolder(
    const LogFolder& folder, const std::string& path) {
  VESK_ASSIGN_OR_RETURN(std::string resolved, ResolveInsideLogFolder(folder, path));
  // A FIFO would hold the reading thread until a writer came, a device may never end: only a
  // regular file is opened, and anything else is refused like a file outside the folder.
  Result<RegularFile> opened = fs_->OpenRegularFile(resolved);
  if (!opened) {
    if (IsError(opened.error(), kNotRegularFile)) return Fail(kManagedLogsUnavailable);
    return Fail(opened.error());
  }
  return std::move(opened->file);
}

Result<LogReadResponse> ManagedLogService::ReadLog(std::string_view log_id,
                                                   std::string_view cursor) {
  VESK_ASSIGN_OR_RETURN(std::optional<LogFolder> folder, JudgedLogFolder());
  if (!folder) return Fail(kManagedLogsUnavailable);
  VESK_ASSIGN_OR_RETURN(std::string path, Base64RawURLDecode(log_id));
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<RandomAccessFile> file, OpenInsideLogFolder(*folder, path));

  int64_t offset = 0;
  if (!TrimSpace(cursor).empty()) {
    auto parsed = ParseInt(cursor);
    if (!parsed || *parsed < 0) return Fail(kInvalidLogCursor);
    offset = *parsed;
  }
  LogReadResponse page;
  page.log_id = std::string(log_id);
  page.content.resize(kLogChunkBytes);
  VESK_ASSIGN_OR_RETURN(
      size_t got, file->Read(static_cast<uint64_t>(offset), page.content.data(), kLogChunkBytes));
  page.content.resize(got);
  if (got == 0) return page;
  // One more byte tells whether the file goes on; it is not part of the page.
  char probe = 0;
  auto more = file->Read(static_cast<uint64_t>(offset) + got, &probe, 1);
  if (more && *more == 0) return page;
  page.truncated = true;
  page.next_cursor = std::to_string(offset + static_cast<int64_t>(got));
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
                                                                    const TailRead& read) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<RandomAccessFile> file,
                        OpenInsideLogFolder(folder, read.file.path));
  const std::string log_id = Base64RawURLEncode(read.file.path);
  std::vector<LogTailChunk> chunks;
  for (int64_t start = read.start; start < read.end;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(read.end - start, kLogChunkBytes));
    LogTailChunk chunk;
    chunk.log_id = log_id;
    chunk.content.resize(want);
    VESK_ASSIGN_OR_RETURN(size_t got,
                          file->Read(static_cast<uint64_t>(start), chunk.content.data(), want));
    if (got == 0) break;
    chunk.content.resize(got);
    start += static_cast<int64_t>(got);
    chunk.next_cursor = std::to_string(start);
    chunks.push_back(std::move(chunk));
    if (got < want) break;  // the file ended early
  }
  return chunks;
}

void ManagedLogService::PollTailOnce() {
  // Judged once a pass: the file read is checked against where the folder was judged to lie.
  auto folder = JudgedLogFolder();
  if (!folder) return;
  auto files = ListManagedLogFiles(*folder);
  if (!files) return;
  std::optional<TailRead> read = CollectTailChunks(*files);
  // A file to read was listed, so there is a folder.
  if (!read || !*folder) return;
  auto chunks = ReadTailChunks(**folder, *read);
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
