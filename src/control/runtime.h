// The managed game server as the system controls it: start, stop and restart, the runtime view,
// and what keeps them honest in the background (the reconcile loop that keeps the supervisor in
// line with the processes, the keep-alive loop, the caches of the process list and of the
// outside-server probe, the listeners of the supervisor, the installer and the outbox consumer).
// The API's runtime endpoints call it; so do the scheduler, the script backend and the backups,
// with no HTTP request anywhere.
//
// Each operation tells two cases apart by the runtime view: "external" (a server the system did
// not launch, controlled through RCON with the supervisor as fallback of a forced stop) and
// everything else (the managed server, controlled through the supervisor). Every operation keeps
// the intentional-stop mark that the keep-alive loop reads, and puts the previous mark back when
// it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/options.h"
#include "control/services.h"
#include "db/account_types.h"
#include "db/server_snapshot_types.h"
#include "runtime/supervisor.h"

namespace vesk {
class WakeQueue;
}
namespace vesk::db {
struct IntentionalStopState;
}

namespace vesk::control {

class CallbackGate;
class ConsoleService;
class ExternalProbeCache;
class InstallFollowUps;
class KeepAliveLoop;
class KeepAliveStateRecord;
class ManagedProcessCache;
class RuntimeReconcileLoop;

inline constexpr std::string_view kDefaultShutdownMessage =
    "Server shutdown requested by an operator.";
inline constexpr std::string_view kRestartShutdownMessage =
    "Server restart requested by an operator.";

// Why an operation failed outside the supervisor's own refusals (runtime::kManagedRuntime*), a
// passed deadline (kDeadlineExceeded) and the game clients' failures, which come through as
// they are. The last two are identities added to the failure of a step, its text unchanged.
inline const ErrorKind kNoSupervisor{"managed runtime supervisor is not available"};
inline const ErrorKind kRuntimeExternalActive{"the game server is running outside the system"};
// What an operator (or a script) is told when kRuntimeExternalActive refuses a start.
inline constexpr std::string_view kRuntimeExternalActiveMessage =
    "The Palworld server is already running outside VESK. Stop it there before asking VESK to "
    "start it.";
inline const ErrorKind kShutdownWarningInvalid{"shutdown warning must be zero or greater"};
inline const ErrorKind kRuntimeStateUpdateFailed{"managed runtime state could not be updated"};
inline const ErrorKind kServerSettingsUnavailable{"managed server settings could not be loaded"};
// The operation succeeded; clearing the pending changes it applied did not.
inline const ErrorKind kPendingChangeClearFailed{"pending changes could not be updated"};
// Added to a failure of RuntimeLaunchConfig.
inline const ErrorKind kLaunchConfigFailed{"managed runtime configuration could not be loaded"};
// Added to a failure of a step that goes through the game's RCON port.
inline const ErrorKind kRCONStepFailed{"rcon step failed"};

struct RuntimeLaunchConfiguration {
  std::string executable_path;
  std::vector<std::string> arguments;
};

struct StopRequest {
  // The countdown the game announces before a graceful stop; zero or more unless forced.
  int64_t warning_seconds = 0;
  // What the game tells its players; blank (after trimming) means kDefaultShutdownMessage.
  std::string message;
  // End the server at once ("doexit", else the process tree) instead of asking it to shut down.
  bool force = false;
};

class Runtime {
 public:
  // Holds the services until Close. With a supervisor it becomes the supervisor's change
  // listener (publishing "runtime.status_changed") and managed-process detector, and starts the
  // reconcile and keep-alive loops. With an installer it becomes the installer's change listener
  // (publishing "job.updated"). With a log service it becomes the tail's listener (publishing
  // "logs.tail_chunk") and starts the tail. With an outbox consumer it installs the consumer's
  // hooks and starts it.
  Runtime(Services services, RuntimeOptions options = {});
  // Close.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops what must not outlive the start of a shutdown: the game log tail, the keep-alive loop (so
  // that no game server is started then), the outbox consumer, after its pass in progress, and
  // the console, whose queued commands are dropped after the one in progress, and the installer's
  // running job (install::Manager::Stop). The reconcile loop runs on until Close.
  void Shutdown();
  // Shutdown, ends the reconcile loop, leaves the services' listeners and waits for the
  // callbacks already running; later callbacks do nothing. The game keeps running. Only the
  // first call does anything (a later Runtime over the same services keeps its listeners).
  void Close();

  // The operations. `c` bounds each (null: only its own limits; the API passes the request's
  // context, which ends when the client goes away). `actor` is who asked: the audit entry's
  // actor and the intentional stop's "by" (an empty session: no actor). On success each has
  // published the new state and written its audit entry.
  Status Start(const ContextPtr& c, const db::SessionContext& actor);
  Status Stop(const ContextPtr& c, const StopRequest& request, const db::SessionContext& actor);
  Status Restart(const ContextPtr& c, const db::SessionContext& actor);

  // The operations of scripts (the script backend's runtime adapter), with no actor and no
  // audit entry of their own (the run's calls are audited). StartForScript is Start;
  // RestartForScript is Restart of the managed server, an "external" one refused with
  // kRuntimeExternalActive as Start refuses it. StopForScript sets the intentional-stop mark
  // (active, now, no one) and stops through the supervisor on `c`, putting the previous mark
  // back when that fails.
  Status StartForScript(const ContextPtr& c);
  Status RestartForScript(const ContextPtr& c);
  Status StopForScript(const ContextPtr& c);

  // The runtime view of the supervisor's state after reconciling it (with "external" for a
  // server the probes find; `c` bounds the probe).
  db::RuntimeSnapshot View(const ContextPtr& c = nullptr);
  // The supervisor reconciled, then its snapshot; "stopped" without a supervisor.
  runtime::Snapshot CurrentStatus();
  // The supervisor's snapshot as it stands; "stopped" without a supervisor.
  runtime::Snapshot SupervisorSnapshot() const;
  // The supervisor's status is active (never true without one).
  bool SupervisorActive() const;

  // Wakes the keep-alive loop for a pass (nothing without a supervisor).
  void WakeKeepAlive();
  // One keep-alive pass over the supervisor on the caller's thread (nothing without one).
  void ReconcileKeepAlive();

  const Services& services() const { return services_; }
  db::Store& store() const { return services_.store; }
  const RuntimeOptions& options() const { return options_; }
  const Clock& clock() const { return *clock_; }
  // The same clock, for the contexts whose deadlines run on it.
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  ManagedProcessCache& managed_processes() { return *managed_processes_; }
  ExternalProbeCache& external_probe() { return *external_probe_; }
  KeepAliveStateRecord& keep_alive_state() { return *keep_alive_state_; }
  WakeQueue& keep_alive_wake() { return *keep_alive_wake_; }
  InstallFollowUps& install_follow_ups() { return *install_follow_ups_; }
  // The RCON console queue; its messages go to every connection ("console.state_changed",
  // "console.output").
  ConsoleService& console() { return *console_; }

 private:
  // `n` seconds of the configured unit.
  std::chrono::nanoseconds Seconds(int64_t n) const;
  // Start and Restart up to their audit entry; the launch configuration they used.
  Result<RuntimeLaunchConfiguration> Launch(const ContextPtr& c);
  Result<RuntimeLaunchConfiguration> Relaunch(const ContextPtr& c, bool allow_external);
  // Puts back the mark that was there before the operation and publishes the state as it is.
  void Recover(const db::IntentionalStopState& previous);
  Status StopForced(const ContextPtr& c, bool external);
  Status StopGraceful(const ContextPtr& c, bool external, int64_t wait_seconds,
                      int64_t warning_seconds, const std::string& message);

  const Services services_;
  const RuntimeOptions options_;
  const std::shared_ptr<Clock> clock_;
  const std::unique_ptr<ManagedProcessCache> managed_processes_;
  const std::unique_ptr<ExternalProbeCache> external_probe_;
  const std::unique_ptr<KeepAliveStateRecord> keep_alive_state_;
  // Room for one pending wake-up of the keep-alive loop.
  const std::unique_ptr<WakeQueue> keep_alive_wake_;
  const std::unique_ptr<InstallFollowUps> install_follow_ups_;
  const std::unique_ptr<ConsoleService> console_;
  // Open while the services' callbacks may reach this object.
  const std::shared_ptr<CallbackGate> callbacks_;
  // Shutdown and Close one at a time.
  std::mutex lifecycle_mu_;
  bool closed_ = false;                              // guarded by lifecycle_mu_
  std::unique_ptr<RuntimeReconcileLoop> reconcile_;  // guarded by lifecycle_mu_ after the start
  std::unique_ptr<KeepAliveLoop> keep_alive_;        // guarded by lifecycle_mu_ after the start
};

// The executable (which must exist) and the launch arguments of the startup-argument document.
// palworld::kManagedStartupArgsUnavailable without a record; runtime::kManagedRuntimeNotConfigured
// for a blank or missing executable.
Result<RuntimeLaunchConfiguration> RuntimeLaunchConfig(db::Store& store);

// Broadcasts {"runtime":<view>,"type":"runtime.status_changed"}, then the operator state, and
// wakes the keep-alive loop. The supervisor's listener.
void PublishRuntimeStatus(Runtime& rt, const runtime::Snapshot& snapshot);

// Ends the managed server at once: a graceful stop with a short grace whose stop command is
// "doexit"; when that command cannot get through over RCON, the hard stop. Any other failure
// (such as "managed runtime is already stopped") is returned.
using GracefulStopFn = std::function<Status(const ContextPtr&, std::chrono::nanoseconds,
                                            runtime::Supervisor::StopSender)>;
using HardStopFn = std::function<Status(const ContextPtr&)>;
Status StopManagedRuntimeImmediately(const ContextPtr& c, std::chrono::nanoseconds grace,
                                     const GracefulStopFn& graceful, const HardStopFn& hard,
                                     runtime::Supervisor::StopSender send_doexit);

// Asks a server outside the system's control to shut down over RCON ("doexit" when forced, else
// "shutdown <warning> <message>") and waits for it to go: forced until it is gone; graceful up
// to `wait` and then with "doexit" until it is gone; a graceful stop without wait not at all.
Status RequestExternalRuntimeStop(Runtime& rt, const ContextPtr& c, std::chrono::nanoseconds wait,
                                  int64_t warning_seconds, std::string_view message, bool force);

}  // namespace vesk::control
