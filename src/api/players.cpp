#include "api/players.h"

#include <string>

#include "api/body.h"
#include "api/game_errors.h"
#include "api/response.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "control/players.h"
#include "control/runtime.h"
#include "db/errors.h"
#include "db/players.h"

namespace vesk::api {
namespace {

constexpr std::string_view kPlayersPrefix = "/api/players/";
constexpr std::string_view kHistoryPrefix = "/api/players/history/";
constexpr std::string_view kSensitive = "players.view_sensitive";

http::Response PlayerIDRequired() {
  return ErrorResponse(400, "player_id_required", "A player identifier is required.");
}

http::Response HistoryUnavailable() {
  return ErrorResponse(500, "player_history_unavailable",
                       "The retained player history could not be loaded.");
}

// Empties what only "players.view_sensitive" may see; the JSON forms leave empty fields out.
void HideSensitive(db::PlayerRosterRow& row) {
  row.latest_platform_id.clear();
  row.latest_ip.clear();
  row.level.reset();
  row.ping.reset();
  row.location_x.reset();
  row.location_y.reset();
}

// GET /api/players
http::Response HandlePlayersList(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "players.view")) return *denied;
  auto roster = control::ReadPlayerRoster(ctx.control, req.ctx, *session);
  if (!roster) {
    if (roster.error().Is(control::kPlayerHistoryUpdateFailed)) {
      return ErrorResponse(500, "player_history_update_failed",
                           "The retained player history could not be updated.");
    }
    return ErrorResponse(500, "player_roster_unavailable",
                         "The player roster could not be loaded.");
  }
  if (!session->Has(kSensitive)) {
    for (db::PlayerRosterRow& row : roster->items) HideSensitive(row);
  }
  JSONWriter w;
  db::WriteJSON(w, *roster);
  return JSONResponse(200, w.Take());
}

// GET /api/players/history?cursor=
http::Response HandlePlayerHistoryList(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "players.view")) return *denied;
  const std::string cursor(TrimSpace(req.Query("cursor")));
  // A cursor that does not decode is a failure of the history like any other.
  auto page = db::ListPlayerHistory(ctx.store, cursor, db::kPlayerHistoryDefaultPageSize);
  if (!page) return HistoryUnavailable();
  if (!session->Has(kSensitive)) {
    for (db::PlayerHistorySummary& item : page->items) item.latest_platform_id.clear();
  }
  JSONWriter w;
  db::WriteJSON(w, *page);
  return JSONResponse(200, w.Take());
}

// GET /api/players/history/{id}
http::Response HandlePlayerHistorySubroutes(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "players.view")) return *denied;
  std::string_view id = TrimSpace(std::string_view(req.path).substr(kHistoryPrefix.size()));
  if (id.ends_with('/')) id.remove_suffix(1);
  if (id.empty()) return PlayerIDRequired();
  auto detail = db::PlayerHistoryDetail(ctx.store, id);
  if (!detail) {
    if (detail.error().Is(db::kPlayerHistoryNotFound)) {
      return ErrorResponse(404, "player_history_not_found",
                           "The retained player history record was not found.");
    }
    return HistoryUnavailable();
  }
  if (!session->Has(kSensitive)) detail->latest_platform_id.clear();
  JSONWriter w;
  db::WriteJSON(w, db::PlayerHistoryDetailResponse{std::move(*detail)});
  return JSONResponse(200, w.Take());
}

// POST /api/players/{id}/kick, /ban and /unban: method, session, permission, the path's id,
// the body (not for unban), then the game.
http::Response HandleModeration(ApiContext& ctx, http::Request& req, control::Moderation action,
                                std::string_view suffix, std::string_view permission) {
  if (req.method != "POST") return NotFound();
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, permission)) return *denied;
  const std::string id = ModerationPlayerIDFromPath(req.path, suffix);
  if (id.empty()) return PlayerIDRequired();
  std::string reason;
  if (action != control::Moderation::kUnban) {
    auto body = ReadRequestObject(req);
    if (!body || !JSONGet(*body, "reason", &reason)) return InvalidJSON();
  }
  Status done = control::ModeratePlayer(ctx.control, req.ctx, action, id, reason, *session);
  if (!done) return WriteRESTActionError(done.error(), control::ModerationWord(action));
  return JSONResponse(200, R"({"submitted":true})");
}

// Everything else under /api/players/: chosen by the path's ending before any other check.
http::Response HandlePlayersSubroutes(ApiContext& ctx, http::Request& req) {
  const std::string_view path = req.path;
  if (path.ends_with("/kick")) {
    return HandleModeration(ctx, req, control::Moderation::kKick, "/kick", "players.kick");
  }
  if (path.ends_with("/ban")) {
    return HandleModeration(ctx, req, control::Moderation::kBan, "/ban", "players.ban");
  }
  if (path.ends_with("/unban")) {
    return HandleModeration(ctx, req, control::Moderation::kUnban, "/unban", "players.unban");
  }
  return NotFound();
}

// POST /api/server/announce {"message"}
http::Response HandleServerAnnouncement(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "chat.send")) return *denied;
  auto body = ReadRequestObject(req);
  std::string message;
  if (!body || !JSONGet(*body, "message", &message)) return InvalidJSON();
  Status sent = control::Announce(ctx.control, req.ctx, message, *session);
  if (!sent) {
    if (sent.error().Is(control::kAnnouncementRequired)) {
      return ErrorResponse(400, "announcement_required", "An announcement message is required.");
    }
    return WriteRCONActionError(sent.error(), "announce");
  }
  return JSONResponse(200, R"({"submitted":true})");
}

// POST /api/server/save
http::Response HandleServerSave(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "server.save")) return *denied;
  Status saved = control::SaveWorld(ctx.control, req.ctx, *session);
  if (!saved) return WriteRESTActionError(saved.error(), "save");
  return JSONResponse(200, R"({"submitted":true})");
}

}  // namespace

std::string ModerationPlayerIDFromPath(std::string_view path, std::string_view suffix) {
  if (path.starts_with(kPlayersPrefix)) path.remove_prefix(kPlayersPrefix.size());
  if (!suffix.empty() && path.ends_with(suffix)) path.remove_suffix(suffix.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  return std::string(TrimSpace(path));
}

std::vector<Route> PlayerRoutes() {
  return {
      {"GET", "/api/players", kPublic, "", kBodyLimitWithSession, SelfChecked<HandlePlayersList>},
      {"GET", "/api/players/history", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandlePlayerHistoryList>},
      {"GET", "/api/players/history/{rest...}", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandlePlayerHistorySubroutes>},
      // Only POST is served below it, so any other method gets the plain 404 as the ending
      // check would give it.
      {"POST", "/api/players/{rest...}", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandlePlayersSubroutes>},
      {"POST", "/api/server/announce", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleServerAnnouncement>},
      {"POST", "/api/server/save", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleServerSave>},
  };
}

}  // namespace vesk::api
