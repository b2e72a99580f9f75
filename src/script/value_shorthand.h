// Short names for the script values that backends and built-ins build all the time.
#pragma once

#include <string_view>

#include "script/value.h"

namespace vesk::script {

inline ScriptValue Str(std::string_view text) { return ScriptValue::FromString(text); }
inline ScriptValue Bool(bool b) { return ScriptValue::FromBool(b); }
inline ScriptValue Num(double n) { return ScriptValue::FromNumber(n); }

}  // namespace vesk::script
