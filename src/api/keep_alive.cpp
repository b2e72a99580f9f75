/*
 * Decides, one pass at a time, whether a stopped game server is to be started again.
 * ReconcileKeepAlive runs through a fixed list of checks, stops at the first that forbids a start,
 * and otherwise starts the server itself. The progress record in the context is output and input
 * at once: a later pass reads the attempt count and the retry time back from it. KeepAliveLoop
 * runs the passes on its own thread, which uses the context by reference, so the context must
 * outlive the loop.
 */
#include "api/keep_alive.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "api/runtime_tracking.h"
#include "api/server_views.h"
#include "base/json.h"
#include "base/wake_queue.h"
#include "db/managed_server_settings.h"
#include "db/pending_changes.h"
#include "install/manager.h"

namespace vesk::api {
namespace {

using std::chrono::steady_clock;

// Holds the context by reference: it must not outlive the context, and ctx.runtime must be set.
class SupervisorRuntime final : public KeepAliveRuntime {
 public:
  explicit SupervisorRuntime(ApiContext& ctx) : ctx_(ctx) {}

  runtime::Snapshot CurrentStatus() override { return CurrentRuntimeStatus(ctx_); }
  bool ExternalRuntimeDetected(const ContextPtr& c) override {
    return api::ExternalRuntimeDetected(ctx_, c);
  }
  Result<RuntimeLaunchConfiguration> LaunchConfig() override { return RuntimeLaunchConfig(ctx_); }
  Status Start(const ContextPtr& c, const std::string& path,
               const std::vector<std::string>& args) override {
    return ctx_.runtime->Start(c, path, args);
  }
  void PublishStatus() override { PublishRuntimeStatus(ctx_, ctx_.runtime->Snapshot()); }

 private:
  ApiContext& ctx_;
};

class InstallerActivity final : public InstallActivity {
 public:
  explicit InstallerActivity(std::shared_ptr<install::Manager> installer)
      : installer_(std::move(installer)) {}
  bool JobActive() override {
    std::optional<install::JobSummary> job = installer_->Status().current_job;
    // A queued job counts as active too, so no start slips in between queueing and running.
    return job && (job->state == "queued" || job->state == "running");
  }

 private:
  const std::shared_ptr<install::Manager> installer_;
};

// Attempt count 0 and no times: a blocked pass forgets earlier failures and any pending delay, so
// the next start counts as attempt 1.
KeepAliveStateSnapshot Blocked(std::string_view state, std::string_view summary) {
  return {std::string(state), 0, std::nullopt, std::nullopt, std::string(summary)};
}

// The two retry summaries name the instant in UTC to the second.
std::string RetryAt(std::string_view prefix, Time at) {
  return std::string(prefix) + FormatRFC3339Seconds(at) + ".";
}

}  // namespace

std::shared_ptr<InstallActivity> InstallerJobActivity(std::shared_ptr<install::Manager> installer) {
  // Without an installer the result is null, and a pass given null skips the installer check.
  if (!installer) return nullptr;
  return std::make_shared<InstallerActivity>(std::move(installer));
}

std::shared_ptr<KeepAliveRuntime> SupervisorKeepAliveRuntime(ApiContext& ctx) {
  if (!ctx.runtime) return nullptr;
  return std::make_shared<SupervisorRuntime>(ctx);
}

std::chrono::milliseconds KeepAliveBackoff(const KeepAliveTimings& timings, int64_t attempt) {
  // Attempts count from 1: attempt 1 takes backoff[0], 2 takes backoff[1], 3 takes backoff[2], and
  // 4 or later stays at backoff[3].
  if (attempt <= 1) return timings.backoff[0];
  if (attempt >= 4) return timings.backoff[3];
  return timings.backoff[attempt - 1];
}

// Passes that find the same state publish nothing, so an idle loop does not send an update on
// every tick.
void SetKeepAliveState(ApiContext& ctx, KeepAliveRuntime& runtime, KeepAliveStateSnapshot state) {
  // Publishing happens after the record's lock is released, on the pass's own thread.
  if (!ctx.keep_alive_state->SetIfChanged(std::move(state))) return;
  runtime.PublishStatus();
}

void ReconcileKeepAlive(ApiContext& ctx, const ContextPtr& c) {
  std::shared_ptr<KeepAliveRuntime> runtime = SupervisorKeepAliveRuntime(ctx);
  ReconcileKeepAlive(ctx, runtime.get(), c);
}

void ReconcileKeepAlive(ApiContext& ctx, KeepAliveRuntime* runtime, const ContextPtr& c) {
  if (!runtime) return;
  // A caller without a context gets one that is never cancelled.
  const ContextPtr& pass = c ? c : Context::Background();
  auto set = [&](KeepAliveStateSnapshot state) {
    SetKeepAliveState(ctx, *runtime, std::move(state));
  };

  // Settings that cannot be read block the start: without them nothing shows that keep-alive is
  // wanted.
  if (!ctx.store) return set(Blocked("blocked", kKeepAliveSettingsUnreadable));
  auto settings = db::GetManagedServerSettingsDocument(*ctx.store);
  if (!settings) return set(Blocked("blocked", kKeepAliveSettingsUnreadable));
  if (!settings->values.keep_alive) return set(Blocked("disabled", kKeepAliveDisabled));

  auto row = db::LoadManagedServerSettingsRow(*ctx.store);
  if (!row) return set(Blocked("blocked", kKeepAliveStopUnreadable));
  if (row->intentional_stop.active) {
    return set(Blocked("blocked_intentional_stop", kKeepAliveIntentionalStop));
  }

  if (ctx.options.install_activity && ctx.options.install_activity->JobActive()) {
    return set(Blocked("blocked_installing", kKeepAliveInstalling));
  }

  const runtime::Snapshot snapshot = runtime->CurrentStatus();
  const std::string& status = snapshot.status;
  if (status == runtime::kStatusExternal) {
    return set(Blocked("blocked_external_runtime", kKeepAliveExternal));
  }
  // The attempt count survives while the server is up or changing state, but the retry time is
  // cleared. If attempt 2 succeeded and the server then stops, the next pass makes attempt 3
  // without waiting; should that fail, the delay is backoff[2].
  if (status == runtime::kStatusRunning || status == "starting" ||
      status == runtime::kStatusStopping || status == runtime::kStatusRestarting) {
    KeepAliveStateSnapshot current = ctx.keep_alive_state->Current();
    const bool running = status == runtime::kStatusRunning;
    return set({running ? "running" : status, current.attempt_count, current.last_attempt_at,
                std::nullopt,
                std::string(running ? kKeepAliveMonitoring : kKeepAliveRuntimeAction)});
  }

  // The status did not report an external server, so this looks for one explicitly before a second
  // server could be started beside it.
  if (runtime->ExternalRuntimeDetected(pass)) {
    return set(Blocked("blocked_external_runtime", kKeepAliveExternal));
  }

  auto launch = runtime->LaunchConfig();
  if (!launch) return set(Blocked("blocked_unconfigured", kKeepAliveUnconfigured));

  KeepAliveStateSnapshot current = ctx.keep_alive_state->Current();
  const Time now = ctx.store->Now();
  // A pass at exactly the retry time goes on to the start. Wake-ups run passes early, so the delay
  // has to be checked here and not left to the tick.
  if (current.next_attempt_at && now < *current.next_attempt_at) {
    return set({"waiting_backoff", current.attempt_count, current.last_attempt_at,
                current.next_attempt_at,
                RetryAt("Keep alive will retry at ", *current.next_attempt_at)});
  }

  const int64_t attempt = current.attempt_count + 1;
  set({"starting", attempt, now, std::nullopt, std::string(kKeepAliveStarting)});
  // The time limit keeps a hanging start from holding up the loop for good.
  auto [start, cancel] = Context::WithTimeout(pass, ctx.options.keep_alive.start_limit);
  Status started = runtime->Start(start, launch->executable_path, launch->arguments);
  cancel();
  if (!started) {
    // Another start got there first: the next pass finds the server's real status.
    if (IsError(started.error(), runtime::kManagedRuntimeAlreadyActive)) return;
    // The delay runs from the time read before the start, so the time spent on the failed start is
    // part of it.
    const Time next = now + KeepAliveBackoff(ctx.options.keep_alive, attempt);
    return set(
        {"waiting_backoff", attempt, now, next,
         RetryAt("Keep alive could not restart the managed server and will retry at ", next)});
  }

  // The launch applied every saved change; neither failure below changes the outcome.
  (void)db::ClearPendingChanges(*ctx.store,
                                {db::kPendingAreaSettings, db::kPendingAreaRuntimeArgs});
  // The empty session stands for a start that no signed-in user asked for.
  ctx.RecordAudit("runtime.auto_restart",
                  JSONValue{{"executablePath", launch->executable_path},
                            {"arguments", launch->arguments},
                            {"attemptCount", attempt}},
                  db::SessionContext{});
  set({"running", attempt, now, std::nullopt, std::string(kKeepAliveRestarted)});
  PublishOperatorState(ctx);
}

KeepAliveLoop::KeepAliveLoop(ApiContext& ctx, std::shared_ptr<KeepAliveRuntime> runtime)
    : runtime_(std::move(runtime)) {
  if (!runtime_) return;
  // The thread uses a raw pointer to the object runtime_ owns; that holds because the destructor
  // joins the thread before the members go away.
  thread_ = std::jthread([&ctx, runtime = runtime_.get()](std::stop_token stop) {
    const auto tick =
        std::chrono::duration_cast<steady_clock::duration>(ctx.options.keep_alive.tick);
    // The first pass runs at once, not after one tick.
    auto next_tick = steady_clock::now() + tick;
    for (;;) {
      ReconcileKeepAlive(ctx, runtime, Context::Background());
      // Until a wake-up is taken or the tick fires. A tick that came due during a pass fires
      // at once; any more that passed meanwhile are dropped, as a ticker does.
      for (;;) {
        if (stop.stop_requested()) return;
        const auto now = steady_clock::now();
        // Moves the due time past now in whole ticks. With a tick of 5 s, a due time of 10 s and a
        // pass ending at 17 s, it goes 10, 15, 20 and one pass runs. The tick must be positive, or
        // the inner loop would not end.
        if (now >= next_tick) {
          while (next_tick <= now) next_tick += tick;
          break;
        }
        // When the wait ends without a wake-up, control returns to the stop and tick checks above.
        if (ctx.keep_alive_wake->WaitFor(stop, next_tick - now)) break;
      }
    }
  });
}

KeepAliveLoop::~KeepAliveLoop() {
  // No thread exists when there was no runtime. The join waits for a pass in progress, whose
  // context the stop request does not cancel.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace vesk::api
