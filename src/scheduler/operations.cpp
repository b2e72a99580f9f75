// The task operations: list, create, edit, delete, enable, disable, run by hand and analyse.
// They run on the caller's thread and take no lock of their own: the store serialises its
// statements and the claim decides which of two runs goes ahead.
#include <utility>

#include "base/ids.h"
#include "base/text.h"
#include "db/errors.h"
#include "scheduler/manager.h"
#include "scheduler/recurrence.h"

namespace vesk::scheduler {
namespace {

constexpr std::string_view kDefaultScriptVersion = "NS.v1";
// The version tag scripts were saved with before "NS.v1"; read as "NS.v1".
constexpr std::string_view kLegacyScriptVersion = "qor5.v2";

// A manual run's context: ends when the caller's does or when the scheduler stops. The cancel
// function withdraws the link to the execution context, then cancels the child.
std::pair<ContextPtr, CancelFunc> mergeExecutionContexts(const ContextPtr& request,
                                                         const ContextPtr& execution) {
  auto [child, cancel_child] = Context::WithCancel(request);
  const uint64_t token = execution->OnCancel([child = child] { child->Cancel(); });
  CancelFunc cancel = [execution, token, cancel_child = cancel_child] {
    execution->RemoveOnCancel(token);
    cancel_child();
  };
  return {child, std::move(cancel)};
}

}  // namespace

std::string NormalizeScriptVersion(std::string_view version) {
  std::string_view trimmed = TrimSpace(version);
  if (trimmed.empty() || EqualFold(trimmed, kLegacyScriptVersion)) {
    return std::string(kDefaultScriptVersion);
  }
  return std::string(trimmed);
}

std::string ScriptFingerprint(std::string_view script, std::string_view script_version) {
  std::string data = NormalizeScriptVersion(script_version);
  data.push_back('\0');
  data.append(script);
  return Sha256Hex(data);
}

eventing::ScriptAnalysis Manager::AnalyzeScript(std::string_view script,
                                                std::string_view script_version) const {
  if (executor_) {
    return executor_->AnalyzeScheduledScript(script, NormalizeScriptVersion(script_version));
  }
  eventing::ScriptAnalysis analysis;
  analysis.ok = false;
  analysis.diagnostics.push_back({.severity = "error",
                                  .line = 1,
                                  .column = 1,
                                  .message = std::string(kExecutorUnavailable.text),
                                  .code = "executor_unavailable"});
  return analysis;
}

Status Manager::requireValidScript(std::string_view script, std::string_view script_version) const {
  if (!AnalyzeScript(script, script_version).ok) return Fail(kScheduledScriptInvalid);
  return {};
}

Result<TaskAnalysis> Manager::AnalyzeTask(std::string_view id) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  return TaskAnalysis{AnalyzeScript(task.script, task.script_version),
                      ScriptFingerprint(task.script, task.script_version)};
}

Result<std::vector<ScheduledTaskView>> Manager::ListTasks() {
  VESK_ASSIGN_OR_RETURN(std::vector<db::ScheduledTask> tasks, store_->ListScheduledTasks());
  std::vector<ScheduledTaskView> views;
  views.reserve(tasks.size());
  for (const db::ScheduledTask& task : tasks) views.push_back(ScheduledTaskToView(task));
  return views;
}

Result<db::ScheduledTaskUpsertInput> Manager::buildInput(
    Time now, const ScheduledTaskUpsertRequest& request) const {
  const ScheduledTaskRecurrenceView& r = request.recurrence;
  // Refused here rather than by the store's constraint, so the caller can tell what is wrong.
  if (!IsRecurrenceType(r.type)) return Fail(kInvalidRecurrenceType);
  db::ScheduledTaskUpsertInput input{
      .name = std::string(TrimSpace(request.name)),
      .description = std::string(TrimSpace(request.description)),
      .script = request.script,
      .script_version = NormalizeScriptVersion(request.script_version),
      .enabled = request.enabled,
      .recurrence_type = r.type,
      .recurrence_at = r.at,
      .recurrence_days_of_week = r.days_of_week,
      .recurrence_day_of_month = r.day_of_month,
      .recurrence_cron_expression = r.cron_expression,
      .recurrence_timezone = NormalizeTimezone(r.timezone),
  };
  // The zone as stored: a name that does not load is UTC either way.
  if (request.enabled) input.next_run_at = ComputeNextRunAt(now, input);
  return input;
}

Result<ScheduledTaskView> Manager::CreateTask(Time now, const ScheduledTaskUpsertRequest& request) {
  VESK_RETURN_IF_ERROR(requireValidScript(request.script, request.script_version));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTaskUpsertInput input, buildInput(now, request));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->CreateScheduledTask(input, now));
  publishTaskChanged("created", task);
  return ScheduledTaskToView(task);
}

Result<ScheduledTaskView> Manager::UpdateTask(std::string_view id, Time now,
                                              const ScheduledTaskUpsertRequest& request) {
  // Before the look-up: an invalid script is reported even for an unknown id.
  VESK_RETURN_IF_ERROR(requireValidScript(request.script, request.script_version));
  VESK_RETURN_IF_ERROR(store_->GetScheduledTask(id));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTaskUpsertInput input, buildInput(now, request));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->UpdateScheduledTask(id, input, now));
  publishTaskChanged("updated", task);
  return ScheduledTaskToView(task);
}

Status Manager::DeleteTask(std::string_view id) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  VESK_RETURN_IF_ERROR(store_->DeleteScheduledTask(id));
  publishTaskChanged("deleted", task);
  return {};
}

Result<ScheduledTaskView> Manager::EnableTask(std::string_view id, std::string_view fingerprint,
                                              Time now) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  VESK_RETURN_IF_ERROR(requireValidScript(task.script, task.script_version));
  if (fingerprint != ScriptFingerprint(task.script, task.script_version)) {
    return Fail(db::kRevisionConflict);
  }
  const std::optional<Time> next = ComputeNextRunAt(now, task);
  VESK_RETURN_IF_ERROR(store_->UpdateScheduledTaskEnabled(id, true, next, now, task.script,
                                                          task.script_version, true));
  VESK_ASSIGN_OR_RETURN(task, store_->GetScheduledTask(id));
  publishTaskChanged("enabled", task);
  return ScheduledTaskToView(task);
}

Result<ScheduledTaskView> Manager::DisableTask(std::string_view id, Time now) {
  VESK_RETURN_IF_ERROR(
      store_->UpdateScheduledTaskEnabled(id, false, std::nullopt, now, "", "", false));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  publishTaskChanged("disabled", task);
  return ScheduledTaskToView(task);
}

Result<ScheduledTaskView> Manager::RunTask(const ContextPtr& ctx, std::string_view id,
                                           std::string_view fingerprint) {
  if (isStopping()) return Fail(kSchedulerStopping);
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  VESK_RETURN_IF_ERROR(requireValidScript(task.script, task.script_version));
  if (fingerprint != ScriptFingerprint(task.script, task.script_version)) {
    return Fail(db::kRevisionConflict);
  }
  // Forced, so a disabled task runs too; an absent next run matches an absent stored one.
  VESK_ASSIGN_OR_RETURN(db::ScheduledTaskClaim claim,
                        store_->ClaimScheduledTaskRun(id, task.next_run_at, clock_->Now(), true,
                                                      task.script, task.script_version));
  if (!claim.claimed) return Fail(db::kRevisionConflict);
  auto [run_ctx, cancel] = mergeExecutionContexts(ctx, execution_ctx_);
  Status ran = executeClaimedTask(run_ctx, claim.token, true, task);
  cancel();
  if (!ran) {
    if (IsError(ran.error(), db::kRevisionConflict)) return Fail(ran.error());
    return Fail(Wrap(ran.error(), "execute scheduled task"));
  }
  VESK_ASSIGN_OR_RETURN(task, store_->GetScheduledTask(id));
  return ScheduledTaskToView(task);
}

}  // namespace vesk::scheduler
