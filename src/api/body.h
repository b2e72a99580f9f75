// Request bodies as the API reads them: one JSON object from the start of the body.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vesk::api {

// Reads the first JSON value of `body` as the request object: unknown keys are ignored by
// the callers, a top-level null is an empty object, nothing after the first value is read.
// An empty body, a body that is not JSON or a first value that is neither an object nor
// null fails; the handlers answer 400 "invalid_json" for every failure here. Invalid UTF-8
// inside strings becomes U+FFFD, as the client's own encoder would accept (an escaped lone
// UTF-16 surrogate does too, in ParseJson).
Result<JsonValue> ReadRequestObject(std::string_view body);

}  // namespace vesk::api
