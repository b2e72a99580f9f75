#include "control/backups.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/held_folder.h"
#include "base/ids.h"
#include "base/intake.h"
#include "base/json.h"
#include "base/log.h"
#include "base/own_folder.h"
#include "base/path.h"
#include "base/text.h"
#include "control/backup_archive.h"
#include "control/backup_paths.h"
#include "control/game_clients.h"
#include "control/runtime.h"
#include "control/server_views.h"
#include "db/store.h"
#include "files/file_copy.h"
#include "files/managed_folders.h"

namespace vesk::control {
namespace {

using std::chrono::minutes;

// Runs `fn` when the scope ends.
template <class Fn>
class Deferred {
 public:
  explicit Deferred(Fn fn) : fn_(std::move(fn)) {}
  ~Deferred() { fn_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  Fn fn_;
};

CivilTime CivilOf(Time t) { return ToCivil(ToWide(t)); }

std::string TempParent(const BackupOptions& options) {
  if (!options.temp_parent.empty()) return options.temp_parent;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

constexpr std::string_view kTempPrefix = "vesk-backup-";

// Copies the archive built in the run's own temporary folder into the held destination as
// `name`, in one replacement (a reader sees no half archive), with the archive's permission bits
// (0644 when it has none) narrowed by the umask.
Status CopyArchiveInto(const RegularFile& archive, Directory& destination,
                       const std::string& name) {
  mode_t perm = archive.info.mode & 0777;
  if (perm == 0) perm = 0644;
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> out,
                        destination.NewReplacingFile(name, WriteOptions{.mode = perm}));
  // The archive as it was when it was opened, through the one bounded reader.
  Intake intake(nullptr, IntakeBudget{.max_bytes = archive.info.size, .max_entries = 0},
                "the archive");
  VESK_RETURN_IF_ERROR(ReadBounded(*archive.file, 0, archive.info.size, intake,
                                   [&](std::string_view chunk) { return out->Append(chunk); }));
  return out->Close();
}

// Marks each catalogued copy whose archive file is no longer there (removed, or its folder
// renamed by another program) as not available, and each backup by what is left of it: the
// status "partial" while some copy is there, "missing" once none is, the primary artifact the
// first copy still there. Each folder is held as a destination is (no link followed on the
// way, never the data directory); a copy whose folder cannot be held or looked into is left as
// catalogued.
void MarkMissingArchives(FileSystem& fs, std::vector<db::BackupRecordSummary>& items) {
  const ProtectedItems protect = files::LookProtectedItems(fs);
  std::map<std::string, std::optional<HeldFolder>> folders;
  // Whether the archive `artifact` is gone; nothing when that cannot be told.
  auto gone = [&](const std::string& artifact) -> std::optional<bool> {
    const std::string path = CleanPath(TrimSpace(artifact));
    auto [at, added] = folders.try_emplace(DirPath(path));
    if (added) {
      auto held = HoldManagedFolder(fs,
                                    {.label = kBackupDestinationLabel,
                                     .path = at->first,
                                     .install_root = "",
                                     .may_hold_data_directory = true},
                                    protect, WhenMissing::kLeave);
      if (held) at->second = std::move(*held);
    }
    if (!at->second) return std::nullopt;
    if (!at->second->dir) return true;
    auto info = at->second->dir->Lstat(BasePath(path));
    if (!info) return IsError(info.error(), kFileNotExist) ? std::optional(true) : std::nullopt;
    return info->type != FileType::kRegular;
  };
  for (db::BackupRecordSummary& backup : items) {
    bool changed = false;
    for (db::BackupCopySummary& copy : backup.copies) {
      if (!copy.available || TrimSpace(copy.artifact_path).empty()) continue;
      if (gone(copy.artifact_path) != true) continue;
      copy.available = false;
      copy.error = std::string(kBackupArchiveMissing);
      changed = true;
    }
    if (!changed) continue;
    backup.available_copy_count = 0;
    backup.primary_artifact_path.clear();
    for (const db::BackupCopySummary& copy : backup.copies) {
      if (!copy.available) continue;
      if (backup.available_copy_count++ == 0) backup.primary_artifact_path = copy.artifact_path;
    }
    backup.status = backup.available_copy_count > 0 ? "partial" : "missing";
  }
}

// The longest interval in minutes whose nanoseconds fit a signed 64-bit count.
constexpr int64_t kMaxIntervalMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000LL;

}  // namespace

std::string BackupArchiveName(Time t, std::string_view tag) {
  const CivilTime c = CivilOf(t);
  return fmt::format("palworld-backup-{:04}{:02}{:02}-{:02}{:02}{:02}Z-{}.zip", c.year, c.month,
                     c.day, c.hour, c.minute, c.second, tag);
}

std::string BackupDisplayName(Time t) {
  const CivilTime c = CivilOf(t);
  return fmt::format("Backup {:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

db::SessionContext ScheduledBackupCaller() {
  db::SessionContext caller;
  caller.user.username = "system";
  return caller;
}

std::optional<Time> BackupDueAfter(Time last, int64_t interval_minutes) {
  if (interval_minutes <= 0) return last;
  if (interval_minutes > kMaxIntervalMinutes) return std::nullopt;
  const Duration interval = minutes(interval_minutes);
  if (UnixNanos(last) > std::numeric_limits<int64_t>::max() - interval.count()) {
    return std::nullopt;
  }
  return last + interval;
}

void RemoveLeftoversOfCutRuns(const std::shared_ptr<db::Store>& store,
                              const BackupOptions& options) {
  FileSystem& fs = FileSystemOrDefault(options.fs);
  const std::string parent = TempParent(options);
  // The temporary parent is shared with other programs and accounts: it is held, each folder
  // named like a run's is opened relative to it without following a link, and only one this
  // manager made (OwnFolder: its owner, mode 0700, its marker, no live run's lock) is emptied
  // through the descriptor it was judged by.
  auto held = HoldSharedFolder(fs, parent);
  auto entries = held ? (*held)->List() : Result<std::vector<DirEntry>>(Fail(held.error()));
  if (!entries) {
    LogRecord("WARN", "search for leftover backup folders failed",
              {{"error", entries.error().message()}});
  }
  for (const DirEntry& entry : entries ? *entries : std::vector<DirEntry>{}) {
    if (entry.type != FileType::kDir || !entry.name.starts_with(kTempPrefix)) continue;
    auto folder = (*held)->OpenDir(entry.name);
    if (!folder) continue;
    const std::string path = JoinPath({parent, entry.name});
    if (!IsOwnLeftover(**folder)) {
      LogRecord("INFO", "folder named like a backup folder left alone", {{"path", path}});
      continue;
    }
    if (Status st = (*held)->RemoveAllOf(entry.name, **folder); !st) {
      LogRecord("WARN", "leftover backup folder not removed",
                {{"path", path}, {"error", st.error().message()}});
    } else {
      LogRecord("INFO", "removed leftover backup folder", {{"path", path}});
    }
  }
  files::FileCopier(store).RemoveLeftovers();
}

Backups::Backups(Runtime& rt, BackupOptions options)
    : rt_(rt),
      options_(std::move(options)),
      fs_(FileSystemOrDefault(options_.fs)),
      clock_(options_.clock ? *options_.clock : rt.clock()) {
  std::tie(closing_, close_runs_) = Context::WithCancel(Context::Background());
  if (!options_.run_loop) return;
  // The first check comes one tick after the start; a wake checks at once.
  loop_ = ServiceThread("scheduled backups", FailurePolicy::Passes(), [this](std::stop_token stop) {
    const auto tick = std::chrono::duration_cast<SteadyTime::duration>(options_.tick);
    SteadyTime next_tick = clock_.SteadyNow() + tick;
    for (;;) {
      for (;;) {
        if (stop.stop_requested()) return;
        const SteadyTime now = clock_.SteadyNow();
        if (now >= next_tick) {
          while (next_tick <= now) next_tick += tick;
          break;
        }
        if (clock_.WaitUntil(wake_, stop, next_tick)) break;
      }
      GuardedPass("scheduled backups", [this] {
        Result<bool> ran = MaybeRunScheduled();
        if (!ran) LogRecord("WARN", "scheduled backup failed", {{"error", ran.error().message()}});
      });
    }
  });
}

Backups::~Backups() { Close(); }

void Backups::Close() {
  // A run in progress, manual or scheduled, ends at its next chunk or entry, and a later one
  // fails at once.
  close_runs_();
  std::lock_guard lock(lifecycle_mu_);
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

bool Backups::TryStart() {
  std::lock_guard lock(mu_);
  if (in_progress_) return false;
  in_progress_ = true;
  return true;
}

void Backups::Finish() {
  std::lock_guard lock(mu_);
  in_progress_ = false;
}

bool Backups::InProgress() const {
  std::lock_guard lock(mu_);
  return in_progress_;
}

std::optional<Time> Backups::LastScheduledAttempt() const {
  std::lock_guard lock(mu_);
  return last_scheduled_attempt_;
}

void Backups::Wake() { wake_.Wake(); }

Result<db::BackupSettingsResponse> Backups::Settings() {
  VESK_ASSIGN_OR_RETURN(db::BackupSettingsResponse stored, db::GetBackupSettings(rt_.store()));
  VESK_ASSIGN_OR_RETURN(db::BackupSettingsResponse view,
                        ValidateBackupSettings(rt_.store(), fs_, std::move(stored)));
  view.backup_in_progress = InProgress();
  return view;
}

Result<db::BackupSettingsResponse> Backups::SaveSettings(const db::BackupSettingsInput& input) {
  VESK_ASSIGN_OR_RETURN(db::BackupSettingsResponse stored,
                        db::SaveBackupSettings(rt_.store(), input));
  VESK_ASSIGN_OR_RETURN(db::BackupSettingsResponse view,
                        ValidateBackupSettings(rt_.store(), fs_, std::move(stored)));
  view.backup_in_progress = InProgress();
  return view;
}

Result<db::BackupListResponse> Backups::List() {
  VESK_ASSIGN_OR_RETURN(db::BackupListResponse list, db::ListBackups(rt_.store()));
  MarkMissingArchives(fs_, list.items);
  VESK_ASSIGN_OR_RETURN(BackupSources sources, ResolveBackupSources(rt_.store(), fs_));
  list.coverage = std::move(sources.coverage);
  list.backup_in_progress = InProgress();
  return list;
}

Result<db::BackupRecordSummary> Backups::Delete(std::string_view id) {
  VESK_ASSIGN_OR_RETURN(db::BackupRecordSummary backup, db::BackupByID(rt_.store(), id));
  const ProtectedItems protect = files::LookProtectedItems(fs_);
  for (const db::BackupCopySummary& copy : backup.copies) {
    VESK_RETURN_IF_ERROR(RemoveArchiveCopy(fs_, copy.artifact_path, protect));
  }
  return db::DeleteBackup(rt_.store(), id);
}

Result<db::BackupRecordSummary> Backups::Create(const ContextPtr& c, std::string_view kind,
                                                const db::SessionContext& caller) {
  if (!TryStart()) return Fail(kBackupBusy);
  // Whichever way the run ends, the flag goes with it.
  Deferred finish([this] { Finish(); });
  // The run ends with its caller's context and with the server's close, whichever is first.
  auto [run, cancel] = Context::WithCancel(c ? c : Context::Background());
  const uint64_t token = closing_->OnCancel([cancel = cancel] { cancel(); });
  Deferred release([&, cancel = cancel] {
    closing_->RemoveOnCancel(token);
    cancel();
  });
  Result<db::BackupRecordSummary> made = Run(run, kind, caller);
  if (!made && closing_->Done()) return Fail(WithDetail(kBackupStopped, made.error().message()));
  return made;
}

Result<std::string> Backups::NextArchiveName(
    const std::vector<std::unique_ptr<Directory>>& destinations) {
  for (;;) {
    const Time now = clock_.Now();
    const std::string second = BackupArchiveName(now, "");
    bool new_second = false;
    {
      std::lock_guard lock(mu_);
      if (second != last_archive_second_) {
        last_archive_second_ = second;
        new_second = true;
      }
    }
    // A name something already stands at (put there by anyone, by chance or to stop the copy)
    // is stepped around; a few draws of a random tag find a free one.
    for (int draw = 0; new_second && draw < 16; ++draw) {
      std::string name = BackupArchiveName(now, HexEncode(RandomBytes(kArchiveTagBytes)));
      bool taken = false;
      for (const std::unique_ptr<Directory>& dir : destinations) {
        Result<FileInfo> there = dir->Lstat(name);
        if (!there && !IsError(there.error(), kFileNotExist)) return Fail(there.error());
        taken = taken || there.has_value();
      }
      if (!taken) return name;
    }
    if (new_second) return Fail(Error("no free archive name in the backup destinations"));
    // Same UTC second as the last archive: the copies would replace it in every destination.
    const Duration into_second =
        Duration(((UnixNanos(now) % 1000000000) + 1000000000) % 1000000000);
    const auto rest =
        std::chrono::duration_cast<SteadyTime::duration>(std::chrono::seconds(1) - into_second);
    (void)clock_.SleepUntil(std::stop_token(), clock_.SteadyNow() + rest);
  }
}

Result<db::BackupRecordSummary> Backups::Run(const ContextPtr& c, std::string_view kind,
                                             const db::SessionContext& caller) {
  // A run asked for after the close, or by a caller gone already, does nothing.
  VESK_RETURN_IF_ERROR(c->Check());
  db::Store& store = rt_.store();
  const std::shared_ptr<InstallActivity>& installing = rt_.options().install_activity;
  if (installing && installing->JobActive()) return Fail(kBackupInstallActive);

  // A game that is up writes its world first, so the archive holds the current state.
  if (IsActiveRuntimeStatus(rt_.View(c).status)) {
    VESK_ASSIGN_OR_RETURN(palworld::RESTClient client, RestClient(store));
    VESK_RETURN_IF_ERROR(client.SaveWorld(c));
  }

  VESK_ASSIGN_OR_RETURN(db::BackupSettingsResponse settings, Settings());
  VESK_ASSIGN_OR_RETURN(std::vector<BackupDestination> destinations,
                        ResolveBackupDestinations(store, fs_, settings.destination_folders));
  if (destinations.empty()) return Fail(db::kBackupDestinationRequired);
  std::vector<std::string> resolved;
  for (const BackupDestination& d : destinations) {
    if (d.validation_error) return Fail(*d.validation_error);
    resolved.push_back(d.resolved_path);
  }
  VESK_ASSIGN_OR_RETURN(BackupSources sources, ResolveBackupSources(store, fs_, resolved));
  if (sources.refusal) return Fail(WithDetail(kBackupSaveDataNotReady, sources.refusal->message()));
  if (sources.coverage.status == "unavailable") return Fail(kBackupSaveDataNotReady);
  // Every destination is held before anything is built, and the copies go into the folders
  // held: a destination that leads where no archive belongs by now refuses the run at once.
  std::vector<std::unique_ptr<Directory>> held;
  for (const BackupDestination& d : destinations) {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir,
                          HoldBackupDestination(store, fs_, d.resolved_path, sources.protect));
    // The folder the copy goes into is the one the walk leaves out, whatever it is called then.
    VESK_ASSIGN_OR_RETURN(FileInfo info, dir->Info());
    sources.skip_items.push_back(info);
    held.push_back(std::move(dir));
  }

  // The run's own folder in the shared temporary parent, locked while the run lasts and removed
  // through the parent by descriptor when it ends (OwnFolder).
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> temp_parent,
                        HoldSharedFolder(fs_, TempParent(options_)));
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<OwnFolder> own_temp,
                        OwnFolder::Make(*temp_parent, kTempPrefix));
  const std::string temp = own_temp->path();

  VESK_ASSIGN_OR_RETURN(const std::string name, NextArchiveName(held));
  const std::string archive = temp + "/" + name;
  VESK_ASSIGN_OR_RETURN(BackupArchiveReport left_out,
                        CreateBackupArchive(fs_, archive, sources, c, options_.budget));
  // Read back once for every copy, from the run's own folder.
  VESK_ASSIGN_OR_RETURN(const RegularFile built, fs_.OpenRegularFile(archive));
  const auto size = static_cast<int64_t>(built.info.size);

  db::BackupSuccessInput input;
  input.kind = std::string(kind);
  input.status = "available";
  input.created_by = std::string(TrimSpace(caller.user.username));
  for (const db::BackupCoverageEntry& entry : sources.coverage.entries) {
    if (entry.status == "reduced") input.warnings.push_back(entry.summary);
  }
  for (std::string& warning : left_out.Warnings()) {
    LogRecord("WARN", "backup left items out", {{"archive", name}, {"warning", warning}});
    input.warnings.push_back(std::move(warning));
  }

  // Until the backup is catalogued, a failure takes back every copy made so far, through the
  // folder it was made in.
  std::vector<Directory*> made;
  auto undo = [&](Error err) -> Result<db::BackupRecordSummary> {
    for (Directory* dir : made) (void)dir->Remove(name);
    return Fail(std::move(err));
  };
  for (size_t i = 0; i < destinations.size(); ++i) {
    const BackupDestination& d = destinations[i];
    if (Status st = CopyArchiveInto(built, *held[i], name); !st) return undo(st.error());
    made.push_back(held[i].get());
    const std::string artifact = JoinPath({d.resolved_path, name});
    input.copies.push_back({"", d.configured_path, d.resolved_path, artifact, true, size, ""});
  }
  input.name = BackupDisplayName(clock_.Now());

  Result<db::BackupRecordSummary> recorded = db::RecordBackupSuccess(store, input);
  if (!recorded) return undo(recorded.error());
  Prune();
  return recorded;
}

void Backups::Prune() {
  // The backup is catalogued: what fails from here is logged, and the backup stands.
  Result<db::BackupSettingsResponse> settings = Settings();
  if (!settings) {
    LogRecord("WARN", "backup pruning skipped", {{"error", settings.error().message()}});
    return;
  }
  if (!settings->delete_backups) return;
  db::BackupPruneResult pruned = db::PruneBackups(rt_.store(), settings->max_backups);
  const ProtectedItems protect = files::LookProtectedItems(fs_);
  for (const db::BackupRecordSummary& backup : pruned.deleted) {
    for (const db::BackupCopySummary& copy : backup.copies) {
      (void)RemoveArchiveCopy(fs_, copy.artifact_path, protect);
    }
  }
  if (!pruned.status) {
    LogRecord("WARN", "backup pruning failed", {{"error", pruned.status.error().message()}});
  }
}

Result<bool> Backups::MaybeRunScheduled() {
  VESK_ASSIGN_OR_RETURN(db::BackupSettingsResponse settings, Settings());
  if (!settings.enabled || settings.interval_minutes <= 0) return false;
  const Time now = clock_.Now();
  if (settings.last_successful_backup_at) {
    std::optional<Time> due =
        BackupDueAfter(*settings.last_successful_backup_at, settings.interval_minutes);
    if (!due || now < *due) return false;
  }
  // A failed attempt is tried again after a short spacing instead of a whole interval.
  const Duration spacing = minutes(std::clamp<int64_t>(settings.interval_minutes, 1, 5));
  {
    std::lock_guard lock(mu_);
    if (last_scheduled_attempt_ && now - *last_scheduled_attempt_ < spacing) return false;
    last_scheduled_attempt_ = now;
  }

  const db::SessionContext caller = ScheduledBackupCaller();
  Result<db::BackupRecordSummary> made =
      Create(Context::Background(), kBackupKindScheduled, caller);
  if (!made) {
    // Nobody waits for a scheduled run's answer: its cause is kept where operators read what
    // happened, as a manual run's is in its answer.
    RecordAudit(rt_.services(), "backups.failed",
                JSONValue{{"scheduled", true}, {"error", ToValidUTF8(made.error().message())}},
                caller);
    return Fail(made.error());
  }
  const db::BackupRecordSummary& backup = *made;
  RecordAudit(rt_.services(), "backups.created",
              JSONValue{{"backupId", backup.backup_id},
                        {"name", backup.name},
                        {"status", backup.status},
                        {"scheduled", true}},
              caller);
  PublishOperatorState(rt_);
  return true;
}

}  // namespace vesk::control
