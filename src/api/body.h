// Request bodies as the API reads them: one JSON object from the start of the body, read from
// the connection only when the handler asks for it (after its method, route, session and
// permission checks), and only as far as that first value.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/json.h"
#include "http/message.h"

namespace vesk::api {

// What a request body may hold: each route row names its limit (route.h), the larger one on a
// row that needs a session, so that only an authenticated caller may send more. Beyond the
// limit the server answers 413 "request body too large" and closes the connection, whatever the
// handler answers.
inline constexpr uint64_t kBodyLimitWithoutSession = 1 << 20;
inline constexpr uint64_t kBodyLimitWithSession = 8 << 20;

// Reads the first JSON value of the request's body as the request object: unknown keys are
// ignored by the callers, a top-level null is an empty object, nothing after the first value
// is read. An empty body, a body that is not JSON (refused at its first wrong byte), a first
// value that is neither an object nor null, or a body that cannot be read (too large, too slow,
// malformed framing) fails; the
// handlers answer 400 "invalid_json" for every failure here (the server replaces that answer
// when the body could not be read). Invalid UTF-8 inside strings becomes U+FFFD, as the
// client's own encoder would accept (an escaped lone UTF-16 surrogate does too, in ParseJSON).
Result<JSONValue> ReadRequestObject(http::Request& req);

}  // namespace vesk::api
