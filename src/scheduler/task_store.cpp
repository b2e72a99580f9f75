/*
 * Puts the free functions of the db layer behind the TaskStore interface, so that the scheduler
 * can hold one object instead of passing a db::Store around. A call goes through one override to
 * the db function of the same name, and the Result or Status comes back unchanged. The adapter
 * copies no records, reads no clock and retries nothing; the shared store pointer is its only
 * state.
 */
#include "scheduler/task_store.h"

#include <utility>

#include "db/store.h"

namespace vesk::scheduler {
namespace {

class StoreTaskStore final : public TaskStore {
 public:
  // The pointer must not be null: it is not checked here, and every override dereferences it.
  explicit StoreTaskStore(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

  // Whether the claim succeeds is decided in the db function alone. An empty expected_next_run_at
  // and the force flag are handed on without being interpreted here.
  Result<db::ScheduledTaskClaim> ClaimScheduledTaskRun(
      std::string_view id, const std::optional<Time>& expected_next_run_at, Time now, bool force,
      std::string_view script, std::string_view script_version) override {
    return db::ClaimScheduledTaskRun(*store_, id, expected_next_run_at, now, force, script,
                                     script_version);
  }
  Result<db::ScheduledTask> CreateScheduledTask(const db::ScheduledTaskUpsertInput& input,
                                                Time now) override {
    return db::CreateScheduledTask(*store_, input, now);
  }
  Status DeleteScheduledTask(std::string_view id) override {
    return db::DeleteScheduledTask(*store_, id);
  }
  Result<db::ScheduledTask> GetScheduledTask(std::string_view id) override {
    return db::GetScheduledTask(*store_, id);
  }
  Result<std::vector<db::ScheduledTask>> ListEnabledScheduledTasksDue(Time now) override {
    return db::ListEnabledScheduledTasksDue(*store_, now);
  }
  Result<std::vector<db::ScheduledTask>> ListScheduledTasks() override {
    return db::ListScheduledTasks(*store_);
  }
  Status MarkScheduledTaskInterrupted(std::string_view id, std::string_view token, Time last_run_at,
                                      std::string_view result, Time now) override {
    return db::MarkScheduledTaskInterrupted(*store_, id, token, last_run_at, result, now);
  }
  Status RecoverInterruptedScheduledTasks(std::string_view result, Time now) override {
    return db::RecoverInterruptedScheduledTasks(*store_, result, now);
  }
  Result<db::ScheduledTask> UpdateScheduledTask(std::string_view id,
                                                const db::ScheduledTaskUpsertInput& input,
                                                Time now) override {
    return db::UpdateScheduledTask(*store_, id, input, now);
  }
  // The script and its version are passed on even when require_script_match is false, so callers
  // supply both either way.
  Status UpdateScheduledTaskEnabled(std::string_view id, bool enabled,
                                    const std::optional<Time>& next_run_at, Time now,
                                    std::string_view script, std::string_view script_version,
                                    bool require_script_match) override {
    return db::UpdateScheduledTaskEnabled(*store_, id, enabled, next_run_at, now, script,
                                          script_version, require_script_match);
  }
  // The caller works out next_run_at beforehand; nullopt is passed on as it is, and the token is
  // not compared here.
  Status UpdateScheduledTaskRunResult(std::string_view id, std::string_view token, Time last_run_at,
                                      std::string_view result,
                                      const std::optional<Time>& next_run_at, Time now) override {
    return db::UpdateScheduledTaskRunResult(*store_, id, token, last_run_at, result, next_run_at,
                                            now);
  }

 private:
  // Shared ownership keeps the store alive as long as the adapter. The const fixes the pointer,
  // not the store, so the overrides still get a mutable db::Store.
  const std::shared_ptr<db::Store> store_;
};

}  // namespace

std::shared_ptr<TaskStore> NewStoreTaskStore(std::shared_ptr<db::Store> store) {
  return std::make_shared<StoreTaskStore>(std::move(store));
}

}  // namespace vesk::scheduler
