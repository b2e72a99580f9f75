/*
 * Copies a script value into a JSON tree depth first, building each container from the converted
 * forms of its parts.
 */
#include "script/value_json.h"

namespace vesk::script {

JSONValue ToInterface(const ScriptValue& value) {
  // Recursion is bounded by the value nesting limit (kMaxValueDepth).
  switch (value.kind()) {
    case ScriptValueKind::kString:
      return JSONValue(std::string(value.Text()));
    case ScriptValueKind::kNumber:
      return JSONValue(value.Number());
    case ScriptValueKind::kBoolean:
      return JSONValue(value.Bool());
    case ScriptValueKind::kObject: {
      JSONValue out = JSONValue::object();
      // Entries have unique names, so no assignment here overwrites an earlier member.
      for (const auto& [name, member] : value.Entries()) out[name] = ToInterface(member);
      return out;
    }
    case ScriptValueKind::kArray: {
      JSONValue out = JSONValue::array();
      for (const ScriptValue& item : value.Items()) out.push_back(ToInterface(item));
      return out;
    }
    case ScriptValueKind::kNull:
    case ScriptValueKind::kNone:
      break;
  }
  // A default-constructed JSON value is null, which serves both kinds that break out above.
  return JSONValue();
}

}  // namespace vesk::script
