// The installer's parts below the Manager, shared by its source files and its tests: the job
// records and their changes, progress derivation, downloads, ZIP extraction, running SteamCMD,
// the job operations, the UE4SS and quento deployment and the mod's configuration files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/game_folders.h"
#include "base/held_folder.h"
#include "base/intake.h"
#include "base/own_folder.h"
#include "base/platform.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "install/manager.h"
#include "runtime/process.h"

namespace vesk::install::internal {

inline constexpr size_t kMaxOutputLines = 200;
// A longer output line is cut to its first this many bytes (SteamCMD's lines are short; a longer
// one is noise), and the rest is left out with a notice, so 200 lines stay small.
inline constexpr size_t kMaxLineBytes = 4 << 10;

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateFailed = "failed";

// The managed game server is always the Windows build, whatever host runs the installer.
inline constexpr Platform kGamePlatform = Platform::kWindows;

inline constexpr std::string_view kUE4SSTag = "experimental-palworld";
inline constexpr std::string_view kUE4SSAsset = "UE4SS-Palworld.zip";

// ---- Job records -------------------------------------------------------------------------

std::string QueuedSummary(std::string_view kind);
std::string RunningSummary(std::string_view kind);
std::string CompletedSummary(std::string_view kind);

// Each field trimmed; an empty channel becomes "stable".
Config NormalizeConfig(Config cfg);
// The first refusal of a start of `kind` with the normalised `cfg`, in the fixed order.
Status ValidateConfig(std::string_view kind, const Config& cfg);

// The job records, their lock and the listener; shared by the Manager and its job thread.
class JobState {
 public:
  explicit JobState(ManagerOptions options);

  const ManagerOptions& options() const { return options_; }
  // The file system of every job step (the options' one, else the operating system's).
  FileSystem& fs() const { return fs_; }
  // The game's folders on the same file system, against the server's data directory.
  const GameFolders& folders() const { return folders_; }
  // The server's data directory (ManagerOptions::data_dirs) and /proc, /sys and /dev as the
  // kernel knows them now, for a job's judgement of the game's folders.
  ProtectedItems LookProtectedItems() const;
  Time Now() const;
  // The clock of the job's waits and limits (the options' one, else the real one).
  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }

  void SetOnChange(Manager::ChangeListener listener);
  StatusResponse Status() const;

  // Queues `job` as the current job unless one is queued or running (kInstallInProgress) and
  // returns the status right after; the listener is not called.
  Result<StatusResponse> Queue(const JobSummary& job);

  // Applies `change` to the current job when its id is `job_id` (else nothing happens), stamps
  // UpdatedAt before the change runs, then notifies the listener outside the lock.
  void UpdateCurrentJob(const std::string& job_id, const std::function<void(JobSummary&)>& change);
  // Ends the current job with that id: succeeded at 100 with `summary`, or failed with the
  // error's text as its error, latest message and summary (percentage kept).
  void CompleteJob(const std::string& job_id, std::string summary);
  void FailJob(const std::string& job_id, const Error& err);
  // One output line of a command: recorded (trimmed; blank lines ignored) and read for progress.
  void ApplyProgress(const std::string& job_id, std::string_view stream, std::string_view line);
  // One step of the job: phase, summary, the detail as latest message and as a "system" line,
  // the percentage (clamped; it may go down).
  void PublishManagedStep(const std::string& job_id, std::string_view phase,
                          std::string_view summary, std::string_view detail, int percent);
  // A "system" output line that also becomes the latest message.
  void AppendSystemLine(const std::string& job_id, std::string_view text);

  // Calls the listener, if any, with `status`; never with the lock held.
  void EmitChange(const StatusResponse& status);

 private:
  StatusResponse statusLocked() const;
  // Appends a line to the job's output (the counter is the Manager's, never reset).
  void appendLineLocked(JobSummary& job, std::string_view stream, std::string text);
  void endJob(const std::string& job_id, const std::function<void(JobSummary&)>& change);

  const ManagerOptions options_;
  const std::shared_ptr<Clock> clock_;
  FileSystem& fs_;
  const GameFolders folders_;

  mutable std::mutex mu_;
  std::optional<JobSummary> current_;  // guarded by mu_
  std::optional<JobSummary> last_;     // guarded by mu_
  Manager::ChangeListener on_change_;  // guarded by mu_
  uint64_t output_seq_ = 0;            // guarded by mu_
};

// What the operations of one job need: the records to report to, the job and its settings,
// and the stop request of the Manager's destructor.
struct JobRun {
  JobState& state;
  std::string job_id;
  std::string kind;
  Config cfg;  // normalised
  std::stop_token stop;

  void Update(const std::function<void(JobSummary&)>& change) {
    state.UpdateCurrentJob(job_id, change);
  }
  FileSystem& fs() const { return state.fs(); }
  void SetStep(std::string_view phase, std::string_view summary);
};

// The name the console gives an install job's thread when a step throws.
inline constexpr std::string_view kJobService = "install job";

// The job thread's body: running change, the operation of its kind, then CompleteJob or FailJob.
void RunOperation(JobRun& run);

// ---- Progress ----------------------------------------------------------------------------

struct DerivedProgress {
  std::string message;  // the fallback when no row matched
  std::string phase;    // empty: no change
  std::optional<int> percent;
};
DerivedProgress DeriveProgress(std::string_view line, std::string_view fallback);
int ClampPercent(int64_t value);

// Cuts a byte stream into lines: a line ends at LF, a CR right before it is dropped, and Finish
// passes on what is left without its LF. Each line is taken in through an intake of `max_bytes`:
// a longer line is passed on as its first `max_bytes` (cut at a character boundary) followed by
// " [line cut: <N bytes> left out]", and the rest is never held.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> emit,
                        size_t max_bytes = kMaxLineBytes);
  void Feed(std::string_view data);
  void Finish();

 private:
  void emitLine();

  std::function<void(std::string_view)> emit_;
  const size_t max_bytes_;
  Intake line_;
  uint64_t left_out_ = 0;
  bool dropped_cr_ = false;  // the last byte left out was a CR
  std::string pending_;
};

// ---- Downloads, archives, commands -------------------------------------------------------

struct DownloadSettings {
  std::string ca_pem;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds low_speed_time{60};
  long low_speed_limit = 1024;
  uint64_t max_bytes = 1ull << 30;
  std::chrono::milliseconds time_limit{std::chrono::minutes(30)};
  std::string temp_dir;  // empty: the system's temporary folder
  // The clock `time_limit` is read on; null: the real one.
  std::shared_ptr<Clock> clock;
};
DownloadSettings DownloadSettingsOf(const ManagerOptions& options);
// $TMPDIR when set, else /tmp.
std::string SystemTempDir();

struct DownloadedArchive {
  std::string path;    // the new temporary file; deleting it is the caller's duty
  std::string sha256;  // lower-case hex of its bytes
};
// Fetches `url` (https, or http to a loopback host; redirects must pass the same rule) into a
// new file "<temp>/<prefix><random>.zip". A status outside 200..299 gives "download failed with
// status %d"; with `expected_sha256` set, other bytes give "downloaded archive SHA-256 %s does not
// match the expected %s". A body past `max_bytes` is cut ("the download: more than 1 GiB; the rest
// was left out"), a download still going at `time_limit` (redirects included) is ended ("the
// download did not end within %s (%s received)"), and a stall fails at the low-speed limit. No
// file is left behind on any failure.
Result<DownloadedArchive> DownloadArchive(FileSystem& fs, const DownloadSettings& settings,
                                          const std::string& url, std::string_view prefix,
                                          std::string_view expected_sha256,
                                          const std::stop_token& stop = {});

// What an archive of the installer may unpack to: the real ones (SteamCMD's bootstrap, UE4SS) hold
// a few hundred entries and some tens of MiB. An archive past a bound is refused before anything
// is written when its directory says so, and cut where its data passes one otherwise.
inline constexpr uint64_t kMaxArchiveEntries = 20'000;
inline constexpr uint64_t kMaxArchiveEntryBytes = 256ull << 20;
inline constexpr uint64_t kMaxArchiveBytes = 1ull << 30;

// Unpacks a ZIP archive (a file of the job's own) into the held folder `dest`: every entry must
// land below it ("invalid zip entry path %q"); folders are made or entered without following a
// link (EnterFolder), every other entry (links included) becomes a regular file, created
// O_EXCL | O_NOFOLLOW beside its name and renamed over it, so it is put in place whole or not at
// all and a link standing at the name is replaced, never written through. The archive is held to
// kMaxArchiveEntries entries, names at most kMaxWalkDepth folder levels deep, kMaxArchiveEntryBytes
// unpacked per entry and kMaxArchiveBytes in all (each failure names its bound), counted both
// from the archive's directory before anything is written and as the bytes are unpacked. A stop
// request ends it between two chunks of an entry (kInstallJobStopped).
Status ExtractZip(FileSystem& fs, const std::string& archive, Directory& dest,
                  const std::stop_token& stop = {});

// Runs `cmd` with its two output streams captured into the job ("stdout", "stderr") and answers
// its failure: "exit status N" for a non-zero exit.
Status RunCommand(JobRun& run, const runtime::LaunchCommand& cmd);

// ---- Job operations ----------------------------------------------------------------------

// Removes a file the step made (a downloaded archive) when the step ends: the name itself, never
// what a link there leads to. The step's folders are OwnFolder's, removed by descriptor.
class RemoveOnExit {
 public:
  RemoveOnExit(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  FileSystem& fs_;
  const std::string path_;
};

// DownloadArchive with the Manager's settings for a job; with no digest to check, the digest of
// what arrived is written to the job's output ("SHA-256 of %s: %s") so the operator can pin it.
Result<std::string> DownloadForJob(JobRun& run, const std::string& url, std::string_view prefix,
                                   const std::string& expected_sha256);

// The path of steamcmd.exe in SteamCMD's held folder `root`, bootstrapped there when missing; a
// link or anything but a regular file at the name fails with UnexpectedEntry.
Result<std::string> EnsureSteamCMD(JobRun& run, Directory& root);
// The "steamcmd" job and the "install"/"update" jobs; each answers its completed summary.
Result<std::string> RunSteamCMDJob(JobRun& run);
Result<std::string> RunServerJob(JobRun& run);
// The managed UE4SS and quento step: true when applied, false when skipped (not forced and
// already installed).
Result<bool> RunUE4SSInstall(JobRun& run, bool force);

// ---- Held folders of the game ------------------------------------------------------------

// The folder `name` in `in`, made (0755) when missing; a link or anything else standing there
// fails with UnexpectedEntry (kUnexpectedEntry), nothing made or entered through it.
Result<std::unique_ptr<Directory>> EnterFolder(Directory& in, const std::string& name);
// EnterFolder for each component of `rel` ("a/b"; not empty) in turn.
Result<std::unique_ptr<Directory>> EnterFolders(Directory& in, std::string_view rel);
// The regular file `name` of `in`, at most `max_bytes`, or nullopt when nothing is there; a
// link, a folder, a FIFO, a device or a socket fails with UnexpectedEntry, never opened for
// longer than it takes to see what it is (O_NONBLOCK) and never followed, and a file of the data
// directory under another name (`protect`) with kDataFileUnderAnotherName.
Result<std::optional<std::string>> ReadOptionalHeldFile(Directory& in, const std::string& name,
                                                        uint64_t max_bytes,
                                                        const ProtectedItems& protect);
// Writes `data` as a new file beside `name` in `in` (O_CREAT | O_EXCL | O_NOFOLLOW, exactly
// `mode`) and renames it over the name: readers see the old or the new content, and a link
// standing at the name is replaced itself, never written through.
Status ReplaceHeldFile(Directory& in, const std::string& name, std::string_view data, mode_t mode);
// Copies the tree of `from` (a folder of the manager's own) into `to`: folders entered or made
// (EnterFolder), each file put in place whole (ReplaceHeldFile's way) with its permission bits.
// `keep(rel)` names the files an existing one of must stay (it must be a regular file);
// `skip(rel)` the folders not copied. A stop request ends it between entries.
struct CopyTreeRules {
  std::function<bool(const std::string& rel)> keep;
  std::function<bool(const std::string& rel)> skip;
};
Status CopyTree(Directory& from, Directory& to, const CopyTreeRules& rules,
                const std::stop_token& stop = {});
// The regular file at `path` (a folder the operator named or derived from the install root, with
// the file's name) looked at without following a link: true when a regular file is there, false
// when nothing is; anything else fails with UnexpectedEntry, and a folder that cannot be held
// with its refusal.
Result<bool> HeldRegularFileExists(FileSystem& fs, std::string_view label, const std::string& path,
                                   const ProtectedItems& protect);

Status ValidateUE4SSStaging(Directory& staging);
// The quento payload shipped with the system: its four files present.
Status ValidateBundledQuentoSource(FileSystem& fs, const std::string& payload);
// Whether `path`, as written or where it leads, lies in one of `game_folders` (the install root
// and the SteamCMD folder, as written; blank ones left out) or where one of them leads: anything
// there is the game's side, which any writer of those folders may shape, never the program's own.
bool InGameFolders(FileSystem& fs, const std::string& path,
                   const std::vector<std::string>& game_folders);
// The first folder "Mods/Quento" that holds a complete payload (ValidateBundledQuentoSource),
// looked for in each candidate folder and every folder above it, candidates in order, passing by
// every one that lies in `game_folders` (InGameFolders); "" when none does.
std::string ResolveBundledQuentoRootImpl(FileSystem& fs, const std::vector<std::string>& candidates,
                                         const std::vector<std::string>& game_folders = {});
// Copies the payload into the mod's held folder, but not its top-level Runtime folder, through
// the one bounded walk (CopyTree). A payload that lies in `game_folders` by the time it is held
// is refused.
Status CopyBundledQuento(FileSystem& fs, const std::string& payload, Directory& mod_root,
                         const std::stop_token& stop = {},
                         const std::vector<std::string>& game_folders = {});

// ---- quento configuration files ----------------------------------------------------------

// The generated config.lua. `output_root` is the outbox override's root; empty renders
// output_root = "" (the mod's own Runtime/Outbox).
std::string RenderManagedQuentoConfig(std::string_view instance_id,
                                      std::string_view output_root = "");
// The largest mods.json or mods.txt read: UE4SS's lists are a few lines per mod.
inline constexpr uint64_t kMaxModsListBytes = 1 << 20;

// Writes Scripts/config.lua (0644) in the mod's held folder, Scripts made when missing.
Status WriteManagedQuentoConfig(Directory& mod_root, std::string_view instance_id,
                                std::string_view output_root);
// The two mod lists in UE4SS's held Mods folder, read as ReadOptionalHeldFile reads (`protect`:
// the data directory's files) and written as ReplaceHeldFile writes.
Status NormalizeQuentoModsJSON(Directory& mods, const ProtectedItems& protect = {});
Status NormalizeQuentoModsTxt(Directory& mods, const ProtectedItems& protect = {});
Result<bool> QuentoEnabledInModsJSON(Directory& mods, const ProtectedItems& protect = {});
Result<bool> QuentoEnabledInModsTxt(Directory& mods, const ProtectedItems& protect = {});
// Checks the deployed mod below UE4SS's held Mods folder; its config.lua must be the rendering
// for `instance_id` and `output_root`.
Status ValidateManagedQuentoInstall(Directory& mods, std::string_view instance_id,
                                    std::string_view output_root,
                                    const ProtectedItems& protect = {});

}  // namespace vesk::install::internal
