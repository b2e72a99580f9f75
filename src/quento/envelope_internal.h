// Detail of the envelope shared with the consumer.
#pragma once

#include <string_view>

#include "base/json.h"

namespace vesk::quento::internal {

// The payload as a generic value for the event summary and the event candidate: an empty
// payload is an empty object; otherwise the JSON value with every number as a double and
// invalid UTF-8 inside texts as U+FFFD; a payload that does not decode is its raw text as one
// string.
JSONValue DecodePayload(std::string_view raw);

}  // namespace vesk::quento::internal
