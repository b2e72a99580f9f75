// The API's side of the outbox consumer: the four hooks it installs (live updates through the
// broker, event candidates to the event manager, the two player messages).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api/context.h"
#include "eventing/candidate.h"

namespace vesk::api {

// Installs the hooks on ctx->quento and starts it. The hooks hold the context weakly.
void StartQuentoConsumer(const std::shared_ptr<ApiContext>& ctx);

// Hands an accepted game event to the event manager (nothing while there is none), then to
// the options' on_candidate_dispatched.
void DispatchEventCandidate(const ApiContext& ctx, const eventing::Candidate& candidate);

// {"player":<summary>,"type":"players.history_updated"} for a remembered player; nothing when
// the store cannot give the summary.
void PublishPlayerHistoryUpdated(const ApiContext& ctx, std::string_view player_id);

// {"playersOnline":count,"type":"players.updated"}.
void PublishPlayersUpdated(const ApiContext& ctx, int64_t count);

}  // namespace vesk::api
