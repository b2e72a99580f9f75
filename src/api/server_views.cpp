/*
 * Serves four read-only views of the managed server as JSON. A request arrives through the route
 * table at the end, whose rows demand a session and the "server.view" key, so the handlers ignore
 * the session they are given. Each view asks the control layer for a result, answers an error if
 * there is none, and otherwise encodes the value with status 200. The snapshot answer stands
 * outside the unnamed namespace so that other endpoints can give exactly the same one.
 */
#include "api/server_views.h"

#include "api/game_errors.h"
#include "api/response.h"
#include "base/json_writer.h"
#include "control/server_views.h"

namespace vesk::api {
namespace {

// GET /api/server/snapshot
http::Response HandleServerSnapshot(ApiContext& ctx, http::Request& req,
                                    const db::SessionContext&) {
  return ServerSnapshotResponse(ctx);
}

// GET /api/server/status
http::Response HandleServerStatus(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  // This view alone also passes the request's own context to the control layer, and its failures
  // go through the shared action-error mapping instead of a fixed 500 code.
  auto status = control::ServerStatus(ctx.control, req.ctx);
  if (!status) return WriteRESTActionError(status.error(), "status");
  JSONWriter w;
  status->WriteJSON(w);
  return JSONResponse(200, w.Take());
}

// GET /api/server/readiness
http::Response HandleServerReadiness(ApiContext& ctx, http::Request& req,
                                     const db::SessionContext&) {
  auto readiness = control::ServerReadiness(ctx.control);
  if (!readiness) {
    // The client gets a fixed code and text; the underlying error is attached separately as the
    // cause.
    return WithCause(ErrorResponse(500, "server_readiness_unavailable",
                                   "The server readiness snapshot could not be loaded."),
                     readiness.error());
  }
  return JSONResponse(200, db::EncodeReadinessSnapshot(*readiness));
}

// GET /api/server/capabilities
http::Response HandleServerCapabilities(ApiContext& ctx, http::Request& req,
                                        const db::SessionContext&) {
  auto capabilities = control::ServerCapabilities(ctx.control);
  if (!capabilities) {
    return WithCause(ErrorResponse(500, "server_capabilities_unavailable",
                                   "The server capabilities snapshot could not be loaded."),
                     capabilities.error());
  }
  return JSONResponse(200, db::EncodeCapabilitySnapshot(*capabilities));
}

}  // namespace

http::Response ServerSnapshotResponse(ApiContext& ctx) {
  auto answer = control::ServerSnapshot(ctx.control);
  if (!answer) {
    return WithCause(ErrorResponse(500, "server_snapshot_unavailable",
                                   "The server snapshot could not be loaded."),
                     answer.error());
  }
  JSONWriter w;
  // The answer may be dereferenced only after the check above has returned for a failure.
  control::WriteServerSnapshotAnswer(w, *answer);
  return JSONResponse(200, w.Take());
}

std::vector<Route> ServerViewRoutes() {
  return {
      {"GET", "/api/server/snapshot", kSession, "server.view", kBodyLimitWithSession,
       HandleServerSnapshot},
      {"GET", "/api/server/status", kSession, "server.view", kBodyLimitWithSession,
       HandleServerStatus},
      {"GET", "/api/server/readiness", kSession, "server.view", kBodyLimitWithSession,
       HandleServerReadiness},
      {"GET", "/api/server/capabilities", kSession, "server.view", kBodyLimitWithSession,
       HandleServerCapabilities},
  };
}

}  // namespace vesk::api
