#include "api/install_handlers.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "api/response.h"
#include "api/runtime_tracking.h"
#include "api/server_views.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/wake_queue.h"
#include "db/managed_server.h"
#include "db/pending_changes.h"
#include "quento/service.h"

namespace vesk::api {
namespace {

constexpr std::string_view kStopServerFirst =
    "Stop the managed server before running install or update.";

// The running program's own executable, as the system names it.
Result<std::string> OwnExecutable() {
  std::array<char, PATH_MAX + 1> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) {
    return Fail(ErrnoError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  std::string path(buf.data(), static_cast<size_t>(n));
  // A program file replaced while it runs (an update) is still the program's own.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The working folder, or "" when it cannot be determined.
std::string WorkingFolder() {
  std::array<char, PATH_MAX> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// One start route: its job kind, permissions, the code of its refusal while the game server
// runs (empty: never refused) and its audit action and detail keys.
struct StartRoute {
  std::string_view kind;
  std::vector<std::string_view> permissions;  // any of them
  std::string_view running_code;
  std::string_view audit_action;
  bool audit_install_root;
  bool audit_steam_cmd_root;
};

Result<install::StatusResponse> StartKind(install::Manager& installer, std::string_view kind,
                                          const install::Config& cfg) {
  if (kind == install::kKindInstall) return installer.StartInstall(cfg);
  if (kind == install::kKindUpdate) return installer.StartUpdate(cfg);
  if (kind == install::kKindSteamCMD) return installer.StartSteamCMD(cfg);
  return installer.StartUE4SS(cfg);
}

http::Response StartJob(ApiContext& ctx, http::Request& req, const StartRoute& route) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequireAnyPermission(*session, route.permissions)) return *denied;

  if (!route.running_code.empty()) {
    // May probe for a game server outside the system's control, so no request deadline.
    db::RuntimeSnapshot view =
        RuntimeSnapshotOf(ctx, Context::Background(), CurrentRuntimeStatus(ctx));
    if (IsActiveRuntimeStatus(view.status)) {
      return ErrorResponse(409, route.running_code, kStopServerFirst);
    }
  }
  Result<install::Config> cfg = InstallConfig(ctx);
  if (!cfg) return WriteInstallConfigError(cfg.error());
  // The installer announces the queued job (PublishInstallStatus) before it answers.
  Result<install::StatusResponse> started = StartKind(*ctx.installer, route.kind, *cfg);
  if (!started) return WriteInstallActionError(started.error(), route.kind);

  JSONValue detail = JSONValue::object();
  if (route.audit_install_root) detail["installRoot"] = cfg->install_root;
  if (route.audit_steam_cmd_root) detail["steamCmdRoot"] = cfg->steam_cmd_root;
  detail["channel"] = cfg->channel;
  ctx.RecordAudit(route.audit_action, detail, *session);
  return JSONResponse(202, install::EncodeStatusResponse(*started));
}

// GET /api/server/install-status
http::Response HandleInstallStatus(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "server.view")) return *denied;
  install::StatusResponse status;
  if (ctx.installer) status = ctx.installer->Status();
  return JSONResponse(200, install::EncodeStatusResponse(status));
}

// POST /api/server/install
http::Response HandleInstallRun(ApiContext& ctx, http::Request& req) {
  return StartJob(ctx, req,
                  {install::kKindInstall,
                   {"install.run"},
                   "server_running_install_forbidden",
                   "install.started",
                   true,
                   true});
}

// POST /api/server/update
http::Response HandleInstallUpdate(ApiContext& ctx, http::Request& req) {
  return StartJob(ctx, req,
                  {install::kKindUpdate,
                   {"install.update"},
                   "server_running_update_forbidden",
                   "install.update_started",
                   true,
                   true});
}

// POST /api/server/steamcmd
http::Response HandleInstallSteamCMD(ApiContext& ctx, http::Request& req) {
  return StartJob(
      ctx, req,
      {install::kKindSteamCMD, {"install.run"}, "", "install.steamcmd_started", false, true});
}

// POST /api/server/ue4ss
http::Response HandleInstallUE4SS(ApiContext& ctx, http::Request& req) {
  return StartJob(ctx, req,
                  {install::kKindUE4SS,
                   {"install.run", "install.update"},
                   "server_running_ue4ss_forbidden",
                   "install.ue4ss_started",
                   true,
                   false});
}

}  // namespace

bool InstallFollowUps::Claim(const std::string& job_id) {
  std::lock_guard lock(mu_);
  if (claimed_job_id_ == job_id) return false;
  claimed_job_id_ = job_id;
  return true;
}

Result<install::Config> InstallConfig(ApiContext& ctx) {
  if (!ctx.installer || !ctx.store) return Fail(install::kInstallNotConfigured);
  VESK_ASSIGN_OR_RETURN(std::optional<db::ManagedInstallChoice> choice,
                        db::ManagedInstallConfig(*ctx.store));
  if (!choice) return Fail(install::kInstallNotConfigured);
  VESK_ASSIGN_OR_RETURN(std::string exe, OwnExecutable());
  VESK_ASSIGN_OR_RETURN(std::string instance_id,
                        db::EnsureManagedQuentoServerInstanceID(*ctx.store));
  const std::string exe_dir = DirPath(exe);
  std::string payload = ctx.installer->ResolveBundledQuentoRoot({exe_dir, WorkingFolder()});
  // Nothing found: the folder beside the program, where a job that deploys the mod reports
  // what is missing.
  if (payload.empty()) payload = JoinPath({exe_dir, "Mods", "Quento"});
  // The mod writes where the outbox consumer looks: an override's root goes into its
  // config.lua, the derived root is the mod's own default.
  VESK_ASSIGN_OR_RETURN(std::optional<db::QuentoOutboxLayout> outbox,
                        db::QuentoOutboxPaths(*ctx.store));
  std::string output_root;
  if (outbox && outbox->source_mode == db::kQuentoOutboxSourceOverride) output_root = outbox->root;
  const db::ManagedPathConfigDraft& paths = choice->managed_paths;
  return install::Config{choice->install_mode,   paths.install_root,    paths.steam_cmd_root,
                         paths.executable_path,  choice->channel,       std::move(payload),
                         std::move(instance_id), std::move(output_root)};
}

http::Response WriteInstallConfigError(const Error& err) {
  if (IsError(err, install::kInstallNotConfigured)) {
    return ErrorResponse(409, "install_not_configured",
                         "Save the managed install configuration before running install or "
                         "update.");
  }
  return ErrorResponse(500, "install_configuration_failed",
                       "The managed install configuration could not be loaded.");
}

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
  return ErrorResponse(500, fmt::format("install_{}_failed", kind), message);
}

void PublishInstallStatus(ApiContext& ctx, const install::StatusResponse& status) {
  if (status.last_job && status.last_job->state == "succeeded" &&
      ctx.install_follow_ups->Claim(status.last_job->job_id)) {
    const install::JobSummary& done = *status.last_job;
    if (done.kind == install::kKindInstall) {
      if (ctx.store) (void)db::ClearPendingChanges(*ctx.store, {db::kPendingAreaInstall});
      // A fresh install deploys the mod, whose outbox the consumer should look at now.
      if (ctx.quento) ctx.quento->Wake();
    }
    if (done.managed_ue4ss_applied && ctx.store) {
      (void)db::RecordManagedUE4SSProvenance(*ctx.store, done.managed_ue4ss_tag,
                                             done.managed_ue4ss_asset, done.managed_ue4ss_source,
                                             kZeroTime);
    }
  }
  const std::optional<install::JobSummary>& job =
      status.current_job ? status.current_job : status.last_job;
  if (!job) return;
  JSONWriter w;
  // A map-built message: keys in byte order.
  w.BeginObject().Key("job");
  install::WriteJobSummary(w, *job);
  w.Field("type", "job.updated").EndObject();
  ctx.Publish("job.updated", w.Take());
  PublishOperatorState(ctx);
  // The keep-alive loop stands down while a job is queued or running and resumes after it.
  if (ctx.runtime) ctx.keep_alive_wake->Wake();
}

std::vector<Route> InstallRoutes() {
  return {
      {"GET", "/api/server/install-status", HandleInstallStatus},
      {"POST", "/api/server/install", HandleInstallRun},
      {"POST", "/api/server/update", HandleInstallUpdate},
      {"POST", "/api/server/steamcmd", HandleInstallSteamCMD},
      {"POST", "/api/server/ue4ss", HandleInstallUE4SS},
  };
}

}  // namespace vesk::api
