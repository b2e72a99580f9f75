// Operator-account helpers that run inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "db/operators.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// The owner-role account with the id and its password hash; kOperatorNotFound when there is
// none (also when the id belongs to a user of another role).
Result<std::pair<OperatorAccount, std::string>> LoadOperatorAccountTx(Conn& conn,
                                                                      std::string_view id);

}  // namespace vesk::db::internal
