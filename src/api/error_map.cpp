/*
 * Searches a handler's table for the row that fits a failure and builds the answer from it,
 * keeping the failure as the cause.
 */
#include "api/error_map.h"

#include "api/response.h"

namespace vesk::api {
namespace {

// Only reached by a table that forgot its default row.
constexpr ErrorRow kMissingDefault = {nullptr, 500, "internal_error",
                                      "The request could not be completed."};

}  // namespace

const ErrorRow& LookupError(const Error& err, std::span<const ErrorRow> table) {
  for (const ErrorRow& row : table) {
    // The null test must come first, since the default row has no kind to dereference.
    if (row.kind == nullptr || IsError(err, *row.kind)) return row;
  }
  return kMissingDefault;
}

http::Response MapError(const Error& err, std::span<const ErrorRow> table) {
  const ErrorRow& row = LookupError(err, table);
  return WithCause(ErrorResponse(row.status, row.code, row.message), err);
}

}  // namespace vesk::api
