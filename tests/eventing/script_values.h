// Script values and a steady clock that the script tests build by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/discord_mention_grant.h"
#include "script/script_limits.h"
#include "script/script_value.h"

namespace vesk::eventing::testing {

inline ScriptValue Str(std::string_view s) { return ScriptValue::FromString(s); }
inline ScriptValue Bool(bool b) { return ScriptValue::FromBool(b); }
inline ScriptValue Num(double n) { return ScriptValue::FromNumber(n); }
inline ScriptValue Obj(std::vector<ScriptObjectEntry> entries) {
  return ScriptValue::FromObject(std::move(entries));
}
inline ScriptValue Arr(std::vector<ScriptValue> items) {
  return ScriptValue::FromArray(std::move(items));
}

// A mention grant for the given user and role ids.
inline std::shared_ptr<const DiscordMentionGrant> Grant(std::vector<std::string> users,
                                                        std::vector<std::string> roles,
                                                        bool everyone = false) {
  return std::make_shared<const DiscordMentionGrant>(
      DiscordMentionGrant{std::move(users), std::move(roles), everyone, false});
}

// A steady clock that tests move by hand, starting at `start`.
struct FakeSteady {
  explicit FakeSteady(std::chrono::nanoseconds start = std::chrono::nanoseconds(0))
      : ns(std::make_shared<std::atomic<int64_t>>(start.count())) {}
  std::shared_ptr<std::atomic<int64_t>> ns;
  SteadyClockFn Fn() const {
    return [ns = ns] { return SteadyTime(std::chrono::nanoseconds(ns->load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
};

}  // namespace vesk::eventing::testing
