#include "quento/service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "db/ledger.h"
#include "db/managed_server.h"
#include "db/store.h"
#include "db/unwritten.h"
#include "files/managed_folders.h"
#include "quento/envelope.h"
#include "quento/envelope_internal.h"

namespace vesk::quento {
namespace {

using std::chrono::hours;

// Files older than this (by modification time) are deleted from the archive folders.
constexpr Duration kProcessedRetention = hours(7 * 24);
constexpr Duration kRejectedRetention = hours(14 * 24);

constexpr mode_t kDirMode = 0755;

// The most an envelope file may hold. The mod writes a few hundred bytes per event; the cap
// keeps one file's text, its parsed tree and the live message built from it (whose payload may
// grow sixfold when escaped) well inside what the store and a push connection take. A larger
// file is dead-lettered unread.
constexpr uint64_t kMaxEnvelopeBytes = uint64_t{1} << 20;

constexpr std::string_view kEventModReady = "mod.ready";
constexpr std::string_view kEventBackpressure = "transport.backpressure";

// The types of the live-update messages the consumer sends.
constexpr std::string_view kStatusChanged = "quento.status_changed";
constexpr std::string_view kInstanceIdMismatch = "quento.instance_id_mismatch";
constexpr std::string_view kModReady = "quento.mod_ready";
constexpr std::string_view kBackpressure = "quento.backpressure";

constexpr std::string_view kClearFailure =
    "The Quento pending queue could not be cleared during startup and will be retried.";
constexpr std::string_view kScanFailure =
    "The Quento pending queue could not be scanned and will be retried.";
constexpr std::string_view kProcessFailure =
    "A Quento event could not be processed and will be retried.";

// filepath.Ext of a base name: from its last "." on, empty when it has none.
size_t ExtensionStart(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name.size() : dot;
}

// {"status":...,"type":"quento.status_changed"}.
std::string StatusMessage(const StatusSnapshot& status) {
  JSONWriter w;
  w.BeginObject().Key("status");
  WriteJSON(w, status);
  w.Field("type", kStatusChanged).EndObject();
  return w.Take();
}

// {"event":<summary>,"type":type}. The summary holds neither the observation fields, the
// dedupe key nor the source; "player" is null without a player block.
std::string EventMessage(std::string_view type, const db::PalEvent& env, const JSONValue& payload) {
  JSONWriter w;
  w.BeginObject().Key("event").BeginObject();
  w.Field("eventId", env.event_id);
  w.Field("eventTimeUtc", env.event_time_utc);
  w.Field("eventType", env.event_type);
  w.Key("payload");
  vesk::WriteJSON(w, payload);
  w.Key("player");
  if (env.player) {
    w.BeginObject()
        .Field("identityConfidence", env.player->identity_confidence)
        .Field("name", env.player->name)
        .Field("playerUid", env.player->player_uid)
        .Field("runtimeId", env.player->runtime_id)
        .EndObject();
  } else {
    w.Null();
  }
  w.Field("producerSessionId", env.producer_session_id);
  w.Key("sequence").Int(env.sequence);
  w.Field("serverInstanceId", env.ServerInstanceID());
  w.EndObject();
  w.Field("type", type).EndObject();
  return w.Take();
}

// The status after an accepted file (a duplicate or a new event).
void NoteAccepted(StatusSnapshot& s, const std::string& moved, const db::PalEvent& env) {
  s.last_processed_file = moved;
  s.last_processed_event_id = env.event_id;
  s.last_processed_event_type = env.event_type;
  s.backlog_count = std::max<int64_t>(0, s.backlog_count - 1);
  s.last_retryable_failure_summary.clear();
}

}  // namespace

void WriteJSON(JSONWriter& w, const StatusSnapshot& s) {
  auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Field(key, value);
  };
  w.BeginObject();
  w.Field("active", s.active);
  text("sourceMode", s.source_mode);
  text("resolvedOutboxRoot", s.resolved_outbox_root);
  text("pendingPath", s.pending_path);
  text("processedPath", s.processed_path);
  text("deadLetterPath", s.dead_letter_path);
  text("unsupportedPath", s.unsupported_path);
  if (s.last_poll_at) w.Field("lastPollAt", ToTS(*s.last_poll_at));
  w.Key("backlogCount").Int(s.backlog_count);
  text("lastProcessedFile", s.last_processed_file);
  text("lastProcessedEventId", s.last_processed_event_id);
  text("lastProcessedEventType", s.last_processed_event_type);
  w.Key("duplicateCount").Int(s.duplicate_count);
  w.Key("deadLetterCount").Int(s.dead_letter_count);
  w.Key("unsupportedCount").Int(s.unsupported_count);
  text("lastRetryableFailureSummary", s.last_retryable_failure_summary);
  w.Key("dispatchedEventCount").Int(s.dispatched_event_count);
  w.EndObject();
}

std::string EncodeStatusSnapshot(const StatusSnapshot& status) {
  JSONWriter w;
  WriteJSON(w, status);
  return w.Take();
}

// A rejected file: where it goes and what is recorded about it.
struct Service::Rejection {
  const std::string* folder;
  std::string_view failure_kind;
  std::string error_text;
  std::string_view log_text;  // "moved ... to", followed by the new path
  int64_t StatusSnapshot::*counter;
  std::string event_id;
  std::string producer_session_id;
  std::optional<int64_t> sequence;
  std::string event_type;
};

Service::Service(std::shared_ptr<db::Store> store, ServiceOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      fs_(FileSystemOrDefault(options_.fs)),
      clock_(options_.clock      ? options_.clock
             : store_ != nullptr ? store_->options().clock
                                 : SystemClock::Instance()) {}

Service::~Service() { Stop(); }

void Service::SetCallbacks(Callbacks callbacks) {
  std::lock_guard lock(mu_);
  callbacks_ = std::move(callbacks);
}

void Service::Start() {
  std::lock_guard life(lifecycle_mu_);
  std::shared_ptr<WakeQueue> wake;
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    wake = std::make_shared<WakeQueue>();
    wake_ = wake;
    next_cleanup_at_ = clock_->Now();
    startup_pending_requested_ = true;
    startup_pending_cleared_ = false;
  }
  loop_ = std::jthread(
      [this, wake](std::stop_token stop) mutable { run(std::move(stop), std::move(wake)); });
}

void Service::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    wake_.reset();
  }
  // The stop request ends the wait at once; a pass in progress runs to its end first.
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  loop_ = std::jthread();
}

void Service::Wake() {
  std::shared_ptr<WakeQueue> wake;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    wake = wake_;
  }
  // A wake already queued takes this one's place.
  (void)wake->Wake();
}

StatusSnapshot Service::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Service::run(std::stop_token stop, std::shared_ptr<WakeQueue> wake) {
  for (;;) {
    pollOnce(stop);
    // The next tick, a wake or the stop request, whichever comes first.
    (void)clock_->WaitUntil(*wake, stop, clock_->After(options_.poll_interval));
    if (stop.stop_requested()) return;
  }
}

void Service::pollOnce(const std::stop_token& stop) {
  if (!store_) return;
  Result<std::optional<db::QuentoOutboxLayout>> paths = db::QuentoOutboxPaths(*store_);
  if (!paths) {
    Logf("Quento consumer: load outbox paths: {}", paths.error());
    return;
  }
  if (!*paths || TrimSpace((*paths)->root).empty()) {
    {
      std::lock_guard lock(mu_);
      active_outbox_.clear();
      status_ = StatusSnapshot{};
    }
    publishStatus();
    return;
  }
  const db::QuentoOutboxLayout& layout = **paths;

  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = active_outbox_ != layout.root;
    active_outbox_ = layout.root;
  }
  if (changed) Logf("Quento consumer: watching {} ({})", layout.root, layout.source_mode);

  // A refused outbox is left alone: nothing is created, listed, read or moved there.
  if (vesk::Status judged = judgeOutbox(layout, false); !judged) {
    noteRefusal(judged.error().message());
    return;
  }
  for (const std::string* dir : {&layout.root, &layout.pending_path, &layout.processed_path,
                                 &layout.dead_letter_path, &layout.unsupported_path}) {
    if (TrimSpace(*dir).empty()) continue;
    if (vesk::Status st = fs_.MkdirAll(*dir, kDirMode); !st) {
      Logf("Quento consumer: ensure outbox directories: {}", st.error());
      return;
    }
  }
  if (vesk::Status judged = judgeOutbox(layout, true); !judged) {
    noteRefusal(judged.error().message());
    return;
  }
  noteRefusal("");

  bool clear_due = false;
  {
    std::lock_guard lock(mu_);
    clear_due = startup_pending_requested_ && !startup_pending_cleared_;
  }
  if (clear_due) {
    Result<int> cleared = clearStartupPending(layout);
    if (!cleared) {
      Logf("Quento consumer: clear startup pending: {}", cleared.error());
      setRetryableFailure(kClearFailure);
      publishStatus();
      return;
    }
    if (*cleared > 0) {
      Logf("Quento consumer: cleared {} stale pending events during startup", *cleared);
    }
    std::lock_guard lock(mu_);
    startup_pending_cleared_ = true;
    startup_pending_requested_ = false;
  }

  const Time now = clock_->Now();
  bool cleanup_due = false;
  {
    std::lock_guard lock(mu_);
    cleanup_due = now > next_cleanup_at_;
  }
  if (cleanup_due) {
    if (vesk::Status st = cleanup(layout, now); !st)
      Logf("Quento consumer: cleanup: {}", st.error());
  }

  Result<std::vector<std::string>> files = listPendingFiles(layout.pending_path);
  if (!files) {
    Logf("Quento consumer: list pending files: {}", files.error());
    setRetryableFailure(kScanFailure);
    publishStatus();
    return;
  }
  const int64_t dead_letter = countFiles(layout.dead_letter_path);
  const int64_t unsupported = countFiles(layout.unsupported_path);
  const Time poll_at = clock_->Now();
  {
    std::lock_guard lock(mu_);
    status_.active = true;
    status_.source_mode = layout.source_mode;
    status_.resolved_outbox_root = layout.root;
    status_.pending_path = layout.pending_path;
    status_.processed_path = layout.processed_path;
    status_.dead_letter_path = layout.dead_letter_path;
    status_.unsupported_path = layout.unsupported_path;
    status_.last_poll_at = poll_at;
    status_.backlog_count = static_cast<int64_t>(files->size());
    status_.dead_letter_count = dead_letter;
    status_.unsupported_count = unsupported;
  }
  publishStatus();

  for (const std::string& path : *files) {
    // A stop ends the pass between two files: what is left waits for the next start.
    if (stop.stop_requested()) return;
    if (vesk::Status st = processPendingFile(path, layout); !st) {
      Logf("Quento consumer: process {}: {}", path, st.error());
      setRetryableFailure(kProcessFailure);
      publishStatus();
    }
  }
}

vesk::Status Service::judgeOutbox(const db::QuentoOutboxLayout& layout, bool created) {
  // Where the root leads decides: a derived one must stay inside the install root, and no
  // outbox may lead into or around the data directory (whose files would be moved away) or
  // into /proc, /sys or /dev.
  if (Result<std::string> root = files::JudgeManagedFolder(
          fs_, {"quento outbox", TrimSpace(layout.root), layout.install_root});
      !root) {
    return Fail(root.error());
  }
  // Its folders are real folders where they lie, never links, even to another folder.
  for (const std::string* dir : {&layout.pending_path, &layout.processed_path,
                                 &layout.dead_letter_path, &layout.unsupported_path}) {
    if (TrimSpace(*dir).empty()) continue;
    vesk::Status real = files::RequireRealFolder(fs_, "quento outbox folder", *dir);
    if (!real && (created || !IsError(real.error(), kFileNotExist))) return real;
  }
  return {};
}

void Service::noteRefusal(const std::string& reason) {
  // Once per refusal, not once a second while it stands.
  if (refusals_.IsNew(reason)) Logf("Quento consumer: ensure outbox directories: {}", reason);
}

Result<int> Service::clearStartupPending(const db::QuentoOutboxLayout& layout) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> files, listPendingFiles(layout.pending_path));
  int moved = 0;
  for (const std::string& path : files) {
    VESK_RETURN_IF_ERROR(moveFileInto(path, layout.processed_path));
    ++moved;
  }
  return moved;
}

vesk::Status Service::cleanup(const db::QuentoOutboxLayout& layout, Time now) {
  VESK_RETURN_IF_ERROR(db::PrunePalEventData(*store_, now));
  VESK_RETURN_IF_ERROR(pruneOldFiles(layout.processed_path, kProcessedRetention, now));
  VESK_RETURN_IF_ERROR(pruneOldFiles(layout.dead_letter_path, kRejectedRetention, now));
  VESK_RETURN_IF_ERROR(pruneOldFiles(layout.unsupported_path, kRejectedRetention, now));
  const Time next = clock_->Now() + options_.cleanup_interval;
  std::lock_guard lock(mu_);
  next_cleanup_at_ = next;
  return {};
}

vesk::Status Service::pruneOldFiles(const std::string& dir, Duration max_age, Time now) {
  Result<std::vector<DirEntry>> entries = fs_.ListDir(dir);
  if (!entries) {
    if (IsError(entries.error(), kFileNotExist)) return {};
    return Fail(entries.error());
  }
  const Time cutoff = now - max_age;
  for (const DirEntry& entry : *entries) {
    if (entry.type == FileType::kDir) continue;
    const std::string path = JoinPath({dir, entry.name});
    // The entry's own age: a link (dead-lettered as it was found) is judged and removed itself,
    // also when it leads nowhere, and its target is never touched.
    VESK_ASSIGN_OR_RETURN(FileInfo info, fs_.Lstat(path));
    if (!(info.mtime < cutoff)) continue;
    if (vesk::Status st = fs_.Remove(path); !st && !IsError(st.error(), kFileNotExist)) return st;
  }
  return {};
}

Result<std::vector<std::string>> Service::listPendingFiles(const std::string& pending) {
  std::vector<std::string> files;
  Result<std::vector<DirEntry>> entries = fs_.ListDir(pending);
  if (!entries) {
    if (IsError(entries.error(), kFileNotExist)) return files;
    return Fail(entries.error());
  }
  for (const DirEntry& entry : *entries) {
    if (entry.type == FileType::kDir) continue;
    std::string_view name = entry.name;
    if (!EqualFold(name.substr(ExtensionStart(name)), ".json")) continue;
    files.push_back(JoinPath({pending, name}));
  }
  std::sort(files.begin(), files.end());
  return files;
}

int64_t Service::countFiles(const std::string& dir) {
  Result<std::vector<DirEntry>> entries = fs_.ListDir(dir);
  if (!entries) return 0;
  return std::count_if(entries->begin(), entries->end(),
                       [](const DirEntry& e) { return e.type != FileType::kDir; });
}

vesk::Status Service::processPendingFile(const std::string& path,
                                         const db::QuentoOutboxLayout& layout) {
  // Only a regular file of at most the cap is read: a link (to /dev/zero, say), a FIFO (whose
  // open would wait for a writer), a device, a socket or an oversized file is dead-lettered
  // unread, with the reason as its error text.
  Result<std::string> read = fs_.ReadRegularFile(path, kMaxEnvelopeBytes);
  if (!read) {
    if (!IsError(read.error(), kNotRegularFile) && !IsError(read.error(), kFileTooLarge)) {
      return Fail(read.error());
    }
    return rejectFile(path, "",
                      {&layout.dead_letter_path, "invalid_envelope", read.error().message(),
                       "moved unreadable envelope to", &StatusSnapshot::dead_letter_count, "", "",
                       std::nullopt, ""});
  }
  std::string raw = std::move(*read);

  Result<db::PalEvent> parsed = ParseEnvelope(raw);
  if (!parsed) {
    if (parsed.error().As<UnsupportedSchemaVersionError>() != nullptr) {
      return rejectFile(path, raw,
                        {&layout.unsupported_path, "unsupported_schema", parsed.error().message(),
                         "moved unsupported schema input to", &StatusSnapshot::unsupported_count,
                         "", "", int64_t{0}, ""});
    }
    return rejectFile(path, raw,
                      {&layout.dead_letter_path, "invalid_envelope", parsed.error().message(),
                       "moved invalid envelope to", &StatusSnapshot::dead_letter_count, "", "",
                       std::nullopt, ""});
  }
  db::PalEvent& env = *parsed;
  Result<Time> event_time = ParseRFC3339(env.event_time_utc);
  if (!event_time) {
    return rejectFile(path, raw,
                      {&layout.dead_letter_path, "invalid_timestamp", event_time.error().message(),
                       "moved invalid timestamp envelope to", &StatusSnapshot::dead_letter_count,
                       env.event_id, env.producer_session_id, env.sequence, env.event_type});
  }

  env.event_time = *event_time;
  // The one record goes on as it is: to the ledger, the live messages and the candidate. A
  // failure leaves nothing in the store and the file in "pending" for the next pass.
  VESK_ASSIGN_OR_RETURN(db::PalEventIngestResult ingested,
                        db::IngestPalEvent(*store_, {layout.root, path}, env));
  // From here the event is stored: should the move fail, the next pass finds a duplicate.
  VESK_ASSIGN_OR_RETURN(std::string moved, moveFileInto(path, layout.processed_path));

  if (ingested.duplicate) {
    Logf("Quento consumer: archived duplicate {} to {}", env.event_id, moved);
    {
      std::lock_guard lock(mu_);
      NoteAccepted(status_, moved, env);
      ++status_.duplicate_count;
    }
    publishStatus();
    return {};
  }

  Callbacks hooks;
  {
    std::lock_guard lock(mu_);
    hooks = callbacks_;
  }
  std::optional<JSONValue> payload;
  auto decoded = [&]() -> const JSONValue& {
    if (!payload) payload = internal::DecodePayload(env.payload);
    return *payload;
  };
  if (ingested.instance_mismatch) {
    Logf("Quento consumer: warning: server.instanceId mismatch for {} ({})", env.event_id,
         env.ServerInstanceID());
    publish(kInstanceIdMismatch, EventMessage(kInstanceIdMismatch, env, decoded()));
  }
  if (env.event_type == kEventModReady) {
    Logf("Quento consumer: producer session ready {}", env.producer_session_id);
    publish(kModReady, EventMessage(kModReady, env, decoded()));
  } else if (env.event_type == kEventBackpressure) {
    Logf("Quento consumer: transport backpressure from producer session {}",
         env.producer_session_id);
    publish(kBackpressure, EventMessage(kBackpressure, env, decoded()));
  }
  if (hooks.dispatch_candidate) hooks.dispatch_candidate(eventing::BuildCandidate(env, &decoded()));
  if (ingested.player_projected) {
    if (hooks.player_history_updated) hooks.player_history_updated(ingested.player_id);
    if (hooks.players_updated) hooks.players_updated(ingested.known_online_count);
  }
  {
    std::lock_guard lock(mu_);
    NoteAccepted(status_, moved, env);
    ++status_.dispatched_event_count;
  }
  publishStatus();
  return {};
}

vesk::Status Service::rejectFile(const std::string& path, const std::string& raw,
                                 const Rejection& rejection) {
  // A rejection is final: the file is moved once and never read again.
  VESK_ASSIGN_OR_RETURN(std::string moved, moveFileInto(path, *rejection.folder));
  db::PalEventFailureInput failure;
  failure.source_path = path;
  failure.failure_kind = rejection.failure_kind;
  failure.error_text = rejection.error_text;
  failure.raw_json = raw;
  failure.moved_to_path = moved;
  failure.event_id = rejection.event_id;
  failure.producer_session_id = rejection.producer_session_id;
  failure.sequence = rejection.sequence;
  failure.event_type = rejection.event_type;
  // The file is where it belongs; a lost failure record is not worth retrying the file for.
  db::LogIfUnwritten(db::RecordPalEventFailure(*store_, failure),
                     "Quento consumer: record the rejection of {}", path);
  Logf("Quento consumer: {} {}: {}", rejection.log_text, moved, rejection.error_text);
  {
    std::lock_guard lock(mu_);
    ++(status_.*rejection.counter);
  }
  publishStatus();
  return {};
}

Result<std::string> Service::moveFileInto(const std::string& path, const std::string& folder) {
  VESK_RETURN_IF_ERROR(fs_.MkdirAll(folder, kDirMode));
  const std::string base = BasePath(path);
  // rename(2) replaces a file silently, so an existing name is looked for first (a folder of
  // that name does not count: the rename then fails). A name is looked at itself, never
  // through a link, so that a link standing there, even a dangling one, is not replaced. The
  // rename moves the entry itself: a link is moved as a link, its target untouched.
  std::string target = JoinPath({folder, base});
  if (takenName(target)) {
    const std::string_view name = base;
    const size_t ext = ExtensionStart(name);
    target.clear();
    for (int n = 1; n <= 999; ++n) {
      std::string candidate =
          JoinPath({folder, fmt::format("{}-{:03d}{}", name.substr(0, ext), n, name.substr(ext))});
      if (!takenName(candidate)) {
        target = std::move(candidate);
        break;
      }
    }
    if (target.empty()) {
      return Failf("unable to move {} into {} without collision", path, folder);
    }
  }
  VESK_RETURN_IF_ERROR(fs_.Rename(path, target));
  return target;
}

bool Service::takenName(const std::string& path) {
  Result<FileInfo> info = fs_.Lstat(path);
  return info && !info->is_dir();
}

void Service::setRetryableFailure(std::string_view summary) {
  std::lock_guard lock(mu_);
  status_.last_retryable_failure_summary = std::string(TrimSpace(summary));
}

void Service::publishStatus() {
  StatusSnapshot copy;
  {
    std::lock_guard lock(mu_);
    if (has_published_status_ && status_ == last_published_status_) return;
    copy = status_;
    last_published_status_ = copy;
    has_published_status_ = true;
  }
  publish(kStatusChanged, StatusMessage(copy));
}

void Service::publish(std::string_view type, std::string message) {
  std::function<void(std::string_view, std::string)> hook;
  {
    std::lock_guard lock(mu_);
    hook = callbacks_.publish;
  }
  if (hook) hook(type, std::move(message));
}

}  // namespace vesk::quento
