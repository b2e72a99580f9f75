#include "eventing/countdown.h"

#include <system_error>
#include <utility>

#include "base/wake_queue.h"

namespace vesk::eventing {

bool IsCountdownMilestone(int64_t remaining, int64_t interval) {
  return remaining <= 0 || (interval > 0 && remaining % interval == 0);
}

CountdownManager::CountdownManager(CountdownOptions options)
    : clock_(options.clock ? std::move(options.clock) : SystemClock::Instance()),
      tick_(options.tick > Duration::zero() ? options.tick : std::chrono::seconds(1)) {}

CountdownManager::~CountdownManager() { Shutdown(); }

void CountdownManager::SetHooks(CountdownHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

Status CountdownManager::Start(const ContextPtr& /*ctx*/, CountdownRequest request) {
  if (request.seconds <= 0) return Fail(kCountdownDurationInvalid);
  if (request.action != kCountdownActionStop && request.action != kCountdownActionRestart) {
    return Fail(kCountdownActionInvalid);
  }
  JoinFinished();

  // Its own context: the starting run's end does not end the countdown.
  auto [context, cancel] = Context::WithCancel(Context::Background());
  auto state = std::make_shared<CountdownState>();
  state->seconds_remaining.store(request.seconds);
  state->action = std::move(request.action);
  state->reason = std::move(request.reason);
  state->milestone_interval = request.interval > 0 ? request.interval : request.seconds;
  state->next_milestone = state->milestone_interval;
  state->started_at = clock_->Now();
  state->broadcast_type = std::move(request.broadcast_type);
  state->channel = std::move(request.channel);
  state->context = context;
  state->cancel = cancel;
  auto wake = std::make_shared<WakeQueue>();
  // Cancel (or a shutdown) ends the context; the wake-up lets the sleeping thread see it.
  context->OnCancel([wake] { wake->Wake(); });

  std::lock_guard lock(mu_);
  if (shut_down_) {
    cancel();
    return Fail(kCountdownShutDown);
  }
  if (state_) {
    cancel();
    return Fail(kCountdownAlreadyActive);
  }
  const uint64_t id = next_worker_++;
  Worker worker{.wake = wake, .cancel = cancel};
  try {
    // Started under the lock so that the worker is in the table before it can end; the thread
    // takes the lock only when it ends.
    // The first tick is due one tick after the start, counted from here and not from when
    // the thread gets going.
    const SteadyTime first = clock_->SteadyNow() + tick_;
    worker.thread = ServiceThread(
        "countdown", FailurePolicy::Passes(),
        [this, id, state, hooks = hooks_, wake, first](std::stop_token stop) {
          GuardedPass("countdown", [&] { RunCountdown(state, hooks, *wake, stop, first); });
          Release(state.get());
          std::lock_guard done(mu_);
          finished_.push_back(id);
        });
  } catch (const std::system_error& err) {
    cancel();
    return Failf("start countdown thread: {}", err.what());
  }
  state_ = state;
  workers_.emplace(id, std::move(worker));
  return {};
}

void CountdownManager::RunCountdown(const std::shared_ptr<CountdownState>& state,
                                    const CountdownHooks& hooks, WakeQueue& wake,
                                    const std::stop_token& stop, SteadyTime next) {
  const ContextPtr& ctx = state->context;
  // Each tick's time is counted from the start, so a slow hook does not stretch the countdown.
  for (;;) {
    while (!ctx->Done() && !stop.stop_requested() && clock_->SteadyNow() < next) {
      (void)clock_->WaitUntil(wake, stop, next);
    }
    // Once ended, no further tick counts, even one that was due at the same moment.
    if (ctx->Done() || stop.stop_requested()) return;
    const int64_t remaining = state->seconds_remaining.fetch_sub(1) - 1;
    const bool milestone = IsCountdownMilestone(remaining, state->milestone_interval);
    if (hooks.on_tick) (void)hooks.on_tick(*state, remaining, milestone);
    if (remaining <= 0) break;
    next += tick_;
  }
  // At zero: the slot is free before the action runs, so a new countdown may start meanwhile.
  Release(state.get());
  if (ctx->Done() || stop.stop_requested()) return;
  if (hooks.on_execute) (void)hooks.on_execute(*state);
}

void CountdownManager::Release(const CountdownState* state) {
  std::shared_ptr<CountdownState> released;  // let go of outside the lock
  std::lock_guard lock(mu_);
  if (state_.get() == state) released = std::move(state_);
}

Status CountdownManager::Cancel(std::string_view message) {
  std::shared_ptr<CountdownState> state;
  CountdownHooks hooks;
  {
    std::lock_guard lock(mu_);
    if (!state_) return Fail(kNoActiveCountdown);
    state = std::move(state_);
    hooks = hooks_;
  }
  state->cancel();
  if (hooks.on_cancel) return hooks.on_cancel(*state, message);
  return {};
}

bool CountdownManager::IsActive() const {
  std::lock_guard lock(mu_);
  return state_ != nullptr;
}

std::shared_ptr<const CountdownState> CountdownManager::Current() const {
  std::lock_guard lock(mu_);
  return state_;
}

void CountdownManager::JoinFinished() {
  std::vector<ServiceThread> done;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second.thread));
      workers_.erase(it);
    }
    finished_.clear();
  }
  // The threads join here; their threads have left their last lock already.
}

void CountdownManager::Shutdown() {
  std::map<uint64_t, Worker> workers;
  std::shared_ptr<CountdownState> released;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    released = std::move(state_);
    workers = std::move(workers_);
    workers_.clear();
    finished_.clear();
  }
  for (auto& [id, worker] : workers) {
    worker.cancel();
    worker.thread.request_stop();
    worker.wake->Wake();
  }
  for (auto& [id, worker] : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace vesk::eventing
