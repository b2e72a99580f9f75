// The server countdown: the one countdown a script may run in the whole process (gs_countdown),
// counted down once per tick on a thread of its own towards a stop or a restart of the game
// server, and cancelled again by gs_countdown_cancel.
//
// A countdown runs on a context of its own: it outlives the run that started it (a scheduled
// script or an event run usually ends long before zero) and ends only by Cancel, by reaching
// zero or by Shutdown. Whenever its thread ends it frees the slot if the slot still holds its
// state, so a countdown can never leave the slot taken for good.
//
// The hooks say what a countdown does: the script backend installs them (notices at the
// milestones and on a cancel, the stop or restart at zero). They run outside the lock; on_tick
// and on_execute on the countdown's thread, on_cancel on the thread that cancels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/service_thread.h"
#include "base/time.h"

namespace vesk {
class WakeQueue;
}

namespace vesk::eventing {

inline constexpr std::string_view kCountdownActionStop = "stop";
inline constexpr std::string_view kCountdownActionRestart = "restart";

// The refusals of Start and Cancel.
inline const ErrorKind kCountdownDurationInvalid{"countdown duration must be positive"};
inline const ErrorKind kCountdownActionInvalid{"countdown action must be 'stop' or 'restart'"};
inline const ErrorKind kCountdownAlreadyActive{"countdown already active"};
inline const ErrorKind kNoActiveCountdown{"no active countdown"};
// Start after Shutdown.
inline const ErrorKind kCountdownShutDown{"countdown manager is shut down"};

// What gs_countdown asks for.
struct CountdownRequest {
  int64_t seconds = 0;
  std::string action;  // exactly "stop" or "restart"
  std::string reason;
  // Every how many seconds a tick is a milestone; 0 or less: the duration itself.
  int64_t interval = 0;
  // Where the milestone notices go besides the game, as gs_broadcast's type and channel.
  std::string broadcast_type;
  std::string channel;
};

// One running countdown. Only SecondsRemaining changes after the start, and only on the
// countdown's own thread.
struct CountdownState {
  bool active = true;
  std::atomic<int64_t> seconds_remaining{0};
  std::string action;
  std::string reason;
  int64_t milestone_interval = 0;
  int64_t next_milestone = 0;
  Time started_at = kZeroTime;
  std::string broadcast_type;
  std::string channel;
  // The countdown's own context; Cancel and Shutdown end it.
  ContextPtr context;
  CancelFunc cancel;
};

struct CountdownHooks {
  // At every tick with the seconds remaining and whether the tick is a milestone.
  std::function<Status(const CountdownState&, int64_t remaining, bool milestone)> on_tick;
  // When Cancel freed the slot; its error is Cancel's.
  std::function<Status(const CountdownState&, std::string_view message)> on_cancel;
  // At zero, after the slot was freed.
  std::function<Status(const CountdownState&)> on_execute;
};

struct CountdownOptions {
  // Instants and the ticks' sleeps; null: the system clock.
  std::shared_ptr<Clock> clock;
  // The length of one tick ("one second" of the countdown).
  Duration tick = std::chrono::seconds(1);
};

class CountdownManager {
 public:
  explicit CountdownManager(CountdownOptions options = {});
  // Shutdown.
  ~CountdownManager();
  CountdownManager(const CountdownManager&) = delete;
  CountdownManager& operator=(const CountdownManager&) = delete;

  // Installed before the first Start; a countdown keeps the hooks it started with.
  void SetHooks(CountdownHooks hooks);

  // Takes the slot and starts the countdown's thread. `ctx` is the starting run's: it bounds
  // nothing, the countdown runs on to zero after the run ended.
  Status Start(const ContextPtr& ctx, CountdownRequest request);
  // Frees the slot, ends the countdown's context and calls on_cancel with `message`.
  Status Cancel(std::string_view message);
  bool IsActive() const;
  // The running countdown's state; null when the slot is free.
  std::shared_ptr<const CountdownState> Current() const;

  // Ends every countdown without calling a hook, frees the slot, refuses later starts and
  // joins the threads.
  void Shutdown();

 private:
  struct Worker {
    ServiceThread thread;
    std::shared_ptr<WakeQueue> wake;
    CancelFunc cancel;
  };

  // Ticks from `first` on, one tick apart.
  void RunCountdown(const std::shared_ptr<CountdownState>& state, const CountdownHooks& hooks,
                    WakeQueue& wake, const std::stop_token& stop, SteadyTime first);
  // Frees the slot when it still holds `state`.
  void Release(const CountdownState* state);
  // Joins the threads that have ended, outside the lock.
  void JoinFinished();

  const std::shared_ptr<Clock> clock_;
  const Duration tick_;

  mutable std::mutex mu_;
  std::shared_ptr<CountdownState> state_;  // guarded by mu_; null: the slot is free
  CountdownHooks hooks_;                   // guarded by mu_
  bool shut_down_ = false;                 // guarded by mu_
  std::map<uint64_t, Worker> workers_;     // guarded by mu_
  std::vector<uint64_t> finished_;         // guarded by mu_
  uint64_t next_worker_ = 0;               // guarded by mu_
};

// The milestone rule: zero or less is always one; else a whole multiple of a positive interval.
bool IsCountdownMilestone(int64_t remaining, int64_t interval);

}  // namespace vesk::eventing
