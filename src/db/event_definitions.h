// Event definitions: the operator's (and the built-in managed) scripts that run when events
// of one type arrive, kept in event_definitions. Each event type's definitions hold the
// positions 0, 1, 2, ... in (position, creation time, id) order after every write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/sqlite.h"

namespace vesk::db {

class Store;

inline constexpr std::string_view kEventDefinitionSourceUser = "USER";
inline constexpr std::string_view kEventDefinitionSourceManaged = "QOR";

// Values of last_execution_status.
inline constexpr std::string_view kEventExecutionNever = "never";
inline constexpr std::string_view kEventExecutionSuccess = "success";
inline constexpr std::string_view kEventExecutionRuntimeError = "runtime_error";
inline constexpr std::string_view kEventExecutionInvalidScript = "invalid_script";

struct EventDefinition {
  std::string id;
  std::string name;  // not unique
  bool enabled = false;
  std::string source;          // "USER" or "QOR"
  std::string event_type_key;  // "player.join", ...
  // Key of the built-in definition it stands for; stored as NULL when blank.
  std::optional<std::string> managed_event_key;
  bool retired_unsupported = false;
  bool managed_override = false;
  int64_t sort_order = 0;  // position among the definitions of its event type, from 0
  int64_t revision = 0;
  std::string description;
  std::string script;
  std::string script_version;
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
  std::optional<Time> last_execution_at;
  std::string last_execution_status;
  std::string last_execution_error;  // empty after a success
  std::optional<Time> last_successful_at;
  std::string last_successful_summary;
};

// The starting point of a definition made from operator input: source "USER", revision 1,
// last execution status "never", everything else empty.
EventDefinition NewUserEventDefinition();

// Every definition, by event type (ignoring ASCII letter case), then position, creation time
// and id.
Result<std::vector<EventDefinition>> ListEventDefinitions(Store& store);
// The enabled definitions of one event type (the key trimmed, then compared exactly) in the
// order they run.
Result<std::vector<EventDefinition>> ListEnabledEventDefinitionsByType(
    Store& store, std::string_view event_type_key);
// kNotFound when no row has the (trimmed) id.
Result<EventDefinition> GetEventDefinitionByID(Store& store, std::string_view id);

// Where a create put its row.
struct EventDefinitionPlacement {
  // The new row's position; the type's rows at or after it before the create moved one down.
  int64_t sort_order = 0;
  // The type was not at 0..n-1 before the create, so every row of it may have moved.
  bool renumbered = false;
  // Where the file stood when the create's transaction began (Conn::Stamp).
  ChangeStamp before;
};

// Inserts the record as given (a position below 0 becomes 0) and renumbers its event type,
// in one transaction. A type already at 0..n-1 is renumbered by moving only the rows at and
// after the new one's place, so a create past the end writes just its own row.
Result<EventDefinitionPlacement> PlaceEventDefinition(Store& store, const EventDefinition& def);
// PlaceEventDefinition without the placement.
Status CreateEventDefinition(Store& store, const EventDefinition& def);
// Replaces the content of the row with def.id while its revision equals `expected_revision`
// (kNotFound before kRevisionConflict), raises the revision, stamps `now`, and renumbers the
// old and the new event type. def's revision, creation, update and last-run fields are not
// used.
Status UpdateEventDefinition(Store& store, int64_t expected_revision, Time now,
                             const EventDefinition& def);
// kNotFound when no row has the (trimmed) id; renumbers the event type it leaves.
Status DeleteEventDefinition(Store& store, std::string_view id);

// Records the outcome of a run in one statement. With a success summary the last-success
// columns are written too; without one they keep their values. An unknown id changes
// nothing and is no error.
Status RecordEventDefinitionExecution(Store& store, std::string_view id, Time at,
                                      const std::optional<std::string>& success_summary,
                                      std::string_view status, std::string_view error_text);

}  // namespace vesk::db
