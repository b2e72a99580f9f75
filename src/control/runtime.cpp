#include "control/runtime.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/held_folder.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/text.h"
#include "base/wake_queue.h"
#include "broker/broker.h"
#include "control/backup_paths.h"
#include "control/callback_gate.h"
#include "control/console.h"
#include "control/game_clients.h"
#include "control/install_jobs.h"
#include "control/keep_alive.h"
#include "control/keep_alive_state.h"
#include "control/quento_bridge.h"
#include "control/runtime_tracking.h"
#include "control/script_attachments.h"
#include "control/server_views.h"
#include "db/managed_server.h"
#include "db/managed_server_settings.h"
#include "db/managed_startup_args.h"
#include "db/pending_changes.h"
#include "db/store.h"
#include "db/unwritten.h"
#include "eventing/manager.h"
#include "files/logs.h"
#include "files/managed_folders.h"
#include "install/manager.h"
#include "quento/service.h"

namespace vesk::control {
namespace {

// The game's executable folder, judged and held as a managed folder (beneath the install root
// when the executable lies there, else as a folder the operator named), so that the game starts
// from the folder held and not from whatever its path leads to when the process is made.
Result<std::unique_ptr<Directory>> HoldProgramFolder(db::Store& store, std::string_view program) {
  VESK_ASSIGN_OR_RETURN(std::optional<db::ManagedPathConfigDraft> paths, db::ManagedPaths(store));
  const std::string folder = DirPath(program);
  std::string install_root = paths ? std::string(TrimSpace(paths->install_root)) : "";
  if (!PathContains(install_root, folder)) install_root.clear();
  VESK_ASSIGN_OR_RETURN(HeldFolder held, files::GameFoldersOn(nullptr).Hold(
                                             {"managed executable folder", folder, install_root},
                                             WhenMissing::kLeave));
  if (!held.dir) return Fail(runtime::kManagedRuntimeNotConfigured);
  return std::move(held.dir);
}

using std::chrono::nanoseconds;

// The options' clock, else the store's, else the system's.
std::shared_ptr<Clock> ClockOf(const Services& services, const RuntimeOptions& options) {
  if (options.clock) return options.clock;
  if (services.store.options().clock) return services.store.options().clock;
  return SystemClock::Instance();
}

// Sends {"content","logId","nextCursor","type":"logs.tail_chunk"} to every connection (only
// sessions holding "logs.view" receive it).
void PublishLogTailChunk(const Services& services, const files::LogTailChunk& chunk) {
  JSONWriter w;
  // A map-built message: keys in byte order.
  w.BeginObject()
      .Field("content", chunk.content)
      .Field("logId", chunk.log_id)
      .Field("nextCursor", chunk.next_cursor)
      .Field("type", "logs.tail_chunk")
      .EndObject();
  Publish(services, "logs.tail_chunk", w.Take());
}

// The console runs its commands over RCON and sends its changes to every connection; the
// store and the broker outlive the runtime, which joins the console's worker in Close.
std::unique_ptr<ConsoleService> NewConsole(const Services& services, std::shared_ptr<Clock> clock,
                                           Duration limit) {
  auto console = std::make_unique<ConsoleService>(ConsoleOptions{
      .clock = clock,
      .execute =
          [&store = services.store, limit, clock](const ContextPtr& c, std::string_view command) {
            return ExecuteConsoleCommand(store, c, command, limit, clock);
          },
  });
  console->SetOnStateChanged([&broker = services.broker](const ConsoleState& state) {
    JSONWriter w;
    // A map-built message: keys in byte order.
    w.BeginObject().Key("state");
    WriteJSON(w, state);
    w.Field("type", "console.state_changed").EndObject();
    broker.Publish("console.state_changed", w.Take());
  });
  console->SetOnLinePublished([&broker = services.broker](const ConsoleLine& line) {
    JSONWriter w;
    w.BeginObject().Key("line");
    WriteJSON(w, line);
    w.Field("type", "console.output").EndObject();
    broker.Publish("console.output", w.Take());
  });
  return console;
}

RuntimeOptions WithInstallActivity(RuntimeOptions options, const Services& services) {
  if (!options.install_activity) {
    options.install_activity = InstallerJobActivity(services.installer);
  }
  return options;
}

ContextPtr OrBackground(const ContextPtr& c) { return c ? c : Context::Background(); }

JSONValue LaunchAuditDetail(const RuntimeLaunchConfiguration& launch) {
  return JSONValue{{"executablePath", launch.executable_path}, {"arguments", launch.arguments}};
}

// The two pending-change areas a launch applies.
Status ClearLaunchedChanges(db::Store& store) {
  if (!db::ClearPendingChanges(store, {db::kPendingAreaSettings, db::kPendingAreaRuntimeArgs})) {
    return Fail(kPendingChangeClearFailed);
  }
  return {};
}

// Sends "doexit" over a client built from the current settings.
runtime::Supervisor::StopSender DoExitSender(db::Store& store) {
  return [&store](const ContextPtr& c) -> Status {
    VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(store));
    VESK_RETURN_IF_ERROR(client.Shutdown(c, 0, kDefaultShutdownMessage, true));
    return {};
  };
}

// A forced stop of an "external" server whose RCON could not be reached: the supervisor's hard
// stop. Both caches are emptied and the supervisor reconciled first: its last look may have come
// from a list taken just before a server was started by hand in the install root, which a fresh
// list adopts so the hard stop can end it. "Already stopped" counts as success only when the
// server is really gone (probed again); otherwise the RCON failure stands, so that the operator
// is never told "stopped" while the game still runs.
Status HardStopExternal(Runtime& rt, const ContextPtr& c, const Error& rcon_failure) {
  rt.external_probe().Invalidate();
  InvalidateManagedProcessCache(rt);
  const std::shared_ptr<runtime::Supervisor>& supervisor = rt.services().supervisor;
  if (supervisor) supervisor->Reconcile();
  Status stopped = supervisor ? supervisor->Stop(c) : Fail(runtime::kManagedRuntimeAlreadyStopped);
  if (stopped) return {};  // a process was ended
  if (!IsError(stopped.error(), runtime::kManagedRuntimeAlreadyStopped)) return stopped;
  if (!ProbeExternalRuntime(rt, c)) return {};
  return Fail(rcon_failure);
}

}  // namespace

Runtime::Runtime(Services services, RuntimeOptions options)
    : services_(std::move(services)),
      options_(WithInstallActivity(std::move(options), services_)),
      clock_(ClockOf(services_, options_)),
      managed_processes_(std::make_unique<ManagedProcessCache>()),
      external_probe_(std::make_unique<ExternalProbeCache>()),
      keep_alive_state_(std::make_unique<KeepAliveStateRecord>()),
      keep_alive_wake_(std::make_unique<WakeQueue>()),
      install_follow_ups_(std::make_unique<InstallFollowUps>()),
      console_(NewConsole(services_, clock_, options_.runtime.console_command_limit)),
      callbacks_(std::make_shared<CallbackGate>()) {
  // The callbacks run on the services' own threads (and the installer's starters), outside
  // their locks. They reach this object only through the gate, which Close shuts before any
  // member can go.
  const std::shared_ptr<CallbackGate> gate = callbacks_;
  if (services_.installer) {
    services_.installer->SetOnChange([gate, this](const install::StatusResponse& status) {
      gate->Run([&] { PublishInstallStatus(*this, status); });
    });
  }
  if (services_.supervisor) {
    services_.supervisor->SetOnChange([gate, this](const runtime::Snapshot& snapshot) {
      gate->Run([&] { PublishRuntimeStatus(*this, snapshot); });
    });
    services_.supervisor->SetManagedProcessDetector([gate, this](runtime::Freshness freshness) {
      runtime::ProcessDetection detection;
      gate->Run([&] { detection = DetectManagedProcesses(*this, freshness); });
      return detection;
    });
    services_.supervisor->SetProgramFolderHolder(
        [gate, this](std::string_view program) -> Result<std::unique_ptr<Directory>> {
          Result<std::unique_ptr<Directory>> held = Fail(Error("server operations are closed"));
          gate->Run([&] { held = HoldProgramFolder(store(), program); });
          return held;
        });
    reconcile_ = std::make_unique<RuntimeReconcileLoop>(*this);
    keep_alive_ = std::make_unique<KeepAliveLoop>(*this, SupervisorKeepAliveRuntime(*this));
  }
  if (services_.logs) {
    // The tail publishes every chunk of the newest log; it runs until Shutdown.
    services_.logs->SetOnTailChunk([gate, this](const files::LogTailChunk& chunk) {
      gate->Run([&] { PublishLogTailChunk(services_, chunk); });
    });
    services_.logs->Start();
  }
  // Scripts see the runtime view's status from now on ("unknown" once the runtime is closed),
  // and their live server state the supervisor's; without a supervisor they keep the program
  // entry's getter and no runtime adapter.
  if (services_.supervisor && services_.events) {
    services_.events->SetRuntimeStateGetter([gate, this](const ContextPtr& c) {
      std::string status = "unknown";
      gate->Run([&] { status = RuntimeStatusForScripts(*this, c); });
      return status;
    });
    AttachRuntimeToScriptBackend(*services_.events, *this, gate);
  }
  // The outbox consumer's hooks, then its loop.
  if (services_.quento) StartQuentoConsumer(*this, gate);
}

Runtime::~Runtime() { Close(); }

void Runtime::Shutdown() {
  std::lock_guard lock(lifecycle_mu_);
  if (closed_) return;
  if (services_.logs) services_.logs->Stop();
  keep_alive_.reset();
  // No hook of the outbox consumer runs once this returns.
  if (services_.quento) services_.quento->Stop();
  // Queued console commands are dropped; the one in progress ends within its limit.
  console_->Close();
  // A running install, update, SteamCMD or UE4SS job ends now, its end still published (its
  // lock goes with it); none holds the shutdown.
  if (services_.installer) services_.installer->Stop();
}

void Runtime::Close() {
  std::lock_guard lock(lifecycle_mu_);
  if (closed_) return;
  closed_ = true;
  if (services_.logs) {
    services_.logs->Stop();
    services_.logs->SetOnTailChunk(nullptr);
  }
  keep_alive_.reset();
  if (services_.quento) services_.quento->Stop();
  reconcile_.reset();
  console_->Close();
  if (services_.installer) services_.installer->SetOnChange(nullptr);
  if (services_.supervisor) {
    services_.supervisor->SetOnChange(nullptr);
    services_.supervisor->SetManagedProcessDetector(nullptr);
    services_.supervisor->SetProgramFolderHolder(nullptr);
  }
  callbacks_->Close();
}

std::chrono::nanoseconds Runtime::Seconds(int64_t n) const {
  // Saturated far beyond any real wait, so that no operator input can overflow the arithmetic.
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;  // more than a century
  n = std::clamp<int64_t>(n, 0, kMaxSeconds);
  return std::chrono::duration_cast<nanoseconds>(options_.runtime.second) * n;
}

void Runtime::Recover(const db::IntentionalStopState& previous) {
  // The operation's failure is what the caller reports; this one is only logged.
  db::LogIfUnwritten(db::SetIntentionalStopState(store(), previous),
                     "runtime: restore the intentional stop state (active {}) after a failed "
                     "operation",
                     previous.active);
  PublishRuntimeStatus(*this, SupervisorSnapshot());
}

runtime::Snapshot Runtime::CurrentStatus() {
  if (!services_.supervisor) return runtime::Snapshot{std::string(runtime::kStatusStopped)};
  services_.supervisor->Reconcile();
  return services_.supervisor->Snapshot();
}

runtime::Snapshot Runtime::SupervisorSnapshot() const {
  return services_.supervisor ? services_.supervisor->Snapshot()
                              : runtime::Snapshot{std::string(runtime::kStatusStopped)};
}

bool Runtime::SupervisorActive() const {
  return services_.supervisor && services_.supervisor->IsRunning();
}

db::RuntimeSnapshot Runtime::View(const ContextPtr& c) {
  return RuntimeSnapshotOf(*this, OrBackground(c), CurrentStatus());
}

void Runtime::WakeKeepAlive() {
  if (services_.supervisor) keep_alive_wake_->Wake();
}

void Runtime::ReconcileKeepAlive() { control::ReconcileKeepAlive(*this, Context::Background()); }

Status Runtime::Start(const ContextPtr& c, const db::SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(RuntimeLaunchConfiguration launch, Launch(c));
  RecordAudit(services_, "runtime.start", LaunchAuditDetail(launch), actor);
  return {};
}

Status Runtime::StartForScript(const ContextPtr& c) {
  VESK_RETURN_IF_ERROR(Launch(c));
  return {};
}

Result<RuntimeLaunchConfiguration> Runtime::Launch(const ContextPtr& c) {
  auto launch = RuntimeLaunchConfig(store());
  if (!launch) return Fail(launch.error().AlsoIs(kLaunchConfigFailed));
  if (View().status == runtime::kStatusExternal) return Fail(kRuntimeExternalActive);
  auto [op, cancel] = Context::WithTimeout(OrBackground(c), options_.runtime.start_limit, clock_);
  auto previous = db::SetIntentionalStopState(store(), db::IntentionalStopState{});
  if (!previous) {
    cancel();
    return Fail(previous.error().AlsoIs(kRuntimeStateUpdateFailed));
  }
  Status started = services_.supervisor
                       ? services_.supervisor->Start(op, launch->executable_path, launch->arguments)
                       : Fail(kNoSupervisor);
  cancel();
  if (!started) {
    Recover(*previous);
    return Fail(started.error());
  }
  VESK_RETURN_IF_ERROR(ClearLaunchedChanges(store()));
  PublishOperatorState(*this);
  return launch;
}

Status Runtime::Stop(const ContextPtr& c, const StopRequest& request,
                     const db::SessionContext& actor) {
  const bool external = View().status == runtime::kStatusExternal;
  auto settings = db::GetManagedServerSettingsDocument(store());
  if (!settings) return Fail(settings.error().AlsoIs(kServerSettingsUnavailable));
  if (!request.force && request.warning_seconds < 0) return Fail(kShutdownWarningInvalid);
  std::string message(TrimSpace(request.message));
  if (message.empty()) message = kDefaultShutdownMessage;

  auto previous = db::SetIntentionalStopState(
      store(), db::IntentionalStopState{true, actor.user.username, store().Now()});
  if (!previous) return Fail(previous.error().AlsoIs(kRuntimeStateUpdateFailed));

  Status stopped = request.force
                       ? StopForced(c, external)
                       : StopGraceful(c, external, settings->values.graceful_shutdown_wait_seconds,
                                      request.warning_seconds, message);
  if (!stopped) {
    Recover(*previous);
    return stopped;
  }
  if (request.force) {
    RecordAudit(services_, "runtime.stop", JSONValue{{"status", "stopped"}, {"force", true}},
                actor);
    return {};
  }
  if (external) PublishRuntimeStatus(*this, SupervisorSnapshot());
  RecordAudit(services_, "runtime.stop",
              JSONValue{{"status", "stopping"},
                        {"force", false},
                        {"warningSeconds", request.warning_seconds},
                        {"message", message}},
              actor);
  return {};
}

Status Runtime::StopForced(const ContextPtr& c, bool external) {
  const RuntimeTimings& t = options_.runtime;
  auto [op, cancel] = Context::WithTimeout(OrBackground(c), t.forced_stop_limit, clock_);
  Status stopped;
  if (external) {
    stopped =
        RequestExternalRuntimeStop(*this, op, nanoseconds(0), 0, kDefaultShutdownMessage, true);
    if (!stopped && IsRCONUnavailableError(stopped.error())) {
      stopped = HardStopExternal(*this, op, stopped.error());
    }
    // Whatever ended it, an outside server's forced stop is answered as the RCON step's.
    if (!stopped) stopped = Fail(stopped.error().AlsoIs(kRCONStepFailed));
  } else {
    const std::shared_ptr<runtime::Supervisor>& supervisor = services_.supervisor;
    GracefulStopFn graceful = [&supervisor](const ContextPtr& gc, nanoseconds grace,
                                            runtime::Supervisor::StopSender send) {
      if (!supervisor) return Status(Fail(kNoSupervisor));
      return supervisor->RequestGracefulStop(gc, grace, std::move(send));
    };
    HardStopFn hard = [&supervisor](const ContextPtr& hc) {
      if (!supervisor) return Status(Fail(kNoSupervisor));
      return supervisor->Stop(hc);
    };
    stopped = StopManagedRuntimeImmediately(op, t.immediate_stop_grace, graceful, hard,
                                            DoExitSender(store()));
  }
  cancel();
  return stopped;
}

Status Runtime::StopGraceful(const ContextPtr& c, bool external, int64_t wait_seconds,
                             int64_t warning_seconds, const std::string& message) {
  const RuntimeTimings& t = options_.runtime;
  const nanoseconds wait = Seconds(wait_seconds);
  const nanoseconds limit = std::max<nanoseconds>(
      t.minimum_limit,
      wait + Seconds(warning_seconds) + std::chrono::duration_cast<nanoseconds>(t.stop_extra));
  auto [op, cancel] = Context::WithTimeout(OrBackground(c), limit, clock_);
  Status stopped;
  if (external) {
    stopped = RequestExternalRuntimeStop(*this, op, wait, warning_seconds, message, false);
  } else if (services_.supervisor) {
    db::Store& store = this->store();
    stopped = services_.supervisor->RequestGracefulStop(
        op, wait, [&store, warning_seconds, &message](const ContextPtr& sc) -> Status {
          VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(store));
          VESK_RETURN_IF_ERROR(client.Shutdown(sc, warning_seconds, message, false));
          return {};
        });
  } else {
    stopped = Fail(kNoSupervisor);
  }
  cancel();
  // Whatever refused the stop, it counts as the shutdown command's failure.
  if (!stopped) return Fail(stopped.error().AlsoIs(kRCONStepFailed));
  return {};
}

Status Runtime::Restart(const ContextPtr& c, const db::SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(RuntimeLaunchConfiguration launch, Relaunch(c, true));
  RecordAudit(services_, "runtime.restart", LaunchAuditDetail(launch), actor);
  return {};
}

Status Runtime::RestartForScript(const ContextPtr& c) {
  VESK_RETURN_IF_ERROR(Relaunch(c, false));
  return {};
}

Result<RuntimeLaunchConfiguration> Runtime::Relaunch(const ContextPtr& c, bool allow_external) {
  auto launch = RuntimeLaunchConfig(store());
  if (!launch) return Fail(launch.error().AlsoIs(kLaunchConfigFailed));
  auto settings = db::GetManagedServerSettingsDocument(store());
  if (!settings) return Fail(settings.error().AlsoIs(kServerSettingsUnavailable));
  const bool external = View().status == runtime::kStatusExternal;
  if (external && !allow_external) return Fail(kRuntimeExternalActive);

  const RuntimeTimings& t = options_.runtime;
  const nanoseconds limit = std::max<nanoseconds>(
      t.minimum_limit, Seconds(settings->values.graceful_shutdown_wait_seconds) +
                           std::chrono::duration_cast<nanoseconds>(t.restart_extra));
  auto [op, cancel] = Context::WithTimeout(OrBackground(c), limit, clock_);
  auto previous = db::SetIntentionalStopState(store(), db::IntentionalStopState{});
  if (!previous) {
    cancel();
    return Fail(previous.error().AlsoIs(kRuntimeStateUpdateFailed));
  }

  auto fail = [&](Error err) -> Result<RuntimeLaunchConfiguration> {
    cancel();
    Recover(*previous);
    return Fail(std::move(err));
  };
  const std::shared_ptr<runtime::Supervisor>& supervisor = services_.supervisor;
  if (external) {
    // The outside server's stop and the launch are one supervisor operation: a keep-alive pass
    // that finds the game down in between cannot start it under the restart.
    runtime::Supervisor::StopStep stop_outside = [this](const ContextPtr& sc) -> Status {
      auto client = RCONClient(store());
      if (!client) return Fail(client.error().AlsoIs(kRCONStepFailed));
      if (auto sent = client->Shutdown(sc, 0, kRestartShutdownMessage, false); !sent) {
        return Fail(sent.error().AlsoIs(kRCONStepFailed));
      }
      return WaitForExternalRuntimeToStop(*this, sc);
    };
    Status restarted =
        supervisor
            ? supervisor->RestartAfter(op, stop_outside, launch->executable_path, launch->arguments)
            : Fail(kNoSupervisor);
    if (!restarted) return fail(restarted.error());
  } else {
    Status restarted = supervisor
                           ? supervisor->Restart(op, launch->executable_path, launch->arguments)
                           : Fail(kNoSupervisor);
    if (!restarted) return fail(restarted.error());
  }
  cancel();
  VESK_RETURN_IF_ERROR(ClearLaunchedChanges(store()));
  PublishOperatorState(*this);
  return launch;
}

Status Runtime::StopForScript(const ContextPtr& c) {
  // Scripts act without an actor: the mark names no one.
  auto previous = db::SetIntentionalStopState(
      store(), db::IntentionalStopState{.active = true, .by = "", .at = store().Now()});
  if (!previous) return Fail(previous.error().AlsoIs(kRuntimeStateUpdateFailed));
  Status stopped =
      services_.supervisor ? services_.supervisor->Stop(OrBackground(c)) : Fail(kNoSupervisor);
  if (!stopped) {
    Recover(*previous);
    return stopped;
  }
  return {};
}

Result<RuntimeLaunchConfiguration> RuntimeLaunchConfig(db::Store& store) {
  VESK_ASSIGN_OR_RETURN(palworld::ManagedStartupArgsDocument doc,
                        db::GetManagedStartupArgsDocument(store));
  std::string path(TrimSpace(doc.executable_path));
  if (path.empty()) return Fail(runtime::kManagedRuntimeNotConfigured);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return Fail(runtime::kManagedRuntimeNotConfigured);
    }
    return Failf("stat {}: {}", path, ec.message());
  }
  return RuntimeLaunchConfiguration{std::move(path), std::move(doc.launch_preview)};
}

void PublishRuntimeStatus(Runtime& rt, const runtime::Snapshot& snapshot) {
  db::RuntimeSnapshot view = RuntimeSnapshotOf(rt, Context::Background(), snapshot);
  JSONWriter w;
  // A map-built message: keys in byte order.
  w.BeginObject().Key("runtime");
  db::WriteRuntimeSnapshot(w, view);
  w.Field("type", "runtime.status_changed").EndObject();
  Publish(rt.services(), "runtime.status_changed", w.Take());
  PublishOperatorState(rt);
  rt.WakeKeepAlive();
}

Status StopManagedRuntimeImmediately(const ContextPtr& c, nanoseconds grace,
                                     const GracefulStopFn& graceful, const HardStopFn& hard,
                                     runtime::Supervisor::StopSender send_doexit) {
  Status stopped = graceful(c, grace, std::move(send_doexit));
  if (stopped) return {};
  // The command could not get through: end the process tree directly.
  if (IsRCONUnavailableError(stopped.error())) return hard(c);
  return stopped;
}

Status RequestExternalRuntimeStop(Runtime& rt, const ContextPtr& c, nanoseconds wait,
                                  int64_t warning_seconds, std::string_view message, bool force) {
  const ContextPtr& outer = c ? c : Context::Background();
  VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(rt.store()));
  VESK_RETURN_IF_ERROR(client.Shutdown(outer, warning_seconds, message, force));
  if (force) return WaitForExternalRuntimeToStop(rt, outer);
  if (wait.count() <= 0) return {};
  // The graceful wait runs on the runtime's clock.
  auto [waiting, cancel] = Context::WithTimeout(outer, wait, rt.shared_clock());
  Status gone = WaitForExternalRuntimeToStop(rt, waiting);
  cancel();
  if (gone) return {};
  if (!IsError(gone.error(), kDeadlineExceeded) && !IsError(gone.error(), kContextCanceled)) {
    return gone;
  }
  VESK_RETURN_IF_ERROR(client.Shutdown(outer, 0, message, true));
  return WaitForExternalRuntimeToStop(rt, outer);
}

}  // namespace vesk::control
