// The one-time import of the JSON state file that earlier versions kept; run by Store::Open.
#pragma once

#include <string>

#include "base/error.h"
#include "db/store.h"

namespace vesk::db::internal {

// Imports the server id, the paired clients and the owner account of the state file at
// `legacy_state_path` in one transaction. A blank path or a missing file imports nothing.
Status MigrateLegacyState(Store& store, const std::string& legacy_state_path);

}  // namespace vesk::db::internal
