// Test doubles of the scheduler's neighbours: a script executor whose runs a test can hold and
// release, and a publisher that keeps every message.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "eventing/scheduled_script.h"
#include "scheduler/manager.h"
#include "scheduler/task_store.h"
#include "support/time_scale.h"

namespace vesk::testing {

// Analysis: not ok for a script containing "invalid"; a script containing "gs_stop" needs
// "server.stop". A run ends when the gate opens or its context ends (then as the script would:
// failed with "context canceled"), with `result`.
class FakeExecutor final : public eventing::ScheduledScriptExecutor {
 public:
  eventing::ScriptAnalysis AnalyzeScheduledScript(std::string_view script,
                                                  std::string_view version) override {
    analyses_.fetch_add(1);
    eventing::ScriptAnalysis a;
    a.ok = script.find("invalid") == std::string_view::npos;
    if (!a.ok) a.diagnostics.push_back({"error", 2, 3, "unknown function invalid", "syntax"});
    if (script.find("gs_stop") != std::string_view::npos) {
      a.capabilities.push_back({"server.stop", "server.stop"});
    }
    if (script.find("log") != std::string_view::npos) a.capabilities.push_back({"log", " "});
    return a;
  }

  eventing::ScriptExecutionResult ExecuteScheduledScript(const ContextPtr& ctx,
                                                         std::string_view script,
                                                         std::string_view version) override {
    std::unique_lock lock(mu_);
    ++entered_;
    last_thread_ = std::this_thread::get_id();
    scripts_.emplace_back(script);
    cv_.notify_all();
    while (!gate_open_ && !ctx->Done()) {
      lock.unlock();
      // The context has no condition of ours to wake: poll it briefly.
      (void)ctx->SleepFor(std::chrono::milliseconds(1));
      lock.lock();
    }
    ++finished_;
    cv_.notify_all();
    if (ctx->Done()) return {false, "context canceled"};
    return result_;
  }

  void SetResult(eventing::ScriptExecutionResult r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  void Release() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
  }
  // Waits until `n` runs have begun.
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(std::chrono::seconds(20)), [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // How many analyses were asked for.
  int Analyses() const { return analyses_.load(); }
  // The thread of the run that began last.
  std::thread::id LastThread() {
    std::lock_guard lock(mu_);
    return last_thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  int entered_ = 0;
  int finished_ = 0;
  std::thread::id last_thread_;
  std::vector<std::string> scripts_;
  eventing::ScriptExecutionResult result_{true, "done"};
  std::atomic<int> analyses_{0};
};

class RecordingPublisher final : public scheduler::Publisher {
 public:
  void Broadcast(std::string type, std::string json) override {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_; });
    --held_;
    auto parsed = ParseJSON(json);
    EXPECT_TRUE(parsed.has_value()) << json;
    EXPECT_EQ((*parsed)["type"], type);
    messages_.push_back(*parsed);
    cv_.notify_all();
  }
  std::vector<JSONValue> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<JSONValue> OfType(const std::string& type) {
    std::vector<JSONValue> out;
    for (auto& m : Messages()) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }
  // While held, a broadcast waits before it is recorded, as a slow subscriber would keep the
  // publishing thread.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Waits until a broadcast is held.
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(std::chrono::seconds(20)), [&] { return held_ > 0; });
  }
  // Waits until `n` messages of `type` have come.
  bool AwaitCount(const std::string& type, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(std::chrono::seconds(20)), [&] {
      size_t count = 0;
      for (auto& m : messages_) count += m["type"] == type;
      return count >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JSONValue> messages_;
  bool holding_ = false;
  int held_ = 0;
};

// The store's records seen through a wrapper that counts passes and can refuse to store
// outcomes.
class WrappedTaskStore final : public scheduler::TaskStore {
 public:
  explicit WrappedTaskStore(std::shared_ptr<scheduler::TaskStore> inner = nullptr)
      : inner_(std::move(inner)) {}
  // For a store opened after the scheduler was built; before the first call.
  void SetInner(std::shared_ptr<scheduler::TaskStore> inner) { inner_ = std::move(inner); }

  std::atomic<int> due_lists{0};
  std::atomic<bool> fail_run_results{false};
  std::atomic<bool> fail_marks{false};

  Result<db::ScheduledTaskClaim> ClaimScheduledTaskRun(std::string_view id,
                                                       const std::optional<Time>& expected,
                                                       Time now, bool force,
                                                       std::string_view script,
                                                       std::string_view version) override {
    return inner_->ClaimScheduledTaskRun(id, expected, now, force, script, version);
  }
  Result<db::ScheduledTask> CreateScheduledTask(const db::ScheduledTaskUpsertInput& input,
                                                Time now) override {
    return inner_->CreateScheduledTask(input, now);
  }
  Status DeleteScheduledTask(std::string_view id) override {
    return inner_->DeleteScheduledTask(id);
  }
  Result<db::ScheduledTask> GetScheduledTask(std::string_view id) override {
    return inner_->GetScheduledTask(id);
  }
  Result<std::vector<db::ScheduledTask>> ListEnabledScheduledTasksDue(Time now) override {
    ++due_lists;
    return inner_->ListEnabledScheduledTasksDue(now);
  }
  Result<std::vector<db::ScheduledTask>> ListScheduledTasks() override {
    return inner_->ListScheduledTasks();
  }
  Status MarkScheduledTaskInterrupted(std::string_view id, std::string_view token, Time last,
                                      std::string_view result, Time now) override {
    if (fail_marks) return Failf("disk I/O error");
    return inner_->MarkScheduledTaskInterrupted(id, token, last, result, now);
  }
  Status RecoverInterruptedScheduledTasks(std::string_view result, Time now) override {
    return inner_->RecoverInterruptedScheduledTasks(result, now);
  }
  Result<db::ScheduledTask> UpdateScheduledTask(std::string_view id,
                                                const db::ScheduledTaskUpsertInput& input,
                                                Time now) override {
    return inner_->UpdateScheduledTask(id, input, now);
  }
  Status UpdateScheduledTaskEnabled(std::string_view id, bool enabled,
                                    const std::optional<Time>& next, Time now,
                                    std::string_view script, std::string_view version,
                                    bool require) override {
    return inner_->UpdateScheduledTaskEnabled(id, enabled, next, now, script, version, require);
  }
  Status UpdateScheduledTaskRunResult(std::string_view id, std::string_view token, Time last,
                                      std::string_view result, const std::optional<Time>& next,
                                      Time now) override {
    if (fail_run_results) return Failf("disk I/O error");
    return inner_->UpdateScheduledTaskRunResult(id, token, last, result, next, now);
  }

 private:
  std::shared_ptr<scheduler::TaskStore> inner_;
};

}  // namespace vesk::testing
