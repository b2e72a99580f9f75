// The engine: lifecycle, loop, claim and execution of one run, outcome recording and messages.
// The task operations are in operations.cpp.
#include "scheduler/manager.h"

#include <utility>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "broker/broker.h"
#include "db/errors.h"
#include "scheduler/recurrence.h"

namespace vesk::scheduler {
namespace {

constexpr std::string_view kExecutedType = "scheduled_task_executed";
constexpr std::string_view kChangedType = "scheduler.task_changed";
// The runtime the messages speak for: the one game server of this machine.
constexpr std::string_view kServerID = "local-runtime";
// Outcome texts are stored and published at most this long, cut on a character boundary.
constexpr size_t kMaxOutcomeBytes = 500;

constexpr std::string_view kRestartedResult = "interrupted: server restarted during execution";
constexpr std::string_view kStoppedResult = "interrupted: scheduler stopped";
constexpr std::string_view kCanceledResult = "interrupted: execution canceled";
constexpr std::string_view kSkippedResult = "skipped: previous run still in progress";
constexpr std::string_view kPersistenceFailedResult = "execution result persistence failed";
constexpr std::string_view kDiscardedMessage =
    "execution result discarded because the scheduled task changed";
constexpr std::string_view kNotPersistedMessage = "execution result could not be persisted";

class BrokerPublisherImpl final : public Publisher {
 public:
  explicit BrokerPublisherImpl(std::shared_ptr<broker::Broker> broker)
      : broker_(std::move(broker)) {}
  void Broadcast(std::string type, std::string json) override {
    broker_->Publish(std::move(type), std::move(json));
  }

 private:
  const std::shared_ptr<broker::Broker> broker_;
};

}  // namespace

std::shared_ptr<Publisher> BrokerPublisher(std::shared_ptr<broker::Broker> broker) {
  return std::make_shared<BrokerPublisherImpl>(std::move(broker));
}

Manager::Manager(std::shared_ptr<TaskStore> store, std::shared_ptr<Publisher> publisher,
                 std::shared_ptr<eventing::ScheduledScriptExecutor> executor,
                 ManagerOptions options)
    : store_(std::move(store)),
      publisher_(std::move(publisher)),
      executor_(std::move(executor)),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Instance()),
      tick_(options.tick),
      manual_slots_(options.max_manual_runs) {
  std::tie(execution_ctx_, cancel_executions_) = Context::WithCancel(Context::Background());
}

Manager::~Manager() { Stop(); }

Status Manager::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || stopping_) return {};
  // Runs left claimed by a process that ended mid-run are released; their next run stays, so
  // they are due again at the first pass.
  VESK_RETURN_IF_ERROR(store_->RecoverInterruptedScheduledTasks(kRestartedResult, clock_->Now()));
  started_ = true;
  loop_ = ServiceThread("task scheduler", FailurePolicy::Passes(),
                        [this](std::stop_token stop) { runLoop(stop); });
  return {};
}

void Manager::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(lifecycle_mu_);
      stopping_ = true;
    }
    cancel_executions_();
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    std::unique_lock lock(execution_mu_);
    executions_done_.wait(lock, [this] { return running_ == 0; });
  });
}

bool Manager::isStopping() const {
  std::lock_guard lock(lifecycle_mu_);
  return stopping_;
}

// Waits for a wake-up, a tick or the stop. No pass at start: a task due then runs at the first
// tick or wake-up. Ticks that fall due during a pass leave at most one behind, as a ticker
// would.
void Manager::runLoop(const std::stop_token& stop) {
  SteadyTime next_tick = clock_->After(tick_);
  while (!stop.stop_requested()) {
    const bool woken = clock_->WaitUntil(wake_, stop, next_tick);
    if (stop.stop_requested()) break;
    if (!woken) {
      const SteadyTime now = clock_->SteadyNow();
      if (now < next_tick) continue;
      while (next_tick <= now) next_tick += tick_;
    }
    GuardedPass("task scheduler", [this] { processDueTasks(); });
  }
}

void Manager::processDueTasks() {
  if (isStopping()) return;
  const Time now = clock_->Now();
  auto due = store_->ListEnabledScheduledTasksDue(now);
  if (!due) {
    LogRecord("ERROR", "list due scheduled tasks", {{"error", due.error().message()}});
    return;
  }
  for (const db::ScheduledTask& task : *due) {
    if (isStopping()) return;
    auto claim = store_->ClaimScheduledTaskRun(task.id, task.next_run_at, now, false, task.script,
                                               task.script_version);
    // A claim lost to a manual run or a change of the task is no fault.
    if (!claim || !claim->claimed) continue;
    if (auto st = executeClaimedTask(execution_ctx_, claim->token, false, task); !st) {
      LogRecord("ERROR", "execute scheduled task",
                {{"taskId", task.id}, {"error", st.error().message()}});
    }
  }
}

Manager::Begin Manager::tryBeginExecution(const std::string& id) {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::lock_guard execution(execution_mu_);
  if (stopping_) return Begin::kStopping;
  if (executing_ids_.contains(id)) return Begin::kBusy;
  executing_ids_.insert(id);
  ++running_;
  return Begin::kBegun;
}

// The task may be claimed again from here on; the execution still counts for Stop until its
// outcome is stored and published.
void Manager::releaseTask(const std::string& id) {
  std::lock_guard lock(execution_mu_);
  executing_ids_.erase(id);
}

void Manager::endExecution() {
  std::lock_guard lock(execution_mu_);
  if (--running_ == 0) executions_done_.notify_all();
}

Status Manager::executeClaimedTask(const ContextPtr& ctx, const std::string& token, bool manual,
                                   const db::ScheduledTask& task) {
  switch (tryBeginExecution(task.id)) {
    case Begin::kStopping: {
      const Time now = clock_->Now();
      return store_->MarkScheduledTaskInterrupted(task.id, token, now, kStoppedResult, now);
    }
    case Begin::kBusy: {
      // Another run of this task still executes although its claim was released (the
      // released claim was won again before the run let go of the task): the new occurrence
      // is passed over.
      LogRecord("WARN", "scheduled task skipped because the previous run is still in progress",
                {{"taskId", task.id}, {"taskName", task.name}});
      const Time now = clock_->Now();
      std::optional<Time> next;
      if (!manual || task.enabled) next = ComputeNextRunAt(now, task);
      VESK_RETURN_IF_ERROR(
          store_->UpdateScheduledTaskRunResult(task.id, token, now, kSkippedResult, next, now));
      publishSkippedRun(now, manual, task);
      return {};
    }
    case Begin::kBegun:
      break;
  }
  const Time start = clock_->Now();
  // A run that throws still lets go of its task, its claim and its count, so that Stop does not
  // wait for it and the task runs again at its next time; its outcome is the exception's text.
  Status result;
  Status guarded =
      RunGuarded("task scheduler", [&] { result = executeTask(ctx, token, start, manual, task); });
  if (!guarded) {
    releaseTask(task.id);
    result = guarded;
    const Time end = clock_->Now();
    if (Status released = store_->MarkScheduledTaskInterrupted(task.id, token, start,
                                                               guarded.error().message(), end);
        !released) {
      result = released;
    }
  }
  endExecution();
  return result;
}

Status Manager::executeTask(const ContextPtr& ctx, const std::string& token, Time start,
                            bool manual, const db::ScheduledTask& task) {
  eventing::ScriptExecutionResult run{false, std::string(kExecutorUnavailable.text)};
  if (executor_) run = executor_->ExecuteScheduledScript(ctx, task.script, task.script_version);

  bool success = run.success;
  std::string outcome(TrimSpace(run.message));
  if (outcome.empty()) outcome = success ? "success" : "scheduled script failed";
  std::optional<Time> next;
  // A manual run of a disabled task leaves it without a next run; a "once" task that succeeded
  // is done, one that failed is tried again at its next time of day.
  if ((!manual || task.enabled) && !(success && task.recurrence_type == db::kRecurrenceOnce)) {
    next = ComputeNextRunAt(start, task);
  }
  outcome = std::string(CutAtRuneBoundary(outcome, kMaxOutcomeBytes));
  // Let go of the task before its claim is released in the store: a run claimed right after
  // this one's outcome was stored then executes instead of being passed over as overlapping.
  releaseTask(task.id);

  // The outcome is stored whatever became of the run's context: the store calls take none.
  const Time end = clock_->Now();
  Status stored;
  if (ctx->Done()) {
    outcome = std::string(isStopping() ? kStoppedResult : kCanceledResult);
    success = false;
    stored = store_->MarkScheduledTaskInterrupted(task.id, token, start, outcome, end);
  } else {
    stored = store_->UpdateScheduledTaskRunResult(task.id, token, start,
                                                  success ? "success" : outcome, next, end);
  }
  if (!stored) {
    if (IsError(stored.error(), db::kRevisionConflict)) {
      // The claim is gone: the task was deleted or its run released elsewhere.
      publishExecuted(end, task, false, kDiscardedMessage, start, manual, false, false);
      return stored;
    }
    if (!store_->MarkScheduledTaskInterrupted(task.id, token, start, kPersistenceFailedResult,
                                              end)) {
      publishExecuted(end, task, false, kNotPersistedMessage, start, manual, false, false);
      return stored;
    }
    success = false;
    outcome = std::string(kPersistenceFailedResult);
  }
  publishExecuted(end, task, success, outcome, start, manual, true, false);
  publishUpdatedAfterRun(end, task);
  return {};
}

void Manager::publish(std::string type, Time timestamp, std::string payload_json) {
  std::lock_guard lock(publish_mu_);
  if (!publisher_) return;
  JSONWriter w;
  w.BeginObject()
      .Field("id", UUIDv4())
      .Field("type", type)
      .Field("timestamp", ToTS(timestamp))
      .Field("serverId", kServerID)
      .Key("payload")
      .Raw(payload_json)
      .EndObject();
  publisher_->Broadcast(std::move(type), w.Take());
}

// The payload's keys in byte order, as a map of them is written.
void Manager::publishExecuted(Time timestamp, const db::ScheduledTask& task, bool success,
                              std::string_view message, Time executed_at, bool manual,
                              bool persisted, bool skipped) {
  JSONWriter w;
  w.BeginObject()
      .Field("executedAt", ToTS(executed_at))
      .Field("manuallyTriggered", manual)
      .Field("message", message)
      .Field("persisted", persisted);
  if (skipped) w.Field("skipped", true);
  w.Field("success", success).Field("taskId", task.id).Field("taskName", task.name).EndObject();
  publish(std::string(kExecutedType), timestamp, w.Take());
}

namespace {

std::string ChangedPayload(std::string_view change_type, const db::ScheduledTask* task,
                           std::string_view id) {
  JSONWriter w;
  w.BeginObject().Field("changeType", change_type);
  if (task != nullptr) {
    w.Key("task");
    WriteJSON(w, ScheduledTaskView{*task});
  }
  w.Field("taskId", id).EndObject();
  return w.Take();
}

}  // namespace

// "updated" with the task as stored now, else as it was claimed.
void Manager::publishUpdatedAfterRun(Time timestamp, const db::ScheduledTask& claimed) {
  auto current = store_->GetScheduledTask(claimed.id);
  const db::ScheduledTask& task = current ? *current : claimed;
  publish(std::string(kChangedType), timestamp, ChangedPayload("updated", &task, task.id));
}

void Manager::publishSkippedRun(Time executed_at, bool manual, const db::ScheduledTask& task) {
  publishExecuted(executed_at, task, false, kSkippedResult, executed_at, manual, true, true);
  publishUpdatedAfterRun(executed_at, task);
}

void Manager::publishTaskChanged(std::string_view change_type, const db::ScheduledTask& task) {
  const bool deleted = change_type == "deleted";
  publish(std::string(kChangedType), clock_->Now(),
          ChangedPayload(change_type, deleted ? nullptr : &task, task.id));
  Wake();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store,
                                    std::shared_ptr<broker::Broker> broker,
                                    std::shared_ptr<eventing::ScheduledScriptExecutor> executor) {
  return std::make_shared<Manager>(NewStoreTaskStore(std::move(store)),
                                   broker ? BrokerPublisher(std::move(broker)) : nullptr,
                                   std::move(executor));
}

}  // namespace vesk::scheduler
