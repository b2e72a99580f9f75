/*
 * Decides whether a stopped game server is to be started again, and repeats that decision on a
 * thread of its own. A pass asks its questions in a fixed order, and the first that stands in the
 * way stores its state and ends the pass, so Start is reached only when none does. Attempt count
 * and retry instant live in the shared keep-alive record, not in the loop, so a pass from another
 * thread sees the same back-off. Storing a changed record publishes it, which wakes the loop for
 * one more pass; a pass that stores equal values publishes nothing, and that ends the chain.
 */
#include "control/keep_alive.h"

#include <utility>

#include "base/json.h"
#include "base/wake_queue.h"
#include "control/runtime_tracking.h"
#include "control/server_views.h"
#include "db/managed_server_settings.h"
#include "db/pending_changes.h"
#include "db/store.h"
#include "db/unwritten.h"

namespace vesk::control {
namespace {

// Holds a plain reference, so the Runtime must outlive this object and any loop that runs on it.
class SupervisorRuntime final : public KeepAliveRuntime {
 public:
  explicit SupervisorRuntime(Runtime& rt) : rt_(rt) {}

  runtime::Snapshot CurrentStatus() override { return rt_.CurrentStatus(); }
  bool ExternalRuntimeDetected(const ContextPtr& c) override {
    // The control:: qualifier is needed: inside the class the bare name finds this one-argument
    // member, which hides the free function.
    return control::ExternalRuntimeDetected(rt_, c);
  }
  Result<RuntimeLaunchConfiguration> LaunchConfig() override {
    return RuntimeLaunchConfig(rt_.store());
  }
  Status Start(const ContextPtr& c, const std::string& path,
               const std::vector<std::string>& args) override {
    return rt_.services().supervisor->Start(c, path, args);
  }
  void PublishStatus() override { PublishRuntimeStatus(rt_, rt_.SupervisorSnapshot()); }

 private:
  Runtime& rt_;
};

// Zeroes the attempt count and clears both instants, so any blocked state also forgets the
// back-off. After three failed starts, a pass that finds keep-alive disabled makes the next start
// attempt 1 again, with no wait before it.
KeepAliveStateSnapshot Blocked(std::string_view state, std::string_view summary) {
  return {std::string(state), 0, std::nullopt, std::nullopt, std::string(summary)};
}

// The two retry summaries name the instant in UTC to the second.
std::string RetryAt(std::string_view prefix, Time at) {
  return std::string(prefix) + FormatRFC3339Seconds(at) + ".";
}

}  // namespace

std::shared_ptr<KeepAliveRuntime> SupervisorKeepAliveRuntime(Runtime& rt) {
  if (!rt.services().supervisor) return nullptr;
  return std::make_shared<SupervisorRuntime>(rt);
}

// Attempts count from 1 and the array from 0, so attempt 3 takes backoff[2], 30 seconds by
// default. The two bounds keep the index within the four entries, whatever the count.
std::chrono::milliseconds KeepAliveBackoff(const KeepAliveTimings& timings, int64_t attempt) {
  if (attempt <= 1) return timings.backoff[0];
  if (attempt >= 4) return timings.backoff[3];
  return timings.backoff[attempt - 1];
}

void SetKeepAliveState(Runtime& rt, KeepAliveRuntime& runtime, KeepAliveStateSnapshot state) {
  // Publishing happens after the record's lock is released, on the pass's own thread.
  if (!rt.keep_alive_state().SetIfChanged(std::move(state))) return;
  runtime.PublishStatus();
}

void ReconcileKeepAlive(Runtime& rt, const ContextPtr& c) {
  std::shared_ptr<KeepAliveRuntime> runtime = SupervisorKeepAliveRuntime(rt);
  ReconcileKeepAlive(rt, runtime.get(), c);
}

void ReconcileKeepAlive(Runtime& rt, KeepAliveRuntime* runtime, const ContextPtr& c) {
  if (!runtime) return;
  const ContextPtr& pass = c ? c : Context::Background();
  auto set = [&](KeepAliveStateSnapshot state) {
    SetKeepAliveState(rt, *runtime, std::move(state));
  };

  // The settings come before any look at the runtime, so with keep-alive switched off a pass
  // neither queries nor probes the server.
  auto settings = db::GetManagedServerSettingsDocument(rt.store());
  if (!settings) return set(Blocked("blocked", kKeepAliveSettingsUnreadable));
  if (!settings->values.keep_alive) return set(Blocked("disabled", kKeepAliveDisabled));

  auto row = db::LoadManagedServerSettingsRow(rt.store());
  // An unreadable stop flag blocks the start: otherwise a server that was stopped on purpose could
  // be brought back.
  if (!row) return set(Blocked("blocked", kKeepAliveStopUnreadable));
  if (row->intentional_stop.active) {
    return set(Blocked("blocked_intentional_stop", kKeepAliveIntentionalStop));
  }

  const std::shared_ptr<InstallActivity>& installing = rt.options().install_activity;
  if (installing && installing->JobActive()) {
    return set(Blocked("blocked_installing", kKeepAliveInstalling));
  }

  // Taken once, so all the comparisons below judge the same status.
  const runtime::Snapshot snapshot = runtime->CurrentStatus();
  const std::string& status = snapshot.status;
  if (status == runtime::kStatusExternal) {
    return set(Blocked("blocked_external_runtime", kKeepAliveExternal));
  }
  if (status == runtime::kStatusRunning || status == "starting" ||
      status == runtime::kStatusStopping || status == runtime::kStatusRestarting) {
    // Carries the attempt count and last instant over but drops the retry instant. If the server
    // stops after a successful attempt 1, the next start is attempt 2 and is made without a wait.
    KeepAliveStateSnapshot current = rt.keep_alive_state().Current();
    const bool running = status == runtime::kStatusRunning;
    return set({running ? "running" : status, current.attempt_count, current.last_attempt_at,
                std::nullopt,
                std::string(running ? kKeepAliveMonitoring : kKeepAliveRuntimeAction)});
  }

  // Asked only once the supervisor's own status has ruled out a running or changing server, so the
  // probe is not spent on those passes.
  if (runtime->ExternalRuntimeDetected(pass)) {
    return set(Blocked("blocked_external_runtime", kKeepAliveExternal));
  }

  auto launch = runtime->LaunchConfig();
  if (!launch) return set(Blocked("blocked_unconfigured", kKeepAliveUnconfigured));

  KeepAliveStateSnapshot current = rt.keep_alive_state().Current();
  const Time now = rt.clock().Now();
  // The retry instant is a lower bound, not an alarm: the start is made by the first pass at or
  // after it, whether a tick or a wake-up brings that pass. Waiting passes store the same values
  // each time, so they stay silent after the first.
  if (current.next_attempt_at && now < *current.next_attempt_at) {
    return set({"waiting_backoff", current.attempt_count, current.last_attempt_at,
                current.next_attempt_at,
                RetryAt("Keep alive will retry at ", *current.next_attempt_at)});
  }

  // Stored before the start, so viewers see the attempt while Start is still at work.
  const int64_t attempt = current.attempt_count + 1;
  set({"starting", attempt, now, std::nullopt, std::string(kKeepAliveStarting)});
  auto [start, cancel] =
      Context::WithTimeout(pass, rt.options().keep_alive.start_limit, rt.shared_clock());
  Status started = runtime->Start(start, launch->executable_path, launch->arguments);
  cancel();
  if (!started) {
    // Another start got there first: the next pass finds the server's real status.
    if (IsError(started.error(), runtime::kManagedRuntimeAlreadyActive)) return;
    // Counted from the instant before Start, so the time the attempt took is part of the wait.
    // Attempt 2 failing after 4 seconds leaves 6 of its 10.
    const Time next = now + KeepAliveBackoff(rt.options().keep_alive, attempt);
    return set(
        {"waiting_backoff", attempt, now, next,
         RetryAt("Keep alive could not restart the managed server and will retry at ", next)});
  }

  // The launch applied every saved change; neither failure below changes the outcome.
  db::LogIfUnwritten(
      db::ClearPendingChanges(rt.store(), {db::kPendingAreaSettings, db::kPendingAreaRuntimeArgs}),
      "keep alive: clear the pending settings and startup argument changes after restart {}",
      attempt);
  RecordAudit(rt.services(), "runtime.auto_restart",
              JSONValue{{"executablePath", launch->executable_path},
                        {"arguments", launch->arguments},
                        {"attemptCount", attempt}},
              db::SessionContext{});
  set({"running", attempt, now, std::nullopt, std::string(kKeepAliveRestarted)});
  PublishOperatorState(rt);
}

// The thread gets a raw pointer; runtime_ keeps the object alive, since the destructor joins the
// thread before any member goes.
KeepAliveLoop::KeepAliveLoop(Runtime& rt, std::shared_ptr<KeepAliveRuntime> runtime)
    : runtime_(std::move(runtime)) {
  if (!runtime_) return;
  thread_ = ServiceThread(
      "keep-alive", FailurePolicy::Passes(), [&rt, runtime = runtime_.get()](std::stop_token stop) {
        const Clock& clock = rt.clock();
        const auto tick =
            std::chrono::duration_cast<SteadyTime::duration>(rt.options().keep_alive.tick);
        SteadyTime next_tick = clock.SteadyNow() + tick;
        for (;;) {
          GuardedPass("keep-alive",
                      [&] { ReconcileKeepAlive(rt, runtime, Context::Background()); });
          // Until a wake-up is taken or the tick fires. A tick that came due during a pass fires
          // at once; any more that passed meanwhile are dropped, as a ticker does.
          for (;;) {
            if (stop.stop_requested()) return;
            const SteadyTime now = clock.SteadyNow();
            // With a 15-second tick due at 15 and a pass ending at 50, the loop breaks at once and
            // next_tick moves to 60, past the ticks of 30 and 45.
            if (now >= next_tick) {
              while (next_tick <= now) next_tick += tick;
              break;
            }
            // True leads to a pass and leaves next_tick alone; false goes round again to the stop
            // and tick checks.
            if (clock.WaitUntil(rt.keep_alive_wake(), stop, next_tick)) break;
          }
        }
      });
}

KeepAliveLoop::~KeepAliveLoop() {
  // There is no thread to join when the constructor got no runtime. The stop request must precede
  // the join, as the loop returns only on it.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace vesk::control
