/*
 * Carries out player and world actions against the running game and leaves their traces in the
 * store, the event stream and the audit log. Each action checks its input, builds a client from
 * the stored settings, calls the game and only then records, so a refused or failed call leaves no
 * trace. Reading the roster differs: it goes on without the game and answers from the store.
 */
#include "control/players.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "control/game_clients.h"
#include "control/quento_bridge.h"
#include "control/runtime.h"
#include "db/players.h"
#include "db/roster.h"
#include "db/unwritten.h"
#include "games/palworld/rcon.h"
#include "games/palworld/rest.h"

namespace vesk::control {
namespace {

ContextPtr OrBackgroundContext(const ContextPtr& c) { return c ? c : Context::Background(); }

}  // namespace

Result<db::PlayerRosterListResponse> ReadPlayerRoster(Runtime& rt, const ContextPtr& c,
                                                      const db::SessionContext& viewer) {
  std::vector<palworld::LivePlayer> live;
  std::string status = "fresh";
  std::string summary;
  Result<palworld::RESTClient> client = RestClient(rt.store());
  // Folds a client that could not be built and a failed call into one result, so both take the
  // same branch below.
  Result<std::vector<palworld::LivePlayer>> listed =
      client ? client->ListPlayers(OrBackgroundContext(c)) : Fail(client.error());
  if (!listed) {
    // The game's absence is no failure of the roster: the remembered players still answer.
    status = "unavailable";
    summary = db::PlayersLiveDataSummary(listed.error());
  } else {
    live = std::move(*listed);
    // Must come before the records are listed further down, so that players seen for the first
    // time are already in them. A failure here returns before anything is published.
    auto observed = db::ObserveLivePlayers(rt.store(), live);
    if (!observed) return Fail(observed.error().AlsoIs(kPlayerHistoryUpdateFailed));
    PublishPlayersUpdated(rt, static_cast<int64_t>(live.size()));
    std::set<std::string> published;
    for (const std::string& id : *observed) {
      // Skips empty ids and repeats while keeping the order: a, empty, b, a publishes a and then
      // b.
      if (id.empty() || !published.insert(id).second) continue;
      PublishPlayerHistoryUpdated(rt, id);
    }
  }
  auto records = db::ListPlayerRosterRecords(rt.store());
  if (!records) return Fail(records.error().AlsoIs(kPlayerRosterUnavailable));
  // When the game did not answer, live is still empty here, and status and summary carry the
  // reason.
  return db::BuildPlayerRosterResponse(*records, live, status, viewer, summary, rt.clock().Now());
}

std::string_view ModerationWord(Moderation action) {
  switch (action) {
    case Moderation::kKick:
      return "kick";
    case Moderation::kBan:
      return "ban";
    case Moderation::kUnban:
      return "unban";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

Status ModeratePlayer(Runtime& rt, const ContextPtr& c, Moderation action,
                      std::string_view player_id, std::string_view reason,
                      const db::SessionContext& actor) {
  // The trimmed id is the one used throughout: for the game, the store, the event and the audit
  // entry.
  const std::string id(TrimSpace(player_id));
  if (id.empty()) return Fail(kPlayerIDRequired);
  const std::string why(TrimSpace(reason));
  VESK_ASSIGN_OR_RETURN(palworld::RESTClient client, RestClient(rt.store()));
  const ContextPtr ctx = OrBackgroundContext(c);
  switch (action) {
    case Moderation::kKick:
      // A failure returns from here, ahead of the record, the event and the audit entry.
      VESK_RETURN_IF_ERROR(client.KickPlayer(ctx, id, why));
      break;
    case Moderation::kBan:
      VESK_RETURN_IF_ERROR(client.BanPlayer(ctx, id, why));
      break;
    case Moderation::kUnban:
      VESK_RETURN_IF_ERROR(client.UnbanPlayer(ctx, id));
      break;
  }
  const std::string_view word = ModerationWord(action);
  // The game has acted: a store failure must not turn that into an error.
  db::LogIfUnwritten(db::RecordPlayerModeration(rt.store(), id, word),
                     "players: record the {} of player {}", word, id);
  PublishPlayerHistoryUpdated(rt, id);
  JSONValue detail = {{"playerId", id}};
  // Kick and ban carry the key even when the reason is empty. A kick with the reason " afk " is
  // audited as "players.kick" with "afk".
  if (action != Moderation::kUnban) detail["reason"] = why;
  RecordAudit(rt.services(), "players." + std::string(word), detail, actor);
  return {};
}

Status Announce(Runtime& rt, const ContextPtr& c, std::string_view message,
                const db::SessionContext& actor) {
  const std::string text = palworld::CleanBroadcastMessage(message);
  // Tested after cleaning, so a message that cleaning reduces to nothing is refused like an empty
  // one.
  if (text.empty()) return Fail(kAnnouncementRequired);
  VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(rt.store()));
  // The game's reply says nothing the caller needs.
  VESK_RETURN_IF_ERROR(client.Broadcast(OrBackgroundContext(c), text));
  RecordAudit(rt.services(), "server.announce", JSONValue{{"message", text}}, actor);
  return {};
}

Status SaveWorld(Runtime& rt, const ContextPtr& c, const db::SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(palworld::RESTClient client, RestClient(rt.store()));
  VESK_RETURN_IF_ERROR(client.SaveWorld(OrBackgroundContext(c)));
  // Records that the request was submitted, not that the world has been written.
  RecordAudit(rt.services(), "server.save", JSONValue{{"submitted", true}}, actor);
  return {};
}

}  // namespace vesk::control
