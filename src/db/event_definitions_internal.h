// Event-definition helpers that run inside the caller's transaction.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// Renumbers the definitions of one event type (the key trimmed, compared exactly) to
// 0..n-1 in (position, creation time, id) order; rows already in place are not written.
Status NormalizeEventDefinitionOrderingTx(Conn& tx, std::string_view event_type_key);

}  // namespace vesk::db::internal
