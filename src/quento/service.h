// The outbox consumer: turns the event files that the quento mod writes into the game server's
// outbox into entries of the event ledger, live-update messages and event candidates. One
// thread of its own passes over the outbox every second or when woken; a status snapshot is
// kept and published whenever it changes.
//
// The outbox: a root (the managed server's override, else derived from its install root) with
// "pending" (the mod writes here), "processed" (accepted files, duplicates and the files found
// waiting when the consumer starts), "dead-letter" (invalid envelopes and timestamps) and
// "unsupported" (newer schemas). Pending files are handled one at a time in byte order of their
// names. Every start of the consumer first moves the files then waiting in "pending" into
// "processed" unread.
//
// Anyone who can write in the outbox can exchange one of its folders with a link at any moment,
// so the outbox is held, never named: every pass first holds the root (files/managed_folders.h:
// a derived root must resolve inside the install root, no root may lead into or around the
// server's data directory or into /proc, /sys or /dev; it is opened with no link followed on the
// way and made when missing, the install root of a derived one with it), then opens or makes its
// four folders from the held root, each of which must be a real folder, never a link. Everything
// the pass does (the start-up clearing, the listing, the reading of each envelope, the moves
// without replacing anything, both cleanups, the counts) is done by name relative to those held
// folders, so a folder swapped for a link after it was held leads nowhere. A refused outbox is
// left alone (nothing listed, read, moved or removed), the reason is logged once, and the status
// says so: not active, with the reason, without the folders of an outbox that is not read.
// The paths the consumer records and shows are the layout's texts ("<root>/pending/<name>").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/directory.h"
#include "base/json_writer.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "base/wake_queue.h"
#include "eventing/candidate.h"
#include "files/managed_folders.h"

namespace vesk {
class FileSystem;
}  // namespace vesk

namespace vesk::db {
class Store;
struct QuentoOutboxLayout;
}  // namespace vesk::db

namespace vesk::quento {

// The hooks the management API installs; each optional. All are called on the consumer's
// thread, outside its lock.
struct Callbacks {
  // Sends one live-update message: a compact JSON object text whose "type" is `type`.
  std::function<void(std::string_view type, std::string message)> publish;
  // Hands an accepted event to the event system; the consumer waits for it to return.
  std::function<void(const eventing::Candidate& candidate)> dispatch_candidate;
  // An ingested event changed this remembered player.
  std::function<void(const std::string& player_id)> player_history_updated;
  // Called right after player_history_updated with the players known to be online.
  std::function<void(int64_t online_count)> players_updated;
};

// Texts and the poll time are left out of the JSON when empty; the rest is always written.
struct StatusSnapshot {
  bool active = false;                         // "active"
  std::string source_mode;                     // "sourceMode": "derived" or "override"
  std::string resolved_outbox_root;            // "resolvedOutboxRoot"
  std::string pending_path;                    // "pendingPath"
  std::string processed_path;                  // "processedPath"
  std::string dead_letter_path;                // "deadLetterPath"
  std::string unsupported_path;                // "unsupportedPath"
  std::optional<Time> last_poll_at;            // "lastPollAt": start of the last listing pass
  int64_t backlog_count = 0;                   // "backlogCount"
  std::string last_processed_file;             // "lastProcessedFile"
  std::string last_processed_event_id;         // "lastProcessedEventId"
  std::string last_processed_event_type;       // "lastProcessedEventType"
  int64_t duplicate_count = 0;                 // "duplicateCount"
  int64_t dead_letter_count = 0;               // "deadLetterCount"
  int64_t unsupported_count = 0;               // "unsupportedCount"
  std::string last_retryable_failure_summary;  // "lastRetryableFailureSummary"
  int64_t dispatched_event_count = 0;          // "dispatchedEventCount"
  // "refusedReason": why the configured outbox is not read (a refusal of its root or one of
  // its folders, or a failure to hold them); while it is set, "active" is false and neither the
  // folders, the poll time nor their counts are shown.
  std::string refused_reason;

  bool operator==(const StatusSnapshot&) const = default;
};

void WriteJSON(JSONWriter& w, const StatusSnapshot& status);
std::string EncodeStatusSnapshot(const StatusSnapshot& status);

struct ServiceOptions {
  // Null: the operating system's file system.
  std::shared_ptr<FileSystem> fs;
  // Source of "now" (poll times, cleanup times, file ages) and of the wait between passes;
  // null: the store's clock.
  std::shared_ptr<Clock> clock;
  // How long the loop waits (on the clock) after a pass when nothing wakes it.
  std::chrono::milliseconds poll_interval{1000};
  // How often the ledger and the archive folders are pruned.
  std::chrono::milliseconds cleanup_interval{std::chrono::minutes(5)};
};

class Service {
 public:
  explicit Service(std::shared_ptr<db::Store> store, ServiceOptions options = {});
  // Stops the loop.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces all four hooks at once; any time.
  void SetCallbacks(Callbacks callbacks);
  // Starts the loop (its first pass at once) and asks for the start-up clearing of "pending";
  // does nothing while started.
  void Start();
  // Ends the loop once the file in hand is handled (the rest of "pending" waits for the next
  // start) and waits for it, so no pass outlives the call;
  // does nothing when not started. Not to be called from a hook.
  void Stop();
  // Asks for a pass now without waiting; while a wake is queued a new one is dropped. Does
  // nothing when not started.
  void Wake();
  // A copy of the status snapshot.
  StatusSnapshot Status() const;

 private:
  void run(std::stop_token stop, std::shared_ptr<WakeQueue> wake);
  // One pass; `stop` is looked at between two files, so a stop waits for the file in hand only.
  void pollOnce(const std::stop_token& stop);
  // The outbox of one pass: its root and four folders, held open.
  struct Outbox;
  struct Folder;
  // The outbox held for this pass, or why it may not be used.
  Result<Outbox> holdOutbox(const db::QuentoOutboxLayout& layout);
  // Logs a refusal of the outbox when it differs from the last one; "" once it is accepted.
  void noteRefusal(const std::string& reason);
  // The status of a configured outbox that is not read, and why.
  void showRefused(const db::QuentoOutboxLayout& layout, const std::string& reason);
  Result<int> clearStartupPending(Outbox& outbox);
  vesk::Status cleanup(Outbox& outbox, Time now);
  vesk::Status pruneOldFiles(Directory& dir, Duration max_age, Time now);
  // The names of the pending files, in byte order.
  Result<std::vector<std::string>> listPendingFiles(Directory& pending);
  int64_t countFiles(Directory& dir);
  vesk::Status processPendingFile(Outbox& outbox, const std::string& name);
  struct Rejection;
  vesk::Status rejectFile(Outbox& outbox, const std::string& name, const std::string& raw,
                          const Rejection& rejection);
  // Moves `name` from "pending" into `to` without replacing anything there; the new path as
  // the layout names it.
  Result<std::string> moveFileInto(Outbox& outbox, const std::string& name, Folder& to);
  void setRetryableFailure(std::string_view summary);
  void publishStatus();
  void publish(std::string_view type, std::string message);

  const std::shared_ptr<db::Store> store_;
  const ServiceOptions options_;
  // The only way into the game's folders: it judges and holds, and names no path.
  const GameFolders folders_;
  const std::shared_ptr<Clock> clock_;

  // Start and Stop one at a time: Stop waits for the loop under it, so a Start that follows
  // never runs a second loop beside the old one.
  std::mutex lifecycle_mu_;
  ServiceThread loop_;  // guarded by lifecycle_mu_

  mutable std::mutex mu_;
  Callbacks callbacks_;                     // guarded by mu_
  bool started_ = false;                    // guarded by mu_
  std::shared_ptr<WakeQueue> wake_;         // guarded by mu_: the running loop's, else null
  std::string active_outbox_;               // guarded by mu_
  Time next_cleanup_at_ = kZeroTime;        // guarded by mu_
  bool startup_pending_cleared_ = false;    // guarded by mu_
  bool startup_pending_requested_ = false;  // guarded by mu_
  StatusSnapshot status_;                   // guarded by mu_
  StatusSnapshot last_published_status_;    // guarded by mu_
  bool has_published_status_ = false;       // guarded by mu_

  RefusalMemo refusals_;  // the outbox refusal last logged
};

}  // namespace vesk::quento
