/*
 * Starts, stops and restarts the managed game server through ctx.control and turns each failure
 * into a status and code. A handler first asks CommonFailure, then looks at the failures of its
 * own step, and ends in WriteRuntimeActionError, which has an answer for anything left. Errors of
 * the operation pass through Refused, which sees that they are logged with a cause. A successful
 * operation answers with a server snapshot.
 */
#include "api/runtime_control.h"

#include <string>

#include "api/body.h"
#include "api/game_errors.h"
#include "api/response.h"
#include "api/server_views.h"
#include "base/json.h"
#include "control/runtime.h"
#include "games/palworld/startup_args.h"
#include "runtime/supervisor.h"

namespace vesk::api {
namespace {

// A request without a context of its own gets the background one, so the control layer is not
// handed a null pointer.
ContextPtr RequestContext(const http::Request& req) {
  return req.ctx ? req.ctx : Context::Background();
}

// The refusals and failures every operation shares, before or after its own step; nullopt for
// a failure of the step itself. `done` words the pending-change failure ("started",
// "restarted").
std::optional<http::Response> CommonFailure(const Error& err, std::string_view done) {
  // A launch configuration failure is split further by WriteRuntimeConfigError, into two 409s for
  // a setup that is not finished and a 500 for the rest.
  if (IsError(err, control::kLaunchConfigFailed)) return WriteRuntimeConfigError(err);
  if (IsError(err, control::kRuntimeExternalActive)) {
    return ErrorResponse(409, "runtime_external_active", control::kRuntimeExternalActiveMessage);
  }
  if (IsError(err, control::kServerSettingsUnavailable)) {
    return WithCause(ErrorResponse(500, "managed_server_settings_unavailable",
                                   "Managed server settings could not be loaded."),
                     err);
  }
  // The countdown is checked in the control layer and not while the body is decoded, so a wrong
  // value comes back here as an error and becomes a 400.
  if (IsError(err, control::kShutdownWarningInvalid)) {
    return ErrorResponse(400, "invalid_shutdown_warning",
                         "The shutdown countdown must be zero or greater.");
  }
  if (IsError(err, control::kRuntimeStateUpdateFailed)) {
    return WithCause(ErrorResponse(500, "runtime_state_update_failed",
                                   "The managed runtime state could not be updated."),
                     err);
  }
  // A stop (or the stop of a restart) that ended the server's processes while one still runs:
  // said so whichever step found it, never as the shutdown command's failure.
  if (IsError(err, runtime::kManagedRuntimeStillRunning)) {
    return ErrorResponse(409, "runtime_still_running",
                         "The managed server is still running after the stop.");
  }
  // The operation itself went through and just the bookkeeping after it failed, so the text says
  // both. With done as "started" it reads "The runtime started but pending changes could not be
  // updated."
  if (IsError(err, control::kPendingChangeClearFailed)) {
    return WithCause(ErrorResponse(500, "runtime_pending_change_clear_failed",
                                   "The runtime " + std::string(done) +
                                       " but pending changes could not be updated."),
                     err);
  }
  // Nothing matched, so the caller must go on to the errors of its own step.
  return std::nullopt;
}

Result<control::StopRequest> DecodeStopRequest(http::Request& req) {
  // The macros return at the first error, so a request is decoded whole or not at all. The caller
  // answers any such error with the same invalid_json.
  VESK_ASSIGN_OR_RETURN(JSONValue obj, ReadRequestObject(req));
  control::StopRequest out;
  VESK_RETURN_IF_ERROR(JSONGet(obj, "warningSeconds", &out.warning_seconds));
  VESK_RETURN_IF_ERROR(JSONGet(obj, "message", &out.message));
  VESK_RETURN_IF_ERROR(JSONGet(obj, "force", &out.force));
  return out;
}

// A refused start, stop or restart reaches the console with its cause, whatever its status:
// the operator at the console sees why the game server did not move.
http::Response Refused(const http::Request& req, const Error& err, http::Response resp) {
  // A cause set with WithCause is kept; answers built without one, such as the 409s, take the
  // error's text. LogRefusal then prints those under 500, and the router prints the others with
  // the same cause.
  if (resp.cause.empty()) resp.cause = err.message();
  LogRefusal(req, resp);
  return resp;
}

// POST /api/server/runtime/start
http::Response HandleRuntimeStart(ApiContext& ctx, http::Request& req,
                                  const db::SessionContext& session) {
  Status started = ctx.control.Start(RequestContext(req), session);
  if (!started) {
    // The shared failures have to be asked first: WriteRuntimeActionError ends in a 500 for
    // whatever it does not know, and would hide their own codes.
    if (auto common = CommonFailure(started.error(), "started"))
      return Refused(req, started.error(), *common);
    return Refused(req, started.error(), WriteRuntimeActionError(started.error(), "start"));
  }
  // The snapshot is taken after the operation returned, so the client need not ask for it
  // separately.
  return ServerSnapshotResponse(ctx);
}

// POST /api/server/runtime/stop
http::Response HandleRuntimeStop(ApiContext& ctx, http::Request& req,
                                 const db::SessionContext& session) {
  auto body = DecodeStopRequest(req);
  // A malformed body is answered without Refused, so it leaves no line from here on the console;
  // no stop was attempted.
  if (!body) return InvalidJSON();
  Status stopped = ctx.control.Stop(RequestContext(req), *body, session);
  if (!stopped) {
    if (auto common = CommonFailure(stopped.error(), "stopped"))
      return Refused(req, stopped.error(), *common);
    // A graceful stop answers every failure as its shutdown command's; a forced one as its
    // RCON step's or the supervisor's.
    if (IsError(stopped.error(), control::kRCONStepFailed)) {
      // The word follows the command that was tried: "stop" for a forced stop, "shutdown" for a
      // graceful one.
      return Refused(req, stopped.error(),
                     WriteRCONActionError(stopped.error(), body->force ? "stop" : "shutdown"));
    }
    return Refused(req, stopped.error(), WriteRuntimeActionError(stopped.error(), "stop"));
  }
  return ServerSnapshotResponse(ctx);
}

// POST /api/server/runtime/restart
http::Response HandleRuntimeRestart(ApiContext& ctx, http::Request& req,
                                    const db::SessionContext& session) {
  // A restart reads no body, so a countdown or message sent with it has no effect here.
  Status restarted = ctx.control.Restart(RequestContext(req), session);
  if (!restarted) {
    if (auto common = CommonFailure(restarted.error(), "restarted")) {
      return Refused(req, restarted.error(), *common);
    }
    // RCON failures need their own writer; passed on to WriteRuntimeActionError they would end in
    // its general 500.
    if (IsError(restarted.error(), control::kRCONStepFailed)) {
      return Refused(req, restarted.error(), WriteRCONActionError(restarted.error(), "restart"));
    }
    // Half of the work was done: the operator learns that the game is down, and why it did not
    // come back.
    if (IsError(restarted.error(), runtime::kManagedRuntimeRestartNotStarted)) {
      // Here the error's text goes into the message sent to the client as well as into the cause,
      // unlike the other 500s in these handlers, which keep it for the console.
      return Refused(req, restarted.error(),
                     WithCause(ErrorResponse(500, "runtime_restart_failed",
                                             "The managed server was stopped for the restart but "
                                             "could not be started again: " +
                                                 restarted.error().message()),
                               restarted.error()));
    }
    return Refused(req, restarted.error(), WriteRuntimeActionError(restarted.error(), "restart"));
  }
  return ServerSnapshotResponse(ctx);
}

}  // namespace

// The first two cases are a setup still to be completed, so they are 409s without a cause.
// Anything else is a real failure and keeps its cause for the console.
http::Response WriteRuntimeConfigError(const Error& err) {
  if (IsError(err, palworld::kManagedStartupArgsUnavailable)) {
    return ErrorResponse(409, "managed_startup_args_unavailable",
                         "Managed startup arguments are not available yet.");
  }
  if (IsError(err, runtime::kManagedRuntimeNotConfigured)) {
    return ErrorResponse(409, "runtime_not_configured",
                         "The managed server executable is not configured yet.");
  }
  return WithCause(ErrorResponse(500, "runtime_configuration_failed",
                                 "The managed runtime configuration could not be loaded."),
                   err);
}

// The action must be a plain verb, since it goes into both the code and the sentence: "stop" gives
// "runtime_stop_failed" and "could not be asked to stop." Clients may match on the code, so
// changing the word changes the API.
http::Response WriteRuntimeActionError(const Error& err, std::string_view action) {
  if (IsError(err, runtime::kManagedRuntimeAlreadyActive)) {
    return ErrorResponse(409, "runtime_already_running", "The managed server is already running.");
  }
  if (IsError(err, runtime::kManagedRuntimeAlreadyStopped)) {
    return ErrorResponse(409, "runtime_already_stopped", "The managed server is already stopped.");
  }
  if (IsError(err, runtime::kManagedRuntimeBusy)) {
    return ErrorResponse(409, "runtime_busy", "Another runtime operation is already in progress.");
  }
  // A timeout gets a 504, apart from the general 500, as the action may still have taken effect
  // when the wait ended.
  if (IsError(err, kDeadlineExceeded)) {
    return WithCause(ErrorResponse(504, "runtime_timeout",
                                   "The managed server did not complete the requested runtime "
                                   "action in time."),
                     err);
  }
  // With "restart" this gives "runtime_restart_failed", the code HandleRuntimeRestart also uses
  // when the server stopped but did not start again; the messages tell the two apart.
  return WithCause(
      ErrorResponse(500, "runtime_" + std::string(action) + "_failed",
                    "The managed server could not be asked to " + std::string(action) + "."),
      err);
}

// A restart asks for "server.restart" alone, so a role may restart the server without holding the
// permissions to start or stop it.
std::vector<Route> RuntimeControlRoutes() {
  return {
      {"POST", "/api/server/runtime/start", kSession, "server.start", kBodyLimitWithSession,
       HandleRuntimeStart},
      {"POST", "/api/server/runtime/stop", kSession, "server.stop", kBodyLimitWithSession,
       HandleRuntimeStop},
      {"POST", "/api/server/runtime/restart", kSession, "server.restart", kBodyLimitWithSession,
       HandleRuntimeRestart},
  };
}

}  // namespace vesk::api
