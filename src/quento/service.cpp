#include "quento/service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/intake.h"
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

// The name the console gives the service's thread when one of its passes fails.
constexpr std::string_view kConsumerService = "quento outbox consumer";

using std::chrono::hours;

// Files older than this (by modification time) are deleted from the archive folders.
constexpr Duration kProcessedRetention = hours(7 * 24);
constexpr Duration kRejectedRetention = hours(14 * 24);

constexpr mode_t kDirMode = 0755;

// The four folders directly under the outbox root.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kProcessed = "processed";
constexpr std::string_view kDeadLetter = "dead-letter";
constexpr std::string_view kUnsupported = "unsupported";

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

// The text of an error about an entry of the folder held at `held` with the folder's path as
// the layout names it (`shown`): the two differ when the outbox root is reached through a link.
std::string ShownText(const Error& err, const std::string& held, const std::string& shown) {
  std::string text = err.message();
  if (held == shown) return text;
  const std::string prefix = held + "/";
  if (const size_t at = text.find(prefix); at != std::string::npos) {
    text.replace(at, prefix.size(), shown + "/");
  }
  return text;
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
  text("refusedReason", s.refused_reason);
  w.EndObject();
}

std::string EncodeStatusSnapshot(const StatusSnapshot& status) {
  JSONWriter w;
  WriteJSON(w, status);
  return w.Take();
}

// One folder of the outbox: held open, and its path as the layout names it, which is what the
// consumer records and shows (the held folder's own path is where it was found to lie).
struct Service::Folder {
  std::unique_ptr<Directory> dir;
  std::string shown;

  // "<shown>/<name>".
  std::string Path(const std::string& name) const { return JoinPath({shown, name}); }
  // The text of an error about a file of this folder with the path as the layout names it.
  std::string Text(const Error& err) const { return ShownText(err, dir->path(), shown); }
};

struct Service::Outbox {
  const db::QuentoOutboxLayout* layout;
  HeldFolder root;
  Folder pending, processed, dead_letter, unsupported;
};

// A rejected file: where it goes and what is recorded about it.
struct Service::Rejection {
  Folder Outbox::*folder;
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
      folders_(files::GameFoldersOn(options_.fs)),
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
  loop_ = ServiceThread(
      kConsumerService, FailurePolicy::Passes(),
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
  loop_ = ServiceThread();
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
    GuardedPass(kConsumerService, [&] { pollOnce(stop); });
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

  // A refused outbox is left alone: nothing is listed, read, moved or removed there.
  Result<Outbox> held = holdOutbox(layout);
  if (!held) {
    noteRefusal(held.error().message());
    showRefused(layout, held.error().message());
    publishStatus();
    return;
  }
  noteRefusal("");
  Outbox& outbox = *held;

  bool clear_due = false;
  {
    std::lock_guard lock(mu_);
    clear_due = startup_pending_requested_ && !startup_pending_cleared_;
  }
  if (clear_due) {
    Result<int> cleared = clearStartupPending(outbox);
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
    if (vesk::Status st = cleanup(outbox, now); !st)
      Logf("Quento consumer: cleanup: {}", st.error());
  }

  Result<std::vector<std::string>> files = listPendingFiles(*outbox.pending.dir);
  if (!files) {
    Logf("Quento consumer: list pending files: {}", outbox.pending.Text(files.error()));
    setRetryableFailure(kScanFailure);
    publishStatus();
    return;
  }
  const int64_t dead_letter = countFiles(*outbox.dead_letter.dir);
  const int64_t unsupported = countFiles(*outbox.unsupported.dir);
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
    status_.refused_reason.clear();
  }
  publishStatus();

  for (const std::string& name : *files) {
    // A stop ends the pass between two files: what is left waits for the next start.
    if (stop.stop_requested()) return;
    if (vesk::Status st = processPendingFile(outbox, name); !st) {
      Logf("Quento consumer: process {}: {}", outbox.pending.Path(name),
           outbox.pending.Text(st.error()));
      setRetryableFailure(kProcessFailure);
      publishStatus();
    }
  }
}

Result<Service::Outbox> Service::holdOutbox(const db::QuentoOutboxLayout& layout) {
  // The root is judged by where it leads: a derived one must stay inside the install root, and
  // no outbox may lead into or around the data directory (whose files would be moved away) or
  // into /proc, /sys or /dev. It is held from there on, made when missing.
  const files::ManagedFolder folder{"quento outbox", TrimSpace(layout.root), layout.install_root};
  Result<HeldFolder> root = folders_.Hold(folder, WhenMissing::kMake, kDirMode);
  if (!root && !layout.install_root.empty()) {
    // A derived outbox is made with its install root, which a fresh install may not have made
    // yet: made as a folder the operator named, then the outbox held again from it.
    const files::ManagedFolder install{"quento outbox", layout.install_root, ""};
    Result<HeldFolder> missing = folders_.Hold(install, WhenMissing::kLeave);
    if (missing && missing->dir == nullptr &&
        folders_.Hold(install, WhenMissing::kMake, kDirMode)) {
      root = folders_.Hold(folder, WhenMissing::kMake, kDirMode);
    }
  }
  if (!root) return Fail(root.error());
  Outbox outbox{&layout, std::move(*root), {}, {}, {}, {}};
  // Its folders are opened or made from the held root and must be real folders there, never
  // links, even to another folder. They are always "<root>/<name>" in the layout.
  const std::pair<Folder Outbox::*, std::string_view> folders[] = {
      {&Outbox::pending, kPending},
      {&Outbox::processed, kProcessed},
      {&Outbox::dead_letter, kDeadLetter},
      {&Outbox::unsupported, kUnsupported},
  };
  for (const auto& [member, name] : folders) {
    Folder& into = outbox.*member;
    into.shown = JoinPath({layout.root, name});
    const std::string entry(name);
    Result<std::unique_ptr<Directory>> dir = outbox.root.dir->OpenOrMakeDir(entry, kDirMode);
    if (dir) {
      into.dir = std::move(*dir);
      continue;
    }
    if (!IsError(dir.error(), kNotDirectory)) {
      return Fail(
          dir.error().Rewrite(ShownText(dir.error(), outbox.root.dir->path(), layout.root)));
    }
    // Said as it always was: what stands there now, looked at itself.
    const Result<FileInfo> there = outbox.root.dir->Lstat(entry);
    std::string why = "is not a folder";
    if (there && there->type == FileType::kSymlink) {
      why = "is a link, not a folder";
    } else if (there && there->is_dir()) {
      why = "changed while it was opened: " + dir.error().message();
    }
    return Fail(Error(fmt::format("the quento outbox folder {} {}", into.shown, why))
                    .AlsoIs(kManagedFolderRefused));
  }
  return outbox;
}

void Service::noteRefusal(const std::string& reason) {
  // Once per refusal, not once a second while it stands.
  if (refusals_.IsNew(reason)) Logf("Quento consumer: ensure outbox directories: {}", reason);
}

void Service::showRefused(const db::QuentoOutboxLayout& layout, const std::string& reason) {
  std::lock_guard lock(mu_);
  // No folder of it is read: nothing pending is shown, and no count of folders not looked at.
  // What was accepted before (the last file, the totals) stays.
  status_.active = false;
  status_.source_mode = layout.source_mode;
  status_.resolved_outbox_root = layout.root;
  status_.pending_path.clear();
  status_.processed_path.clear();
  status_.dead_letter_path.clear();
  status_.unsupported_path.clear();
  status_.last_poll_at.reset();
  status_.backlog_count = 0;
  status_.dead_letter_count = 0;
  status_.unsupported_count = 0;
  status_.refused_reason = reason;
}

Result<int> Service::clearStartupPending(Outbox& outbox) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> files, listPendingFiles(*outbox.pending.dir));
  int moved = 0;
  for (const std::string& name : files) {
    VESK_RETURN_IF_ERROR(moveFileInto(outbox, name, outbox.processed));
    ++moved;
  }
  return moved;
}

vesk::Status Service::cleanup(Outbox& outbox, Time now) {
  VESK_RETURN_IF_ERROR(db::PrunePalEventData(*store_, now));
  VESK_RETURN_IF_ERROR(pruneOldFiles(*outbox.processed.dir, kProcessedRetention, now));
  VESK_RETURN_IF_ERROR(pruneOldFiles(*outbox.dead_letter.dir, kRejectedRetention, now));
  VESK_RETURN_IF_ERROR(pruneOldFiles(*outbox.unsupported.dir, kRejectedRetention, now));
  const Time next = clock_->Now() + options_.cleanup_interval;
  std::lock_guard lock(mu_);
  next_cleanup_at_ = next;
  return {};
}

// How many entries of an outbox folder one pass takes: far more than the mod writes between two
// passes (it holds back at 250 waiting files), so a folder another program filled with a million
// names costs a pass this many, and the rest waits for the passes after it.
constexpr uint64_t kOutboxEntriesPerPass = 10000;

namespace {

// The first entries of an outbox folder, as many as one pass takes.
Result<std::vector<DirEntry>> ListForAPass(Directory& dir, std::string what) {
  Intake intake(nullptr, IntakeBudget{.max_entries = kOutboxEntriesPerPass}, std::move(what));
  VESK_ASSIGN_OR_RETURN(BoundedListing listing, ListBounded(dir, intake));
  return std::move(listing.entries);
}

}  // namespace

vesk::Status Service::pruneOldFiles(Directory& dir, Duration max_age, Time now) {
  VESK_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ListForAPass(dir, dir.path()));
  const Time cutoff = now - max_age;
  for (const DirEntry& entry : entries) {
    if (entry.type == FileType::kDir) continue;
    // The entry's own age, looked at and removed in the held folder: a link (dead-lettered as
    // it was found) is judged and removed itself, also when it leads nowhere, and its target is
    // never touched.
    VESK_ASSIGN_OR_RETURN(FileInfo info, dir.Lstat(entry.name));
    if (info.is_dir() || !(info.mtime < cutoff)) continue;
    if (vesk::Status st = dir.Remove(entry.name); !st && !IsError(st.error(), kFileNotExist)) {
      return st;
    }
  }
  return {};
}

Result<std::vector<std::string>> Service::listPendingFiles(Directory& pending) {
  VESK_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ListForAPass(pending, pending.path()));
  std::vector<std::string> files;
  for (const DirEntry& entry : entries) {
    if (entry.type == FileType::kDir) continue;
    std::string_view name = entry.name;
    if (!EqualFold(name.substr(ExtensionStart(name)), ".json")) continue;
    files.push_back(entry.name);
  }
  // The names of one folder: their byte order is that of their paths.
  std::sort(files.begin(), files.end());
  return files;
}

int64_t Service::countFiles(Directory& dir) {
  Result<std::vector<DirEntry>> entries = ListForAPass(dir, dir.path());
  if (!entries) return 0;
  return std::count_if(entries->begin(), entries->end(),
                       [](const DirEntry& e) { return e.type != FileType::kDir; });
}

vesk::Status Service::processPendingFile(Outbox& outbox, const std::string& name) {
  const std::string path = outbox.pending.Path(name);
  // Only a regular file of at most the cap is read: a link (to /dev/zero, say), a FIFO (whose
  // open would wait for a writer), a device, a socket, an oversized file or one of the data
  // directory's files under another name (a hard link, whose bytes would otherwise land in the
  // failure record) is dead-lettered unread, with the reason as its error text.
  Result<std::string> read = [&]() -> Result<std::string> {
    VESK_ASSIGN_OR_RETURN(RegularFile opened, outbox.pending.dir->OpenFile(name));
    if (outbox.root.protect.IsDataFile(opened.info)) {
      return Fail(Error(fmt::format("open {}: {}", outbox.pending.dir->path() + "/" + name,
                                    kDataFileUnderAnotherName.text))
                      .AlsoIs(kDataFileUnderAnotherName));
    }
    return ReadOpenedFile(std::move(opened), outbox.pending.dir->path() + "/" + name,
                          kMaxEnvelopeBytes);
  }();
  if (!read) {
    if (!IsError(read.error(), kNotRegularFile) && !IsError(read.error(), kFileTooLarge) &&
        !IsError(read.error(), kDataFileUnderAnotherName)) {
      return Fail(read.error());
    }
    return rejectFile(outbox, name, "",
                      {&Outbox::dead_letter, "invalid_envelope", outbox.pending.Text(read.error()),
                       "moved unreadable envelope to", &StatusSnapshot::dead_letter_count, "", "",
                       std::nullopt, ""});
  }
  std::string raw = std::move(*read);

  Result<db::PalEvent> parsed = ParseEnvelope(raw);
  if (!parsed) {
    if (parsed.error().As<UnsupportedSchemaVersionError>() != nullptr) {
      return rejectFile(outbox, name, raw,
                        {&Outbox::unsupported, "unsupported_schema", parsed.error().message(),
                         "moved unsupported schema input to", &StatusSnapshot::unsupported_count,
                         "", "", int64_t{0}, ""});
    }
    return rejectFile(outbox, name, raw,
                      {&Outbox::dead_letter, "invalid_envelope", parsed.error().message(),
                       "moved invalid envelope to", &StatusSnapshot::dead_letter_count, "", "",
                       std::nullopt, ""});
  }
  db::PalEvent& env = *parsed;
  Result<Time> event_time = ParseRFC3339(env.event_time_utc);
  if (!event_time) {
    return rejectFile(outbox, name, raw,
                      {&Outbox::dead_letter, "invalid_timestamp", event_time.error().message(),
                       "moved invalid timestamp envelope to", &StatusSnapshot::dead_letter_count,
                       env.event_id, env.producer_session_id, env.sequence, env.event_type});
  }

  env.event_time = *event_time;
  // The one record goes on as it is: to the ledger, the live messages and the candidate. A
  // failure leaves nothing in the store and the file in "pending" for the next pass.
  VESK_ASSIGN_OR_RETURN(db::PalEventIngestResult ingested,
                        db::IngestPalEvent(*store_, {outbox.layout->root, path}, env));
  // From here the event is stored: should the move fail, the next pass finds a duplicate.
  VESK_ASSIGN_OR_RETURN(std::string moved, moveFileInto(outbox, name, outbox.processed));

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

vesk::Status Service::rejectFile(Outbox& outbox, const std::string& name, const std::string& raw,
                                 const Rejection& rejection) {
  const std::string path = outbox.pending.Path(name);
  // A rejection is final: the file is moved once and never read again.
  VESK_ASSIGN_OR_RETURN(std::string moved, moveFileInto(outbox, name, outbox.*rejection.folder));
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

Result<std::string> Service::moveFileInto(Outbox& outbox, const std::string& name, Folder& to) {
  // The entry itself moves, a link as a link, its target untouched, from the held "pending"
  // into the held folder, whatever their names lead to meanwhile. Nothing standing at the
  // target name is ever replaced, not even a link that leads nowhere or a folder: the move
  // fails on a taken name, and the next name is tried.
  const std::string_view base = name;
  const size_t ext = ExtensionStart(base);
  for (int n = 0; n <= 999; ++n) {
    const std::string target =
        n == 0 ? name : fmt::format("{}-{:03d}{}", base.substr(0, ext), n, base.substr(ext));
    vesk::Status moved = outbox.pending.dir->MoveTo(name, *to.dir, target);
    if (moved) return to.Path(target);
    if (!IsError(moved.error(), kFileExists)) return Fail(moved.error());
  }
  return Failf("unable to move {} into {} without collision", outbox.pending.Path(name), to.shown);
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
