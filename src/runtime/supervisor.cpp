#include "runtime/supervisor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/log.h"
#include "base/path.h"
#include "base/service_thread.h"
#include "base/text.h"
#include "base/wake_queue.h"
#include "runtime/process_internal.h"

namespace vesk::runtime {
namespace {

// The pauses before a failed watcher starts again: short, as an exit waits on it.
constexpr std::chrono::milliseconds kWatcherFirstPause{250};
constexpr std::chrono::milliseconds kWatcherMaxPause{5000};

// The launcher the game's Windows layout starts: it hands over to the server it starts and
// ends, so its exit code is its own, never the game server's.
bool IsLauncher(std::string_view program) { return ToLower(BasePath(program)) == "palserver.exe"; }

// One sentence on an end of the game server this supervisor started that no stop or restart
// asked for: how long it ran and the exit code, or why the code recorded is not the game
// server's. `exited` is the launched program whose exit gave `code`, empty when the server
// ended unseen (one the launcher handed over to: not a child of this process).
std::string DescribeUnaskedExit(Duration ran, int code, std::string_view exited, int pid) {
  const std::string when = FormatDuration(ran) + " after its start without being asked to";
  if (exited.empty()) {
    return fmt::format(
        "The game server (process {}) stopped {}; its exit code is not known (the launcher "
        "started it), 0 is recorded.",
        pid, when);
  }
  if (IsLauncher(exited)) {
    return fmt::format(
        "The game server stopped {}; exit code {} is that of the launcher {}, not of the game "
        "server, whose own code is not known.",
        when, code, BasePath(exited));
  }
  return fmt::format("The game server stopped {}; exit code {}.", when, code);
}

bool Listed(const ProcessDetection& d, std::optional<int> pid) {
  if (!pid) return false;
  for (const ProcessInfo& p : d.processes) {
    if (p.pid == *pid) return true;
  }
  return false;
}

}  // namespace

bool IsActiveStatus(std::string_view status) {
  return status == kStatusRunning || status == kStatusExternal || status == kStatusStopping ||
         status == kStatusRestarting;
}

void WriteSnapshot(JSONWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Field("status", s.status);
  if (s.pid) w.Field("pid", *s.pid);
  if (s.started_at) w.Field("startedAt", ToTS(*s.started_at));
  if (s.last_exit_at) w.Field("lastExitAt", ToTS(*s.last_exit_at));
  if (s.last_exit_code) w.Field("lastExitCode", *s.last_exit_code);
  if (!s.last_exit_summary.empty()) w.Field("lastExitSummary", s.last_exit_summary);
  if (s.adopted) w.Field("adopted", true);
  w.EndObject();
}

std::string EncodeSnapshot(const Snapshot& s) {
  JSONWriter w;
  WriteSnapshot(w, s);
  return w.Take();
}

// One-shot signal fired when tracking ends. A waiter takes its reference under the state lock
// and waits outside it, through the clock of its context.
class Supervisor::ExitSignal : public std::enable_shared_from_this<ExitSignal> {
 public:
  enum class Outcome { kFired, kContextDone, kTimedOut };

  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    for (const auto& wake : waiters_) wake->Wake();
  }

  // Waits for the signal, the end of `ctx` or `until` (on the context's clock), whichever comes
  // first (the signal wins a tie).
  Outcome Wait(const ContextPtr& ctx, std::optional<SteadyTime> until) {
    const Clock& clock = ctx->clock();
    // The cancel callback may run after this frame is gone (see Context::OnCancel): it shares
    // the queue.
    auto wake = std::make_shared<WakeQueue>();
    {
      std::lock_guard lock(mu_);
      waiters_.push_back(wake);
    }
    const uint64_t token = ctx->OnCancel([wake] { wake->Wake(); });
    Outcome outcome;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (fired_) {
          outcome = Outcome::kFired;
          break;
        }
      }
      if (ctx->Done()) {
        outcome = Outcome::kContextDone;
        break;
      }
      const SteadyTime now = clock.SteadyNow();
      if (until && now >= *until) {
        outcome = Outcome::kTimedOut;
        break;
      }
      // Without a deadline, a day at a time: the loop looks again whenever the wait ends.
      SteadyTime next = ctx->Deadline().value_or(now + std::chrono::hours(24));
      if (until && *until < next) next = *until;
      (void)clock.WaitUntil(*wake, std::stop_token{}, next);
    }
    ctx->RemoveOnCancel(token);
    std::lock_guard lock(mu_);
    std::erase(waiters_, wake);
    return outcome;
  }

 private:
  std::mutex mu_;
  bool fired_ = false;                               // guarded by mu_
  std::vector<std::shared_ptr<WakeQueue>> waiters_;  // guarded by mu_
};

// A watcher thread and whether its body has returned (so it can be joined at once).
struct Supervisor::Watcher {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  ServiceThread thread;
};

Supervisor::Supervisor(SupervisorOptions options)
    : options_(std::move(options)),
      processes_(options_.processes ? options_.processes : SystemProcessControl()),
      clock_(options_.clock ? options_.clock : SystemClock::Instance()) {}

Supervisor::~Supervisor() {
  std::vector<std::unique_ptr<Watcher>> watchers;
  {
    std::lock_guard lock(watchers_mu_);
    closing_ = true;
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) w->thread.request_stop();
  for (auto& w : watchers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Supervisor::SetOnChange(ChangeListener listener) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(listener);
}

void Supervisor::SetManagedProcessDetector(ProcessDetector detector) {
  std::lock_guard lock(mu_);
  detect_ = std::move(detector);
}

void Supervisor::SetProgramFolderHolder(ProgramFolderHolder holder) {
  std::lock_guard lock(mu_);
  hold_folder_ = std::move(holder);
}

runtime::Snapshot Supervisor::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

bool Supervisor::IsRunning() const {
  std::lock_guard lock(mu_);
  return IsActiveStatus(status_);
}

runtime::Snapshot Supervisor::snapshotLocked() const {
  return runtime::Snapshot{
      status_, pid_, started_at_, last_exit_at_, last_exit_code_, last_exit_summary_, adopted_};
}

Time Supervisor::now() const { return clock_->Now(); }

void Supervisor::emitChange() {
  runtime::Snapshot snap;
  ChangeListener listener;
  {
    std::lock_guard lock(mu_);
    snap = snapshotLocked();
    listener = on_change_;
  }
  if (listener) listener(snap);
}

ProcessDetection Supervisor::detectManaged(Freshness freshness) {
  ProcessDetector detect;
  {
    std::lock_guard lock(mu_);
    detect = detect_;
  }
  if (!detect) return {};
  return detect(freshness);
}

void Supervisor::updateTrackedPID(int pid) {
  {
    std::lock_guard lock(mu_);
    if (pid_ == pid) return;
    pid_ = pid;
  }
  emitChange();
}

Status Supervisor::terminateTracked() {
  int target = 0;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    if (process_) {
      target = *process_;
    } else if (pid_) {
      target = *pid_;
    }
  }
  Status first;
  if (target > 0) first = TerminateProcessTree(*processes_, target);
  // A server that came up a moment ago (the one a launcher still waiting to end started) is
  // missing from a kept list.
  ProcessDetection detected = detectManaged(Freshness::kFresh);
  if (detected.possible) {
    for (const ProcessInfo& p : detected.processes) {
      Status st = TerminateProcessTree(*processes_, p.pid);
      if (!st && first) first = std::move(st);
    }
    lookAgainAfterEnding(detected);
  }
  return first;
}

void Supervisor::terminateManagedLeftovers() {
  ProcessDetection detected = detectManaged(Freshness::kFresh);
  if (!detected.possible) return;
  for (const ProcessInfo& p : detected.processes) {
    (void)TerminateProcessTree(*processes_, p.pid);
  }
  lookAgainAfterEnding(detected);
}

void Supervisor::lookAgainAfterEnding(const ProcessDetection& ended) {
  if (!ended.processes.empty()) (void)detectManaged(Freshness::kFresh);
}

void Supervisor::finishTracking(uint64_t gen, int code, bool error, std::string_view exited,
                                std::optional<Time> ended) {
  std::shared_ptr<ExitSignal> signal;
  std::string unasked;
  {
    std::lock_guard lock(mu_);
    if (gen != 0 && gen != gen_) return;
    // Only a server started here is told about: one adopted from outside was never ours to
    // watch over, and a stop or restart asked for its end.
    if (!stop_sent_ && started_at_) {
      const Duration ran = std::max(Duration::zero(), ended.value_or(now()) - *started_at_);
      unasked = DescribeUnaskedExit(ran, code, exited, pid_.value_or(0));
    }
    process_.reset();
    cmd_.reset();
    adopted_ = false;
    signal = std::move(wait_ch_);
    wait_ch_.reset();
    pid_.reset();
    started_at_.reset();
    last_exit_at_ = now();
    last_exit_code_ = code;
    last_exit_summary_ = unasked;
    status_ = error ? kStatusError : kStatusStopped;
    stop_sent_ = false;
    ending_ = false;
  }
  // The operator learns here that, and why, the game is not up.
  if (!unasked.empty()) LogLine("runtime: " + unasked);
  // Reported before the signal fires, so a Stop or Restart that returns has had its "stopped"
  // change delivered first.
  emitChange();
  if (signal) signal->Fire();
}

Status Supervisor::launch(std::string_view path, const std::vector<std::string>& args) {
  if (path.empty()) return Fail(kManagedRuntimeNotConfigured);
  LaunchCommand cmd{std::string(path), args, DirPath(path)};
  ProgramFolderHolder hold;
  {
    std::lock_guard lock(mu_);
    hold = hold_folder_;
  }
  // Open until the start has returned: the child takes its working folder from it.
  Result<std::unique_ptr<Directory>> folder = std::unique_ptr<Directory>();
  if (hold) folder = hold(path);
  if (folder && *folder) cmd.dir_fd = (*folder)->descriptor();
  Result<int> started = folder ? processes_->StartProcess(cmd) : Fail(folder.error());
  cmd.dir_fd = -1;  // closed with the folder below; what is kept of the command is its path
  if (!started) {
    {
      std::lock_guard lock(mu_);
      status_ = kStatusError;
      last_exit_at_ = now();
      last_exit_code_ = -1;
      last_exit_summary_.clear();  // the start's caller is told why
    }
    emitChange();
    return Fail(started.error());
  }
  const int pid = *started;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++gen_;
    process_ = pid;
    cmd_ = std::move(cmd);
    wait_ch_ = std::make_shared<ExitSignal>();
    stop_sent_ = false;
    ending_ = false;
    adopted_ = false;
    status_ = kStatusRunning;
    pid_ = pid;
    started_at_ = now();
  }
  emitChange();
  startWatcher([this, pid, gen](const std::stop_token& stop) { waitForExit(stop, pid, gen); });
  return {};
}

void Supervisor::waitForExit(const std::stop_token& stop, int pid, uint64_t gen) {
  std::optional<int> code = processes_->WaitProcessExit(pid, stop);
  if (!code) return;  // the supervisor goes away; the game keeps running
  // How long it ran ends here, not after the search for a successor below.
  const Time ended = now();
  bool current;
  bool stop_sent = false;
  bool ending = false;
  std::string program;
  std::shared_ptr<ExitSignal> handoff;
  {
    std::lock_guard lock(mu_);
    current = gen_ == gen;
    if (current) {
      stop_sent = stop_sent_;
      ending = ending_;
      if (cmd_) program = cmd_->program;
      process_.reset();
      cmd_.reset();
      // From here on an operation waits for the search to settle instead of acting on a
      // process that is gone while the one the launcher started is not known yet.
      if (!stop_sent) handoff = handoff_ = std::make_shared<ExitSignal>();
    }
  }
  // Reaped only now: until the tracked id is cleared it must not be free for reuse.
  processes_->ReapProcess(pid);
  if (!current) return;

  if (stop_sent) {
    // The launcher ended on its own after handing over while the stop had only been asked
    // for (its command may yet fail): the stop goes on with the server it started, which is
    // not ended for the launcher's sake.
    if (!ending && IsLauncher(program)) {
      ProcessDetection detected = detectManaged(Freshness::kFresh);
      for (const ProcessInfo& p : detected.processes) {
        if (p.pid == pid) continue;
        adoptHandoff(gen, p);
        return;
      }
    }
    // A requested stop always ends in "stopped" with code 0, whatever the process returned.
    terminateManagedLeftovers();
    finishTracking(gen, 0, false);
    return;
  }
  std::optional<ProcessInfo> found = awaitManagedHandoff(stop, gen, pid);
  if (!stop.stop_requested()) {
    if (found) {
      adoptHandoff(gen, *found);
    } else {
      finishTracking(gen, *code, *code != 0, program, ended);
    }
  }
  {
    std::lock_guard lock(mu_);
    if (handoff_ == handoff) handoff_.reset();
  }
  handoff->Fire();
}

std::optional<ProcessInfo> Supervisor::awaitManagedHandoff(const std::stop_token& stop,
                                                           uint64_t gen, int exited_pid) {
  const SteadyTime deadline = clock_->After(options_.handoff_window);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (gen_ != gen || stop_sent_) return std::nullopt;
    }
    ProcessDetection detected = detectManaged();
    if (!detected.possible) return std::nullopt;
    for (const ProcessInfo& p : detected.processes) {
      if (p.pid != exited_pid) return p;
    }
    if (clock_->SteadyNow() >= deadline) return std::nullopt;
    if (!clock_->SleepUntil(stop, clock_->After(options_.handoff_interval))) return std::nullopt;
  }
}

void Supervisor::adoptHandoff(uint64_t gen, const ProcessInfo& found) {
  {
    std::lock_guard lock(mu_);
    if (gen_ != gen) return;
    adopted_ = true;
    process_.reset();
    cmd_.reset();
    pid_ = found.pid;
    // A stop under way stays one: it now waits for this server.
    if (status_ != kStatusStopping && status_ != kStatusRestarting) status_ = kStatusRunning;
    if (!wait_ch_) wait_ch_ = std::make_shared<ExitSignal>();
  }
  emitChange();
  startWatcher([this, gen](const std::stop_token& stop) { watchAdopted(stop, gen); });
}

void Supervisor::Reconcile() { reconcile(Freshness::kCached); }

void Supervisor::reconcile(Freshness freshness) {
  std::string status;
  bool adopted;
  bool launched;
  std::optional<int> pid;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    status = status_;
    adopted = adopted_;
    launched = process_.has_value();
    pid = pid_;
    gen = gen_;
  }
  if (status == kStatusStopping || status == kStatusRestarting || launched) return;
  ProcessDetection detected = detectManaged(freshness);
  if (!detected.possible) return;
  const bool following = adopted || status == kStatusExternal;
  if (!detected.processes.empty()) {
    if (!following) {
      // A kept list may still name a server that ended a moment ago: one is taken up only
      // when a fresh look still finds it, so a start right after a stop is not refused.
      if (freshness == Freshness::kCached) {
        detected = detectManaged(Freshness::kFresh);
        if (!detected.possible || detected.processes.empty()) return;
      }
      adoptExternal(detected.processes.front().pid);
    } else if (!Listed(detected, pid)) {
      updateTrackedPID(detected.processes.front().pid);
    }
    return;
  }
  // Only for the adoption read above: a launch that happened since is not ended by this look.
  if (following) finishTracking(gen, 0, false);
}

void Supervisor::adoptExternal(int pid) {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (process_ || adopted_ || IsActiveStatus(status_)) return;
    gen = ++gen_;
    adopted_ = true;
    pid_ = pid;
    started_at_.reset();
    stop_sent_ = false;
    ending_ = false;
    status_ = kStatusExternal;
    wait_ch_ = std::make_shared<ExitSignal>();
  }
  emitChange();
  startWatcher([this, gen](const std::stop_token& stop) { watchAdopted(stop, gen); });
}

void Supervisor::watchAdopted(const std::stop_token& stop, uint64_t gen) {
  while (clock_->SleepUntil(stop, clock_->After(options_.adopted_interval))) {
    std::optional<int> pid;
    {
      std::lock_guard lock(mu_);
      if (gen_ != gen || !adopted_) return;
      pid = pid_;
    }
    ProcessDetection detected = detectManaged();
    if (detected.possible) {
      if (detected.processes.empty()) {
        finishTracking(gen, 0, false);
        return;
      }
      if (!Listed(detected, pid)) updateTrackedPID(detected.processes.front().pid);
      continue;
    }
    if (!pid || *pid <= 0 || !processes_->ProcessAlive(*pid)) {
      finishTracking(gen, 0, false);
      return;
    }
  }
}

Result<std::shared_ptr<Supervisor::ExitSignal>> Supervisor::beginStop() {
  std::shared_ptr<ExitSignal> signal;
  {
    std::lock_guard lock(mu_);
    if (!IsActiveStatus(status_) || !wait_ch_) return Fail(kManagedRuntimeAlreadyStopped);
    status_ = kStatusStopping;
    stop_sent_ = true;
    signal = wait_ch_;
  }
  emitChange();
  return signal;
}

void Supervisor::abortStop(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (gen_ != gen || status_ != kStatusStopping) return;
    // An externally adopted process was never launched here and has no start time.
    const bool external = adopted_ && !process_ && !started_at_;
    status_ = external ? kStatusExternal : kStatusRunning;
    stop_sent_ = false;
    ending_ = false;
  }
  emitChange();
}

void Supervisor::watchStopRequest(const std::stop_token& stop, uint64_t gen) {
  if (!clock_->SleepUntil(stop, clock_->After(options_.stop_watch))) return;
  {
    std::lock_guard lock(mu_);
    if (gen_ != gen || status_ != kStatusStopping) return;
  }
  ProcessDetection detected = detectManaged(Freshness::kFresh);
  if (!detected.possible || !detected.processes.empty()) {
    abortStop(gen);
  } else {
    finishTracking(gen, 0, false);
  }
}

Status Supervisor::awaitExit(const ContextPtr& ctx, const std::shared_ptr<ExitSignal>& signal) {
  const ContextPtr& c = ctx ? ctx : Context::Background();
  if (signal->Wait(c, std::nullopt) == ExitSignal::Outcome::kFired) return {};
  return c->Check();
}

Status Supervisor::confirmStopped() {
  ProcessDetection found = detectManaged(Freshness::kFresh);
  if (!found.possible || found.processes.empty()) return {};
  for (const ProcessInfo& p : found.processes) (void)TerminateProcessTree(*processes_, p.pid);
  std::vector<ProcessInfo> left;
  if (ProcessDetection again = detectManaged(Freshness::kFresh); again.possible) {
    left = std::move(again.processes);
  } else {
    // The list cannot be read now: those found are asked one by one.
    for (const ProcessInfo& p : found.processes) {
      if (processes_->ProcessAlive(p.pid)) left.push_back(p);
    }
  }
  if (left.empty()) return {};
  // What a reconcile would make of it, so that the state says at once that a server runs.
  adoptExternal(left.front().pid);
  return Fail(WithDetail(
      kManagedRuntimeStillRunning,
      "process " + std::to_string(left.front().pid) + " (" + left.front().executable_path + ")"));
}

Status Supervisor::awaitHandoffSettled(const ContextPtr& ctx) {
  std::shared_ptr<ExitSignal> signal;
  {
    std::lock_guard lock(mu_);
    signal = handoff_;
  }
  if (!signal) return {};
  return awaitExit(ctx, signal);
}

void Supervisor::startWatcher(std::function<void(const std::stop_token&)> body) {
  std::lock_guard lock(watchers_mu_);
  if (closing_) return;
  // Finished watchers are joined here (at once) so that the list stays short.
  std::erase_if(watchers_, [](const std::unique_ptr<Watcher>& w) {
    if (!w->done->load()) return false;
    w->thread.join();
    return true;
  });
  auto w = std::make_unique<Watcher>();
  // A watcher that fails is started again: its body is one watch (of an exit, an adopted
  // process, a stop request) whose end must still be seen and recorded, or the game's exit
  // would go unreported until the next reconcile.
  RestartOptions restart;
  restart.first_pause = kWatcherFirstPause;
  restart.max_pause = kWatcherMaxPause;
  restart.clock = clock_;
  w->thread = ServiceThread("game process watcher", FailurePolicy::Restarted(std::move(restart)),
                            [body = std::move(body), done = w->done](std::stop_token stop) {
                              body(stop);
                              // Only once the watch is over, not between its starts.
                              done->store(true);
                            });
  watchers_.push_back(std::move(w));
}

Status Supervisor::Start(const ContextPtr& ctx, std::string_view path,
                         const std::vector<std::string>& args) {
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kManagedRuntimeBusy);
  Reconcile();
  {
    std::lock_guard lock(mu_);
    if (IsActiveStatus(status_)) return Fail(kManagedRuntimeAlreadyActive);
  }
  return launch(path, args);
}

Status Supervisor::Stop(const ContextPtr& ctx) {
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kManagedRuntimeBusy);
  VESK_RETURN_IF_ERROR(awaitHandoffSettled(ctx));
  reconcile(Freshness::kFresh);
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<ExitSignal> signal, beginStop());
  VESK_RETURN_IF_ERROR(terminateTracked());
  VESK_RETURN_IF_ERROR(awaitExit(ctx, signal));
  return confirmStopped();
}

Status Supervisor::RequestGracefulStop(const ContextPtr& ctx, std::chrono::nanoseconds grace,
                                       StopSender send_stop) {
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kManagedRuntimeBusy);
  VESK_RETURN_IF_ERROR(awaitHandoffSettled(ctx));
  reconcile(Freshness::kFresh);
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<ExitSignal> signal, beginStop());
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = gen_;
  }
  const ContextPtr& c = ctx ? ctx : Context::Background();
  if (send_stop) {
    if (Status sent = send_stop(c); !sent) {
      abortStop(gen);
      return sent;
    }
  }
  if (grace.count() > 0) {
    // The grace runs on the caller's clock, as the caller's deadline does.
    const SteadyTime until = c->clock().After(grace);
    switch (signal->Wait(c, until)) {
      case ExitSignal::Outcome::kFired:
        return confirmStopped();
      case ExitSignal::Outcome::kContextDone:
        return c->Check();
      case ExitSignal::Outcome::kTimedOut:
        break;
    }
    VESK_RETURN_IF_ERROR(terminateTracked());
    VESK_RETURN_IF_ERROR(awaitExit(c, signal));
    return confirmStopped();
  }
  startWatcher([this, gen](const std::stop_token& stop) { watchStopRequest(stop, gen); });
  return {};
}

Status Supervisor::Restart(const ContextPtr& ctx, std::string_view path,
                           const std::vector<std::string>& args) {
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kManagedRuntimeBusy);
  VESK_RETURN_IF_ERROR(awaitHandoffSettled(ctx));
  reconcile(Freshness::kFresh);
  std::shared_ptr<ExitSignal> signal;
  {
    std::lock_guard lock(mu_);
    if (IsActiveStatus(status_) && wait_ch_) {
      status_ = kStatusRestarting;
      stop_sent_ = true;
      signal = wait_ch_;
    }
  }
  if (signal) {
    emitChange();
    VESK_RETURN_IF_ERROR(terminateTracked());
    VESK_RETURN_IF_ERROR(awaitExit(ctx, signal));
    // Nothing is launched beside a server that outlived the stop.
    VESK_RETURN_IF_ERROR(confirmStopped());
  }
  return relaunch(signal != nullptr, path, args);
}

Status Supervisor::RestartAfter(const ContextPtr& ctx, const StopStep& stop_first,
                                std::string_view path, const std::vector<std::string>& args) {
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kManagedRuntimeBusy);
  if (stop_first) VESK_RETURN_IF_ERROR(stop_first(ctx ? ctx : Context::Background()));
  // What the stop left, as Start sees it: a server that is up again is not launched beside.
  Reconcile();
  bool active;
  {
    std::lock_guard lock(mu_);
    active = IsActiveStatus(status_);
  }
  if (active)
    return Fail(Error(kManagedRuntimeAlreadyActive).AlsoIs(kManagedRuntimeRestartNotStarted));
  return relaunch(stop_first != nullptr, path, args);
}

Status Supervisor::relaunch(bool stopped, std::string_view path,
                            const std::vector<std::string>& args) {
  if (stopped && options_.on_restart_stopped) options_.on_restart_stopped();
  Status launched = launch(path, args);
  if (!launched && stopped) return Fail(launched.error().AlsoIs(kManagedRuntimeRestartNotStarted));
  return launched;
}

}  // namespace vesk::runtime
