/*
 * Converts a script value into a JsonValue of the matching kind, copying texts and rebuilding
 * objects and arrays member by member through recursion.
 */
#include "eventing/script_value_json.h"

namespace vesk::eventing {

JsonValue ToInterface(const ScriptValue& value) {
  // Recursion is bounded by the value nesting limit (kMaxValueDepth).
  switch (value.kind()) {
    case ScriptValueKind::kString:
      return JsonValue(std::string(value.Text()));
    case ScriptValueKind::kNumber:
      return JsonValue(value.Number());
    case ScriptValueKind::kBoolean:
      return JsonValue(value.Bool());
    case ScriptValueKind::kObject: {
      // Starts from an explicit object so that one without entries stays an object; the array case
      // does the same.
      JsonValue out = JsonValue::object();
      for (const auto& [name, member] : value.Entries()) out[name] = ToInterface(member);
      return out;
    }
    case ScriptValueKind::kArray: {
      JsonValue out = JsonValue::array();
      for (const ScriptValue& item : value.Items()) out.push_back(ToInterface(item));
      return out;
    }
    case ScriptValueKind::kNull:
    case ScriptValueKind::kNone:
      break;
  }
  // Null and none share the default JsonValue, so the result no longer tells them apart.
  return JsonValue();
}

}  // namespace vesk::eventing
