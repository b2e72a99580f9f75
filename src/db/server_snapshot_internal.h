// Readiness of a given record, as the install-choice validation computes it for a candidate
// that is not saved yet.
#pragma once

#include <optional>

#include "base/error.h"
#include "db/managed_server_internal.h"
#include "db/pending_changes.h"
#include "db/server_snapshot_types.h"

namespace vesk::db {
class Store;
}

namespace vesk::db::internal {

// Reads the owner setup and the pending changes; the record is taken as given.
Result<ReadinessSnapshot> ComputeReadiness(Store& store,
                                           const std::optional<ManagedServerRecord>& record);
// The same over the given pending changes (those a save would leave, for a candidate).
Result<ReadinessSnapshot> ComputeReadiness(Store& store,
                                           const std::optional<ManagedServerRecord>& record,
                                           const PendingChangeSummary& pending);

}  // namespace vesk::db::internal
