// Script globals: values that event scripts keep across runs ("global.<name>"), one row per
// name in event_script_globals.
#pragma once

#include <optional>
#include <string>

#include "base/time.h"

namespace vesk::db {

// One stored global. Kind is "string", "number" or "boolean"; only the field of that kind is
// meaningful (the others keep their zero values).
struct EventScriptGlobalValue {
  std::string name;  // without the "global." prefix; compared exactly as a key
  std::string kind;
  std::string string_value;
  double number_value = 0;
  bool bool_value = false;
  Time updated_at = kZeroTime;
  // The event definition whose run set it; absent when a scheduled-task run set it.
  std::optional<std::string> updated_by_event_definition_id;
};

}  // namespace vesk::db
