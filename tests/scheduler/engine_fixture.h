// A scheduler over a real store on a temporary SQLite file, a fake clock, the fake executor and
// a recording publisher.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "db/errors.h"
#include "db/scheduled_tasks.h"
#include "scheduler/fakes.h"
#include "scheduler/manager.h"
#include "scheduler/task_store.h"
#include "support/db_store_fixture.h"

namespace vesk::testing {

// Runs a scheduler::Manager against a real task store, with time, script execution and publishing
// under the test's control. Tests put tasks straight into store_, start the loop, then move clock_
// or wake the manager, and read the effects back from the store or the publisher. The wrapped
// store, the executor and the publisher are shared with the manager, so a test can change their
// behaviour while the loop thread is running.
class SchedulerTest : public DbStoreTest {
 protected:
  static constexpr std::chrono::seconds kTick{30};

  void SetUp() override {
    DbStoreTest::SetUp();
    tasks_ = std::make_shared<WrappedTaskStore>(scheduler::NewStoreTaskStore(store_));
    executor_ = std::make_shared<FakeExecutor>();
    publisher_ = std::make_shared<RecordingPublisher>();
    manager_ = std::make_unique<scheduler::Manager>(
        tasks_, publisher_, executor_, scheduler::ManagerOptions{.clock = clock_, .tick = kTick});
  }
  void TearDown() override {
    // A run left held by a test can end by itself once the gate is open; the manager then goes
    // before the base fixture's own teardown.
    executor_->Release();
    manager_.reset();
    DbStoreTest::TearDown();
  }

  // A daily task stored directly, enabled and due a minute ago unless told otherwise.
  db::ScheduledTask InsertTask(const std::string& name, std::optional<Time> next_run,
                               std::string type = "daily", bool enabled = true) {
    db::ScheduledTaskUpsertInput in;
    in.name = name;
    in.script = "log(\"" + name + "\")";
    in.script_version = "NS.v1";
    in.enabled = enabled;
    in.recurrence_type = std::move(type);
    in.recurrence_at = "08:00";
    in.recurrence_timezone = "UTC";
    in.next_run_at = next_run;
    // Written past the manager, so the loop is not told: a test has to call Wake or advance the
    // clock.
    auto task = db::CreateScheduledTask(*store_, in, clock_->Now());
    EXPECT_TRUE(task.has_value()) << task.error().message();
    return task ? *task : db::ScheduledTask{};
  }
  db::ScheduledTask DueTask(const std::string& name, std::string type = "daily") {
    return InsertTask(name, clock_->Now() - std::chrono::minutes(1), std::move(type));
  }
  db::ScheduledTask Stored(const std::string& id) {
    auto task = db::GetScheduledTask(*store_, id);
    EXPECT_TRUE(task.has_value());
    return task ? *task : db::ScheduledTask{};
  }
  std::string Fingerprint(const db::ScheduledTask& t) {
    return scheduler::ScriptFingerprint(t.script, t.script_version);
  }

  // Polls `done` until it holds or the (scaled) deadline passes.
  template <class Pred>
  bool Eventually(Pred done) {
    // Real time, not clock_, since the loop works on its own thread while the fake clock stands
    // still.
    const auto until = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(20));
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Starts the loop and waits until it sleeps.
  void StartLoop() {
    ASSERT_TRUE(manager_->Start().has_value());
    // A failed ASSERT leaves this helper only, and the test goes on.
    ASSERT_TRUE(clock_->AwaitSleepers(1, Scaled(std::chrono::seconds(10))));
  }

  std::shared_ptr<WrappedTaskStore> tasks_;
  std::shared_ptr<FakeExecutor> executor_;
  std::shared_ptr<RecordingPublisher> publisher_;
  std::unique_ptr<scheduler::Manager> manager_;
};

}  // namespace vesk::testing
