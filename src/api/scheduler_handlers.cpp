// Scheduled tasks over the API: each handler authenticates, checks the permission, calls one
// task operation of the scheduler and answers with the task's view. A scheduled script later
// runs with no operator attached, so create, edit, enable and run also require the caller to
// hold every permission the script's capabilities need. Every change is audited.
#include "api/scheduler_handlers.h"

#include <span>
#include <string>

#include "api/body.h"
#include "api/error_map.h"
#include "api/response.h"
#include "api/script_authorization.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/errors.h"
#include "scheduler/manager.h"

namespace vesk::api {
namespace {

constexpr std::string_view kTasksPrefix = "/api/scheduler/tasks/";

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
  if (IsError(err, eventing::kScriptCapabilityForbidden)) return ScriptCapabilityForbidden();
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

// GET and POST /api/scheduler/tasks
http::Response HandleSchedulerTasks(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (req.method == "GET") {
    if (auto denied = ApiContext::RequirePermission(*session, "scheduler.view")) return *denied;
    auto tasks = ctx.scheduler->ListTasks();
    if (!tasks) return ErrorResponse(500, "internal_error", "failed to list scheduled tasks");
    JSONWriter w;
    w.BeginObject().Key("tasks").BeginArray();
    for (const auto& view : *tasks) scheduler::WriteJSON(w, view);
    w.EndArray().EndObject();
    return JSONResponse(200, w.Take());
  }
  if (req.method != "POST") return NotFound();
  if (auto denied = ApiContext::RequirePermission(*session, "scheduler.manage")) return *denied;
  auto input = DecodeTaskInput(req);
  if (!input) return InvalidJSON();
  auto view = ctx.scheduler->CreateTask(RequestNow(ctx), *input, GrantsOf(*session));
  if (!view) return TaskError(view.error(), kTaskCreateErrors);
  AuditTask(ctx, "scheduler.create", *view, *session);
  return TaskAnswer(201, *view);
}

// PUT and DELETE /api/scheduler/tasks/{id}
http::Response HandleSchedulerTask(ApiContext& ctx, http::Request& req,
                                   const db::SessionContext& session, std::string_view rest) {
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const std::string id(TrimSpace(rest));
  if (id.empty() || id.find('/') != std::string::npos) return NotFound();
  if (req.method == "PUT") {
    if (auto denied = ApiContext::RequirePermission(session, "scheduler.manage")) return *denied;
    auto input = DecodeTaskInput(req);
    if (!input) return InvalidJSON();
    auto view = ctx.scheduler->UpdateTask(id, RequestNow(ctx), *input, GrantsOf(session));
    if (!view) return TaskError(view.error(), kTaskUpdateErrors);
    AuditTask(ctx, "scheduler.update", *view, session);
    return TaskAnswer(200, *view);
  }
  if (req.method == "DELETE") {
    if (auto denied = ApiContext::RequirePermission(session, "scheduler.manage")) return *denied;
    if (auto st = ctx.scheduler->DeleteTask(id); !st) {
      return TaskError(st.error(), kTaskDeleteErrors);
    }
    JSONValue detail = JSONValue::object();
    detail["taskId"] = id;
    ctx.RecordAudit("scheduler.delete", detail, session);
    return NoContent();
  }
  return NotFound();
}

enum class TaskAction { kEnable, kDisable, kRun };

// POST /api/scheduler/tasks/{id}/enable, /disable and /run
http::Response HandleSchedulerTaskAction(ApiContext& ctx, http::Request& req,
                                         const db::SessionContext& session, std::string_view rest,
                                         TaskAction action) {
  if (req.method != "POST") return NotFound();
  if (auto denied = ApiContext::RequirePermission(session, "scheduler.manage")) return *denied;
  const std::string id(TrimSpace(rest));
  scheduler::Manager& manager = *ctx.scheduler;
  if (action == TaskAction::kDisable) {
    // Disabling runs nothing, so the script's capabilities are not checked.
    auto view = manager.DisableTask(id, RequestNow(ctx));
    if (!view) return TaskError(view.error(), kDisableErrors);
    AuditTask(ctx, "scheduler.disable", *view, session);
    return TaskAnswer(200, *view);
  }
  auto view = action == TaskAction::kEnable
                  ? manager.EnableTask(id, RequestNow(ctx), GrantsOf(session))
                  : manager.RunTask(req.ctx, id, GrantsOf(session));
  if (!view)
    return TaskError(view.error(), action == TaskAction::kEnable ? kEnableErrors : kRunErrors);
  AuditTask(ctx, action == TaskAction::kEnable ? "scheduler.enable" : "scheduler.run", *view,
            session);
  return TaskAnswer(200, *view);
}

// The subtree: the path's ending picks the handler.
http::Response HandleSchedulerTaskSubroutes(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  std::string_view rest = req.path;
  rest.remove_prefix(kTasksPrefix.size());
  struct Ending {
    std::string_view suffix;
    TaskAction action;
  };
  for (const Ending& e :
       {Ending{"/enable", TaskAction::kEnable}, Ending{"/disable", TaskAction::kDisable},
        Ending{"/run", TaskAction::kRun}}) {
    if (rest.ends_with(e.suffix)) {
      rest.remove_suffix(e.suffix.size());
      return HandleSchedulerTaskAction(ctx, req, *session, rest, e.action);
    }
  }
  return HandleSchedulerTask(ctx, req, *session, rest);
}

}  // namespace

std::vector<Route> SchedulerRoutes() {
  return {
      {kAnyMethod, "/api/scheduler/tasks", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleSchedulerTasks>},
      {kAnyMethod, "/api/scheduler/tasks/{rest...}", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleSchedulerTaskSubroutes>},
  };
}

}  // namespace vesk::api
