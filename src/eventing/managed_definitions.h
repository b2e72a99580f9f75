// The definitions the system ships: small scripts that log what the quento mod reports and one
// that remembers who last asked for help in chat. They live in the store beside the operator's
// definitions with the source "QOR" and a managed key; every start-up brings them in line with
// this table (Manager::SyncManagedDefinitions): missing rows are created, drifted content is
// reset unless an operator overrode it, and rows whose type or key went away are retired.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "db/event_definitions.h"
#include "eventing/catalog.h"

namespace vesk::script {
class ScriptFunctionLibrary;
}  // namespace vesk::script

namespace vesk::eventing {

struct ManagedEventDefinition {
  std::string key;
  std::string name;
  std::string description;
  std::string event_type_key;
  std::string script;
  std::string script_version;
  bool enabled_by_default = false;
};

// The seven shipped rows in order; a fresh copy on every call.
std::vector<ManagedEventDefinition> ManagedDefinitions();

// The stored form of a row: built like an operator's definition (trimmed, normalised, disabled
// when the script does not validate against `catalog` and `library`), then source "QOR", the
// row's key, the retired mark (a retired record is disabled) and `created_at`.
db::EventDefinition ManagedDefinitionRecord(std::string_view id, int64_t sort_order, bool enabled,
                                            bool retired, Time created_at, Time now,
                                            const ManagedEventDefinition& row,
                                            std::span<const CatalogItem> catalog,
                                            const script::ScriptFunctionLibrary* library);

// Whether a stored record already equals the stored form of its row: name, enabled, source,
// type, position, description, script, version, the retired and override marks and the
// trimmed managed key (absent counts as empty). Ids, revisions, times and runs do not count.
bool ManagedDefinitionMatches(const db::EventDefinition& stored,
                              const db::EventDefinition& candidate);

}  // namespace vesk::eventing
