// The keep-alive loop's progress record: the loop replaces it after each pass, the runtime view
// shows it. It lives in memory only and starts empty.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"

namespace vesk::control {

struct KeepAliveStateSnapshot {
  std::string state;  // empty until the first pass
  int64_t attempt_count = 0;
  std::optional<Time> last_attempt_at;
  std::optional<Time> next_attempt_at;
  std::string summary;

  bool operator==(const KeepAliveStateSnapshot&) const = default;
};

// Both absent, or both present and the same instant.
inline bool TimePointersEqual(const std::optional<Time>& a, const std::optional<Time>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Same state, attempt count and summary, and the same two instants.
inline bool KeepAliveStatesEqual(const KeepAliveStateSnapshot& a, const KeepAliveStateSnapshot& b) {
  return a.state == b.state && a.attempt_count == b.attempt_count && a.summary == b.summary &&
         TimePointersEqual(a.last_attempt_at, b.last_attempt_at) &&
         TimePointersEqual(a.next_attempt_at, b.next_attempt_at);
}

class KeepAliveStateRecord {
 public:
  // A copy of the current record; changing it leaves the record as it is.
  KeepAliveStateSnapshot Current() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Replaces the record. The lock is held for the copy only, never while publishing.
  void Set(KeepAliveStateSnapshot state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Replaces the record unless it holds the same values already; true when it changed. The
  // compare and the store happen under one lock, so of two passes storing the same change only
  // one reports it.
  bool SetIfChanged(KeepAliveStateSnapshot state) {
    std::lock_guard lock(mu_);
    if (KeepAliveStatesEqual(state_, state)) return false;
    state_ = std::move(state);
    return true;
  }

 private:
  mutable std::mutex mu_;
  KeepAliveStateSnapshot state_;  // guarded by mu_
};

}  // namespace vesk::control
