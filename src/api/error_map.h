// How a handler turns a store's refusal into its answer: a small table per handler instead of
// a chain of identity tests, so that each handler's codes can be read (and reviewed against
// what the client expects) in one place.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace vesk::api {

// One row: the sentinel a failure is tested for (by identity, so wrapped failures match too)
// and the {"code","message"} answer it gets. The default row has no sentinel and matches any
// failure; every table ends with one.
struct ErrorRow {
  const ErrorKind* kind;  // nullptr in the default row
  int status;
  std::string_view code;
  std::string_view message;
};

// The row for `err`: the first whose sentinel `err` is or wraps, else the default row. A table
// without a default row answers an unmatched failure with 500 "internal_error".
const ErrorRow& LookupError(const Error& err, std::span<const ErrorRow> table);

// The error answer of LookupError's row, with `err` kept as its cause (WithCause).
http::Response MapError(const Error& err, std::span<const ErrorRow> table);

}  // namespace vesk::api
