// Pending-change helpers that run inside a caller's transaction or on a held connection.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/pending_changes.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// Replaces every row of `area` with one new row (a fresh id, the summary and the two flags).
// The first statement error is returned unchanged; the caller rolls back.
Status ReplacePendingChangeTx(Tx& tx, std::string_view area, std::string_view summary,
                              bool requires_restart, bool requires_start);

Result<PendingChangeSummary> PendingChangeSummaryTx(Conn& conn);

}  // namespace vesk::db::internal
