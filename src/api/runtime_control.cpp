#include "api/runtime_control.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "api/body.h"
#include "api/game_clients.h"
#include "api/response.h"
#include "api/runtime_tracking.h"
#include "api/server_views.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/wake_queue.h"
#include "db/managed_server_settings.h"
#include "db/managed_startup_args.h"
#include "db/pending_changes.h"

namespace vesk::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The API server was built without a supervisor: nothing can be launched or stopped.
inline const ErrorKind kNoSupervisor{"managed runtime supervisor is not available"};

ContextPtr RequestContext(const http::Request& req) {
  return req.ctx ? req.ctx : Context::Background();
}

// `n` seconds of the configured unit, saturated far beyond any real wait so that no operator
// input can overflow the arithmetic.
nanoseconds Seconds(const ApiContext& ctx, int64_t n) {
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;  // more than a century
  n = std::clamp<int64_t>(n, 0, kMaxSeconds);
  return std::chrono::duration_cast<nanoseconds>(ctx.options.runtime.second) * n;
}

runtime::Snapshot SupervisorSnapshot(ApiContext& ctx) {
  return ctx.runtime ? ctx.runtime->Snapshot()
                     : runtime::Snapshot{std::string(runtime::kStatusStopped)};
}

// Puts the mark back that was there before the request (its own failure is ignored) and
// publishes the state as it is now.
void Recover(ApiContext& ctx, const db::IntentionalStopState& previous) {
  if (ctx.store) (void)db::SetIntentionalStopState(*ctx.store, previous);
  PublishRuntimeStatus(ctx, SupervisorSnapshot(ctx));
}

http::Response StateUpdateFailed() {
  return ErrorResponse(500, "runtime_state_update_failed",
                       "The managed runtime state could not be updated.");
}

http::Response ManagedServerSettingsUnavailable() {
  return ErrorResponse(500, "managed_server_settings_unavailable",
                       "Managed server settings could not be loaded.");
}

JSONValue LaunchAuditDetail(const RuntimeLaunchConfiguration& launch) {
  return JSONValue{{"executablePath", launch.executable_path}, {"arguments", launch.arguments}};
}

// The runtime view of the supervisor's state after reconciling it.
db::RuntimeSnapshot CurrentView(ApiContext& ctx) {
  return RuntimeSnapshotOf(ctx, Context::Background(), CurrentRuntimeStatus(ctx));
}

// Sends "doexit" over a client built from the current settings.
runtime::Supervisor::StopSender DoExitSender(ApiContext& ctx) {
  return [&ctx](const ContextPtr& c) -> Status {
    VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(ctx));
    VESK_RETURN_IF_ERROR(client.Shutdown(c, 0, kDefaultShutdownMessage, true));
    return {};
  };
}

// A forced stop of an "external" server whose RCON could not be reached: the supervisor's hard
// stop. Both caches are emptied and the supervisor reconciled first: its last look may have come
// from a list taken just before a server was started by hand in the install root, which a fresh
// list adopts so the hard stop can end it. "Already stopped" counts as success only when the
// server is really gone (probed again); otherwise the RCON failure stands, so that the operator
// is never told "stopped" while the game still runs.
Status HardStopExternal(ApiContext& ctx, const ContextPtr& c, const Error& rcon_failure) {
  ctx.external_probe->Invalidate();
  InvalidateManagedProcessCache(ctx);
  if (ctx.runtime) ctx.runtime->Reconcile();
  Status stopped =
      ctx.runtime ? ctx.runtime->Stop(c) : Fail(runtime::kManagedRuntimeAlreadyStopped);
  if (stopped) return {};  // a process was ended
  if (!IsError(stopped.error(), runtime::kManagedRuntimeAlreadyStopped)) return stopped;
  if (!ProbeExternalRuntime(ctx, c)) return {};
  return Fail(rcon_failure);
}

// POST /api/server/runtime/start
http::Response HandleRuntimeStart(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "server.start")) return *denied;

  auto launch = RuntimeLaunchConfig(ctx);
  if (!launch) return WriteRuntimeConfigError(launch.error());
  if (CurrentView(ctx).status == runtime::kStatusExternal) {
    return ErrorResponse(409, "runtime_external_active",
                         "The Palworld server is already running outside VESK. Stop it there "
                         "before asking VESK to start it.");
  }
  auto [c, cancel] = Context::WithTimeout(RequestContext(req), ctx.options.runtime.start_limit);
  auto previous = db::SetIntentionalStopState(*ctx.store, db::IntentionalStopState{});
  if (!previous) return StateUpdateFailed();

  Status started = ctx.runtime ? ctx.runtime->Start(c, launch->executable_path, launch->arguments)
                               : Fail(kNoSupervisor);
  cancel();
  if (!started) {
    Recover(ctx, *previous);
    return WriteRuntimeActionError(started.error(), "start");
  }
  if (!db::ClearPendingChanges(*ctx.store,
                               {db::kPendingAreaSettings, db::kPendingAreaRuntimeArgs})) {
    return ErrorResponse(500, "runtime_pending_change_clear_failed",
                         "The runtime started but pending changes could not be updated.");
  }
  PublishOperatorState(ctx);
  ctx.RecordAudit("runtime.start", LaunchAuditDetail(*launch), *session);
  return ServerSnapshotResponse(ctx);
}

struct StopRequest {
  int64_t warning_seconds = 0;
  std::string message;
  bool force = false;
};

Result<StopRequest> DecodeStopRequest(http::Request& req) {
  VESK_ASSIGN_OR_RETURN(JSONValue obj, ReadRequestObject(req));
  StopRequest out;
  VESK_RETURN_IF_ERROR(JSONGet(obj, "warningSeconds", &out.warning_seconds));
  VESK_RETURN_IF_ERROR(JSONGet(obj, "message", &out.message));
  VESK_RETURN_IF_ERROR(JSONGet(obj, "force", &out.force));
  return out;
}

// POST /api/server/runtime/stop
http::Response HandleRuntimeStop(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "server.stop")) return *denied;

  auto body = DecodeStopRequest(req);
  if (!body) return InvalidJSON();
  const bool external = CurrentView(ctx).status == runtime::kStatusExternal;
  auto settings = db::GetManagedServerSettingsDocument(*ctx.store);
  if (!settings) return ManagedServerSettingsUnavailable();
  const int64_t wait_seconds = settings->values.graceful_shutdown_wait_seconds;
  if (!body->force && body->warning_seconds < 0) {
    return ErrorResponse(400, "invalid_shutdown_warning",
                         "The shutdown countdown must be zero or greater.");
  }
  std::string message(TrimSpace(body->message));
  if (message.empty()) message = kDefaultShutdownMessage;

  auto previous = db::SetIntentionalStopState(
      *ctx.store, db::IntentionalStopState{true, session->user.username, ctx.store->Now()});
  if (!previous) return StateUpdateFailed();

  const RuntimeTimings& t = ctx.options.runtime;
  if (body->force) {
    auto [c, cancel] = Context::WithTimeout(RequestContext(req), t.forced_stop_limit);
    if (external) {
      Status stopped =
          RequestExternalRuntimeStop(ctx, c, nanoseconds(0), 0, kDefaultShutdownMessage, true);
      if (!stopped && IsRCONUnavailableError(stopped.error())) {
        stopped = HardStopExternal(ctx, c, stopped.error());
      }
      cancel();
      if (!stopped) {
        Recover(ctx, *previous);
        return WriteRCONActionError(stopped.error(), "stop");
      }
    } else {
      GracefulStopFn graceful = [&ctx](const ContextPtr& gc, nanoseconds grace,
                                       runtime::Supervisor::StopSender send) {
        if (!ctx.runtime) return Status(Fail(kNoSupervisor));
        return ctx.runtime->RequestGracefulStop(gc, grace, std::move(send));
      };
      HardStopFn hard = [&ctx](const ContextPtr& hc) {
        if (!ctx.runtime) return Status(Fail(kNoSupervisor));
        return ctx.runtime->Stop(hc);
      };
      Status stopped = StopManagedRuntimeImmediately(c, t.immediate_stop_grace, graceful, hard,
                                                     DoExitSender(ctx));
      cancel();
      if (!stopped) {
        Recover(ctx, *previous);
        return WriteRuntimeActionError(stopped.error(), "stop");
      }
    }
    ctx.RecordAudit("runtime.stop", JSONValue{{"status", "stopped"}, {"force", true}}, *session);
    return ServerSnapshotResponse(ctx);
  }

  const nanoseconds wait = Seconds(ctx, wait_seconds);
  const nanoseconds limit = std::max<nanoseconds>(
      t.minimum_limit, Seconds(ctx, wait_seconds) + Seconds(ctx, body->warning_seconds) +
                           std::chrono::duration_cast<nanoseconds>(t.stop_extra));
  auto [c, cancel] = Context::WithTimeout(RequestContext(req), limit);
  Status stopped;
  if (external) {
    stopped = RequestExternalRuntimeStop(ctx, c, wait, body->warning_seconds, message, false);
  } else if (ctx.runtime) {
    const int64_t warning = body->warning_seconds;
    stopped = ctx.runtime->RequestGracefulStop(
        c, wait, [&ctx, warning, &message](const ContextPtr& sc) -> Status {
          VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(ctx));
          VESK_RETURN_IF_ERROR(client.Shutdown(sc, warning, message, false));
          return {};
        });
  } else {
    stopped = Fail(kNoSupervisor);
  }
  cancel();
  if (!stopped) {
    // Whatever refused the stop, the answer is the RCON one of the shutdown command.
    Recover(ctx, *previous);
    return WriteRCONActionError(stopped.error(), "shutdown");
  }
  if (external) PublishRuntimeStatus(ctx, SupervisorSnapshot(ctx));
  ctx.RecordAudit("runtime.stop",
                  JSONValue{{"status", "stopping"},
                            {"force", false},
                            {"warningSeconds", body->warning_seconds},
                            {"message", message}},
                  *session);
  return ServerSnapshotResponse(ctx);
}

// POST /api/server/runtime/restart
http::Response HandleRuntimeRestart(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "server.restart")) return *denied;

  auto launch = RuntimeLaunchConfig(ctx);
  if (!launch) return WriteRuntimeConfigError(launch.error());
  auto settings = db::GetManagedServerSettingsDocument(*ctx.store);
  if (!settings) return ManagedServerSettingsUnavailable();
  const bool external = CurrentView(ctx).status == runtime::kStatusExternal;

  const RuntimeTimings& t = ctx.options.runtime;
  const nanoseconds limit = std::max<nanoseconds>(
      t.minimum_limit, Seconds(ctx, settings->values.graceful_shutdown_wait_seconds) +
                           std::chrono::duration_cast<nanoseconds>(t.restart_extra));
  auto [c, cancel] = Context::WithTimeout(RequestContext(req), limit);
  auto previous = db::SetIntentionalStopState(*ctx.store, db::IntentionalStopState{});
  if (!previous) return StateUpdateFailed();

  auto fail = [&](const Error& err, bool rcon_step) {
    cancel();
    Recover(ctx, *previous);
    return rcon_step ? WriteRCONActionError(err, "restart")
                     : WriteRuntimeActionError(err, "restart");
  };
  if (external) {
    auto client = RCONClient(ctx);
    if (!client) return fail(client.error(), true);
    if (auto sent = client->Shutdown(c, 0, kRestartShutdownMessage, false); !sent) {
      return fail(sent.error(), true);
    }
    if (Status gone = WaitForExternalRuntimeToStop(ctx, c); !gone) return fail(gone.error(), false);
    Status started = ctx.runtime ? ctx.runtime->Start(c, launch->executable_path, launch->arguments)
                                 : Fail(kNoSupervisor);
    if (!started) return fail(started.error(), false);
  } else {
    Status restarted = ctx.runtime
                           ? ctx.runtime->Restart(c, launch->executable_path, launch->arguments)
                           : Fail(kNoSupervisor);
    if (!restarted) return fail(restarted.error(), false);
  }
  cancel();
  if (!db::ClearPendingChanges(*ctx.store,
                               {db::kPendingAreaSettings, db::kPendingAreaRuntimeArgs})) {
    return ErrorResponse(500, "runtime_pending_change_clear_failed",
                         "The runtime restarted but pending changes could not be updated.");
  }
  PublishOperatorState(ctx);
  ctx.RecordAudit("runtime.restart", LaunchAuditDetail(*launch), *session);
  return ServerSnapshotResponse(ctx);
}

}  // namespace

void PublishRuntimeStatus(ApiContext& ctx, const runtime::Snapshot& snapshot) {
  db::RuntimeSnapshot view = RuntimeSnapshotOf(ctx, Context::Background(), snapshot);
  JSONWriter w;
  // A map-built message: keys in byte order.
  w.BeginObject().Key("runtime");
  db::WriteRuntimeSnapshot(w, view);
  w.Field("type", "runtime.status_changed").EndObject();
  ctx.Publish("runtime.status_changed", w.Take());
  PublishOperatorState(ctx);
  if (ctx.runtime) ctx.keep_alive_wake->Wake();
}

Result<RuntimeLaunchConfiguration> RuntimeLaunchConfig(ApiContext& ctx) {
  if (!ctx.store) return Fail(palworld::kManagedStartupArgsUnavailable);
  VESK_ASSIGN_OR_RETURN(palworld::ManagedStartupArgsDocument doc,
                        db::GetManagedStartupArgsDocument(*ctx.store));
  std::string path(TrimSpace(doc.executable_path));
  if (path.empty()) return Fail(runtime::kManagedRuntimeNotConfigured);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return Fail(runtime::kManagedRuntimeNotConfigured);
    }
    return Failf("stat {}: {}", path, ec.message());
  }
  return RuntimeLaunchConfiguration{std::move(path), std::move(doc.launch_preview)};
}

http::Response WriteRuntimeConfigError(const Error& err) {
  if (IsError(err, palworld::kManagedStartupArgsUnavailable)) {
    return ErrorResponse(409, "managed_startup_args_unavailable",
                         "Managed startup arguments are not available yet.");
  }
  if (IsError(err, runtime::kManagedRuntimeNotConfigured)) {
    return ErrorResponse(409, "runtime_not_configured",
                         "The managed server executable is not configured yet.");
  }
  return ErrorResponse(500, "runtime_configuration_failed",
                       "The managed runtime configuration could not be loaded.");
}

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
  if (IsError(err, kDeadlineExceeded)) {
    return ErrorResponse(504, "runtime_timeout",
                         "The managed server did not complete the requested runtime action in "
                         "time.");
  }
  return ErrorResponse(500, "runtime_" + std::string(action) + "_failed",
                       "The managed server could not be asked to " + std::string(action) + ".");
}

Status StopManagedRuntimeImmediately(const ContextPtr& c, nanoseconds grace,
                                     const GracefulStopFn& graceful, const HardStopFn& hard,
                                     runtime::Supervisor::StopSender send_doexit) {
  Status stopped = graceful(c, grace, std::move(send_doexit));
  if (stopped) return {};
  // The command could not get through: end the process tree directly.
  if (IsRCONUnavailableError(stopped.error())) return hard(c);
  return stopped;
}

Status RequestExternalRuntimeStop(ApiContext& ctx, const ContextPtr& c, nanoseconds wait,
                                  int64_t warning_seconds, std::string_view message, bool force) {
  const ContextPtr& outer = c ? c : Context::Background();
  VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(ctx));
  VESK_RETURN_IF_ERROR(client.Shutdown(outer, warning_seconds, message, force));
  if (force) return WaitForExternalRuntimeToStop(ctx, outer);
  if (wait.count() <= 0) return {};
  auto [waiting, cancel] = Context::WithTimeout(outer, wait);
  Status gone = WaitForExternalRuntimeToStop(ctx, waiting);
  cancel();
  if (gone) return {};
  if (!IsError(gone.error(), kDeadlineExceeded) && !IsError(gone.error(), kContextCanceled)) {
    return gone;
  }
  VESK_RETURN_IF_ERROR(client.Shutdown(outer, 0, message, true));
  return WaitForExternalRuntimeToStop(ctx, outer);
}

std::vector<Route> RuntimeControlRoutes() {
  return {
      {"POST", "/api/server/runtime/start", HandleRuntimeStart},
      {"POST", "/api/server/runtime/stop", HandleRuntimeStop},
      {"POST", "/api/server/runtime/restart", HandleRuntimeRestart},
  };
}

}  // namespace vesk::api
