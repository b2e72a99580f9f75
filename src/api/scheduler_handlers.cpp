// Scheduled tasks over the API: each handler decodes the request, calls one task operation of
// the scheduler with the caller's permissions and answers with the task's view. The scheduler
// owns the rules (the fields, the script's check, and, since a scheduled script later runs with
// no operator attached, that the caller holds every permission the script's capabilities
// need); the rows carry the session and the permission. Every change is audited.
#include "api/scheduler_handlers.h"

#include <span>
#include <string>

#include "api/body.h"
#include "api/error_map.h"
#include "api/events_api.h"
#include "api/response.h"
#include "api/script_authorization.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "db/errors.h"
#include "scheduler/manager.h"

namespace vesk::api {
namespace {

constexpr std::string_view kManage = "scheduler.manage";

// The operation's failures as the client sees them; the default row's message names the action.
struct LookupErrors {
  ErrorRow rows[5];
};
constexpr LookupErrors MakeLookupErrors(std::string_view internal_message) {
  return {{
      {&db::kNotFound, 404, "not_found", "scheduled task not found"},
      {&db::kRevisionConflict, 409, "execution_conflict",
       "That scheduled task is already running."},
      {&scheduler::kScheduledScriptInvalid, 400, "scheduled_script_invalid",
       "The scheduled script is invalid."},
      {&scheduler::kSchedulerStopping, 503, "scheduler_stopping",
       "The scheduler is shutting down."},
      {nullptr, 500, "internal_error", internal_message},
  }};
}
constexpr ErrorRow kTaskCreateErrors[] = {
    {nullptr, 500, "internal_error", "failed to create scheduled task"},
};
constexpr LookupErrors kTaskUpdateErrors = MakeLookupErrors("failed to update scheduled task");
constexpr LookupErrors kTaskDeleteErrors = MakeLookupErrors("failed to delete scheduled task");
constexpr LookupErrors kEnableErrors = MakeLookupErrors("failed to enable scheduled task");
constexpr LookupErrors kDisableErrors = MakeLookupErrors("failed to disable scheduled task");
constexpr LookupErrors kRunErrors = MakeLookupErrors("failed to run scheduled task");

// A create or edit refused for its fields, a script that needs what the caller lacks, then the
// table.
http::Response TaskError(const Error& err, std::span<const ErrorRow> table) {
  if (const auto* fields = err.As<scheduler::TaskFieldErrors>();
      fields != nullptr && IsError(err, scheduler::kScheduledTaskInvalid)) {
    return ErrorResponse(400, "validation_failed", "scheduled task validation failed", *fields);
  }
  if (IsError(err, script::kScriptCapabilityForbidden)) return ScriptCapabilityForbidden();
  return MapError(err, table);
}
http::Response TaskError(const Error& err, const LookupErrors& table) {
  return TaskError(err, table.rows);
}

http::Response TaskAnswer(int status, const scheduler::ScheduledTaskView& view) {
  JSONWriter w;
  w.BeginObject().Key("task");
  scheduler::WriteJSON(w, view);
  w.EndObject();
  return JSONResponse(status, w.Take());
}

void AuditTask(ApiContext& ctx, std::string_view action, const scheduler::ScheduledTaskView& view,
               const db::SessionContext& session) {
  JSONValue detail = JSONValue::object();
  detail["taskId"] = view.task.id;
  detail["name"] = view.task.name;
  ctx.RecordAudit(action, detail, session);
}

Result<db::ScheduledTaskUpsertInput> DecodeTaskInput(http::Request& req) {
  VESK_ASSIGN_OR_RETURN(JSONValue body, ReadRequestObject(req));
  return scheduler::DecodeScheduledTaskInput(body);
}

Time RequestNow(const ApiContext& ctx) { return ctx.scheduler->clock().Now(); }

// GET /api/scheduler/tasks
http::Response ListTasks(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto tasks = ctx.scheduler->ListTasks();
  if (!tasks) {
    return WithCause(ErrorResponse(500, "internal_error", "failed to list scheduled tasks"),
                     tasks.error());
  }
  return ListAnswer("tasks", *tasks);
}

// POST /api/scheduler/tasks
http::Response CreateTask(ApiContext& ctx, http::Request& req, const db::SessionContext& session) {
  auto input = DecodeTaskInput(req);
  if (!input) return InvalidJSON();
  auto view = ctx.scheduler->CreateTask(RequestNow(ctx), *input, GrantsOf(session));
  if (!view) return TaskError(view.error(), kTaskCreateErrors);
  AuditTask(ctx, "scheduler.create", *view, session);
  return TaskAnswer(201, *view);
}

// PUT /api/scheduler/tasks/{id}
http::Response UpdateTask(ApiContext& ctx, http::Request& req, const db::SessionContext& session) {
  auto input = DecodeTaskInput(req);
  if (!input) return InvalidJSON();
  auto view =
      ctx.scheduler->UpdateTask(req.PathValue("id"), RequestNow(ctx), *input, GrantsOf(session));
  if (!view) return TaskError(view.error(), kTaskUpdateErrors);
  AuditTask(ctx, "scheduler.update", *view, session);
  return TaskAnswer(200, *view);
}

// DELETE /api/scheduler/tasks/{id}
http::Response DeleteTask(ApiContext& ctx, http::Request& req, const db::SessionContext& session) {
  const std::string id(req.PathValue("id"));
  if (auto st = ctx.scheduler->DeleteTask(id); !st) return TaskError(st.error(), kTaskDeleteErrors);
  JSONValue detail = JSONValue::object();
  detail["taskId"] = id;
  ctx.RecordAudit("scheduler.delete", detail, session);
  return NoContent();
}

// POST /api/scheduler/tasks/{id}/enable
http::Response EnableTask(ApiContext& ctx, http::Request& req, const db::SessionContext& session) {
  auto view = ctx.scheduler->EnableTask(req.PathValue("id"), RequestNow(ctx), GrantsOf(session));
  if (!view) return TaskError(view.error(), kEnableErrors);
  AuditTask(ctx, "scheduler.enable", *view, session);
  return TaskAnswer(200, *view);
}

// POST /api/scheduler/tasks/{id}/disable: disabling runs nothing, so the script's capabilities
// are not checked.
http::Response DisableTask(ApiContext& ctx, http::Request& req, const db::SessionContext& session) {
  auto view = ctx.scheduler->DisableTask(req.PathValue("id"), RequestNow(ctx));
  if (!view) return TaskError(view.error(), kDisableErrors);
  AuditTask(ctx, "scheduler.disable", *view, session);
  return TaskAnswer(200, *view);
}

// POST /api/scheduler/tasks/{id}/run
http::Response RunTask(ApiContext& ctx, http::Request& req, const db::SessionContext& session) {
  auto view = ctx.scheduler->RunTask(req.ctx, req.PathValue("id"), GrantsOf(session));
  if (!view && IsError(view.error(), scheduler::kManualRunsBusy)) {
    http::Response busy = ErrorResponse(429, "scheduled_task_run_busy",
                                        "Too many task runs are going on; try again shortly.");
    busy.SetHeader("Retry-After", "1");
    return busy;
  }
  if (!view) return TaskError(view.error(), kRunErrors);
  AuditTask(ctx, "scheduler.run", *view, session);
  return TaskAnswer(200, *view);
}

}  // namespace

std::vector<Route> SchedulerRoutes() {
  return {
      {"GET", "/api/scheduler/tasks", kSession, "scheduler.view", kBodyLimitWithSession, ListTasks},
      {"POST", "/api/scheduler/tasks", kSession, kManage, kBodyLimitWithSession, CreateTask},
      {"PUT", "/api/scheduler/tasks/{id}[/]", kSession, kManage, kBodyLimitWithSession, UpdateTask},
      {"DELETE", "/api/scheduler/tasks/{id}[/]", kSession, kManage, kBodyLimitWithSession,
       DeleteTask},
      // The id before an action is the rest of the path (a blank or nested one is not found).
      {"POST", "/api/scheduler/tasks/{id...}/enable", kSession, kManage, kBodyLimitWithSession,
       EnableTask},
      {"POST", "/api/scheduler/tasks/{id...}/disable", kSession, kManage, kBodyLimitWithSession,
       DisableTask},
      {"POST", "/api/scheduler/tasks/{id...}/run", kSession, kManage, kBodyLimitWithSession,
       RunTask},
  };
}

std::vector<Guard> SchedulerGuards() {
  return {
      // The session comes before the method and the path, the permission after them.
      {"/api/scheduler/tasks"},
      {"/api/scheduler/tasks/{rest...}"},
  };
}

}  // namespace vesk::api
