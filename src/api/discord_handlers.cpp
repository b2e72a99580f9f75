// The Discord endpoints answer a body that does not decode with "invalid_input" (not the
// "invalid_json" of the other areas). Changing the settings, connecting and disconnecting take
// "config.edit"; the test message takes "discord.send". Every change is audited once it has
// taken effect.
#include "api/discord_handlers.h"

#include <string>

#include "api/body.h"
#include "api/response.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "db/discord_settings.h"
#include "db/errors.h"
#include "discord/manager.h"

namespace vesk::api {
namespace {

// Used both for a body that cannot be read as an object and for one whose fields do not decode, so
// the client cannot tell the two apart.
http::Response InvalidInput() {
  return ErrorResponse(400, "invalid_input", "Request body is not valid JSON.");
}

http::Response DiscordUnavailable() {
  return ErrorResponse(400, "discord_unavailable", "Discord is not available.");
}

http::Response SettingsAnswer(const db::DiscordSettings& settings) {
  JSONWriter w;
  db::WriteJSON(w, settings);
  return JSONResponse(200, w.Take());
}

// Without a manager a status read still succeeds with 200, whereas connect, disconnect and the
// test message answer 400 "discord_unavailable".
http::Response StatusAnswer(const ApiContext& ctx, const ContextPtr& req_ctx) {
  if (!ctx.discord) {
    // No bot in this process: the fixed disabled status.
    JSONWriter w;
    w.BeginObject()
        .Field("state", "disabled")
        .Field("enabled", false)
        .Field("connected", false)
        .Key("channelStatuses")
        .Null()
        .EndObject();
    return JSONResponse(200, w.Take());
  }
  JSONWriter w;
  discord::WriteJSON(w, ctx.discord->GetStatus(req_ctx));
  return JSONResponse(200, w.Take());
}

// PUT /api/discord/settings
http::Response ChangeSettings(ApiContext& ctx, http::Request& req,
                              const db::SessionContext& session) {
  auto body = ReadRequestObject(req);
  if (!body) return InvalidInput();
  db::DiscordSettingsInput input;
  if (!db::DecodeDiscordSettingsInput(*body, &input)) return InvalidInput();
  // Decoding settles only whether the fields can be read; this checks their values before anything
  // is written. The validator's own message goes to the client.
  if (auto st = db::ValidateDiscordSettings(input); !st) {
    return ErrorResponse(400, "validation_error", st.error().message());
  }
  // The write goes to the store and does not touch ctx.discord, so settings can be changed even
  // when no manager exists.
  auto settings = db::UpdateDiscordSettings(ctx.store, input);
  if (!settings) {
    // A revision conflict gets its own 409 because the client can recover by reloading. Other
    // failures get a fixed 500 text, with the real error attached as the cause.
    if (IsError(settings.error(), db::kRevisionConflict)) {
      return ErrorResponse(409, "revision_conflict",
                           "Settings have been modified. Reload and try again.");
    }
    return WithCause(
        ErrorResponse(500, "settings_update_error", "Could not update Discord settings."),
        settings.error());
  }
  // Only a change that took effect is audited.
  JSONValue detail = JSONValue::object();
  // The entry is built from the submitted input, while the answer is built from what the store
  // returned. It holds the number of channel mappings, not the mappings: three of them give
  // "mappingCount": 3.
  detail["enabled"] = input.enabled;
  detail["guildId"] = input.guild_id;
  detail["mappingCount"] = static_cast<int64_t>(input.channel_mappings.size());
  ctx.RecordAudit("discord.settings.updated", detail, session);
  return SettingsAnswer(*settings);
}

// GET /api/discord/settings
http::Response HandleDiscordSettings(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto settings = db::GetDiscordSettings(ctx.store);
  if (!settings) {
    return WithCause(
        ErrorResponse(500, "settings_read_error", "Could not retrieve Discord settings."),
        settings.error());
  }
  return SettingsAnswer(*settings);
}

// GET /api/discord/status
http::Response HandleDiscordStatus(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  return StatusAnswer(ctx, req.ctx);
}

// POST /api/discord/connect and /api/discord/disconnect: the flag is stored at once; the
// manager acts on it at its next reconcile, so the answer shows the state before that.
http::Response HandleManualDisconnect(ApiContext& ctx, http::Request& req,
                                      const db::SessionContext& session, bool disconnect) {
  // Checked first because the next line dereferences the manager. Nothing is audited when there is
  // none.
  if (!ctx.discord) return DiscordUnavailable();
  ctx.discord->SetManualDisconnect(disconnect);
  // The action name alone tells the direction, so the detail is left empty.
  ctx.RecordAudit(disconnect ? "discord.disconnected" : "discord.connected", JSONValue(), session);
  return StatusAnswer(ctx, req.ctx);
}

// The route table needs a handler of three parameters, so this function and the next each fix the
// flag of the shared one: false to connect, true to disconnect.
http::Response HandleDiscordConnect(ApiContext& ctx, http::Request& req,
                                    const db::SessionContext& session) {
  return HandleManualDisconnect(ctx, req, session, false);
}

http::Response HandleDiscordDisconnect(ApiContext& ctx, http::Request& req,
                                       const db::SessionContext& session) {
  return HandleManualDisconnect(ctx, req, session, true);
}

// POST /api/discord/test-message
http::Response HandleDiscordTestMessage(ApiContext& ctx, http::Request& req,
                                        const db::SessionContext& session) {
  // Comes before the body is read, so without a manager even a malformed body is answered
  // "discord_unavailable".
  if (!ctx.discord) return DiscordUnavailable();
  auto body = ReadRequestObject(req);
  if (!body) return InvalidInput();
  std::string channel;
  std::string message;
  // The lambda gives the macro a Status function to return from: a bad "channelKeyOrId" ends the
  // decoding, not the handler, and the failure becomes the 400 below.
  Status decoded = DecodeObject(*body, "test message", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(*body, "channelKeyOrId", &channel));
    return JSONGet(*body, "message", &message);
  });
  if (!decoded) return InvalidInput();
  // Not trimmed: white space is content.
  if (channel.empty() || message.empty()) {
    return ErrorResponse(400, "validation_error", "Channel and message are required.");
  }
  // A failed send returns here with the manager's message, before the audit entry, so only
  // messages that the manager reported as sent are recorded.
  if (auto st = ctx.discord->SendMessage(req.ctx, channel, message); !st) {
    return ErrorResponse(400, "send_failed", st.error().message());
  }
  // The channel is recorded as the caller gave it, key or id; the message text is left out of the
  // entry.
  JSONValue detail = JSONValue::object();
  detail["channel"] = channel;
  ctx.RecordAudit("discord.test_message_sent", detail, session);
  JSONWriter w;
  w.BeginObject().Field("status", "sent").EndObject();
  return JSONResponse(200, w.Take());
}

}  // namespace

// The handlers above do not test permissions themselves. The key in each row is where the
// requirement is stated, so a new row must name the right one.
std::vector<Route> DiscordRoutes() {
  return {
      {"GET", "/api/discord/settings", kSession, "discord.view", kBodyLimitWithSession,
       HandleDiscordSettings},
      {"PUT", "/api/discord/settings", kSession, "config.edit", kBodyLimitWithSession,
       RefusalsLogged<ChangeSettings>},
      {"GET", "/api/discord/status", kSession, "discord.view", kBodyLimitWithSession,
       HandleDiscordStatus},
      {"POST", "/api/discord/connect", kSession, "config.edit", kBodyLimitWithSession,
       HandleDiscordConnect},
      {"POST", "/api/discord/disconnect", kSession, "config.edit", kBodyLimitWithSession,
       HandleDiscordDisconnect},
      {"POST", "/api/discord/test-message", kSession, "discord.send", kBodyLimitWithSession,
       HandleDiscordTestMessage},
  };
}

std::vector<Guard> DiscordGuards() {
  return {
      // The session comes before the method.
      {"/api/discord/settings"},
  };
}

}  // namespace vesk::api
