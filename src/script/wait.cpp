/*
 * Pauses a script run for a given time, within limits and open to cancellation. EvalWait checks
 * the argument and the run's own limits, saves shared state, then sleeps through the run's
 * WaitCoordinator, or directly through SleepContext when it has none. The coordinator admits a
 * pause, sleeps without holding its mutex and then gives the slot back. That mutex guards the
 * counters and the table of cancel functions through which Shutdown wakes sleepers.
 */
#include "script/wait.h"

#include <algorithm>
#include <cmath>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/wake_queue.h"
#include "script/operators.h"
#include "script/preview.h"
#include "script/runtime.h"

namespace vesk::script {

WaitCoordinator::WaitCoordinator(std::shared_ptr<Clock> clock, DropReporter on_drop)
    : clock_(clock ? std::move(clock) : SystemClock::Instance()), on_drop_(std::move(on_drop)) {}

Status WaitCoordinator::Sleep(const ContextPtr& ctx, std::string_view definition_id,
                              Duration duration) {
  // A refused pause returns here holding no slot; past this point the one Release below runs
  // whether the sleep succeeded or not.
  VESK_ASSIGN_OR_RETURN(Admission admission, Acquire(ctx, definition_id));
  Status slept = SleepContext(*clock_, admission.ctx, duration);
  if (!slept) {
    // Read before the release: a pause that Shutdown ended still sees the flag set.
    const bool shutting_down = IsShuttingDown();
    const std::string_view message = shutting_down ? kWaitCancelledDuringShutdown : kWaitCancelled;
    if (on_drop_) on_drop_(definition_id, message);
    if (shutting_down) slept = Fail(Error(std::string(kWaitCancelledDuringShutdown)));
  }
  Release(admission.id, definition_id);
  return slept;
}

Result<WaitCoordinator::Admission> WaitCoordinator::Acquire(const ContextPtr& ctx,
                                                            std::string_view definition_id) {
  // One lock spans the checks and the counting, so concurrent callers cannot pass a limit
  // together, and a refusal changes no count.
  std::lock_guard lock(mu_);
  if (shutdown_) return Failf("{}", kWaitShuttingDownMessage);
  if (pending_ >= kMaxPendingWaits) return Failf("{}", kWaitCapacityFullMessage);
  if (!definition_id.empty()) {
    auto it = per_definition_.find(definition_id);
    if (it != per_definition_.end() && it->second >= kMaxPendingWaitsPerDefinition) {
      return Failf(
          "wait(...) could not be scheduled because this event already has {} suspended runs",
          kMaxPendingWaitsPerDefinition);
    }
  }
  // The pause gets a derived context, so cancelling it ends this pause and leaves the run's own
  // context alone.
  auto [pause_ctx, cancel] = Context::WithCancel(ctx ? ctx : Context::Background());
  const int64_t id = ++next_id_;
  cancels_.emplace(id, std::move(cancel));
  ++pending_;
  if (!definition_id.empty()) {
    auto [it, inserted] = per_definition_.try_emplace(std::string(definition_id), 0);
    ++it->second;
  }
  return Admission{std::move(pause_ctx), id};
}

void WaitCoordinator::Release(int64_t id, std::string_view definition_id) {
  std::lock_guard lock(mu_);
  // After Shutdown the id is no longer in the table, but the counts must still drop, as Shutdown
  // leaves them untouched.
  if (auto it = cancels_.find(id); it != cancels_.end()) {
    it->second();
    cancels_.erase(it);
  }
  if (pending_ > 0) --pending_;
  if (!definition_id.empty()) {
    auto it = per_definition_.find(definition_id);
    // An entry goes when its count reaches zero, so the map holds only definitions with pending
    // pauses.
    if (it != per_definition_.end() && --it->second <= 0) per_definition_.erase(it);
  }
}

void WaitCoordinator::Shutdown() {
  std::vector<CancelFunc> cancels;
  {
    // Setting the flag and emptying the table under one lock leaves no gap: a pause is either in
    // the table and gets cancelled, or is refused by Acquire.
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (auto& [id, cancel] : cancels_) cancels.push_back(std::move(cancel));
    cancels_.clear();
  }
  // Called after unlocking, because woken sleepers take the same mutex in IsShuttingDown and
  // Release. Sleepers may still be pending when this returns.
  for (CancelFunc& cancel : cancels) cancel();
}

bool WaitCoordinator::IsShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutdown_;
}

int64_t WaitCoordinator::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

int64_t WaitCoordinator::PendingFor(std::string_view definition_id) const {
  std::lock_guard lock(mu_);
  auto it = per_definition_.find(definition_id);
  return it == per_definition_.end() ? 0 : it->second;
}

Status SleepContext(const Clock& clock, const ContextPtr& ctx, Duration duration) {
  const ContextPtr c = ctx ? ctx : Context::Background();
  // The cancel callback may run after this frame is gone (see Context::OnCancel): it shares
  // the queue.
  auto wake = std::make_shared<WakeQueue>();
  const uint64_t token = c->OnCancel([wake] { wake->Wake(); });
  SteadyTime until = clock.After(duration);
  bool context_deadline_first = false;
  if (std::optional<SteadyTime> deadline = c->Deadline()) {
    // The time left is measured on the context's clock and then applied to the given one, which
    // may differ. With 2000 ms left, a 5000 ms pause wakes after 2000 ms and fails; a deadline
    // already past counts as 0 left.
    const auto left =
        std::max(*deadline - c->clock().SteadyNow(), std::chrono::steady_clock::duration::zero());
    if (left < duration) {
      until = clock.After(left);
      context_deadline_first = true;
    }
  }
  (void)clock.WaitUntil(*wake, std::stop_token{}, until);
  c->RemoveOnCancel(token);
  // The context decides the outcome, not the result of the wait. The flag below covers a context
  // that does not yet report its expired deadline.
  if (std::optional<Error> err = c->Err()) return Fail(*err);
  if (context_deadline_first) return Fail(kDeadlineExceeded);
  return {};
}

namespace {

const Clock& RunClock(const ScriptExecState& state) {
  if (state.waits) return state.waits->clock();
  if (state.clock) return *state.clock;
  return *SystemClock::Instance();
}

}  // namespace

Result<ScriptValue> EvalWait(ScriptExecState* state, std::span<const ScriptValue> args) {
  VESK_ASSIGN_OR_RETURN(double number, ExpectScriptNumber("wait(...)", args[0]));
  if (number < 0) return Failf("wait(...) requires a non-negative number of milliseconds");
  // Drops the fraction: 1500.9 becomes 1500 ms, and 0.7 becomes 0.
  const double whole = std::trunc(number);
  // Also refuses NaN, before anything becomes an integer.
  if (!(whole <= static_cast<double>(kMaxWaitDuration.count()))) {
    return Failf("wait(...) cannot exceed {} per call", FormatDuration(kMaxWaitDuration));
  }
  const Duration duration = std::chrono::milliseconds(static_cast<int64_t>(whole));
  if (state == nullptr) return ScriptValue::Null();
  if (state->suspends >= kMaxWaitsPerRun) {
    return Failf("wait(...) cannot be used more than {} times in one run", kMaxWaitsPerRun);
  }
  // Simulated waits take no clock time, so their sum is added to the time elapsed. After 2000 ms
  // simulated and 300 ms elapsed, a 1000 ms wait is checked as 3300 ms; reaching the limit exactly
  // is allowed.
  if (!IsZeroTime(state->started_at) || state->preview) {
    Duration lived = state->simulated_waits;
    if (!IsZeroTime(state->started_at)) lived += RunClock(*state).Now() - state->started_at;
    if (lived + duration > kMaxWaitingRunLifetime) {
      return Failf("wait(...) would exceed the {} maximum script lifetime",
                   FormatDuration(kMaxWaitingRunLifetime));
    }
  }
  // Counted before the pause, so simulated and failed waits use up the allowance too.
  ++state->suspends;
  if (state->preview) {
    state->simulated_waits += duration;
    VESK_RETURN_IF_ERROR(AppendPreviewNote(
        *state, fmt::format("wait({}) simulated; preview does not sleep", FormatDuration(duration)),
        0));
    return ScriptValue::Null();
  }
  const ContextPtr ctx = state->ctx ? state->ctx : Context::Background();
  if (state->flush_globals) {
    if (Status st = state->flush_globals(ctx); !st) {
      return Fail(Wrap(st.error(), "wait(...) could not save shared state before suspending"));
    }
  }
  // A waiting run holds of the process budget only what it uses, so that waits cannot fill it.
  state->limits.memory.Suspend();
  Status slept = state->waits ? state->waits->Sleep(ctx, state->definition_id, duration)
                              : SleepContext(RunClock(*state), ctx, duration);
  // Comes before the error check so that a failed pause also undoes the Suspend above.
  state->limits.memory.Resume();
  if (!slept) return Fail(slept.error());
  // Extends by the requested length, not the measured one, so the pause is not charged against the
  // run's deadline.
  state->limits.ExtendDeadline(duration);
  state->DropLiveSnapshots();
  // The same hook runs again, this time to pick up shared state after the pause; its failure ends
  // the wait with an error although the sleep succeeded.
  if (state->flush_globals) {
    if (Status st = state->flush_globals(ctx); !st) {
      return Fail(Wrap(st.error(), "wait(...) could not reload shared state after resuming"));
    }
  }
  return ScriptValue::Null();
}

std::span<const ScriptBuiltinBinding> WaitBuiltinBindings() {
  static constexpr ScriptBuiltinBinding kBindings[] = {
      {.name = "wait", .eval_with_scope = EvalWait},
  };
  // The table is static, so the returned span stays valid after the call.
  return kBindings;
}

}  // namespace vesk::script
