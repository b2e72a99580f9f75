#include "api/runtime_tracking.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "api/game_clients.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_server.h"
#include "db/managed_startup_args.h"

namespace vesk::api {
namespace {

using std::chrono::steady_clock;

template <class D>
steady_clock::duration Steady(D d) {
  return std::chrono::duration_cast<steady_clock::duration>(d);
}

}  // namespace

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

std::optional<std::string> ManagedInstallRoot(ApiContext& ctx) {
  if (!ctx.store) return std::nullopt;
  auto config = db::ManagedInstallConfig(*ctx.store);
  if (config && *config) {
    std::string_view root = TrimSpace((*config)->managed_paths.install_root);
    if (!root.empty()) return std::string(root);
    std::string_view exe = TrimSpace((*config)->managed_paths.executable_path);
    if (!exe.empty()) return DirPath(exe);
  }
  auto doc = db::GetManagedStartupArgsDocument(*ctx.store);
  if (doc) {
    std::string_view exe = TrimSpace(doc->executable_path);
    if (!exe.empty()) return DirPath(exe);
  }
  return std::nullopt;
}

runtime::ProcessDetection DetectManagedProcesses(ApiContext& ctx) {
  // The root is read on every look, so a list never answers for a root it was not taken under:
  // the "not possible" of the time before a root was saved would end the hand-off search of a
  // start that follows at once, and its server would then be taken for an outside one.
  const std::string root = ManagedInstallRoot(ctx).value_or("");
  if (auto cached = ctx.managed_processes->Get(root, steady_clock::now())) return *cached;
  // Listed without the cache lock: two threads that find the entry expired both list, and the
  // cache keeps the later listing. It is served for its time from when it was taken.
  const SteadyTime taken_at = steady_clock::now();
  runtime::ProcessDetection detection;
  if (!root.empty()) detection = runtime::ListManagedProcesses(root);
  ctx.managed_processes->Set(root, detection, taken_at,
                             taken_at + Steady(ctx.options.runtime.managed_process_cache));
  return detection;
}

void InvalidateManagedProcessCache(ApiContext& ctx) {
  ctx.managed_processes->Invalidate(steady_clock::now());
}

runtime::Snapshot CurrentRuntimeStatus(ApiContext& ctx) {
  if (!ctx.runtime) return runtime::Snapshot{std::string(runtime::kStatusStopped)};
  ctx.runtime->Reconcile();
  return ctx.runtime->Snapshot();
}

bool ExternalRuntimeDetected(ApiContext& ctx, const ContextPtr& c) {
  // An active supervisor means the server is not an outside one.
  if (ctx.runtime && ctx.runtime->IsRunning()) return false;
  if (auto cached = ctx.external_probe->Get(steady_clock::now())) return *cached;
  const bool detected = ProbeExternalRuntime(ctx, c);
  ctx.external_probe->Set(detected,
                          steady_clock::now() + Steady(ctx.options.runtime.external_probe_cache));
  return detected;
}

bool ProbeExternalRuntime(ApiContext& ctx, const ContextPtr& c) {
  const ContextPtr& parent = c ? c : Context::Background();
  runtime::ProcessDetection processes = DetectManagedProcesses(ctx);
  if (processes.possible && !processes.processes.empty()) return true;

  if (auto rest = RestClient(ctx)) {
    auto [probe, cancel] = Context::WithTimeout(parent, ctx.options.runtime.probe_timeout);
    palworld::ServerStatusResponse status;
    Status answered = rest->ServerStatus(probe, &status);
    cancel();
    // A server that rejects the password is running.
    if (answered || IsError(answered.error(), palworld::kRestAuthorizationFailed)) return true;
  }

  auto rcon = RCONClient(ctx);
  if (!rcon) return false;
  auto [probe, cancel] = Context::WithTimeout(parent, ctx.options.runtime.probe_timeout);
  Status checked = rcon->Check(probe);
  cancel();
  return checked || IsError(checked.error(), palworld::kRCONAuthorizationFailed);
}

Status WaitForExternalRuntimeToStop(ApiContext& ctx, const ContextPtr& c) {
  const ContextPtr& wait = c ? c : Context::Background();
  const auto interval = Steady(ctx.options.runtime.external_stop_poll);
  auto next_tick = steady_clock::now() + interval;
  for (;;) {
    ctx.external_probe->Invalidate();
    InvalidateManagedProcessCache(ctx);
    if (ctx.runtime) ctx.runtime->Reconcile();
    const bool running = ctx.runtime && ctx.runtime->IsRunning();
    if (!running && !ProbeExternalRuntime(ctx, wait)) {
      ctx.external_probe->Invalidate();
      // A probe cut short by the caller's deadline found nothing because it was not let
      // finish: the server may well be there still.
      if (Status done = wait->Check(); !done) return done;
      return {};
    }
    // A ticker's rhythm: a check that took long does not push the later ones back; ticks that
    // passed during it are dropped.
    auto now = steady_clock::now();
    while (next_tick <= now) next_tick += interval;
    if (!wait->SleepFor(next_tick - now)) {
      if (Status done = wait->Check(); !done) return done;
    }
    next_tick += interval;
  }
}

RuntimeReconcileLoop::RuntimeReconcileLoop(ApiContext& ctx) {
  if (!ctx.runtime) return;
  thread_ = std::jthread([&ctx](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    const auto interval = Steady(ctx.options.runtime.reconcile_interval);
    auto next = steady_clock::now();
    for (;;) {
      ctx.runtime->Reconcile();
      next += interval;
      std::unique_lock lock(mu);
      // Nothing notifies the variable: the wait ends at the next tick or when stop is requested.
      cv.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
  });
}

RuntimeReconcileLoop::~RuntimeReconcileLoop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace vesk::api
