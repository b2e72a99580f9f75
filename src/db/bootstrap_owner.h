// The bootstrap owner: the permanent first owner among the enabled owners, its recorded
// choice, resolution and recovery.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/account_types.h"
#include "db/store.h"

namespace vesk::db {

Result<BootstrapOwnerState> BootstrapOwnerStatus(Store& store);
Result<BootstrapOwnerState> ResolveBootstrapOwner(Store& store, std::string_view target_user_id,
                                                  const SessionContext& actor);
Result<BootstrapOwnerRecovery> RecoverBootstrapOwner(Store& store, std::string_view target_user_id,
                                                     const SessionContext& actor);

}  // namespace vesk::db
