// A script backend for tests: answers the roster and live-state reads with set values and
// counts the calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "script/backend.h"
#include "script_values.h"
#include "support/time_scale.h"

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

// A backend whose live-state read blocks until released: a preview that reads the server's
// uptime holds its slot as long as the test wants.
class BlockingBackend : public CountingBackend {
 public:
  script::ScriptValue LiveServerState(const ContextPtr& ctx) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return CountingBackend::LiveServerState(ctx);
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, vesk::testing::Scaled(std::chrono::seconds(10)),
                        [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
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
