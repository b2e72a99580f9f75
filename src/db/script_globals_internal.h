// Script-global helpers of the store.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "db/script_globals.h"

namespace vesk::db::internal {

// A run with globals: loads every global into a new scope stamped with `definition_id`
// (none for a scheduled-task run), runs `run`, and writes its pending changes when it
// succeeded.
Status ExecuteScriptGlobals(Store& store, std::optional<std::string> definition_id, Time now,
                            const EventScriptGlobalRun& run);

// Writes the scope's pending changes in one transaction (nothing at all without any); the
// first failure rolls the whole batch back and is returned.
Status FlushScriptGlobals(Store& store, const EventScriptGlobalScope& scope);

}  // namespace vesk::db::internal
