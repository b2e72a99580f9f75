// A script backend for tests: answers the roster and live-state reads with set values and
// counts the calls.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "script/backend.h"
#include "script_values.h"

namespace vesk::eventing::testing {

class CountingBackend : public script::ScriptBuiltinBackend {
 public:
  script::ScriptValue GetLivePlayerRoster(const ContextPtr& ctx) override {
    std::lock_guard lock(mu_);
    roster_contexts.push_back(ctx);
    ++roster_loads;
    if (!roster_answers.empty()) {
      script::ScriptValue next = roster_answers.front();
      roster_answers.erase(roster_answers.begin());
      return next;
    }
    return roster;
  }
  script::ScriptValue LiveServerState(const ContextPtr& ctx) override {
    std::lock_guard lock(mu_);
    live_contexts.push_back(ctx);
    ++live_reads;
    return live;
  }

  // Set before the run, read after it.
  script::ScriptValue roster;                       // every roster answer...
  std::vector<script::ScriptValue> roster_answers;  // ...after these, one per load
  script::ScriptValue live;
  int roster_loads = 0;
  int live_reads = 0;
  std::vector<ContextPtr> roster_contexts;
  std::vector<ContextPtr> live_contexts;

 private:
  std::mutex mu_;
};

// A successful roster answer with these rows.
inline script::ScriptValue RosterAnswer(std::vector<script::ScriptValue> rows) {
  double count = static_cast<double>(rows.size());
  return script::ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str("getLivePlayerRoster")},
      {"count", script::ScriptValue::FromNumber(count)},
      {"liveDataStatus", Str("fresh")},
      {"liveDataSummary", Str("")},
      {"refreshedAtUtc", Str("2026-06-20T17:37:01Z")},
      {"items", script::ScriptValue::FromArray(std::move(rows))},
  });
}

}  // namespace vesk::eventing::testing
