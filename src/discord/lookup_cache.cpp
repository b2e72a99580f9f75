#include "discord/lookup_cache.h"

namespace vesk::discord {

Result<bool> LookupCache::Lookup(const std::string& key,
                                 const std::function<Result<bool>()>& question) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && !(it->second.expires < clock_->Now())) return it->second.value;
  }
  VESK_ASSIGN_OR_RETURN(bool answer, question());
  std::lock_guard lock(mu_);
  // Emptied at once rather than pruned: the cache stays small and the step stays cheap.
  if (entries_.size() > kMaxEntries) entries_.clear();
  entries_[key] = Entry{answer, clock_->Now() + kTTL};
  return answer;
}

size_t LookupCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vesk::discord
