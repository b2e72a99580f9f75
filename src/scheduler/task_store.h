// What the scheduler needs of the store: the scheduled-task records and their run lease. The
// production one forwards to db/scheduled_tasks.h; tests wrap it to count calls or inject
// failures. Every operation is one statement of the store, so none of them takes a context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/scheduled_tasks.h"

namespace vesk::db {
class Store;
}

namespace vesk::scheduler {

class TaskStore {
 public:
  virtual ~TaskStore() = default;
  virtual Result<db::ScheduledTaskClaim> ClaimScheduledTaskRun(
      std::string_view id, const std::optional<Time>& expected_next_run_at, Time now, bool force,
      std::string_view script, std::string_view script_version) = 0;
  virtual Result<db::ScheduledTask> CreateScheduledTask(const db::ScheduledTaskUpsertInput& input,
                                                        Time now) = 0;
  virtual Status DeleteScheduledTask(std::string_view id) = 0;
  virtual Result<db::ScheduledTask> GetScheduledTask(std::string_view id) = 0;
  virtual Result<std::vector<db::ScheduledTask>> ListEnabledScheduledTasksDue(Time now) = 0;
  virtual Result<std::vector<db::ScheduledTask>> ListScheduledTasks() = 0;
  virtual Status MarkScheduledTaskInterrupted(std::string_view id, std::string_view token,
                                              Time last_run_at, std::string_view result,
                                              Time now) = 0;
  virtual Status RecoverInterruptedScheduledTasks(std::string_view result, Time now) = 0;
  virtual Result<db::ScheduledTask> UpdateScheduledTask(std::string_view id,
                                                        const db::ScheduledTaskUpsertInput& input,
                                                        Time now) = 0;
  virtual Status UpdateScheduledTaskEnabled(std::string_view id, bool enabled,
                                            const std::optional<Time>& next_run_at, Time now,
                                            std::string_view script,
                                            std::string_view script_version,
                                            bool require_script_match) = 0;
  virtual Status UpdateScheduledTaskRunResult(std::string_view id, std::string_view token,
                                              Time last_run_at, std::string_view result,
                                              const std::optional<Time>& next_run_at, Time now) = 0;
};

// The store's own records; the store must outlive nothing: the task store holds it.
std::shared_ptr<TaskStore> NewStoreTaskStore(std::shared_ptr<db::Store> store);

}  // namespace vesk::scheduler
