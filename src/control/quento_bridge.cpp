/*
 * Connects the outbox consumer's callbacks to the broker, the event manager and the option
 * callback. The consumer calls a hook, the gate decides whether it may still touch the runtime,
 * and a free function then does the work. The two player functions build a JSON message and
 * publish it.
 */
#include "control/quento_bridge.h"

#include <string>
#include <utility>

#include "base/json_writer.h"
#include "broker/broker.h"
#include "control/callback_gate.h"
#include "control/runtime.h"
#include "db/players.h"
#include "eventing/manager.h"
#include "quento/service.h"

namespace vesk::control {

void StartQuentoConsumer(Runtime& rt, const std::shared_ptr<CallbackGate>& gate) {
  quento::Callbacks hooks;
  // The broker outlives the runtime: the consumer's own messages need no gate.
  hooks.publish = [&broker = rt.services().broker](std::string_view type, std::string message) {
    broker.Publish(std::string(type), std::move(message));
  };
  // The gate is captured by value, so the hook shares ownership of it, while the runtime is a
  // plain reference that is valid only while the gate is open. Once the gate is shut, a candidate
  // is dropped without an error.
  hooks.dispatch_candidate = [gate, &rt](const eventing::Candidate& candidate) {
    gate->Run([&] { DispatchEventCandidate(rt, candidate); });
  };
  hooks.player_history_updated = [gate, &rt](const std::string& player_id) {
    gate->Run([&] { PublishPlayerHistoryUpdated(rt, player_id); });
  };
  hooks.players_updated = [gate, &rt](int64_t count) {
    gate->Run([&] { PublishPlayersUpdated(rt, count); });
  };
  // Hooks go in before the start, so the consumer's first pass already finds them.
  rt.services().quento->SetCallbacks(std::move(hooks));
  rt.services().quento->Start();
}

void DispatchEventCandidate(const Runtime& rt, const eventing::Candidate& candidate) {
  // A context that is never cancelled: the consumer waits for the inline runs, and the runs
  // that pause own theirs.
  if (rt.services().events)
    rt.services().events->DispatchCandidate(Context::Background(), candidate);
  // Runs even without an event manager, and otherwise only after the inline runs have ended.
  if (rt.options().on_candidate_dispatched) rt.options().on_candidate_dispatched(candidate);
}

void PublishPlayerHistoryUpdated(const Runtime& rt, std::string_view player_id) {
  auto summary = db::PlayerHistorySummaryByID(rt.store(), player_id);
  if (!summary) return;
  JSONWriter w;
  w.BeginObject().Key("player");
  db::WriteJSON(w, *summary);
  // The type repeats the name passed to Publish below, so change both together.
  w.Field("type", "players.history_updated").EndObject();
  Publish(rt.services(), "players.history_updated", w.Take());
}

void PublishPlayersUpdated(const Runtime& rt, int64_t count) {
  JSONWriter w;
  w.BeginObject().Field("playersOnline", count).Field("type", "players.updated").EndObject();
  Publish(rt.services(), "players.updated", w.Take());
}

}  // namespace vesk::control
