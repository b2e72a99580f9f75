// The task scheduler: runs operator-written scripts on a timetable. One Manager per process,
// built by the program entry over the store, the live-update broker and the event system as
// its script executor, started once and stopped at shutdown.
//
// Once started, a loop on a thread of its own wakes every tick (30 s) or at once when a task
// changes, lists the due tasks and claims each run in the database; the claim (one statement)
// decides which of two runs of a task goes ahead, so a manual run (on its request's thread) and
// a loop run never execute the same task together. Each run's outcome is stored with the next
// run and announced as "scheduled_task_executed", each change of a task as
// "scheduler.task_changed".
//
// Locks: the lifecycle lock before the execution lock, never the other way; the publish lock
// alone, held for the whole of one publication so that every session receives the scheduler's
// messages in one order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "base/wake_queue.h"
#include "eventing/preview_slots.h"
#include "eventing/scheduled_script.h"
#include "scheduler/task_store.h"
#include "scheduler/views.h"

namespace vesk::broker {
class Broker;
}

namespace vesk::scheduler {

// Failures callers test by identity (a wrapped one still tests as its sentinel).
inline const ErrorKind kScheduledScriptInvalid{"scheduled script is invalid"};
inline const ErrorKind kSchedulerStopping{"scheduler is stopping"};
// A manual run refused while as many run on the requests' threads as may at once.
inline const ErrorKind kManualRunsBusy{"too many manual task runs are going on"};
inline const ErrorKind kExecutorUnavailable{"scheduled script executor is unavailable"};
// A recurrence type outside the five is refused before anything is stored.
inline const ErrorKind kInvalidRecurrenceType{
    "recurrence type must be once, daily, weekly, monthly or cron"};
// A create or edit refused for its fields: also kScheduledScriptInvalid (the script does not
// analyse ok) or else kInvalidRecurrenceType, with its TaskFieldErrors as payload.
inline const ErrorKind kScheduledTaskInvalid{"scheduled task is invalid"};

// Why a create or edit was refused, by request field: "script" (the analysis's first finding)
// and "recurrence" (the type is not one of the five).
using TaskFieldErrors = std::map<std::string, std::string>;

// Receives every live-update message: `json` is a compact JSON object whose "type" is `type`.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Broadcast(std::string type, std::string json) = 0;
};

// The broker as the scheduler's publisher.
std::shared_ptr<Publisher> BrokerPublisher(std::shared_ptr<broker::Broker> broker);

struct ManagerOptions {
  // The source of "now" and of the loop's wait; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Time between two passes of the loop when nothing wakes it.
  std::chrono::nanoseconds tick = std::chrono::seconds(30);
  // Manual runs at once (each on its request's thread); 0: half the CPUs the process may use,
  // as for previews. One more is refused at once (kManualRunsBusy), never queued.
  size_t max_manual_runs = 0;
};

// A task's script analysis and the fingerprint of the exact script it was made of.
struct TaskAnalysis {
  eventing::ScriptAnalysis analysis;
  std::string fingerprint;
};

class Manager {
 public:
  // `store` is required; with no publisher nothing is published; with no executor analyses
  // fail and runs fail with "scheduled script executor is unavailable".
  Manager(std::shared_ptr<TaskStore> store, std::shared_ptr<Publisher> publisher,
          std::shared_ptr<eventing::ScheduledScriptExecutor> executor, ManagerOptions options = {});
  // Stops (as Stop) if that has not happened yet.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Once: records the runs a restart cut off ("interrupted: server restarted during
  // execution") and starts the loop; the recovery's failure is returned and nothing starts. A
  // second call, or one after Stop, does nothing.
  Status Start();
  // Once: refuses new runs, cancels running scripts (loop and manual runs), ends the loop and
  // waits for it and for every run that began to record its outcome. Later calls wait for the
  // first one to finish.
  void Stop();

  // ---- Task operations, from any thread; every change is announced and wakes the loop.

  // Every task, by name ignoring letter case.
  Result<std::vector<ScheduledTaskView>> ListTasks();
  // Create and edit check in this order: the script must analyse ok and the recurrence type
  // must be one of the five (kScheduledTaskInvalid, all field errors at once); with a `caller`,
  // every capability the script needs must be granted (script::kScriptCapabilityForbidden);
  // then an edit needs the task (db::kNotFound). Name and description are trimmed, the script
  // version and the zone normalised, and an enabled task gets its next run from `now`. The
  // input's own next run is not read.
  Result<ScheduledTaskView> CreateTask(Time now, const db::ScheduledTaskUpsertInput& input,
                                       const script::PermissionGrants& caller = {});
  // Replaces every editable field and the next run; a run in progress is not touched.
  Result<ScheduledTaskView> UpdateTask(std::string_view id, Time now,
                                       const db::ScheduledTaskUpsertInput& input,
                                       const script::PermissionGrants& caller = {});
  Status DeleteTask(std::string_view id);
  // Enable and run as an operator asks for them: the task (db::kNotFound), its stored script
  // must analyse ok (kScheduledScriptInvalid) and, with a `caller`, every capability it needs
  // must be granted (script::kScriptCapabilityForbidden). The store applies the change only
  // to the script so checked (db::kRevisionConflict after an edit in between). The next run is
  // computed from `now`, so an overdue run is not made up.
  Result<ScheduledTaskView> EnableTask(std::string_view id, Time now,
                                       const script::PermissionGrants& caller);
  // The same for the script an earlier AnalyzeTask saw: db::kRevisionConflict unless the stored
  // script still has `fingerprint`.
  Result<ScheduledTaskView> EnableTask(std::string_view id, std::string_view fingerprint, Time now);
  Result<ScheduledTaskView> DisableTask(std::string_view id, Time now);
  // A manual run on the caller's thread, ended early when `ctx` ends or the scheduler stops
  // (kSchedulerStopping once it is stopping, after the checks of EnableTask); answers the task
  // as recorded after the run. A disabled task runs too.
  Result<ScheduledTaskView> RunTask(const ContextPtr& ctx, std::string_view id,
                                    const script::PermissionGrants& caller);
  // The same for the script an earlier AnalyzeTask saw (kSchedulerStopping first).
  Result<ScheduledTaskView> RunTask(const ContextPtr& ctx, std::string_view id,
                                    std::string_view fingerprint);
  eventing::ScriptAnalysis AnalyzeScript(std::string_view script,
                                         std::string_view script_version) const;
  // The stored script's analysis and fingerprint; an unknown id is db::kNotFound.
  Result<TaskAnalysis> AnalyzeTask(std::string_view id);

  // Pokes the loop: one extra pass, however many pokes come before it.
  void Wake() { wake_.Wake(); }

  const Clock& clock() const { return *clock_; }

 private:
  enum class Begin { kStopping, kBusy, kBegun };

  bool isStopping() const;
  void runLoop(const std::stop_token& stop);
  void processDueTasks();
  Status executeClaimedTask(const ContextPtr& ctx, const std::string& token, bool manual,
                            const db::ScheduledTask& task);
  Status executeTask(const ContextPtr& ctx, const std::string& token, Time start, bool manual,
                     const db::ScheduledTask& task);
  Begin tryBeginExecution(const std::string& id);
  void releaseTask(const std::string& id);
  void endExecution();
  void publish(std::string type, Time timestamp, std::string payload_json);
  void publishExecuted(Time timestamp, const db::ScheduledTask& task, bool success,
                       std::string_view message, Time executed_at, bool manual, bool persisted,
                       bool skipped);
  void publishUpdatedAfterRun(Time timestamp, const db::ScheduledTask& claimed);
  void publishSkippedRun(Time executed_at, bool manual, const db::ScheduledTask& task);
  void publishTaskChanged(std::string_view change_type, const db::ScheduledTask& task);
  // The checks of a create or edit up to the store; the input as it is stored.
  Result<db::ScheduledTaskUpsertInput> prepareInput(Time now,
                                                    const db::ScheduledTaskUpsertInput& input,
                                                    const script::PermissionGrants& caller) const;
  // The task `id` once its stored script analysed ok, still has `fingerprint` (when given) and
  // needs nothing `caller` (when given) lacks.
  Result<db::ScheduledTask> checkedTask(std::string_view id,
                                        std::optional<std::string_view> fingerprint,
                                        const script::PermissionGrants& caller);
  Result<ScheduledTaskView> enableChecked(const db::ScheduledTask& task, Time now);
  Result<ScheduledTaskView> runChecked(const ContextPtr& ctx, const db::ScheduledTask& task);

  const std::shared_ptr<TaskStore> store_;
  const std::shared_ptr<Publisher> publisher_;
  const std::shared_ptr<eventing::ScheduledScriptExecutor> executor_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::nanoseconds tick_;

  std::mutex publish_mu_;  // the publish lock: held for the whole of one publication
  WakeQueue wake_;

  mutable std::mutex lifecycle_mu_;  // the lifecycle lock
  bool started_ = false;             // guarded by lifecycle_mu_
  bool stopping_ = false;            // guarded by lifecycle_mu_
  std::once_flag stop_once_;

  std::mutex execution_mu_;                           // the execution lock
  std::condition_variable executions_done_;           // signalled when running_ drops to 0
  std::set<std::string, std::less<>> executing_ids_;  // guarded by execution_mu_
  int64_t running_ = 0;                               // guarded by execution_mu_
  eventing::PreviewSlots manual_slots_;

  // Parent of every run's context; cancelled by Stop.
  ContextPtr execution_ctx_;
  CancelFunc cancel_executions_;

  ServiceThread loop_;  // started by Start, joined by Stop
};

// The scheduler over the store and the broker with the system clock.
std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store,
                                    std::shared_ptr<broker::Broker> broker,
                                    std::shared_ptr<eventing::ScheduledScriptExecutor> executor);

// The version a script is stored and checked with: trimmed; blank or "qor5.v2" (any letter case)
// is "NS.v1"; any other text is kept as written.
std::string NormalizeScriptVersion(std::string_view version);
// Lowercase hex SHA-256 of the normalised version, one zero byte and the script: names the
// exact script an analysis was made of.
std::string ScriptFingerprint(std::string_view script, std::string_view script_version);

}  // namespace vesk::scheduler
