// The game-event ledger: every accepted envelope of the quento mod's outbox recorded exactly
// once (repeats only count another delivery), the state of each event source, the projection
// of players' lifecycle events onto the remembered players, the rejected files, and the
// pruning of old rows. Each call is one transaction; engine errors are returned unchanged.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "db/ledger_types.h"
#include "db/store.h"

namespace vesk::db {

// Records one accepted event, its texts as the envelope parser trimmed them and its time
// checked, read from `origin` (whose texts are trimmed here). A repeat (same event id, or same
// producer session and sequence) counts a delivery on the receipt found and answers duplicate.
// Otherwise the receipt and the event are stored, the source state is updated and a
// "player.join", "player.respawn", "player.death" or "player.leave" of a player with a stable
// identity moves that player online or offline. A failure leaves nothing of the event behind.
Result<PalEventIngestResult> IngestPalEvent(Store& store, const PalEventOrigin& origin,
                                            const PalEvent& event);

// Records one rejected outbox file.
Status RecordPalEventFailure(Store& store, const PalEventFailureInput& input);

// Deletes events ingested, receipts last delivered and failures recorded more than 30 days
// before `now` (stored times compared as texts). Sources and players are kept.
Status PrunePalEventData(Store& store, Time now);

}  // namespace vesk::db
