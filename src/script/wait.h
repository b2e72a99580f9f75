// Script waits: `wait(milliseconds)` pauses a run for up to a minute. One coordinator, shared by
// every run of the process, admits each pause, caps how many are suspended at once (in all and
// per event definition) and ends every suspended pause when the process stops. A pause wakes at
// once when its context is cancelled; nothing polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "script/specs.h"
#include "script/value.h"

namespace vesk::script {

// Pauses suspended at once: all runs together, and the runs of one event definition (runs
// without a definition, scheduled scripts, count only in the first).
inline constexpr int64_t kMaxPendingWaits = 256;
inline constexpr int64_t kMaxPendingWaitsPerDefinition = 16;
// One pause, the pauses of one run, and the life of a run that pauses.
inline constexpr std::chrono::milliseconds kMaxWaitDuration{60000};
inline constexpr int64_t kMaxWaitsPerRun = 16;
inline constexpr std::chrono::minutes kMaxWaitingRunLifetime{10};

inline constexpr std::string_view kWaitCapacityFullMessage =
    "wait(...) could not be scheduled because the pending wait capacity is full";
inline constexpr std::string_view kWaitShuttingDownMessage =
    "wait(...) is unavailable because the scheduler is shutting down";
inline constexpr std::string_view kWaitCancelledDuringShutdown =
    "Pending wait was cancelled during shutdown.";
inline constexpr std::string_view kWaitCancelled = "Pending wait was cancelled.";

class WaitCoordinator {
 public:
  // Told of every pause that ends early: the definition id (empty for scheduled scripts) and
  // the message. Called on the pausing thread, with no lock held.
  using DropReporter = std::function<void(std::string_view definition_id, std::string_view)>;

  // `clock` times the pauses (null: the system clock).
  explicit WaitCoordinator(std::shared_ptr<Clock> clock = nullptr, DropReporter on_drop = {});
  WaitCoordinator(const WaitCoordinator&) = delete;
  WaitCoordinator& operator=(const WaitCoordinator&) = delete;

  // One admitted pause of `duration` on `ctx`. Refused with the shutting-down, capacity or
  // per-definition message; ended early by `ctx` (its error, after the drop report "Pending
  // wait was cancelled.") or by Shutdown (the error "Pending wait was cancelled during
  // shutdown.", reported the same way). The definition id is used as given.
  Status Sleep(const ContextPtr& ctx, std::string_view definition_id, Duration duration);

  // Shuts the coordinator for good and ends every suspended pause; later pauses are refused.
  void Shutdown();
  bool IsShuttingDown() const;

  // Pauses admitted and not yet released, in all and of one definition.
  int64_t Pending() const;
  int64_t PendingFor(std::string_view definition_id) const;

  const Clock& clock() const { return *clock_; }

 private:
  struct Admission {
    ContextPtr ctx;
    int64_t id = 0;
  };
  Result<Admission> Acquire(const ContextPtr& ctx, std::string_view definition_id);
  void Release(int64_t id, std::string_view definition_id);

  const std::shared_ptr<Clock> clock_;
  const DropReporter on_drop_;  // set once at construction, so read without the lock

  mutable std::mutex mu_;
  int64_t pending_ = 0;                                         // guarded by mu_
  std::map<std::string, int64_t, std::less<>> per_definition_;  // guarded by mu_; counts >= 1
  bool shutdown_ = false;                                       // guarded by mu_
  std::map<int64_t, CancelFunc> cancels_;                       // guarded by mu_
  int64_t next_id_ = 0;                                         // guarded by mu_
};

// Sleeps on `clock` until `duration` has passed (success) or `ctx` ends (its error). A deadline
// of `ctx` that comes first ends the sleep with kDeadlineExceeded.
Status SleepContext(const Clock& clock, const ContextPtr& ctx, Duration duration);

// The evaluator of `wait` (one argument; needs the run).
Result<ScriptValue> EvalWait(ScriptExecState* state, std::span<const ScriptValue> args);
std::span<const ScriptBuiltinBinding> WaitBuiltinBindings();

}  // namespace vesk::script
