// Script values as plain JSON data. Separate from value.h because nlohmann is heavy.
#pragma once

#include "base/json.h"
#include "script/value.h"

namespace vesk::script {

// The plain data of a value: a number, text, bool, a new object holding the plain data of
// every member, a new array of the plain data of every item; null for null and the zero
// value. Grants are dropped. Shared sub-values are expanded once per use, so prefer String()
// (whose output is bounded) for text.
JSONValue ToInterface(const ScriptValue& value);

}  // namespace vesk::script
