// The managed-server record: the single row of managed_server that holds the operator's install
// choice. These accessors give other components the parts they need; each loads the record
// afresh, so paths always follow from the stored install root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/managed_server_types.h"

namespace vesk::db {

class Store;

// The record's paths; nullopt when no managed server is configured.
Result<std::optional<ManagedPathConfigDraft>> ManagedPaths(Store& store);

// The install mode, channel and paths; nullopt when no managed server is configured.
Result<std::optional<ManagedInstallChoice>> ManagedInstallConfig(Store& store);

// The quento mod's outbox folders (created by the consumer, not here); nullopt when no managed
// server is configured.
Result<std::optional<QuentoOutboxLayout>> QuentoOutboxPaths(Store& store);

// Records the UE4SS package the installer applied (texts trimmed). kZeroTime as `applied_at`
// means now. Without a record nothing changes and no error is reported.
Status RecordManagedUE4SSProvenance(Store& store, std::string_view source_tag,
                                    std::string_view asset_name, std::string_view asset_id,
                                    Time applied_at);

// The server instance id written into the quento mod's configuration, made and stored on first
// use; kManagedServerNotConfigured without a record.
Result<std::string> EnsureManagedQuentoServerInstanceID(Store& store);

}  // namespace vesk::db
