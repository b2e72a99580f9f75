// Reading stored time texts where an unreadable text is not an error of the read.
#pragma once

#include <string_view>

#include "base/time.h"
#include "db/store.h"

namespace vesk::db::internal {

// A stored timestamp text; one that does not parse reads as the zero instant.
inline Time StoredTimeOrZero(std::string_view text) {
  Result<Time> t = ParseStoredTime(text);
  return t ? *t : kZeroTime;
}

}  // namespace vesk::db::internal
