// Reusable-function helpers that run on the caller's connection or transaction.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// Whether a function other than `excluded_id` (trimmed) has `name` (trimmed), ignoring the
// letter case of A to Z.
Result<bool> EventScriptFunctionNameTakenTx(Conn& conn, std::string_view name,
                                            std::string_view excluded_id);

}  // namespace vesk::db::internal
