// The server operations' side of the outbox consumer: the four hooks they install (live updates
// through the broker, event candidates to the event manager, the two player messages).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "eventing/candidate.h"

namespace vesk::control {

class CallbackGate;
class Runtime;

// Installs the hooks on rt's outbox consumer and starts it. The hooks reach `rt` only through
// `gate`.
void StartQuentoConsumer(Runtime& rt, const std::shared_ptr<CallbackGate>& gate);

// Hands an accepted game event to the event manager (nothing without one), which runs the
// definitions without `wait` before it returns, then to the options' on_candidate_dispatched.
void DispatchEventCandidate(const Runtime& rt, const eventing::Candidate& candidate);

// {"player":<summary>,"type":"players.history_updated"} for a remembered player; nothing when
// the store cannot give the summary.
void PublishPlayerHistoryUpdated(const Runtime& rt, std::string_view player_id);

// {"playersOnline":count,"type":"players.updated"}.
void PublishPlayersUpdated(const Runtime& rt, int64_t count);

}  // namespace vesk::control
