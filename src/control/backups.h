// Backups of the managed game server: the engine that makes one (a world save when the game is
// up, one ZIP archive built from the held sources in a temporary folder of its own, a copy in
// every destination as held, the catalogue entry, pruning), the settings and catalogue
// operations the backup endpoints call, and the scheduled-backup loop. Game folders and
// destination folders are never used by their names once judged: each is held open for the work
// (backup_paths.h), and an archive is removed through its folder held again, never by the path
// stored in the catalogue. One backup runs at a time in the whole process: a manual one on its
// request's thread, a scheduled one on the loop's thread; a second one is refused at once with
// kBackupBusy. The system creates, lists and deletes backups; it never restores one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "base/wake_queue.h"
#include "control/backup_options.h"
#include "db/account_types.h"
#include "db/backups.h"

namespace vesk {
class Directory;
class FileSystem;
}  // namespace vesk
namespace vesk::db {
class Store;
}

namespace vesk::control {

class Runtime;

// Why a backup run failed before anything was written; the texts are shown to operators.
inline const ErrorKind kBackupBusy{"backup already running"};
inline const ErrorKind kBackupInstallActive{
    "wait for the current install or update job to finish before creating a backup"};
inline const ErrorKind kBackupSaveDataNotReady{"managed save data is not ready for backup yet"};
// A run ended by the server's shutdown (Close): "backup stopped: the server is shutting down:
// context canceled".
inline const ErrorKind kBackupStopped{"backup stopped: the server is shutting down"};

inline constexpr std::string_view kBackupKindManual = "manual";
inline constexpr std::string_view kBackupKindScheduled = "scheduled";
// The error of a catalogued copy whose archive file is no longer there when the catalogue is
// listed.
inline constexpr std::string_view kBackupArchiveMissing = "The archive file is missing.";

// "palworld-backup-YYYYMMDD-HHMMSSZ-<tag>.zip" of the instant in UTC: readable, and sorted by
// time as text. A run's `tag` is random (kArchiveTagBytes bytes in hex), so no one can know the
// name of the next archive and put something in its place ahead of it.
std::string BackupArchiveName(Time t, std::string_view tag);
inline constexpr size_t kArchiveTagBytes = 4;
// "Backup YYYY-MM-DD HH:MM:SS UTC".
std::string BackupDisplayName(Time t);

// The caller of scheduled backups: the user name "system" and nothing else.
db::SessionContext ScheduledBackupCaller();

// When a scheduled backup is next due after the last successful one: `last` plus `minutes`
// minutes, or nullopt ("never") when that instant cannot be represented.
std::optional<Time> BackupDueAfter(Time last, int64_t minutes);

// Removes, and logs, the temporary "vesk-backup-*" folders that runs cut short by the death of
// an earlier process left in `options`' temporary parent (one that a run of a live process
// holds is left alone), then the copy staging folders below the managed server's folders
// (files::RemoveCopyLeftovers). Meant for the start, before any backup or copy runs.
void RemoveLeftoversOfCutRuns(const std::shared_ptr<db::Store>& store,
                              const BackupOptions& options = {});

class Backups {
 public:
  // Starts the scheduled-backup loop unless options.run_loop is off. `rt` outlives this object.
  Backups(Runtime& rt, BackupOptions options = {});
  // Close.
  ~Backups();
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // Ends every run in progress (at its next entry or chunk: it fails with kBackupStopped and
  // leaves nothing behind) and every later one, then stops the loop and waits for a check in
  // progress.
  void Close();

  // Makes one backup and returns it as catalogued. `c` (and Close) bound the whole run: the
  // runtime view, the world save and the archive, which hears the stop at each entry and chunk.
  // `kind` is kBackupKindManual or kBackupKindScheduled; the caller's user name (trimmed) becomes
  // the backup's creator. Writes no audit entry and publishes nothing. A failed run leaves nothing
  // behind: no temporary folder, no copy, no catalogue entry.
  Result<db::BackupRecordSummary> Create(const ContextPtr& c, std::string_view kind,
                                         const db::SessionContext& caller);

  // The settings view: the stored settings with the judged destinations and whether a backup
  // runs. Fails only when the settings or the managed paths cannot be read.
  Result<db::BackupSettingsResponse> Settings();
  // Replaces the stored settings and answers the new view (db::kBackupDestinationRequired when
  // no destination is left).
  Result<db::BackupSettingsResponse> SaveSettings(const db::BackupSettingsInput& input);
  // The catalogue, newest first, with the coverage and whether a backup runs. A copy whose
  // archive file is gone is shown not available with kBackupArchiveMissing, and its backup
  // "partial" while another copy is there, "missing" once none is.
  Result<db::BackupListResponse> List();
  // Removes the backup's archive files, each through its folder held again (RemoveArchiveCopy:
  // a folder that leads into the data directory meanwhile is refused), stopping at the first
  // failure (the catalogue entry then stays), then its catalogue entry; answers the removed
  // backup (db::kBackupNotFound).
  Result<db::BackupRecordSummary> Delete(std::string_view id);

  // One check of the timetable, running a scheduled backup when one is due: true when a backup
  // was made (then audited as "backups.created" by "system" and the operator state published).
  // A scheduled run that fails is audited as "backups.failed" by "system" with its cause
  // ({"scheduled": true, "error": "..."}), and the failure is returned.
  Result<bool> MaybeRunScheduled();

  // Whether a backup runs now.
  bool InProgress() const;
  // When the timetable last started a run.
  std::optional<Time> LastScheduledAttempt() const;
  // Asks the loop for a check without waiting; wakes while one is pending count as one.
  void Wake();

 private:
  bool TryStart();
  void Finish();
  // The archive name of now with a random tag, waiting into the next second when it would
  // repeat the last one's second (so names sort as the runs came), and drawing another tag while
  // anything stands at the name in one of the `destinations`.
  Result<std::string> NextArchiveName(const std::vector<std::unique_ptr<Directory>>& destinations);
  Result<db::BackupRecordSummary> Run(const ContextPtr& c, std::string_view kind,
                                      const db::SessionContext& caller);
  void Prune();

  Runtime& rt_;
  const BackupOptions options_;
  FileSystem& fs_;
  const Clock& clock_;
  WakeQueue wake_;

  mutable std::mutex mu_;
  bool in_progress_ = false;                    // guarded by mu_
  std::optional<Time> last_scheduled_attempt_;  // guarded by mu_
  std::string last_archive_second_;             // guarded by mu_

  std::mutex lifecycle_mu_;
  ServiceThread loop_;  // guarded by lifecycle_mu_ after the start
  // Cancelled by Close: every run's context ends with it.
  ContextPtr closing_;
  CancelFunc close_runs_;
};

}  // namespace vesk::control
