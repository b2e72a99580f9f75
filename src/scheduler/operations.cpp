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

Result<TaskAnalysis> Manager::AnalyzeTask(std::string_view id) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  return TaskAnalysis{AnalyzeScript(task.script, task.script_version),
                      ScriptFingerprint(task.script, task.script_version)};
}

Result<std::vector<ScheduledTaskView>> Manager::ListTasks() {
  VESK_ASSIGN_OR_RETURN(std::vector<db::ScheduledTask> tasks, store_->ListScheduledTasks());
  std::vector<ScheduledTaskView> views;
  views.reserve(tasks.size());
  for (db::ScheduledTask& task : tasks) views.push_back({std::move(task)});
  return views;
}

Result<db::ScheduledTaskUpsertInput> Manager::prepareInput(
    Time now, const db::ScheduledTaskUpsertInput& input,
    const script::PermissionGrants& caller) const {
  // One analysis serves the script's check and the capabilities.
  const eventing::ScriptAnalysis analysis = AnalyzeScript(input.script, input.script_version);
  TaskFieldErrors errors;
  if (!analysis.ok) {
    errors["script"] = analysis.diagnostics.empty() ? std::string(kScheduledScriptInvalid.text)
                                                    : analysis.diagnostics.front().message;
  }
  // Refused here rather than by the store's constraint, so the caller can tell what is wrong.
  if (!IsRecurrenceType(input.recurrence_type)) {
    errors["recurrence"] = std::string(kInvalidRecurrenceType.text);
  }
  if (!errors.empty()) {
    const ErrorKind& first = analysis.ok ? kInvalidRecurrenceType : kScheduledScriptInvalid;
    return Fail(Error(first).AlsoIs(kScheduledTaskInvalid).WithPayload(std::move(errors)));
  }
  if (caller) {
    VESK_RETURN_IF_ERROR(script::RequireGrantedCapabilities(analysis.capabilities, caller));
  }
  db::ScheduledTaskUpsertInput out = input;
  out.name = std::string(TrimSpace(input.name));
  out.description = std::string(TrimSpace(input.description));
  out.script_version = NormalizeScriptVersion(input.script_version);
  // The zone as stored: a name that does not load is UTC either way.
  out.recurrence_timezone = NormalizeTimezone(input.recurrence_timezone);
  out.next_run_at = input.enabled ? ComputeNextRunAt(now, out) : std::nullopt;
  return out;
}

Result<ScheduledTaskView> Manager::CreateTask(Time now, const db::ScheduledTaskUpsertInput& input,
                                              const script::PermissionGrants& caller) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTaskUpsertInput stored, prepareInput(now, input, caller));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->CreateScheduledTask(stored, now));
  publishTaskChanged("created", task);
  return ScheduledTaskView{std::move(task)};
}

Result<ScheduledTaskView> Manager::UpdateTask(std::string_view id, Time now,
                                              const db::ScheduledTaskUpsertInput& input,
                                              const script::PermissionGrants& caller) {
  // Before the look-up: an invalid script is reported even for an unknown id.
  VESK_ASSIGN_OR_RETURN(db::ScheduledTaskUpsertInput stored, prepareInput(now, input, caller));
  VESK_RETURN_IF_ERROR(store_->GetScheduledTask(id));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->UpdateScheduledTask(id, stored, now));
  publishTaskChanged("updated", task);
  return ScheduledTaskView{std::move(task)};
}

Status Manager::DeleteTask(std::string_view id) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  VESK_RETURN_IF_ERROR(store_->DeleteScheduledTask(id));
  publishTaskChanged("deleted", task);
  return {};
}

Result<db::ScheduledTask> Manager::checkedTask(std::string_view id,
                                               std::optional<std::string_view> fingerprint,
                                               const script::PermissionGrants& caller) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  const eventing::ScriptAnalysis analysis = AnalyzeScript(task.script, task.script_version);
  if (!analysis.ok) return Fail(kScheduledScriptInvalid);
  if (fingerprint && *fingerprint != ScriptFingerprint(task.script, task.script_version)) {
    return Fail(db::kRevisionConflict);
  }
  if (caller) {
    VESK_RETURN_IF_ERROR(script::RequireGrantedCapabilities(analysis.capabilities, caller));
  }
  return task;
}

Result<ScheduledTaskView> Manager::EnableTask(std::string_view id, Time now,
                                              const script::PermissionGrants& caller) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, checkedTask(id, std::nullopt, caller));
  return enableChecked(task, now);
}

Result<ScheduledTaskView> Manager::EnableTask(std::string_view id, std::string_view fingerprint,
                                              Time now) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, checkedTask(id, fingerprint, nullptr));
  return enableChecked(task, now);
}

Result<ScheduledTaskView> Manager::enableChecked(const db::ScheduledTask& task, Time now) {
  const std::optional<Time> next = ComputeNextRunAt(now, task);
  // Only while the stored script is still the one checked.
  VESK_RETURN_IF_ERROR(store_->UpdateScheduledTaskEnabled(task.id, true, next, now, task.script,
                                                          task.script_version, true));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask enabled, store_->GetScheduledTask(task.id));
  publishTaskChanged("enabled", enabled);
  return ScheduledTaskView{std::move(enabled)};
}

Result<ScheduledTaskView> Manager::DisableTask(std::string_view id, Time now) {
  VESK_RETURN_IF_ERROR(
      store_->UpdateScheduledTaskEnabled(id, false, std::nullopt, now, "", "", false));
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, store_->GetScheduledTask(id));
  publishTaskChanged("disabled", task);
  return ScheduledTaskView{std::move(task)};
}

Result<ScheduledTaskView> Manager::RunTask(const ContextPtr& ctx, std::string_view id,
                                           const script::PermissionGrants& caller) {
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, checkedTask(id, std::nullopt, caller));
  return runChecked(ctx, task);
}

Result<ScheduledTaskView> Manager::RunTask(const ContextPtr& ctx, std::string_view id,
                                           std::string_view fingerprint) {
  if (isStopping()) return Fail(kSchedulerStopping);
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask task, checkedTask(id, fingerprint, nullptr));
  return runChecked(ctx, task);
}

Result<ScheduledTaskView> Manager::runChecked(const ContextPtr& ctx,
                                              const db::ScheduledTask& task) {
  if (isStopping()) return Fail(kSchedulerStopping);
  // A manual run works on the request's thread: a bounded number at once, as previews.
  std::optional<eventing::PreviewSlots::Slot> slot = manual_slots_.TryTake();
  if (!slot) return Fail(kManualRunsBusy);
  // Forced, so a disabled task runs too; an absent next run matches an absent stored one; only
  // while the stored script is still the one checked.
  VESK_ASSIGN_OR_RETURN(db::ScheduledTaskClaim claim,
                        store_->ClaimScheduledTaskRun(task.id, task.next_run_at, clock_->Now(),
                                                      true, task.script, task.script_version));
  if (!claim.claimed) return Fail(db::kRevisionConflict);
  auto [run_ctx, cancel] = mergeExecutionContexts(ctx, execution_ctx_);
  Status ran = executeClaimedTask(run_ctx, claim.token, true, task);
  cancel();
  if (!ran) {
    if (IsError(ran.error(), db::kRevisionConflict)) return Fail(ran.error());
    return Fail(Wrap(ran.error(), "execute scheduled task"));
  }
  VESK_ASSIGN_OR_RETURN(db::ScheduledTask recorded, store_->GetScheduledTask(task.id));
  return ScheduledTaskView{std::move(recorded)};
}

}  // namespace vesk::scheduler
