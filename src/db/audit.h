// The audit log (append-only). Entries that belong to a change are written by that change,
// inside its transaction (InsertAuditTx in store.h); these are the log's own operations.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "db/account_types.h"
#include "db/audit_types.h"
#include "db/store.h"

namespace vesk::db {

// Writes one entry on its own: the actor's user name and paired-client id (NULL when blank),
// the detail as JSON; returns the entry as read back. A failing read-back is returned while
// the entry stays stored.
Result<AuditEventRecord> RecordAuditEvent(Store& store, std::string_view action,
                                          const JSONValue& detail, const SessionContext& actor);
// kAuditEventNoRows for an unknown id (trimmed).
Result<AuditEventRecord> AuditEventByID(Store& store, std::string_view id);
// One page, newest first (ties by id descending). A limit of 0 or less means 50, above 200
// means 200. A non-blank cursor must come from an earlier page, else kInvalidAuditCursor. A
// non-blank player filter keeps entries whose trimmed target equals it ignoring case.
Result<AuditListResponse> ListAuditEvents(Store& store, std::string_view cursor,
                                          std::string_view player_filter, int limit);

}  // namespace vesk::db
