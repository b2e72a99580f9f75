#include "control/runtime_tracking.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/wake_queue.h"
#include "control/game_clients.h"
#include "control/runtime.h"
#include "db/managed_server.h"
#include "db/managed_startup_args.h"

namespace vesk::control {

std::optional<runtime::ProcessDetection> ManagedProcessCache::Get(std::string_view root,
                                                                  SteadyTime now) const {
  std::lock_guard lock(mu_);
  if (!expires_at_ || now >= *expires_at_ || root != root_) return std::nullopt;
  return detection_;
}

void ManagedProcessCache::Set(std::string root, runtime::ProcessDetection detection,
                              SteadyTime taken_at, SteadyTime expires_at) {
  std::lock_guard lock(mu_);
  if (taken_at < newest_) return;
  newest_ = taken_at;
  root_ = std::move(root);
  detection_ = std::move(detection);
  expires_at_ = expires_at;
}

void ManagedProcessCache::Invalidate(SteadyTime now) {
  std::lock_guard lock(mu_);
  root_.clear();
  detection_ = {};
  expires_at_.reset();
  newest_ = std::max(newest_, now);
}

std::optional<bool> ExternalProbeCache::Get(SteadyTime now) const {
  std::lock_guard lock(mu_);
  if (!expires_at_ || now > *expires_at_) return std::nullopt;
  return detected_;
}

void ExternalProbeCache::Set(bool detected, SteadyTime expires_at) {
  std::lock_guard lock(mu_);
  detected_ = detected;
  expires_at_ = expires_at;
}

void ExternalProbeCache::Invalidate() {
  std::lock_guard lock(mu_);
  detected_ = false;
  expires_at_.reset();
}

std::optional<std::string> ManagedInstallRoot(db::Store& store) {
  auto config = db::ManagedInstallConfig(store);
  if (config && *config) {
    std::string_view root = TrimSpace((*config)->managed_paths.install_root);
    if (!root.empty()) return std::string(root);
    std::string_view exe = TrimSpace((*config)->managed_paths.executable_path);
    if (!exe.empty()) return DirPath(exe);
  }
  auto doc = db::GetManagedStartupArgsDocument(store);
  if (doc) {
    std::string_view exe = TrimSpace(doc->executable_path);
    if (!exe.empty()) return DirPath(exe);
  }
  return std::nullopt;
}

runtime::ProcessDetection DetectManagedProcesses(Runtime& rt, runtime::Freshness freshness) {
  // The root is read on every look, so a list never answers for a root it was not taken under:
  // the "not possible" of the time before a root was saved would end the hand-off search of a
  // start that follows at once, and its server would then be taken for an outside one.
  const std::string root = ManagedInstallRoot(rt.store()).value_or("");
  if (freshness == runtime::Freshness::kCached) {
    if (auto cached = rt.managed_processes().Get(root, rt.clock().SteadyNow())) return *cached;
  }
  // Listed without the cache lock: two threads that find the entry expired both list, and the
  // cache keeps the later listing. It is served for its time from when it was taken.
  const SteadyTime taken_at = rt.clock().SteadyNow();
  runtime::ProcessDetection detection;
  if (!root.empty()) detection = runtime::ListManagedProcesses(root);
  rt.managed_processes().Set(root, detection, taken_at,
                             taken_at + std::chrono::duration_cast<SteadyTime::duration>(
                                            rt.options().runtime.managed_process_cache));
  return detection;
}

void InvalidateManagedProcessCache(Runtime& rt) {
  rt.managed_processes().Invalidate(rt.clock().SteadyNow());
}

bool ExternalRuntimeDetected(Runtime& rt, const ContextPtr& c) {
  // An active supervisor means the server is not an outside one.
  if (rt.SupervisorActive()) return false;
  if (auto cached = rt.external_probe().Get(rt.clock().SteadyNow())) return *cached;
  const bool detected = ProbeExternalRuntime(rt, c);
  // A probe its caller ended (a run's deadline, the shutdown) learnt nothing: not kept.
  if (c && c->Err()) return detected;
  rt.external_probe().Set(detected, rt.clock().After(rt.options().runtime.external_probe_cache));
  return detected;
}

bool ProbeExternalRuntime(Runtime& rt, const ContextPtr& c) {
  const ContextPtr& parent = c ? c : Context::Background();
  runtime::ProcessDetection processes = DetectManagedProcesses(rt);
  // A kept list may still name a server that ended a moment ago: what it names is looked for
  // afresh before a start is refused for it.
  if (processes.possible && !processes.processes.empty()) {
    processes = DetectManagedProcesses(rt, runtime::Freshness::kFresh);
  }
  if (processes.possible && !processes.processes.empty()) return true;

  if (auto rest = RestClient(rt.store())) {
    auto [probe, cancel] =
        Context::WithTimeout(parent, rt.options().runtime.probe_timeout, rt.shared_clock());
    palworld::ServerStatusResponse status;
    Status answered = rest->ServerStatus(probe, &status);
    cancel();
    // A server that rejects the password is running.
    if (answered || IsError(answered.error(), palworld::kRestAuthorizationFailed)) return true;
  }

  auto rcon = RCONClient(rt.store());
  if (!rcon) return false;
  auto [probe, cancel] =
      Context::WithTimeout(parent, rt.options().runtime.probe_timeout, rt.shared_clock());
  Status checked = rcon->Check(probe);
  cancel();
  return checked || IsError(checked.error(), palworld::kRCONAuthorizationFailed);
}

Status WaitForExternalRuntimeToStop(Runtime& rt, const ContextPtr& c) {
  const ContextPtr& outer = c ? c : Context::Background();
  // The looks run on the runtime's clock; so does the caller's deadline, read through a child
  // context on that clock (its waits end on the caller's cancel too).
  auto [wait, cancel] = Context::WithDeadline(outer, SteadyTime::max(), rt.shared_clock());
  runtime::Supervisor* supervisor = rt.services().supervisor.get();
  const Clock& clock = rt.clock();
  const auto interval =
      std::chrono::duration_cast<SteadyTime::duration>(rt.options().runtime.external_stop_poll);
  SteadyTime next_tick = clock.SteadyNow() + interval;
  for (;;) {
    rt.external_probe().Invalidate();
    InvalidateManagedProcessCache(rt);
    if (supervisor != nullptr) supervisor->Reconcile();
    const bool running = supervisor != nullptr && supervisor->IsRunning();
    if (!running && !ProbeExternalRuntime(rt, wait)) {
      rt.external_probe().Invalidate();
      // A probe cut short by the caller's deadline found nothing because it was not let
      // finish: the server may well be there still.
      if (Status done = wait->Check(); !done) return done;
      return {};
    }
    // A ticker's rhythm: a check that took long does not push the later ones back; ticks that
    // passed during it are dropped.
    const SteadyTime now = clock.SteadyNow();
    while (next_tick <= now) next_tick += interval;
    if (!wait->SleepFor(next_tick - now)) {
      if (Status done = wait->Check(); !done) return done;
    }
    next_tick += interval;
  }
}

RuntimeReconcileLoop::RuntimeReconcileLoop(Runtime& rt) {
  if (!rt.services().supervisor) return;
  thread_ =
      ServiceThread("runtime reconcile", FailurePolicy::Passes(), [&rt](std::stop_token stop) {
        const Clock& clock = rt.clock();
        const auto interval = std::chrono::duration_cast<SteadyTime::duration>(
            rt.options().runtime.reconcile_interval);
        SteadyTime next = clock.SteadyNow();
        for (;;) {
          GuardedPass("runtime reconcile", [&rt] { rt.services().supervisor->Reconcile(); });
          next += interval;
          // Nothing wakes the loop: the sleep ends at the next tick or when stop is requested.
          if (!clock.SleepUntil(stop, next)) return;
        }
      });
}

RuntimeReconcileLoop::~RuntimeReconcileLoop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace vesk::control
