/*
 * Links the outbox consumer to the API: it installs the hooks, starts the consumer, and turns
 * player changes into live messages. The two player messages are built as JSON and go out through
 * ctx.Publish, while ready-made messages go straight to the broker.
 */
#include "api/quento_bridge.h"

#include <string>
#include <utility>

#include "base/json_writer.h"
#include "db/players.h"
#include "quento/service.h"

namespace vesk::api {

void StartQuentoConsumer(const std::shared_ptr<ApiContext>& ctx) {
  // A strong pointer in the hooks would keep the context alive for as long as they exist. Each
  // hook locks this one and does nothing once the context is gone.
  std::weak_ptr<ApiContext> weak = ctx;
  quento::Callbacks hooks;
  // The broker is copied into the hook, so publishing needs no context.
  hooks.publish = [broker = ctx->broker](std::string_view type, std::string message) {
    if (broker) broker->Publish(std::string(type), std::move(message));
  };
  hooks.dispatch_candidate = [weak](const eventing::Candidate& candidate) {
    if (auto c = weak.lock()) DispatchEventCandidate(*c, candidate);
  };
  hooks.player_history_updated = [weak](const std::string& player_id) {
    if (auto c = weak.lock()) PublishPlayerHistoryUpdated(*c, player_id);
  };
  hooks.players_updated = [weak](int64_t count) {
    if (auto c = weak.lock()) PublishPlayersUpdated(*c, count);
  };
  // The hooks go in before Start, so the consumer does not begin without them.
  ctx->quento->SetCallbacks(std::move(hooks));
  ctx->quento->Start();
}

void DispatchEventCandidate(const ApiContext& ctx, const eventing::Candidate& candidate) {
  // The event manager takes the candidate here once it exists.
  if (ctx.options.on_candidate_dispatched) ctx.options.on_candidate_dispatched(candidate);
}

void PublishPlayerHistoryUpdated(const ApiContext& ctx, std::string_view player_id) {
  if (!ctx.store) return;
  auto summary = db::PlayerHistorySummaryByID(*ctx.store, player_id);
  if (!summary) return;
  JSONWriter w;
  w.BeginObject().Key("player");
  db::WriteJSON(w, *summary);
  w.Field("type", "players.history_updated").EndObject();
  ctx.Publish("players.history_updated", w.Take());
}

void PublishPlayersUpdated(const ApiContext& ctx, int64_t count) {
  JSONWriter w;
  w.BeginObject().Field("playersOnline", count).Field("type", "players.updated").EndObject();
  ctx.Publish("players.updated", w.Take());
}

}  // namespace vesk::api
