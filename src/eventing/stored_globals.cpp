/*
 * Connects the script language's globals to a database scope. Reads and writes pass through the
 * two conversion functions at the end, while the scope itself holds the data.
 */
#include "eventing/stored_globals.h"

#include <utility>

namespace vesk::eventing {

using script::GlobalFormOf;
using script::ScriptValue;

std::optional<ScriptValue> StoredScriptGlobals::Find(std::string_view name) const {
  const db::EventScriptGlobalValue* global = scope_.Find(name);
  // No value at all means the global doesn't exist, which differs from one stored as an empty
  // text.
  if (global == nullptr) return std::nullopt;
  return ScriptValueFromGlobal(*global);
}

void StoredScriptGlobals::Set(std::string_view name, const ScriptValue& value) {
  scope_.Set(name, GlobalValueFromScriptValue(std::string(name), value));
}

void StoredScriptGlobals::Unset(std::string_view name) { scope_.Unset(name); }

db::EventScriptGlobalValue GlobalValueFromScriptValue(std::string name, const ScriptValue& value) {
  // Reduce first: the last branch calls Text() on whatever is neither number nor boolean, and
  // relies on this step having turned it into text.
  const ScriptValue kept = GlobalFormOf(value);
  db::EventScriptGlobalValue global;
  global.name = std::move(name);
  if (kept.IsNumber()) {
    // Only the field that matches kind is filled; the others keep their defaults, so readers must
    // look at kind first.
    global.kind = db::kGlobalKindNumber;
    global.number_value = kept.Number();
  } else if (kept.IsBool()) {
    global.kind = db::kGlobalKindBoolean;
    global.bool_value = kept.Bool();
  } else {
    global.kind = db::kGlobalKindString;
    global.string_value = std::string(kept.Text());
  }
  return global;
}

ScriptValue ScriptValueFromGlobal(const db::EventScriptGlobalValue& global) {
  if (global.kind == db::kGlobalKindNumber) return ScriptValue::FromNumber(global.number_value);
  if (global.kind == db::kGlobalKindBoolean) return ScriptValue::FromBool(global.bool_value);
  return ScriptValue::FromString(global.string_value);
}

}  // namespace vesk::eventing
