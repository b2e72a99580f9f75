// The task operations: create, edit, delete, enable, disable, run by hand and analyse.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/ids.h"
#include "scheduler/engine_fixture.h"
#include "scheduler/manager.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using scheduler::ScheduledTaskUpsertRequest;

ScheduledTaskUpsertRequest Request(std::string name, std::string type = "daily") {
  ScheduledTaskUpsertRequest req{.name = std::move(name), .script = "log(1)"};
  req.recurrence.type = std::move(type);
  req.recurrence.at = "09:00";
  return req;
}

TEST(ScriptFingerprintTest, VersionZeroByteScript) {
  EXPECT_EQ(scheduler::ScriptFingerprint("", "NS.v1"), Sha256Hex(std::string("NS.v1\0", 6)));
  EXPECT_EQ(scheduler::ScriptFingerprint("", "  "), scheduler::ScriptFingerprint("", "NS.v1"));
  EXPECT_EQ(scheduler::NormalizeScriptVersion(" QOR5.V2 "), "NS.v1");
  EXPECT_EQ(scheduler::NormalizeScriptVersion(" ns.V1 "), "ns.V1");
}

TEST_F(SchedulerTest, CreateStoresTheNormalisedRequest) {
  struct Case {
    const char* name;
    ScheduledTaskUpsertRequest req;
    std::string stored_name, version, zone;
    bool has_next;
  };
  auto with = [](auto edit) {
    ScheduledTaskUpsertRequest r = Request("  Nightly  ");
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"disabled by default", Request("  Nightly  "), "Nightly", "NS.v1", "UTC", false},
      {"blank name", with([](auto& r) { r.name = " \t "; }), "", "NS.v1", "UTC", false},
      {"legacy version", with([](auto& r) { r.script_version = "QOR5.v2"; }), "Nightly", "NS.v1",
       "UTC", false},
      {"version case kept", with([](auto& r) { r.script_version = "ns.v1"; }), "Nightly", "ns.v1",
       "UTC", false},
      {"zone with space", with([](auto& r) { r.recurrence.timezone = "UTC "; }), "Nightly", "NS.v1",
       "UTC", false},
      {"unknown zone", with([](auto& r) { r.recurrence.timezone = "Mars/Base"; }), "Nightly",
       "NS.v1", "UTC", false},
      {"enabled", with([](auto& r) { r.enabled = true; }), "Nightly", "NS.v1", "UTC", true},
      {"weekly without days", with([](auto& r) {
         r.enabled = true;
         r.recurrence.type = "weekly";
       }),
       "Nightly", "NS.v1", "UTC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = manager_->CreateTask(clock_->Now(), c.req);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    auto stored = Stored(view->id);
    EXPECT_EQ(stored.name, c.stored_name);
    EXPECT_EQ(stored.script_version, c.version);
    EXPECT_EQ(stored.recurrence_timezone, c.zone);
    EXPECT_EQ(stored.next_run_at.has_value(), c.has_next);
    EXPECT_EQ(view->next_run_at, stored.next_run_at);
    EXPECT_EQ(stored.last_run_result, "");
  }
  auto changed = publisher_->OfType("scheduler.task_changed");
  ASSERT_EQ(changed.size(), std::size(cases));
  EXPECT_EQ(changed[0]["payload"]["changeType"], "created");
  EXPECT_EQ(changed[0]["payload"]["task"]["name"], "Nightly");
}

TEST_F(SchedulerTest, RefusalsStoreNothing) {
  auto invalid = Request("bad");
  invalid.script = "invalid()";
  auto created = manager_->CreateTask(clock_->Now(), invalid);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(IsError(created.error(), scheduler::kScheduledScriptInvalid));
  // An invalid script is reported before the id is looked up.
  auto updated = manager_->UpdateTask("nobody", clock_->Now(), invalid);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(IsError(updated.error(), scheduler::kScheduledScriptInvalid));
  // A type that differs from one of the five only in letter case is not one of them.
  created = manager_->CreateTask(clock_->Now(), Request("case", "Daily"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(IsError(created.error(), scheduler::kInvalidRecurrenceType));
  auto deleted = manager_->DeleteTask("nobody");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(IsError(deleted.error(), db::kNotFound));
  auto listed = manager_->ListTasks();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(publisher_->Messages().empty());
}

TEST_F(SchedulerTest, NoExecutorMeansEveryScriptIsInvalid) {
  scheduler::Manager bare(tasks_, publisher_, nullptr,
                          scheduler::ManagerOptions{.clock = clock_, .tick = kTick});
  auto analysis = bare.AnalyzeScript("log(1)", "");
  EXPECT_FALSE(analysis.ok);
  ASSERT_EQ(analysis.diagnostics.size(), 1u);
  EXPECT_EQ(analysis.diagnostics[0].message, "scheduled script executor is unavailable");
  EXPECT_EQ(analysis.diagnostics[0].code, "executor_unavailable");
  EXPECT_EQ(analysis.diagnostics[0].line, 1);
  EXPECT_TRUE(analysis.capabilities.empty());
  auto created = bare.CreateTask(clock_->Now(), Request("x"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(IsError(created.error(), scheduler::kScheduledScriptInvalid));
}

TEST_F(SchedulerTest, EnableNeedsTheCurrentFingerprint) {
  auto view = manager_->CreateTask(clock_->Now(), Request("t"));
  ASSERT_TRUE(view.has_value());
  const std::string old_fp = scheduler::ScriptFingerprint(view->script, view->script_version);
  auto edit = Request("t");
  edit.script = "log(2)";
  ASSERT_TRUE(manager_->UpdateTask(view->id, clock_->Now(), edit).has_value());
  auto enabled = manager_->EnableTask(view->id, old_fp, clock_->Now());
  ASSERT_FALSE(enabled.has_value());
  EXPECT_TRUE(IsError(enabled.error(), db::kRevisionConflict));
  EXPECT_FALSE(Stored(view->id).enabled);

  auto analysis = manager_->AnalyzeTask(view->id);
  ASSERT_TRUE(analysis.has_value());
  enabled = manager_->EnableTask(view->id, analysis->fingerprint, clock_->Now());
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_TRUE(enabled->enabled);
  // 08:05:09 now, 09:00 today.
  EXPECT_EQ(ToTS(*enabled->next_run_at), "2026-03-01T09:00:00Z");

  auto disabled = manager_->DisableTask(view->id, clock_->Now());
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->enabled);
  EXPECT_FALSE(disabled->next_run_at.has_value());
  auto changed = publisher_->OfType("scheduler.task_changed");
  ASSERT_EQ(changed.size(), 4u);
  EXPECT_EQ(changed[2]["payload"]["changeType"], "enabled");
  EXPECT_EQ(changed[3]["payload"]["changeType"], "disabled");
  EXPECT_FALSE(manager_->DisableTask("nobody", clock_->Now()).has_value());
  EXPECT_TRUE(IsError(manager_->AnalyzeTask("nobody").error(), db::kNotFound));
}

TEST_F(SchedulerTest, ManualRunOfADisabledTask) {
  auto view = manager_->CreateTask(clock_->Now(), Request("by hand"));
  ASSERT_TRUE(view.has_value());
  const std::string fp = scheduler::ScriptFingerprint(view->script, view->script_version);
  executor_->SetResult({false, "went wrong"});
  auto ran = manager_->RunTask(Context::Background(), view->id, fp);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->last_run_result, "went wrong");
  EXPECT_EQ(ran->last_run_at, clock_->Now());
  EXPECT_FALSE(ran->next_run_at.has_value());
  auto executed = publisher_->OfType("scheduled_task_executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["payload"]["manuallyTriggered"], true);

  auto stale = manager_->RunTask(Context::Background(), view->id, "0123");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(IsError(stale.error(), db::kRevisionConflict));
}

TEST_F(SchedulerTest, ManualRunEndsWithItsCaller) {
  auto view = manager_->CreateTask(clock_->Now(), Request("abandoned"));
  ASSERT_TRUE(view.has_value());
  const std::string fp = scheduler::ScriptFingerprint(view->script, view->script_version);
  executor_->Hold();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread client([&, cancel = cancel] {
    ASSERT_TRUE(executor_->AwaitEntered(1));
    cancel();
  });
  auto ran = manager_->RunTask(ctx, view->id, fp);
  client.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->last_run_result, "interrupted: execution canceled");
}

TEST_F(SchedulerTest, StopEndsAManualRun) {
  auto view = manager_->CreateTask(clock_->Now(), Request("cut"));
  ASSERT_TRUE(view.has_value());
  const std::string fp = scheduler::ScriptFingerprint(view->script, view->script_version);
  executor_->Hold();
  std::thread stopper([&] {
    ASSERT_TRUE(executor_->AwaitEntered(1));
    manager_->Stop();
  });
  auto ran = manager_->RunTask(Context::Background(), view->id, fp);
  stopper.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->last_run_result, "interrupted: scheduler stopped");
}

}  // namespace
}  // namespace vesk::testing
