/*
 * Starts install, update, SteamCMD and UE4SS jobs and reports the installer's status. Each POST
 * handler only fills in a StartRoute and hands it to StartJob, which checks the game server, loads
 * the job configuration, starts the job, records the audit entry and answers 202 without waiting
 * for the job to finish. A failure at any step ends the request there, through the two error
 * writers below. The status handler skips these steps and reads the installer directly.
 */
#include "api/install_handlers.h"

#include "api/response.h"
#include "base/json.h"
#include "control/install_jobs.h"
#include "control/runtime.h"
#include "control/server_views.h"

namespace vesk::api {
namespace {

constexpr std::string_view kStopServerFirst =
    "Stop the managed server before running install or update.";

// One start route: its job kind, the code of its refusal while the game server runs (empty:
// never refused) and its audit action and detail keys. Its row carries the permission.
struct StartRoute {
  // Picks the installer call in StartKind and names the failed action in WriteInstallActionError,
  // so one value drives both.
  std::string_view kind;
  std::string_view running_code;
  std::string_view audit_action;
  // The two flags choose which roots go into the audit detail; the channel is recorded for every
  // kind.
  bool audit_install_root;
  bool audit_steam_cmd_root;
};

// The last return has no test of its own: any kind other than the three above starts a UE4SS job,
// so a new kind needs its own line here.
Result<install::StatusResponse> StartKind(install::Manager& installer, std::string_view kind,
                                          const install::Config& cfg) {
  if (kind == install::kKindInstall) return installer.StartInstall(cfg);
  if (kind == install::kKindUpdate) return installer.StartUpdate(cfg);
  if (kind == install::kKindSteamCMD) return installer.StartSteamCMD(cfg);
  return installer.StartUE4SS(cfg);
}

// The order decides which refusal a caller sees: with the game server running and no configuration
// saved, the answer is the route's running code, not "install_not_configured".
http::Response StartJob(ApiContext& ctx, const db::SessionContext& session,
                        const StartRoute& route) {
  // An empty code skips the status check as well as the refusal, so such a route does not pay for
  // the probe.
  if (!route.running_code.empty()) {
    // May probe for a game server outside the system's control, so no request deadline.
    if (control::IsActiveRuntimeStatus(ctx.control.View().status)) {
      return ErrorResponse(409, route.running_code, kStopServerFirst);
    }
  }
  Result<install::Config> cfg = control::InstallJobConfig(ctx.control.services());
  if (!cfg) return WriteInstallConfigError(cfg.error());
  // The installer announces the queued job (control::PublishInstallStatus) before it answers.
  Result<install::StatusResponse> started =
      StartKind(*ctx.control.services().installer, route.kind, *cfg);
  if (!started) return WriteInstallActionError(started.error(), route.kind);

  // The detail is read from the same configuration the job was started with, so the entry shows
  // the values handed to the installer.
  JSONValue detail = JSONValue::object();
  if (route.audit_install_root) detail["installRoot"] = cfg->install_root;
  if (route.audit_steam_cmd_root) detail["steamCmdRoot"] = cfg->steam_cmd_root;
  detail["channel"] = cfg->channel;
  // Reached only after a successful start: a refused or failed request leaves no audit entry from
  // here.
  ctx.RecordAudit(route.audit_action, detail, session);
  return JSONResponse(202, install::EncodeStatusResponse(*started));
}

// GET /api/server/install-status
http::Response HandleInstallStatus(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  // Without an installer the default-made status is encoded, so the route still answers 200 in its
  // usual shape.
  install::StatusResponse status;
  if (const auto& installer = ctx.control.services().installer) status = installer->Status();
  return JSONResponse(200, install::EncodeStatusResponse(status));
}

// POST /api/server/install
http::Response HandleInstallRun(ApiContext& ctx, http::Request&,
                                const db::SessionContext& session) {
  // With these values a running server gives 409 "server_running_install_forbidden"; otherwise
  // "install.started" is recorded with installRoot, steamCmdRoot and channel.
  return StartJob(
      ctx, session,
      {install::kKindInstall, "server_running_install_forbidden", "install.started", true, true});
}

// POST /api/server/update
http::Response HandleInstallUpdate(ApiContext& ctx, http::Request&,
                                   const db::SessionContext& session) {
  return StartJob(ctx, session,
                  {install::kKindUpdate, "server_running_update_forbidden",
                   "install.update_started", true, true});
}

// POST /api/server/steamcmd
http::Response HandleInstallSteamCMD(ApiContext& ctx, http::Request&,
                                     const db::SessionContext& session) {
  // The empty second value lets this job start while the game server runs, and its audit detail
  // has steamCmdRoot and channel but no installRoot.
  return StartJob(ctx, session,
                  {install::kKindSteamCMD, "", "install.steamcmd_started", false, true});
}

// POST /api/server/ue4ss
http::Response HandleInstallUE4SS(ApiContext& ctx, http::Request&,
                                  const db::SessionContext& session) {
  // Audited the other way round from SteamCMD: installRoot is recorded and steamCmdRoot is not.
  return StartJob(ctx, session,
                  {install::kKindUE4SS, "server_running_ue4ss_forbidden", "install.ue4ss_started",
                   true, false});
}

}  // namespace

// A configuration that was never saved is something the operator can put right, hence a 409
// without a cause; any other load failure is a 500 that carries its error.
http::Response WriteInstallConfigError(const Error& err) {
  if (IsError(err, install::kInstallNotConfigured)) {
    return ErrorResponse(409, "install_not_configured",
                         "Save the managed install configuration before running install or "
                         "update.");
  }
  return WithCause(ErrorResponse(500, "install_configuration_failed",
                                 "The managed install configuration could not be loaded."),
                   err);
}

// The three sentinels give the same answer whatever the kind; the kind matters only for the 500 at
// the end.
http::Response WriteInstallActionError(const Error& err, std::string_view kind) {
  if (IsError(err, install::kInstallInProgress)) {
    return ErrorResponse(409, "install_operation_in_progress",
                         "Another install, SteamCMD, UE4SS, or update job is already running.");
  }
  if (IsError(err, install::kInstallActionInvalid)) {
    return ErrorResponse(409, "install_mode_invalid",
                         "This action is not allowed for the current managed install mode.");
  }
  if (IsError(err, install::kInstallChannelUnsupported)) {
    return ErrorResponse(409, "install_channel_unsupported",
                         "Only the stable managed install channel is supported right now.");
  }
  // Stays in place for a kind that none of the branches below knows, so the message is never
  // empty.
  std::string_view message = "The managed action request could not be started.";
  if (kind == install::kKindInstall) {
    message = "The managed install request could not be started.";
  } else if (kind == install::kKindUpdate) {
    message = "The managed update request could not be started.";
  } else if (kind == install::kKindSteamCMD) {
    message = "The managed SteamCMD request could not be started.";
  } else if (kind == install::kKindUE4SS) {
    message = "The managed UE4SS request could not be started.";
  }
  // The code is built from the kind's own text, so changing a kind constant also changes the error
  // code that clients receive.
  return WithCause(ErrorResponse(500, fmt::format("install_{}_failed", kind), message), err);
}

std::vector<Route> InstallRoutes() {
  // The four POST rows differ in permission: SteamCMD shares "install.run" with install, while the
  // UE4SS row names both install permissions.
  return {
      {"GET", "/api/server/install-status", kSession, "server.view", kBodyLimitWithSession,
       HandleInstallStatus},
      {"POST", "/api/server/install", kSession, "install.run", kBodyLimitWithSession,
       HandleInstallRun},
      {"POST", "/api/server/update", kSession, "install.update", kBodyLimitWithSession,
       HandleInstallUpdate},
      {"POST", "/api/server/steamcmd", kSession, "install.run", kBodyLimitWithSession,
       HandleInstallSteamCMD},
      {"POST", "/api/server/ue4ss", kSession, "install.run|install.update", kBodyLimitWithSession,
       HandleInstallUE4SS},
  };
}

}  // namespace vesk::api
