/*
 * Builds trees of contexts in which cancellation is pushed down and deadlines are looked up. A
 * child registers a callback with its parent through OnCancel, and CancelWith runs those
 * callbacks, so a cancel travels from parent to child; a deadline instead is found by walking up
 * the parents whenever it is asked for. mu_ guards the error, the callbacks and the stop source,
 * while parent, clock and deadline are set before a context is handed out and are read without it.
 * Waiters are woken by cv_ or, when they sleep through the clock, by the stop source.
 */
#include "base/context.h"

#include "base/wake_queue.h"

namespace vesk {

namespace {

CancelFunc CancelFuncFor(const ContextPtr& ctx) {
  // The weak pointer keeps a stored CancelFunc from holding the context alive; called after the
  // context is gone, it does nothing.
  std::weak_ptr<Context> weak = ctx;
  return [weak] {
    if (auto child = weak.lock()) child->Cancel();
  };
}

}  // namespace

ContextPtr Context::Background() {
  static ContextPtr background = [] {
    ContextPtr c(new Context());
    c->clock_ = SystemClock::Instance();
    c->never_done_ = true;
    return c;
  }();
  return background;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  // SteadyTime::max() stands for no deadline: WithDeadline leaves deadline_ empty for it.
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent,
                                                       std::chrono::nanoseconds timeout,
                                                       std::shared_ptr<Clock> clock) {
  // The clock is settled before the deadline is worked out, because the timeout counts from that
  // clock's now.
  if (!clock) clock = parent ? parent->clock_ : SystemClock::Instance();
  const SteadyTime deadline = clock->After(timeout);
  return WithDeadline(parent, deadline, std::move(clock));
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        SteadyTime deadline,
                                                        std::shared_ptr<Clock> clock) {
  ContextPtr ctx(new Context());
  ctx->clock_ = clock ? std::move(clock) : parent ? parent->clock_ : SystemClock::Instance();
  if (deadline != SteadyTime::max()) ctx->deadline_ = deadline;
  // The background context is never done, so a child of it keeps no link to it: registering
  // with it would put one process-wide lock on the path of every request.
  if (!parent || parent->never_done_) return {ctx, CancelFuncFor(ctx)};
  ctx->parent_ = parent;
  // Cancellation flows down: a cancelled parent cancels the child. The child holds only a
  // weak reference in the parent's list so that a forgotten child does not leak forever.
  std::weak_ptr<Context> weak = ctx;
  // parent_ must be set before this call: a parent already cancelled runs the callback at once,
  // which reads child->parent_. The token is then 0 and the destructor has nothing to remove.
  ctx->parent_token_ = ctx->parent_->OnCancel([weak] {
    if (auto child = weak.lock()) {
      auto err = child->parent_->Err();
      child->CancelWith(err ? *err : Error(kContextCanceled));
    }
  });
  return {ctx, CancelFuncFor(ctx)};
}

Context::~Context() {
  // Without this, a long-lived parent would collect one dead callback for each child it ever had.
  if (parent_ && parent_token_ != 0) parent_->RemoveOnCancel(parent_token_);
}

Context::SteadyTime Context::EffectiveDeadline() const {
  SteadyTime d = deadline_.value_or(SteadyTime::max());
  if (!parent_) return d;
  // Example with two clocks: the parent's reads 100 s with a deadline of 130 s and this one reads
  // 5 s, so the parent's deadline counts as 5 + 30 = 35 s here.
  SteadyTime above = parent_->EffectiveDeadline();
  if (above == SteadyTime::max()) return d;
  // A parent on another clock: what is left of its deadline, counted from now on this one.
  if (parent_->clock_ != clock_)
    above = clock_->SteadyNow() + (above - parent_->clock_->SteadyNow());
  return std::min(d, above);
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  SteadyTime d = EffectiveDeadline();
  if (d == SteadyTime::max()) return std::nullopt;
  return d;
}

std::optional<Context::SteadyTime> Context::DeadlineOn(const Clock& clock) const {
  std::optional<SteadyTime> d = Deadline();
  if (!d || &clock == clock_.get()) return d;
  return clock.SteadyNow() + (*d - clock_->SteadyNow());
}

std::optional<Error> Context::ErrLocked() const {
  // The stored error comes first, so a context cancelled before its deadline still reports the
  // cancellation after the deadline passes. The caller holds mu_.
  if (err_) return err_;
  if (clock_->SteadyNow() >= EffectiveDeadline()) return Error(kDeadlineExceeded);
  return std::nullopt;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return ErrLocked();
}

bool Context::Done() const { return Err().has_value(); }

Status Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return {};
}

void Context::WaitThroughClock(SteadyTime until) const {
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // Made under the lock CancelWith takes: either err_ is already seen above, or CancelWith finds
    // this source and stops the wait.
    if (!stop_.stop_possible()) stop_ = std::stop_source();
    stop = stop_.get_token();
  }
  // Nobody wakes this queue: a cancellation ends the wait through the stop token.
  WakeQueue never;
  (void)clock_->WaitUntil(never, stop, until);
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  const SteadyTime until = clock_->After(d);
  const SteadyTime deadline = EffectiveDeadline();
  if (Err()) return false;
  // With 3 s left, a sleep of 5 s waits those 3 s and returns false, whether the deadline or a
  // cancel ended it.
  if (deadline < until) {
    WaitThroughClock(deadline);
    return false;
  }
  WaitThroughClock(until);
  std::lock_guard lock(mu_);
  return !err_.has_value();
}

void Context::Wait() const {
  SteadyTime deadline = EffectiveDeadline();
  if (deadline != SteadyTime::max()) {
    WaitThroughClock(deadline);
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t token = next_token_++;
      on_cancel_.emplace_back(token, std::move(fn));
      return token;
    }
  }
  // Run after the lock is released, so the callback may use this context. The 0 returned is no
  // real token, as those start at 1.
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t token) {
  std::lock_guard lock(mu_);
  std::erase_if(on_cancel_, [token](const auto& entry) { return entry.first == token; });
}

void Context::CancelWith(Error err) {
  if (never_done_) return;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::stop_source stop{std::nostopstate};
  {
    std::lock_guard lock(mu_);
    // The first cause stays; a later cancel changes nothing and runs no callbacks.
    if (err_) return;
    // A deadline that already passed stays the cause, as Err() reported it.
    if (clock_->SteadyNow() >= EffectiveDeadline()) {
      err_ = Error(kDeadlineExceeded);
    } else {
      err_ = std::move(err);
    }
    // Taking the list out under the lock makes each callback run once. The copied stop source
    // shares its state with stop_, so stopping the copy ends the waits.
    callbacks.swap(on_cancel_);
    stop = stop_;
  }
  cv_.notify_all();
  stop.request_stop();
  for (auto& [token, fn] : callbacks) fn();  // outside the lock: callbacks may re-enter
}

CallBudget BudgetFor(const ContextPtr& ctx, std::chrono::nanoseconds limit) {
  auto budget = limit;
  bool context_first = false;
  if (ctx) {
    if (auto d = ctx->Deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*d - ctx->clock().SteadyNow());
      // A tie keeps the limit, and context_first stays false.
      if (left < budget) {
        budget = left;
        context_first = true;
      }
    }
  }
  // Rounded up, so 2.3 ms gives 3 ms and not a call that ends before its budget. A deadline
  // already passed leaves a negative rest, which becomes 1 ms with context_first set.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(budget);
  if (ms < std::chrono::milliseconds(1)) ms = std::chrono::milliseconds(1);
  return CallBudget{ms, context_first};
}

}  // namespace vesk
