#include "api/server_views.h"

#include "api/game_errors.h"
#include "api/response.h"
#include "base/json_writer.h"
#include "control/server_views.h"

namespace vesk::api {
namespace {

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
    auto status = control::ServerStatus(ctx.control, req.ctx);
    if (!status) return WriteRESTActionError(status.error(), "status");
    JSONWriter w;
    status->WriteJSON(w);
    return JSONResponse(200, w.Take());
  });
}

// GET /api/server/readiness
http::Response HandleServerReadiness(ApiContext& ctx, http::Request& req) {
  return Get(ctx, req, [&] {
    auto readiness = control::ServerReadiness(ctx.control);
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
    auto capabilities = control::ServerCapabilities(ctx.control);
    if (!capabilities) {
      return ErrorResponse(500, "server_capabilities_unavailable",
                           "The server capabilities snapshot could not be loaded.");
    }
    return JSONResponse(200, db::EncodeCapabilitySnapshot(*capabilities));
  });
}

}  // namespace

http::Response ServerSnapshotResponse(ApiContext& ctx) {
  auto answer = control::ServerSnapshot(ctx.control);
  if (!answer) {
    return ErrorResponse(500, "server_snapshot_unavailable",
                         "The server snapshot could not be loaded.");
  }
  JSONWriter w;
  control::WriteServerSnapshotAnswer(w, *answer);
  return JSONResponse(200, w.Take());
}

std::vector<Route> ServerViewRoutes() {
  return {
      {"GET", "/api/server/snapshot", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleServerSnapshot>},
      {"GET", "/api/server/status", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleServerStatus>},
      {"GET", "/api/server/readiness", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleServerReadiness>},
      {"GET", "/api/server/capabilities", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleServerCapabilities>},
  };
}

}  // namespace vesk::api
