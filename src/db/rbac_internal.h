// Access-control start-up, run by Store::Open: built-in roles, user-row migration, the unique
// user-name index, bootstrap-owner reconciliation and the one-time session drop.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "db/sqlite.h"
#include "db/store.h"

namespace vesk::db::internal {

// Every step below in one transaction.
Status EnsureRBACReady(Store& store);

Status SeedBuiltInRolesTx(Conn& conn, Time now);
Status BackfillUserRBACColumnsTx(Conn& conn, Time now);
Status EnsureNormalizedUsernameIndexTx(Conn& conn);

}  // namespace vesk::db::internal
