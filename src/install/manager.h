// The installer: runs the long jobs that change the managed game server's files (bootstrapping
// or updating SteamCMD, installing and updating the game server, installing UE4SS with the
// quento mod) one at a time on a thread of its own, and describes the current and the last job
// for operators: state, phase, progress, summary, the last 200 output lines and, at the end, the
// error or the UE4SS package applied.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "config/config.h"

namespace vesk {
class FileSystem;
}

namespace vesk::install {

// Refusals of a start and fixed failures of the jobs, tested by identity.
inline const ErrorKind kInstallNotConfigured{"managed install is not configured"};
inline const ErrorKind kInstallChannelUnsupported{"managed install channel is not supported"};
inline const ErrorKind kInstallActionInvalid{
    "install action is not valid for the current managed install mode"};
inline const ErrorKind kInstallInProgress{"install operation already in progress"};
inline const ErrorKind kSteamCMDNotFound{"steamcmd executable was not found"};
inline const ErrorKind kUE4SSUnsupported{"managed UE4SS install is not supported on this platform"};
inline const ErrorKind kServerFilesMissing{
    "managed server files must be installed before UE4SS can be managed"};
// A job cut short because its Manager is being destroyed (the process is ending).
inline const ErrorKind kInstallJobStopped{"install job stopped: the installer is shutting down"};

// Job kinds.
inline constexpr std::string_view kKindInstall = "install";
inline constexpr std::string_view kKindUpdate = "update";
inline constexpr std::string_view kKindSteamCMD = "steamcmd";
inline constexpr std::string_view kKindUE4SS = "ue4ss";

// The settings of one job (no JSON form). Every job works on a copy with each field trimmed and
// an empty channel read as "stable".
struct Config {
  std::string install_mode;  // "install_new" or "attach_existing"
  std::string install_root;
  std::string steam_cmd_root;
  std::string executable_path;            // the game-server executable an install must produce
  std::string channel;                    // only "stable" exists
  std::string bundled_quento_root;        // the quento payload shipped with the system
  std::string quento_server_instance_id;  // written into the mod's generated config.lua
  // The outbox override's root, written into config.lua as output_root so the mod writes where
  // the outbox consumer looks; empty: the mod's own Runtime/Outbox, the consumer's derived root.
  std::string quento_output_root;

  bool operator==(const Config&) const = default;
};

// One captured output line.
struct OutputLine {
  std::string id;                 // "id": stream name, "-", a number counted across jobs
  std::optional<Time> timestamp;  // "timestamp", when set
  std::string stream;             // "stream": "stdout", "stderr" or "system"
  std::string text;               // "text"

  bool operator==(const OutputLine&) const = default;
};

// The last lines of a job's output. A captured line never changes, so copies of the list share
// the lines: the copy of a job that every change hands to the listener copies pointers, never
// the text of its lines.
class OutputLines {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OutputLine;
    using difference_type = std::ptrdiff_t;
    using pointer = const OutputLine*;
    using reference = const OutputLine&;
    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class OutputLines;
    using Base = std::vector<std::shared_ptr<const OutputLine>>::const_iterator;
    explicit const_iterator(Base at) : at_(at) {}
    Base at_;
  };

  OutputLines() = default;
  OutputLines(std::initializer_list<OutputLine> lines);

  void push_back(OutputLine line);
  // Drops the oldest lines until at most `n` are left.
  void KeepLast(size_t n);

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const OutputLine& operator[](size_t i) const { return *lines_[i]; }
  const OutputLine& back() const { return *lines_.back(); }
  const_iterator begin() const { return const_iterator(lines_.begin()); }
  const_iterator end() const { return const_iterator(lines_.end()); }
  bool operator==(const OutputLines& other) const;

 private:
  std::vector<std::shared_ptr<const OutputLine>> lines_;
};

// One job. A copy handed out never changes afterwards (its output lines are shared, unchanging).
struct JobSummary {
  std::string job_id;                   // "jobId"
  std::string kind;                     // "kind"
  std::string state;                    // "state": queued, running, succeeded, failed
  std::string phase;                    // "phase"
  std::optional<Time> started_at;       // "startedAt", when set
  std::optional<Time> updated_at;       // "updatedAt", when set
  std::optional<Time> completed_at;     // "completedAt", when set
  std::optional<int> progress_percent;  // "progressPercent", when known (0 is written)
  std::string summary;                  // "summary", always
  std::string latest_message;           // "latestMessage", when not empty
  OutputLines raw_output;               // "rawOutput", when not empty: the last 200 lines
  std::string error_message;            // "errorMessage", when not empty
  bool managed_ue4ss_applied = false;   // "managedUe4ssApplied", only when true
  std::string managed_ue4ss_tag;        // "managedUe4ssTag", when not empty
  std::string managed_ue4ss_asset;      // "managedUe4ssAsset", when not empty
  std::string managed_ue4ss_source;     // "managedUe4ssSource", when not empty

  bool operator==(const JobSummary&) const = default;
};

// The answer to status queries and the payload of change notifications.
struct StatusResponse {
  std::optional<JobSummary> current_job;  // "currentJob": the queued or running job
  std::optional<JobSummary> last_job;     // "lastJob": the most recent finished job

  bool operator==(const StatusResponse&) const = default;
};

void WriteJobSummary(JSONWriter& w, const JobSummary& job);
void WriteStatusResponse(JSONWriter& w, const StatusResponse& status);
std::string EncodeJobSummary(const JobSummary& job);
std::string EncodeStatusResponse(const StatusResponse& status);

struct ManagerOptions {
  // Download addresses and the SHA-256 each download must have (lower-case hex; empty: not
  // checked, and the digest is written to the job's output so the operator can pin it).
  std::string steam_cmd_bootstrap_url = config::kDefaultSteamCmdBootstrapURL;
  std::string ue4ss_archive_url = config::kDefaultUE4SSArchiveURL;
  std::string steam_cmd_bootstrap_sha256;
  std::string ue4ss_archive_sha256;
  // Certificates (PEM) that downloads trust instead of the system's store; tests give their own
  // certificate authority. Empty: the system's store.
  std::string ca_pem;
  // A download whose connection is not up within `connect_timeout`, or that moves fewer than
  // `low_speed_limit` bytes per second for `low_speed_time` (a stall: a peer that stops sending,
  // or sends a byte now and then), fails.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds low_speed_time{60};
  long low_speed_limit = 1024;
  // A download is cut past `max_download_bytes`: an archive larger than what the extraction
  // unpacks in all (1 GiB) could never be unpacked, and the real ones are some tens of MiB. And
  // it must end within `download_time_limit`, whatever its pace: a peer that keeps sending just
  // above the stall limit would otherwise hold the job (and the backups it keeps waiting) for
  // as long as it likes. Half an hour fetches the real archives at some 30 KB/s; a link slower
  // than that could not fetch the game server (gigabytes, through SteamCMD) either.
  uint64_t max_download_bytes = 1ull << 30;
  std::chrono::milliseconds download_time_limit{std::chrono::minutes(30)};
  // SteamCMD that prints nothing, on either stream, for this long is taken for hung: its process
  // group is killed and the job fails ("SteamCMD printed nothing for %s; it was stopped"). While
  // it works it prints its progress every few seconds.
  std::chrono::milliseconds steamcmd_silence_limit{std::chrono::minutes(10)};
  // Where archives are downloaded and unpacked; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  // How long the output readers may go on after SteamCMD has exited (a process it left behind
  // may hold its pipes open); after that they take what is buffered and stop.
  std::chrono::milliseconds output_grace{2000};
  // Source of the job instants; null means the system clock.
  std::shared_ptr<Clock> clock;
  // Every file the jobs read, write, copy or remove goes through this; null means the
  // operating system's. (SteamCMD, a process of its own, writes the game's files itself.)
  std::shared_ptr<FileSystem> fs;
  // The server's data directories (resolved): no folder of the game a job writes into may lead
  // into or around one, and no file of one is read under another name.
  std::vector<std::string> data_dirs;

  // The download settings of config.json.
  static ManagerOptions FromConfig(const config::Config& cfg);
};

namespace internal {
class JobState;
}

class Manager {
 public:
  using ChangeListener = std::function<void(const StatusResponse&)>;

  explicit Manager(ManagerOptions options = {});
  // Stops a running job (its SteamCMD is killed, a download abandoned) and joins its thread.
  ~Manager();
  // The same at shutdown, while the job's listener can still record its end: the running job
  // ends failed with kInstallJobStopped at its next step (a copy or an extraction between two
  // entries), its thread is joined, and every later start is refused with kInstallJobStopped.
  void Stop();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installs or replaces the listener. It gets every change of the jobs (queued, each step and
  // output line, the end), outside the lock, on the thread that made the change, so it may call
  // Status; two calls may run at once.
  void SetOnChange(ChangeListener listener);

  // Copies of the current and the last job.
  StatusResponse Status() const;

  // Queue a job and start its thread; the answer is the status right after queuing (the new
  // job "queued" as the current job). A refusal changes nothing: kInstallNotConfigured,
  // kInstallChannelUnsupported, kInstallActionInvalid (checked in this order), then
  // kInstallInProgress while another job is queued or running. StartInstall first requires the
  // mode "install_new".
  Result<StatusResponse> StartInstall(const Config& cfg);
  Result<StatusResponse> StartUpdate(const Config& cfg);
  Result<StatusResponse> StartSteamCMD(const Config& cfg);
  Result<StatusResponse> StartUE4SS(const Config& cfg);

  // The first folder "Mods/Quento" that holds a complete quento payload, looked for in each
  // candidate folder and every folder above it, candidates in order, passing by every one that
  // lies in `game_folders` (the install root and the SteamCMD folder: the game's side, not the
  // program's own); "" when none does.
  std::string ResolveBundledQuentoRoot(const std::vector<std::string>& candidates,
                                       const std::vector<std::string>& game_folders = {}) const;

 private:
  Result<StatusResponse> startOperation(std::string_view kind, const Config& cfg);

  const std::shared_ptr<internal::JobState> state_;
  std::mutex worker_mu_;
  ServiceThread worker_;  // guarded by worker_mu_: the thread of the latest job
  bool stopped_ = false;  // guarded by worker_mu_: Stop was called
};

}  // namespace vesk::install
