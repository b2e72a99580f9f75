// The script language's view of the globals (ScriptGlobals) over the store's scope of a run,
// and the conversions between a script value and a stored global.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/script_globals.h"
#include "script/globals.h"
#include "script/value.h"

namespace vesk::eventing {

// Reads and changes `scope`, which must outlive it; the scope's owner writes the changes
// (ExecuteEventScriptGlobals, FlushEventScriptGlobals) or, for a preview, drops them.
class StoredScriptGlobals final : public script::ScriptGlobals {
 public:
  explicit StoredScriptGlobals(db::EventScriptGlobalScope& scope) : scope_(scope) {}

  std::optional<script::ScriptValue> Find(std::string_view name) const override;
  void Set(std::string_view name, const script::ScriptValue& value) override;
  void Unset(std::string_view name) override;

 private:
  db::EventScriptGlobalScope& scope_;
};

// The stored form of a global (GlobalFormOf): numbers and booleans keep their kind, anything
// else is stored as its text (so null becomes "").
db::EventScriptGlobalValue GlobalValueFromScriptValue(std::string name,
                                                      const script::ScriptValue& value);
// A stored global read back: "number" and "boolean" keep their kind, any other kind is a
// string.
script::ScriptValue ScriptValueFromGlobal(const db::EventScriptGlobalValue& global);

}  // namespace vesk::eventing
