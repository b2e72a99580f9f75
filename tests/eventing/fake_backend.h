// A script backend for tests: answers the roster and live-state reads with set values and
// counts the calls.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "script/script_backend.h"
#include "script_values.h"

namespace vesk::eventing::testing {

class CountingBackend : public ScriptBuiltinBackend {
 public:
  ScriptValue GetLivePlayerRoster(const ContextPtr& ctx) override {
    std::lock_guard lock(mu_);
    roster_contexts.push_back(ctx);
    ++roster_loads;
    if (!roster_answers.empty()) {
      ScriptValue next = roster_answers.front();
      roster_answers.erase(roster_answers.begin());
      return next;
    }
    return roster;
  }
  ScriptValue LiveServerState(const ContextPtr& ctx) override {
    std::lock_guard lock(mu_);
    live_contexts.push_back(ctx);
    ++live_reads;
    return live;
  }

  // Set before the run, read after it.
  ScriptValue roster;                       // every roster answer...
  std::vector<ScriptValue> roster_answers;  // ...after these, one per load
  ScriptValue live;
  int roster_loads = 0;
  int live_reads = 0;
  std::vector<ContextPtr> roster_contexts;
  std::vector<ContextPtr> live_contexts;

 private:
  std::mutex mu_;
};

// A successful roster answer with these rows.
inline ScriptValue RosterAnswer(std::vector<ScriptValue> rows) {
  double count = static_cast<double>(rows.size());
  return ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str("getLivePlayerRoster")},
      {"count", ScriptValue::FromNumber(count)},
      {"liveDataStatus", Str("fresh")},
      {"liveDataSummary", Str("")},
      {"refreshedAtUtc", Str("2026-06-20T17:37:01Z")},
      {"items", ScriptValue::FromArray(std::move(rows))},
  });
}

}  // namespace vesk::eventing::testing
