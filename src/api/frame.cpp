/*
 * Answers the health request with one flat JSON object that joins constants of the server with its
 * certificate fingerprint, configured root and listen address, and the store's server id.
 */
#include "api/frame.h"

#include "api/response.h"
#include "base/json_writer.h"

namespace vesk::api {
namespace {

constexpr std::string_view kServerName = "vesk-server";
constexpr std::string_view kServerVersion = "0.2.0";
constexpr std::string_view kTransport = "https+websocket";

// GET /api/health
http::Response HandleHealth(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  JSONWriter w;
  w.BeginObject()
      .Field("certificateFingerprint", ctx.fingerprint)
      .Field("configRoot", ctx.cfg.RootDir)
      .Field("listenAddress", ctx.cfg.ListenAddress)
      .Field("name", kServerName)
      .Field("serverId", ctx.store.ServerID())
      .Field("transport", kTransport)
      .Field("version", kServerVersion)
      .EndObject();
  return JSONResponse(200, w.Take());
}

}  // namespace

std::vector<Route> FrameRoutes() {
  // The row is public with an empty permission, and the handler leaves its session argument
  // unnamed, so the answer is the same for every caller.
  return {
      {"GET", "/api/health", kPublic, "", kBodyLimitWithoutSession, HandleHealth},
  };
}

}  // namespace vesk::api
