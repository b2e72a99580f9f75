/*
 * Answers requests about players and the game server by passing them to the control and db layers
 * and turning their errors into fixed JSON codes. The reads fetch a result, empty the sensitive
 * fields for a session without that permission, and then write the JSON, and this order keeps
 * those fields out of the answer. The actions hand the session on with the request and report just
 * that the action was submitted. The route rows check the session and the main permission
 * beforehand, so the handlers look at the finer one alone.
 */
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

// Checked inside the handlers and not in the route rows, because a caller without it still gets
// the answer, with fewer fields.
constexpr std::string_view kSensitive = "players.view_sensitive";

http::Response PlayerIDRequired() {
  return ErrorResponse(400, "player_id_required", "A player identifier is required.");
}

// The list and the detail both end here for failures that are not the caller's mistake. The cause
// is kept for the console and is not part of the body.
http::Response HistoryUnavailable(const Error& err) {
  return WithCause(ErrorResponse(500, "player_history_unavailable",
                                 "The retained player history could not be loaded."),
                   err);
}

// Empties what only "players.view_sensitive" may see; the JSON forms leave empty fields out.
void HideSensitive(db::PlayerRosterRow& row) {
  row.latest_platform_id.clear();
  row.latest_ip.clear();
  // These are reset and not set to 0, because a level, ping or coordinate of 0 would read as a
  // real value.
  row.level.reset();
  row.ping.reset();
  row.location_x.reset();
  row.location_y.reset();
}

// GET /api/players
http::Response HandlePlayersList(ApiContext& ctx, http::Request& req,
                                 const db::SessionContext& session) {
  auto roster = control::ReadPlayerRoster(ctx.control, req.ctx, session);
  if (!roster) {
    // Reading the roster also updates the remembered history, and that part can fail by itself. It
    // gets its own code so that the console and the client can tell it from a roster that could
    // not be read.
    if (roster.error().Is(control::kPlayerHistoryUpdateFailed)) {
      return WithCause(ErrorResponse(500, "player_history_update_failed",
                                     "The retained player history could not be updated."),
                       roster.error());
    }
    return WithCause(
        ErrorResponse(500, "player_roster_unavailable", "The player roster could not be loaded."),
        roster.error());
  }
  // This must stay before WriteJSON, which writes whatever the rows hold by then.
  if (!session.Has(kSensitive)) {
    for (db::PlayerRosterRow& row : roster->items) HideSensitive(row);
  }
  JSONWriter w;
  db::WriteJSON(w, *roster);
  return JSONResponse(200, w.Take());
}

// GET /api/players/history?cursor=
http::Response HandlePlayerHistoryList(ApiContext& ctx, http::Request& req,
                                       const db::SessionContext& session) {
  // Blanks around the cursor are dropped, so a cursor of "  " reaches the store as an empty one.
  // The page size is fixed and cannot be set by the request.
  const std::string cursor(TrimSpace(req.Query("cursor")));
  auto page = db::ListPlayerHistory(ctx.store, cursor, db::kPlayerHistoryDefaultPageSize);
  if (!page) {
    // A cursor that does not decode is the caller's mistake, not a failure of the history.
    if (page.error().Is(db::kInvalidPlayerHistoryCursor)) {
      return ErrorResponse(400, "invalid_player_history_cursor",
                           "The player history cursor is invalid.");
    }
    return HistoryUnavailable(page.error());
  }
  if (!session.Has(kSensitive)) {
    // History items are another type than the roster rows, so HideSensitive does not apply. A
    // sensitive field added to the summary has to be emptied here, and one added to the detail in
    // the next handler.
    for (db::PlayerHistorySummary& item : page->items) item.latest_platform_id.clear();
  }
  JSONWriter w;
  db::WriteJSON(w, *page);
  return JSONResponse(200, w.Take());
}

// GET /api/players/history/{id}
http::Response HandlePlayerHistorySubroutes(ApiContext& ctx, http::Request& req,
                                            const db::SessionContext& session) {
  std::string_view id = req.PathValue("id");
  // An empty id is refused as a bad request before the store is asked, so it is not reported as a
  // record that was not found.
  if (id.empty()) return PlayerIDRequired();
  auto detail = db::PlayerHistoryDetail(ctx.store, id);
  if (!detail) {
    if (detail.error().Is(db::kPlayerHistoryNotFound)) {
      return ErrorResponse(404, "player_history_not_found",
                           "The retained player history record was not found.");
    }
    return HistoryUnavailable(detail.error());
  }
  if (!session.Has(kSensitive)) detail->latest_platform_id.clear();
  JSONWriter w;
  // The detail is moved into the wrapper the JSON form expects. The platform id must be cleared
  // before this, and detail must not be read after it.
  db::WriteJSON(w, db::PlayerHistoryDetailResponse{std::move(*detail)});
  return JSONResponse(200, w.Take());
}

// POST /api/players/{id}/kick, /ban and /unban: the path's id, the body (not for unban), then
// the game.
template <control::Moderation action>
http::Response HandleModeration(ApiContext& ctx, http::Request& req,
                                const db::SessionContext& session) {
  // The action is a template argument, so each of the three routes gets a plain function that fits
  // RouteHandler. The id is checked before the body, so an empty id wins over malformed JSON.
  const std::string id(req.PathValue("id"));
  if (id.empty()) return PlayerIDRequired();
  std::string reason;
  // An unban takes no reason: its body is never read, so a missing or malformed one does no harm
  // and reason stays empty.
  if (action != control::Moderation::kUnban) {
    auto body = ReadRequestObject(req);
    if (!body || !JSONGet(*body, "reason", &reason)) return InvalidJSON();
  }
  Status done = control::ModeratePlayer(ctx.control, req.ctx, action, id, reason, session);
  // The word for the action goes along so that one error writer can serve kick, ban and unban.
  if (!done) return WriteRESTActionError(done.error(), control::ModerationWord(action));
  return JSONResponse(200, R"({"submitted":true})");
}

// POST /api/server/announce {"message"}
http::Response HandleServerAnnouncement(ApiContext& ctx, http::Request& req,
                                        const db::SessionContext& session) {
  auto body = ReadRequestObject(req);
  std::string message;
  if (!body || !JSONGet(*body, "message", &message)) return InvalidJSON();
  Status sent = control::Announce(ctx.control, req.ctx, message, session);
  if (!sent) {
    // An unusable message is not judged in this handler. The control layer reports it, and this
    // turns it into a 400 before the RCON error writer could treat it as a failure of the game
    // connection.
    if (sent.error().Is(control::kAnnouncementRequired)) {
      return ErrorResponse(400, "announcement_required", "An announcement message is required.");
    }
    return WriteRCONActionError(sent.error(), "announce");
  }
  return JSONResponse(200, R"({"submitted":true})");
}

// POST /api/server/save
http::Response HandleServerSave(ApiContext& ctx, http::Request& req,
                                const db::SessionContext& session) {
  // No body is read, so whatever the client sends with the request has no effect.
  Status saved = control::SaveWorld(ctx.control, req.ctx, session);
  if (!saved) return WriteRESTActionError(saved.error(), "save");
  return JSONResponse(200, R"({"submitted":true})");
}

}  // namespace

// Kick, ban and unban each have a permission of their own, so a role can be given one without the
// others. Announcements go by "chat.send".
std::vector<Route> PlayerRoutes() {
  return {
      {"GET", "/api/players", kSession, "players.view", kBodyLimitWithSession, HandlePlayersList},
      {"GET", "/api/players/history", kSession, "players.view", kBodyLimitWithSession,
       HandlePlayerHistoryList},
      {"GET", "/api/players/history/{id...}", kSession, "players.view", kBodyLimitWithSession,
       HandlePlayerHistorySubroutes},
      // Only POST is served below it, so any other method gets the plain 404 as the ending
      // check would give it.
      {"POST", "/api/players/{id...}/kick", kSession, "players.kick", kBodyLimitWithSession,
       HandleModeration<control::Moderation::kKick>},
      {"POST", "/api/players/{id...}/ban", kSession, "players.ban", kBodyLimitWithSession,
       HandleModeration<control::Moderation::kBan>},
      {"POST", "/api/players/{id...}/unban", kSession, "players.unban", kBodyLimitWithSession,
       HandleModeration<control::Moderation::kUnban>},
      {"POST", "/api/server/announce", kSession, "chat.send", kBodyLimitWithSession,
       HandleServerAnnouncement},
      {"POST", "/api/server/save", kSession, "server.save", kBodyLimitWithSession,
       HandleServerSave},
  };
}

}  // namespace vesk::api
