// The views of an audit row that every read derives again from its action and detail, and
// the page cursor. Shared by the audit operations of the store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "db/audit_types.h"

namespace vesk::db::internal {

// The stored detail_json as an object: empty when blank, undecodable or not an object.
JSONValue DecodeAuditDetail(std::string_view detail_json);

// The detail value under `key` when it is a JSON string, trimmed; else "".
std::string AuditDetailString(const JSONValue& detail, std::string_view key);

// Fills actor_type, actor_label, target, summary and detail of `event` from its action, the
// stored actor and paired client (NULL read as "") and the detail object.
void DeriveAuditViews(AuditEventRecord& event, std::string_view actor_username,
                      std::string_view paired_client_id, const JSONValue& detail);

// Whether entries of `action` name a remembered player in their target.
bool AuditActionHasRelatedPlayer(std::string_view action);

// True when the trimmed filter is empty or equals the trimmed target ignoring letter case.
bool AuditMatchesPlayerFilter(const AuditEventRecord& event, std::string_view filter);

struct AuditCursor {
  std::string created_at;  // as written in the cursor, not trimmed
  std::string id;
};
std::string EncodeAuditCursor(Time occurred_at, std::string_view id);
// kInvalidAuditCursor for anything but base64url (no padding) of "<RFC 3339>|<id>".
Result<AuditCursor> DecodeAuditCursor(std::string_view text);

}  // namespace vesk::db::internal
