// The stored startup arguments of the managed server (the single startup_arguments row) and
// the document built from them, as the store's families use them.
#pragma once

#include <optional>

#include "base/error.h"
#include "db/managed_server_internal.h"
#include "db/sqlite.h"
#include "games/palworld/startup_args.h"

namespace vesk::db {
class Store;
}

namespace vesk::db::internal {

// The stored values, normalised; without a row public lobby off and no extra arguments. Stored
// extra arguments that are not a JSON list of texts give the decoding error.
Result<palworld::ManagedStartupArgsValues> LoadManagedStartupArgsValuesTx(Conn& conn);

// The startup-argument document of a record: its executable path, the public port of the game
// settings (none while they are unavailable or need repair) and the stored values.
// palworld::kManagedStartupArgsUnavailable without a record. Reads the game settings, so it runs
// their bootstrap: call it without holding the store's connection or the settings lock.
Result<palworld::ManagedStartupArgsDocument> BuildManagedStartupArgsDocument(
    Store& store, const std::optional<ManagedServerRecord>& record);

}  // namespace vesk::db::internal
