// Event-snapshot helpers that run inside the caller's transaction.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// Deletes the snapshots captured more than 72 hours before `captured_at`, then all but the
// newest 500 over every event type.
Status TrimEventScriptSnapshotsTx(Tx& tx, Time captured_at);

}  // namespace vesk::db::internal
