// The process supervisor: owns the one game-server process the system manages. It launches the
// server executable, follows the launcher's hand-off to the real server process, adopts a
// server started outside the system, watches whatever it tracks, stops and restarts it, and
// reports every change of its state to one listener. It keeps nothing on disk: after the
// manager restarts, the next Reconcile finds a running server through the detector.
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

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "runtime/process.h"

namespace vesk::runtime {

inline const ErrorKind kManagedRuntimeBusy{"managed runtime operation already in progress"};
inline const ErrorKind kManagedRuntimeAlreadyActive{"managed runtime is already active"};
inline const ErrorKind kManagedRuntimeAlreadyStopped{"managed runtime is already stopped"};
inline const ErrorKind kManagedRuntimeNotConfigured{"managed runtime is not configured"};
// A stop ended what it tracked and every game-server process it then found, and one still runs.
inline const ErrorKind kManagedRuntimeStillRunning{"managed runtime is still running"};
// Added to the failure of a restart's launch after its stop ended the server: the game is down.
inline const ErrorKind kManagedRuntimeRestartNotStarted{
    "managed runtime was stopped for the restart but not started again"};

// Statuses. The active ones are running, external, stopping and restarting.
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusExternal = "external";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusRestarting = "restarting";
inline constexpr std::string_view kStatusError = "error";

bool IsActiveStatus(std::string_view status);

// A copy of the supervisor's state; shares nothing with it.
struct Snapshot {
  std::string status;                 // "status"
  std::optional<int> pid;             // "pid", omitted when absent
  std::optional<Time> started_at;     // "startedAt", omitted when absent
  std::optional<Time> last_exit_at;   // "lastExitAt", omitted when absent
  std::optional<int> last_exit_code;  // "lastExitCode", omitted when absent
  // "lastExitSummary", omitted when empty: when the game server this supervisor started ended
  // without a stop or restart asked of it, one sentence with how long it ran and its exit code
  // (or why that code is not the game server's); the console has printed it too. Empty after
  // an exit that was asked for.
  std::string last_exit_summary;
  bool adopted = false;  // "adopted", omitted when false

  bool operator==(const Snapshot&) const = default;
};

void WriteSnapshot(JSONWriter& w, const Snapshot& s);
std::string EncodeSnapshot(const Snapshot& s);

// How recent a list of the managed processes a caller needs. Views, reconciles and the hand-off
// search may take one the detector kept for a moment (kCached); a stop looks for what it has to
// end, and decides that nothing runs any more, only from a list taken now (kFresh): a kept list
// can be older than a server that came up just before the stop.
enum class Freshness { kCached, kFresh };

struct SupervisorOptions {
  // Null means SystemProcessControl().
  std::shared_ptr<ProcessControl> processes;
  // Source of the recorded instants and of the watchers' sleeps (hand-off search, adopted
  // server, stop watch); null means the system clock. A graceful stop's grace runs on the
  // clock of the caller's context, as its deadline does.
  std::shared_ptr<Clock> clock;
  // How long after a launched process ended the launcher's successor is looked for, and how
  // often.
  std::chrono::milliseconds handoff_window{5000};
  std::chrono::milliseconds handoff_interval{250};
  // How often an adopted process is checked.
  std::chrono::milliseconds adopted_interval{2000};
  // How long a graceful stop without grace period waits before settling the status.
  std::chrono::milliseconds stop_watch{120000};
  // Called by a restart once the server is down and before it launches again, inside the
  // operation. Only tests set it (to run what may meet the restart in that gap).
  std::function<void()> on_restart_stopped;
};

class Supervisor {
 public:
  using ChangeListener = std::function<void(const runtime::Snapshot&)>;
  // The managed game-server processes running now and whether detection was possible; with
  // kFresh from a list taken by this call.
  using ProcessDetector = std::function<ProcessDetection(Freshness)>;
  // Asks the game to shut down (a console command); gets the caller's context.
  using StopSender = std::function<Status(const ContextPtr&)>;
  // Holds the folder of the program about to be started (judged as a managed folder); its
  // refusal fails the start.
  using ProgramFolderHolder = std::function<Result<std::unique_ptr<Directory>>(std::string_view)>;

  explicit Supervisor(SupervisorOptions options = {});
  // Stops and joins the watcher threads; a running game keeps running.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Installs or replaces the listener. It is called once per change, outside the state lock,
  // on the thread that made the change; two calls may run at once.
  void SetOnChange(ChangeListener listener);
  // Installs or replaces the detector. Without one, detection is not possible.
  void SetManagedProcessDetector(ProcessDetector detector);
  // Installs or replaces the holder. With one, a launch starts the game from its held folder
  // (the working folder set from the descriptor, the program run by its name there); without
  // one, by the program's path.
  void SetProgramFolderHolder(ProgramFolderHolder holder);

  runtime::Snapshot Snapshot() const;
  // The status is active.
  bool IsRunning() const;

  // Lines the state up with the processes the detector sees: adopts a server started outside
  // the system, follows a replaced process id, ends tracking of an adopted server that is gone.
  void Reconcile();

  // The context bounds only the waits of Stop, RequestGracefulStop and Restart (and is handed
  // to the stop sender); a launch never depends on it and the game outlives the caller.
  // While the launcher's hand-off is being followed (the launcher has ended, its server not yet
  // found), the three first wait for it to settle: until then the server the launcher started
  // is known to no one, so a stop could neither reach it nor tell that it still runs. A stop
  // then acts on the server found, or answers "already stopped" when none came up.
  // The three look at the processes afresh (never through the detector's kept list): to line the
  // state up before they act, to find what to end, and once tracking ended to decide that the
  // server stopped. A stop (a restart before it launches) succeeds only when no managed process
  // is left; one that outlives being ended is adopted as "external" and the operation fails with
  // kManagedRuntimeStillRunning.
  Status Start(const ContextPtr& ctx, std::string_view path, const std::vector<std::string>& args);
  Status Stop(const ContextPtr& ctx);
  Status RequestGracefulStop(const ContextPtr& ctx, std::chrono::nanoseconds grace,
                             StopSender send_stop);
  Status Restart(const ContextPtr& ctx, std::string_view path,
                 const std::vector<std::string>& args);
  // The restart of a server this supervisor does not control: `stop_first` brings it down (and
  // waits for it to go), then the launch as Start's. One operation from the first step to the
  // launch, so that no other start (keep-alive's) comes between; `stop_first`'s failure is
  // returned as it is.
  using StopStep = std::function<Status(const ContextPtr&)>;
  Status RestartAfter(const ContextPtr& ctx, const StopStep& stop_first, std::string_view path,
                      const std::vector<std::string>& args);

 private:
  class ExitSignal;
  struct Watcher;

  runtime::Snapshot snapshotLocked() const;
  Time now() const;
  void emitChange();
  ProcessDetection detectManaged(Freshness freshness = Freshness::kCached);
  void reconcile(Freshness freshness);
  void updateTrackedPID(int pid);
  Status terminateTracked();
  void terminateManagedLeftovers();
  // After the processes of a fresh look were ended: a fresh look again when there were any, so
  // that the list the detector keeps for the others is not the one of just before they went.
  void lookAgainAfterEnding(const ProcessDetection& ended);
  // Ends tracking with `code`. `exited` is the program whose exit gave the code (the launched
  // one), empty when none did (an adopted server that is gone), and `ended` when it ended (now
  // when not given): what an exit nobody asked for is described by.
  void finishTracking(uint64_t gen, int code, bool error, std::string_view exited = "",
                      std::optional<Time> ended = std::nullopt);
  Status launch(std::string_view path, const std::vector<std::string>& args);
  void waitForExit(const std::stop_token& stop, int pid, uint64_t gen);
  // Looks for the server a launcher left behind; the launcher itself (`exited_pid`) never
  // counts, even where a detector's cached list still holds it.
  std::optional<ProcessInfo> awaitManagedHandoff(const std::stop_token& stop, uint64_t gen,
                                                 int exited_pid);
  void adoptHandoff(uint64_t gen, const ProcessInfo& found);
  void adoptExternal(int pid);
  void watchAdopted(const std::stop_token& stop, uint64_t gen);
  Result<std::shared_ptr<ExitSignal>> beginStop();
  void abortStop(uint64_t gen);
  void watchStopRequest(const std::stop_token& stop, uint64_t gen);
  // Waits for the exit signal; the context's error when it ends first.
  Status awaitExit(const ContextPtr& ctx, const std::shared_ptr<ExitSignal>& signal);
  // Once a stop has ended tracking: what a fresh look finds is ended and looked for again.
  // Success when nothing is left (or nothing can be looked for); else kManagedRuntimeStillRunning
  // with the server adopted as a reconcile would.
  Status confirmStopped();
  // Waits until no hand-off is being followed; the context's error when it ends first.
  Status awaitHandoffSettled(const ContextPtr& ctx);
  void startWatcher(std::function<void(const std::stop_token&)> body);
  // The launch that ends a restart whose stop has ended a server (`stopped`): a failure, the
  // refusal of a server found running included, then says that the game is down.
  Status relaunch(bool stopped, std::string_view path, const std::vector<std::string>& args);

  const SupervisorOptions options_;
  const std::shared_ptr<ProcessControl> processes_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  // Only ever try-locked: one operation at a time, a second one fails at once.
  std::mutex op_mu_;
  std::optional<int> process_;           // guarded by mu_: the launched child we track
  std::optional<LaunchCommand> cmd_;     // guarded by mu_: how it was launched
  std::shared_ptr<ExitSignal> wait_ch_;  // guarded by mu_: fired once tracking ends
  // guarded by mu_: set while the launcher's successor is looked for, fired once that ends
  std::shared_ptr<ExitSignal> handoff_;
  bool stop_sent_ = false;  // guarded by mu_
  // guarded by mu_: the tracked tree is being ended (not only asked to stop)
  bool ending_ = false;
  bool adopted_ = false;                // guarded by mu_
  uint64_t gen_ = 0;                    // guarded by mu_
  std::string status_{kStatusStopped};  // guarded by mu_
  std::optional<int> pid_;              // guarded by mu_
  std::optional<Time> started_at_;      // guarded by mu_
  std::optional<Time> last_exit_at_;    // guarded by mu_
  std::optional<int> last_exit_code_;   // guarded by mu_
  std::string last_exit_summary_;       // guarded by mu_
  ChangeListener on_change_;            // guarded by mu_
  ProcessDetector detect_;              // guarded by mu_
  ProgramFolderHolder hold_folder_;     // guarded by mu_

  std::mutex watchers_mu_;
  std::vector<std::unique_ptr<Watcher>> watchers_;  // guarded by watchers_mu_
  bool closing_ = false;                            // guarded by watchers_mu_
};

}  // namespace vesk::runtime
