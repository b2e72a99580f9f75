// The one way to drop a store write's failure on purpose.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace vesk::db {

// For a write whose outcome changes no answer (what it records has already happened, and
// nobody waits for it): a failure (the file locked by another process past the wait, for one)
// is logged once, "<about>: <error>", and otherwise dropped, so that a lost row is never silent.
template <class T, class... Args>
void LogIfUnwritten(const Result<T>& written, fmt::format_string<Args...> about, Args&&... args) {
  if (written) return;
  Logf("{}: {}", fmt::format(about, std::forward<Args>(args)...), written.error());
}

}  // namespace vesk::db
