// The 30-second cache of the bot's yes/no look-ups about the configured guild, so that scripts
// that run for every game or chat event do not ask Discord each time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace vesk::discord {

class LookupCache {
 public:
  static constexpr std::chrono::seconds kTTL{30};
  // Beyond this many entries the cache is emptied before the next answer is stored.
  static constexpr size_t kMaxEntries = 1024;

  explicit LookupCache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // The cached answer for `key` while it is fresh, else `question`'s answer, stored for 30
  // seconds. A failure is returned as it is and not stored. The lock is never held while the
  // question is asked, so two callers missing the same key both ask; the later store wins.
  Result<bool> Lookup(const std::string& key, const std::function<Result<bool>()>& question);

  size_t Size() const;

 private:
  struct Entry {
    bool value = false;
    Time expires{};
  };

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace vesk::discord
