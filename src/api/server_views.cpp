#include "api/server_views.h"

#include "api/game_clients.h"
#include "api/keep_alive_state.h"
#include "api/response.h"
#include "api/runtime_tracking.h"
#include "base/text.h"
#include "db/managed_server_settings.h"
#include "db/pending_changes.h"
#include "db/server_snapshot.h"
#include "quento/service.h"

namespace vesk::api {
namespace {

constexpr std::string_view kStartServerAction = "start_server";
constexpr std::string_view kNeedsRestartOrStart = "needs_restart_or_start";

db::ReadinessNextAction RestartToApplyChanges() {
  return {"restart_to_apply_changes", "Restart the managed server",
          "Managed runtime changes are saved and will take effect after the Palworld server "
          "restarts.",
          "Restart server"};
}

// The quento outbox consumer's status for the snapshot; a server without a consumer sends no
// "quento" key.
std::string QuentoStatusJSON(ApiContext& ctx) {
  if (!ctx.quento) return "";
  return quento::EncodeStatusSnapshot(ctx.quento->Status());
}

// Publishes {"<key>":<value>,"type":type}.
template <class T, class Writer>
void PublishWith(ApiContext& ctx, std::string_view key, const T& value, Writer write,
                 std::string_view type) {
  JSONWriter w;
  // A map-built message: keys in byte order, the payload key before "type".
  w.BeginObject().Key(key);
  write(w, value);
  w.Field("type", type).EndObject();
  ctx.Publish(std::string(type), w.Take());
}

template <class Fn>
http::Response Get(ApiContext& ctx, http::Request& req, Fn answer) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "server.view")) return *denied;
  return answer();
}

// GET /api/server/snapshot
http::Response HandleServerSnapshot(ApiContext& ctx, http::Request& req) {
  return Get(ctx, req, [&] { return ServerSnapshotResponse(ctx); });
}

// GET /api/server/status
http::Response HandleServerStatus(ApiContext& ctx, http::Request& req) {
  return Get(ctx, req, [&] {
    auto status = ServerStatus(ctx, req.ctx);
    if (!status) return WriteRESTActionError(status.error(), "status");
    JSONWriter w;
    status->WriteJSON(w);
    return JSONResponse(200, w.Take());
  });
}

// GET /api/server/readiness
http::Response HandleServerReadiness(ApiContext& ctx, http::Request& req) {
  return Get(ctx, req, [&] {
    auto readiness = ServerReadiness(ctx);
    if (!readiness) {
      return ErrorResponse(500, "server_readiness_unavailable",
                           "The server readiness snapshot could not be loaded.");
    }
    return JSONResponse(200, db::EncodeReadinessSnapshot(*readiness));
  });
}

// GET /api/server/capabilities
http::Response HandleServerCapabilities(ApiContext& ctx, http::Request& req) {
  return Get(ctx, req, [&] {
    auto capabilities = ServerCapabilities(ctx);
    if (!capabilities) {
      return ErrorResponse(500, "server_capabilities_unavailable",
                           "The server capabilities snapshot could not be loaded.");
    }
    return JSONResponse(200, db::EncodeCapabilitySnapshot(*capabilities));
  });
}

}  // namespace

bool IsActiveRuntimeStatus(std::string_view status) {
  return status == "running" || status == "external" || status == "starting" ||
         status == "stopping" || status == "restarting";
}

db::RuntimeSnapshot RuntimeSnapshotOf(ApiContext& ctx, const ContextPtr& c,
                                      const runtime::Snapshot& snapshot) {
  db::RuntimeSnapshot view;
  // Only the two flags of the pending changes are needed here, so they are read on their own
  // rather than through the whole server snapshot (which refreshes the record on disk).
  db::PendingChangeSummary pending;
  if (ctx.store) {
    if (auto summary = db::GetPendingChangeSummary(*ctx.store)) pending = std::move(*summary);
    // The keep-alive setting and the intentional-stop mark share one row.
    if (auto row = db::LoadManagedServerSettingsRow(*ctx.store)) {
      view.keep_alive_enabled = row->keep_alive;
      view.intentional_stop_active = row->intentional_stop.active;
      view.intentional_stop_by = row->intentional_stop.by;
      view.intentional_stop_at = row->intentional_stop.at;
    }
  }
  KeepAliveStateSnapshot keep_alive = ctx.keep_alive_state->Current();
  view.auto_restart_state = std::move(keep_alive.state);
  view.auto_restart_attempt_count = keep_alive.attempt_count;
  view.last_auto_restart_at = keep_alive.last_attempt_at;
  view.next_auto_restart_at = keep_alive.next_attempt_at;
  view.auto_restart_summary = std::move(keep_alive.summary);

  view.status = snapshot.status;
  bool active = IsActiveRuntimeStatus(view.status);
  // An active supervisor status is never probed.
  if (!active && ExternalRuntimeDetected(ctx, c)) {
    view.status = "external";
    active = true;
  }
  const bool pending_any = pending.requires_restart || pending.requires_start;
  view.pending_restart_required = active && pending_any;
  view.pending_start_only_changes = !active && pending_any;
  if (snapshot.pid) view.pid = *snapshot.pid;
  view.started_at = snapshot.started_at;
  view.last_exit_at = snapshot.last_exit_at;
  if (snapshot.last_exit_code) view.last_exit_code = *snapshot.last_exit_code;
  return view;
}

Result<db::ReadinessSnapshot> ServerReadiness(ApiContext& ctx) {
  if (!ctx.store) return Failf("store unavailable");
  VESK_ASSIGN_OR_RETURN(db::ReadinessSnapshot readiness, db::ServerReadiness(*ctx.store));
  // The supervisor's state as it stands, without reconciling first.
  runtime::Snapshot snapshot = ctx.runtime
                                   ? ctx.runtime->Snapshot()
                                   : runtime::Snapshot{std::string(runtime::kStatusStopped)};
  db::RuntimeSnapshot view = RuntimeSnapshotOf(ctx, Context::Background(), snapshot);
  if (IsActiveRuntimeStatus(view.status) && readiness.next_action.kind == kStartServerAction &&
      readiness.overall == kNeedsRestartOrStart) {
    readiness.next_action = RestartToApplyChanges();
  }
  return readiness;
}

Result<db::CapabilitySnapshot> ServerCapabilities(ApiContext& ctx) {
  if (!ctx.store) return Failf("store unavailable");
  VESK_ASSIGN_OR_RETURN(db::CapabilitySnapshot capabilities, db::ServerCapabilities(*ctx.store));
  if (capabilities.rcon.status != "available") return capabilities;
  auto client = RCONClient(ctx);
  if (!client) {
    capabilities.rcon =
        MapRCONCapabilityError(client.error(), "RCON configuration still needs repair.");
    return capabilities;
  }
  auto [check, cancel] =
      Context::WithTimeout(Context::Background(), ctx.options.runtime.rcon_check_timeout);
  Status checked = client->Check(check);
  cancel();
  if (!checked) {
    capabilities.rcon =
        MapRCONCapabilityError(checked.error(), "RCON is configured but not reachable right now.");
  } else {
    capabilities.rcon = {"available", "RCON is connected and ready.", ""};
  }
  return capabilities;
}

Result<palworld::ServerStatusResponse> ServerStatus(ApiContext& ctx, const ContextPtr& c) {
  VESK_ASSIGN_OR_RETURN(palworld::RESTClient client, RestClient(ctx));
  palworld::ServerStatusResponse status;
  VESK_RETURN_IF_ERROR(client.ServerStatus(c ? c : Context::Background(), &status));
  return status;
}

Result<ServerSnapshotAnswer> ServerSnapshot(ApiContext& ctx) {
  if (!ctx.store) return Failf("store unavailable");
  ServerSnapshotAnswer answer;
  db::ServerSnapshotResponse& snapshot = answer.snapshot;
  VESK_ASSIGN_OR_RETURN(snapshot, db::ServerSnapshot(*ctx.store));
  VESK_ASSIGN_OR_RETURN(snapshot.capabilities, ServerCapabilities(ctx));
  snapshot.runtime = RuntimeSnapshotOf(ctx, Context::Background(), CurrentRuntimeStatus(ctx));
  // The game being down only leaves the dashboard as the store gave it.
  if (auto status = ServerStatus(ctx, Context::Background())) {
    const palworld::DashboardStatus& d = status->dashboard;
    snapshot.dashboard = db::DashboardSnapshot{d.uptime_seconds, d.players_online, d.max_players,
                                               d.fps, d.frame_time_ms.value_or(0)};
  }
  VESK_ASSIGN_OR_RETURN(snapshot.readiness, ServerReadiness(ctx));
  answer.quento = QuentoStatusJSON(ctx);
  return answer;
}

void WriteServerSnapshotAnswer(JSONWriter& w, const ServerSnapshotAnswer& answer) {
  w.BeginObject();
  db::WriteServerSnapshotMembers(w, answer.snapshot);
  if (!answer.quento.empty()) w.Key("quento").Raw(answer.quento);
  w.EndObject();
}

http::Response ServerSnapshotResponse(ApiContext& ctx) {
  auto answer = ServerSnapshot(ctx);
  if (!answer) {
    return ErrorResponse(500, "server_snapshot_unavailable",
                         "The server snapshot could not be loaded.");
  }
  JSONWriter w;
  WriteServerSnapshotAnswer(w, *answer);
  return JSONResponse(200, w.Take());
}

void PublishOperatorState(ApiContext& ctx) {
  // Each message is computed and sent in turn on the caller's thread; a view that fails skips
  // only its own message.
  if (auto readiness = ServerReadiness(ctx)) {
    PublishWith(ctx, "readiness", *readiness, db::WriteReadinessSnapshot,
                "server.readiness_changed");
  }
  if (auto capabilities = ServerCapabilities(ctx)) {
    PublishWith(ctx, "capabilities", *capabilities, db::WriteCapabilitySnapshot,
                "server.capabilities_changed");
  }
  if (!ctx.store) return;
  if (auto pending = db::GetPendingChangeSummary(*ctx.store)) {
    PublishWith(ctx, "pendingChanges", *pending, db::WritePendingChangeSummary,
                "server.pending_changes_changed");
  }
}

std::string RuntimeStatusForScripts(ApiContext& ctx) {
  if (!ctx.runtime) return "unknown";
  db::RuntimeSnapshot view =
      RuntimeSnapshotOf(ctx, Context::Background(), CurrentRuntimeStatus(ctx));
  if (TrimSpace(view.status).empty()) return "unknown";
  return view.status;
}

std::vector<Route> ServerViewRoutes() {
  return {
      {"GET", "/api/server/snapshot", HandleServerSnapshot},
      {"GET", "/api/server/status", HandleServerStatus},
      {"GET", "/api/server/readiness", HandleServerReadiness},
      {"GET", "/api/server/capabilities", HandleServerCapabilities},
  };
}

}  // namespace vesk::api
