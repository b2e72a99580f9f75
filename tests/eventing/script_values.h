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
#include "script/limits.h"
#include "script/value.h"

namespace vesk::eventing::testing {

inline script::ScriptValue Str(std::string_view s) { return script::ScriptValue::FromString(s); }
inline script::ScriptValue Bool(bool b) { return script::ScriptValue::FromBool(b); }
inline script::ScriptValue Num(double n) { return script::ScriptValue::FromNumber(n); }
inline script::ScriptValue Obj(std::vector<script::ScriptObjectEntry> entries) {
  return script::ScriptValue::FromObject(std::move(entries));
}
inline script::ScriptValue Arr(std::vector<script::ScriptValue> items) {
  return script::ScriptValue::FromArray(std::move(items));
}

// A mention grant for the given user and role ids.
inline std::shared_ptr<const script::DiscordMentionGrant> Grant(std::vector<std::string> users,
                                                                std::vector<std::string> roles,
                                                                bool everyone = false) {
  return std::make_shared<const script::DiscordMentionGrant>(
      script::DiscordMentionGrant{std::move(users), std::move(roles), everyone, false});
}

// A steady clock that tests move by hand, starting at `start`.
struct FakeSteady {
  explicit FakeSteady(std::chrono::nanoseconds start = std::chrono::nanoseconds(0))
      : ns(std::make_shared<std::atomic<int64_t>>(start.count())) {}
  std::shared_ptr<std::atomic<int64_t>> ns;
  script::SteadyClockFn Fn() const {
    return [ns = ns] { return SteadyTime(std::chrono::nanoseconds(ns->load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
};

}  // namespace vesk::eventing::testing
