// The globals a run reads and changes ("global.<name>"): values that scripts keep across runs.
// The language sees them only through this view. The event system backs it with the store's
// scope of the run (eventing/stored_globals.h); a tool may keep them in a map of its own.
#pragma once

#include <optional>
#include <string_view>

#include "script/value.h"

namespace vesk::script {

class ScriptGlobals {
 public:
  virtual ~ScriptGlobals() = default;

  // The value of the global `name` as it reads back (GlobalFormOf of what was set), nothing
  // when there is none.
  virtual std::optional<ScriptValue> Find(std::string_view name) const = 0;
  // Keeps `value`, which SupportsGlobalPersistence accepts, under `name` for the rest of the
  // run; whether and when it is written is the owner's business.
  virtual void Set(std::string_view name, const ScriptValue& value) = 0;
  // Removes the global `name`; an unknown name is no error.
  virtual void Unset(std::string_view name) = 0;
};

}  // namespace vesk::script
