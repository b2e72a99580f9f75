// The JSON text of a value as its WriteJSON writes it, for comparing with the expected text.
#pragma once

#include <string>

#include "base/json.h"

namespace vesk::testing {

// WriteJSON is found by argument-dependent lookup, in the namespace of the value's type.
template <class T>
std::string JSON(const T& value) {
  JSONWriter w;
  WriteJSON(w, value);
  return w.Take();
}

}  // namespace vesk::testing
