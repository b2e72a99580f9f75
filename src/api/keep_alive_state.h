// The keep-alive loop's progress record: the loop replaces it after each pass, the runtime view
// shows it. It lives in memory only and starts empty.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"

namespace vesk::api {

struct KeepAliveStateSnapshot {
  std::string state;  // empty until the first pass
  int64_t attempt_count = 0;
  std::optional<Time> last_attempt_at;
  std::optional<Time> next_attempt_at;
  std::string summary;

  bool operator==(const KeepAliveStateSnapshot&) const = default;
};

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

 private:
  mutable std::mutex mu_;
  KeepAliveStateSnapshot state_;  // guarded by mu_
};

}  // namespace vesk::api
