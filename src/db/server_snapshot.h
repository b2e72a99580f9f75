// Readiness, capabilities and the server snapshot of the managed server, computed afresh on
// every call from the stored record refreshed against the file system and the game's settings
// file (which may seed or repair that file), the owner setup and the pending changes.
#pragma once

#include "base/error.h"
#include "db/server_snapshot_types.h"

namespace vesk::db {

class Store;

Result<ServerSnapshotResponse> ServerSnapshot(Store& store);
Result<ReadinessSnapshot> ServerReadiness(Store& store);
Result<CapabilitySnapshot> ServerCapabilities(Store& store);

}  // namespace vesk::db
