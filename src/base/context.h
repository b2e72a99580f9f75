// A run context: cancellation, an optional deadline, a parent. Blocking waits take one.
// Its errors read "context canceled" and "context deadline exceeded".
// A context reads its deadline on a clock (base/time.h): the one it was made with, else its
// parent's, else the real one. Its timed waits sleep through that clock, so a test that moves a
// fake clock passes the deadlines of the contexts made on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vesk {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that is never done.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // `deadline` and `timeout` are read on `clock`; null: the parent's clock (the real one for
  // the background context).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        SteadyTime deadline,
                                                        std::shared_ptr<Clock> clock = nullptr);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       std::chrono::nanoseconds timeout,
                                                       std::shared_ptr<Clock> clock = nullptr);

  // True once cancelled or past the deadline (its own or an ancestor's).
  bool Done() const;
  // Error of a done context (kContextCanceled or kDeadlineExceeded), else empty.
  std::optional<Error> Err() const;
  Status Check() const;
  // The nearest deadline of the chain, on this context's clock.
  std::optional<SteadyTime> Deadline() const;
  // The same deadline on `clock`: what is left of it, counted from now there.
  std::optional<SteadyTime> DeadlineOn(const Clock& clock) const;
  // The clock the deadlines are read on; measure what is left of Deadline() against it.
  const Clock& clock() const { return *clock_; }

  // Sleeps up to `d`; returns false when the context ended the wait early (or was done).
  bool SleepFor(std::chrono::nanoseconds d) const;
  // Waits until the context is done (cancel or deadline).
  void Wait() const;

  // Runs `fn` once when the context is cancelled (not when only its deadline passes
  // unobserved: deadlines are checked by Done/Err/SleepFor). Returns a token to deregister.
  // Called at once if already cancelled. The callback runs on the cancelling thread outside
  // the context's lock, so it may still be running after RemoveOnCancel returns: whatever
  // it touches must be shared with it (a shared_ptr), not owned by the caller's frame.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t token);

  void Cancel() { CancelWith(Error(kContextCanceled)); }
  ~Context();

 private:
  Context() = default;
  void CancelWith(Error err);
  std::optional<Error> ErrLocked() const;
  SteadyTime EffectiveDeadline() const;

  // Sleeps through the clock until `until` or a cancellation.
  void WaitThroughClock(SteadyTime until) const;

  std::shared_ptr<Context> parent_;
  std::shared_ptr<Clock> clock_;
  std::optional<SteadyTime> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;  // guarded by mu_
  // Requested on cancellation; made by the first timed wait (most contexts never wait), so it
  // ends the waits that sleep through the clock. Guarded by mu_.
  mutable std::stop_source stop_{std::nostopstate};
  std::vector<std::pair<uint64_t, std::function<void()>>> on_cancel_;  // guarded by mu_
  uint64_t next_token_ = 1;                                            // guarded by mu_
  uint64_t parent_token_ = 0;
  bool never_done_ = false;  // the background context
};

// The time one call may take: `limit`, or what is left of the context's deadline when that
// comes first (`context_first`, so a timeout can be reported as the context's), at least 1 ms.
struct CallBudget {
  std::chrono::milliseconds time;
  bool context_first = false;
};
CallBudget BudgetFor(const ContextPtr& ctx, std::chrono::nanoseconds limit);

}  // namespace vesk
