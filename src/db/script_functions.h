// Reusable script functions: scripts that event definitions, scheduled tasks and other
// functions call by name, kept in event_script_functions. Names are unique without regard to
// the letter case of A to Z (the column's NOCASE uniqueness); edits are guarded by a revision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vesk::db {

class Store;

struct EventScriptFunction {
  std::string id;    // a UUID made by the event system; stored trimmed
  std::string name;  // stored trimmed
  bool enabled = false;
  int64_t revision = 0;  // 1 at creation, raised by one at every update
  std::string description;
  std::string script;
  std::string script_version;
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
};

// Every function, by name ignoring ASCII letter case.
Result<std::vector<EventScriptFunction>> ListEventScriptFunctions(Store& store);
// The enabled functions, in the same order: the library scripts can call.
Result<std::vector<EventScriptFunction>> ListEnabledEventScriptFunctions(Store& store);
// kNotFound when no row has the (trimmed) id.
Result<EventScriptFunction> GetEventScriptFunctionByID(Store& store, std::string_view id);

// Stores the function with its id and name trimmed and revision 1 (whatever fn.revision
// holds). kDuplicateName when the name is taken in any letter case or the id exists.
Status CreateEventScriptFunction(Store& store, const EventScriptFunction& fn);
// In one transaction: kNotFound, then kRevisionConflict when the stored revision is not
// `expected_revision`, then kDuplicateName when another function has the name; writes the
// trimmed name, flag, texts, revision + 1 and `now`. fn's revision and times are not used.
Status UpdateEventScriptFunction(Store& store, int64_t expected_revision, Time now,
                                 const EventScriptFunction& fn);
// kNotFound when no row has the (trimmed) id.
Status DeleteEventScriptFunction(Store& store, std::string_view id);

}  // namespace vesk::db
