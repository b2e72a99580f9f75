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
using db::ScheduledTaskUpsertInput;

// The baseline request of these tests: a script the fixture's executor accepts and a daily run at
// 09:00. Fields not set here keep the struct's defaults, among them enabled, which the tests below
// count on being false. The time stays 09:00 whatever type is passed, so a test that changes one
// field knows which one caused the result.
ScheduledTaskUpsertInput Request(std::string name, std::string type = "daily") {
  ScheduledTaskUpsertInput req{.name = std::move(name), .script = "log(1)"};
  req.recurrence_type = std::move(type);
  req.recurrence_at = "09:00";
  return req;
}

// The fingerprint is the hash of the normalised version, one zero byte and the script, in that
// order. The other tests use it as the proof of which script a caller has seen.
TEST(ScriptFingerprintTest, VersionZeroByteScript) {
  // The length 6 is needed: "NS.v1" has five characters and the sixth byte is the separator.
  // Without it the string would end at the zero byte and only five bytes would be hashed. The
  // empty script adds nothing after the separator.
  EXPECT_EQ(scheduler::ScriptFingerprint("", "NS.v1"), Sha256Hex(std::string("NS.v1\0", 6)));
  // A blank version is normalised before hashing, so it can't yield a fingerprint of its own.
  EXPECT_EQ(scheduler::ScriptFingerprint("", "  "), scheduler::ScriptFingerprint("", "NS.v1"));
  // The old version name is recognised after trimming and in this letter case too; the table below
  // feeds it as "QOR5.v2" with the same outcome.
  EXPECT_EQ(scheduler::NormalizeScriptVersion(" QOR5.V2 "), "NS.v1");
  // Other names are only trimmed. Their letter case survives, so "ns.V1" doesn't become "NS.v1".
  EXPECT_EQ(scheduler::NormalizeScriptVersion(" ns.V1 "), "ns.V1");
}

// Creating a task cleans up what it can instead of refusing it: a blank name is stored as empty,
// and an unknown zone as UTC. Even an enabled weekly rule without days is accepted, but it gets no
// next run.
TEST_F(SchedulerTest, CreateStoresTheNormalisedRequest) {
  struct Case {
    const char* name;
    ScheduledTaskUpsertInput req;
    std::string stored_name, version, zone;
    // True needs both an enabled task and a rule that yields a time; of the rows below only
    // "enabled" has both.
    bool has_next;
  };
  // Each call edits a fresh copy of the same padded request, so a row differs from the first one
  // only in what its lambda sets.
  auto with = [](auto edit) {
    ScheduledTaskUpsertInput r = Request("  Nightly  ");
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
      {"zone with space", with([](auto& r) { r.recurrence_timezone = "UTC "; }), "Nightly", "NS.v1",
       "UTC", false},
      {"unknown zone", with([](auto& r) { r.recurrence_timezone = "Mars/Base"; }), "Nightly",
       "NS.v1", "UTC", false},
      {"enabled", with([](auto& r) { r.enabled = true; }), "Nightly", "NS.v1", "UTC", true},
      {"weekly without days", with([](auto& r) {
         r.enabled = true;
         r.recurrence_type = "weekly";
       }),
       "Nightly", "NS.v1", "UTC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = manager_->CreateTask(clock_->Now(), c.req);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    // The stored copy is checked rather than the returned view, and the view is then compared with
    // it, so the two can't drift apart unnoticed.
    auto stored = Stored(view->task.id);
    EXPECT_EQ(stored.name, c.stored_name);
    EXPECT_EQ(stored.script_version, c.version);
    EXPECT_EQ(stored.recurrence_timezone, c.zone);
    EXPECT_EQ(stored.next_run_at.has_value(), c.has_next);
    EXPECT_EQ(view->task.next_run_at, stored.next_run_at);
    // A task that has not run yet has an empty result.
    EXPECT_EQ(stored.last_run_result, "");
  }
  auto changed = publisher_->OfType("scheduler.task_changed");
  // One message per created task. The size is asserted first because the lines after it index into
  // the list.
  ASSERT_EQ(changed.size(), std::size(cases));
  EXPECT_EQ(changed[0]["payload"]["changeType"], "created");
  EXPECT_EQ(changed[0]["payload"]["task"]["name"], "Nightly");
}

// Every refusal here must come before any write or message; the empty list and the empty publisher
// at the end prove that for all of them together.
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
  // Deleting an unknown id is an error, not a silent success.
  auto deleted = manager_->DeleteTask("nobody");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(IsError(deleted.error(), db::kNotFound));
  auto listed = manager_->ListTasks();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(publisher_->Messages().empty());
}

// A refused request reports all its bad fields at once, while the error still matches the kind of
// the first one. With script "invalid()" and an empty type, the kind is kScheduledScriptInvalid
// and the fields hold both the script and the recurrence message.
TEST_F(SchedulerTest, FieldRefusalsNameEveryField) {
  struct Case {
    const char* name;
    std::string script, type;
    const ErrorKind* first;
    scheduler::TaskFieldErrors fields;
  };
  const Case cases[] = {
      {"script",
       "invalid()",
       "daily",
       &scheduler::kScheduledScriptInvalid,
       {{"script", "unknown function invalid"}}},
      {"type",
       "log(1)",
       "hourly",
       &scheduler::kInvalidRecurrenceType,
       {{"recurrence", "recurrence type must be once, daily, weekly, monthly or cron"}}},
      {"both",
       "invalid()",
       "",
       &scheduler::kScheduledScriptInvalid,
       {{"script", "unknown function invalid"},
        {"recurrence", "recurrence type must be once, daily, weekly, monthly or cron"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The update needs a task that exists, so that the input is the only thing left to refuse.
    auto created = manager_->CreateTask(clock_->Now(), Request("x"));
    ASSERT_TRUE(created.has_value());
    auto input = Request("x", c.type);
    input.script = c.script;
    // Both calls finish before the loop body starts; create and update must give the same answer
    // for the same input.
    for (auto refused : {manager_->CreateTask(clock_->Now(), input),
                         manager_->UpdateTask(created->task.id, clock_->Now(), input)}) {
      ASSERT_FALSE(refused.has_value());
      // One error answers to two kinds: the general one for any invalid task and the specific one
      // checked next.
      EXPECT_TRUE(IsError(refused.error(), scheduler::kScheduledTaskInvalid));
      EXPECT_TRUE(IsError(refused.error(), *c.first));
      const auto* fields = refused.error().As<scheduler::TaskFieldErrors>();
      // Stop here on null, since the next line dereferences the pointer.
      ASSERT_NE(fields, nullptr);
      EXPECT_EQ(*fields, c.fields);
    }
  }
}

// Creating, updating, enabling and running each check the caller's grants against what the script
// needs, so a task stored by a permitted caller can't be started by another one.
TEST_F(SchedulerTest, ACallerMustHoldWhatTheScriptNeeds) {
  const script::PermissionGrants without = [](std::string_view) { return false; };
  // Grants exactly the one permission that gs_stop() needs here, so a check for any other name
  // would fail the test.
  const script::PermissionGrants with = [](std::string_view p) { return p == "server.stop"; };
  auto stopping = Request("stops");
  stopping.script = "gs_stop()";
  // A blank permission (the fake's "log") needs nothing.
  auto plain = manager_->CreateTask(clock_->Now(), Request("logs"), without);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  auto refused = manager_->CreateTask(clock_->Now(), stopping, without);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), script::kScriptCapabilityForbidden));
  refused = manager_->UpdateTask(plain->task.id, clock_->Now(), stopping, without);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), script::kScriptCapabilityForbidden));
  // The refused update must leave the old script in place.
  EXPECT_EQ(Stored(plain->task.id).script, "log(1)");
  // The capability is checked before the look-up, the script's validity before both.
  refused = manager_->UpdateTask("nobody", clock_->Now(), stopping, without);
  EXPECT_TRUE(IsError(refused.error(), script::kScriptCapabilityForbidden));
  EXPECT_TRUE(IsError(manager_->UpdateTask("nobody", clock_->Now(), stopping, with).error(),
                      db::kNotFound));

  // Stored by someone who could; enabled and run only by who can.
  auto task = manager_->CreateTask(clock_->Now(), stopping, with);
  ASSERT_TRUE(task.has_value()) << task.error().message();
  const std::string id = task->task.id;
  EXPECT_TRUE(IsError(manager_->EnableTask(id, clock_->Now(), without).error(),
                      script::kScriptCapabilityForbidden));
  EXPECT_TRUE(IsError(manager_->RunTask(Context::Background(), id, without).error(),
                      script::kScriptCapabilityForbidden));
  EXPECT_FALSE(Stored(id).enabled);
  // The refusal has to come before execution: the executor was never entered. The count of 1 after
  // the permitted run below confirms that only that run got through.
  EXPECT_EQ(executor_->Entered(), 0);
  EXPECT_TRUE(IsError(manager_->EnableTask("nobody", clock_->Now(), with).error(), db::kNotFound));
  auto enabled = manager_->EnableTask(id, clock_->Now(), with);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_TRUE(enabled->task.enabled);
  auto ran = manager_->RunTask(Context::Background(), id, with);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(executor_->Entered(), 1);

  // A stored script that no longer analyses ok is refused before the caller is looked at.
  auto broken = InsertTask("broken", std::nullopt, "daily", false);
  // The script is changed directly in the database because the manager would refuse to store it.
  // The caller below holds no permission, yet the error names the script, which shows the order of
  // the checks.
  Exec("UPDATE scheduled_tasks SET script = 'invalid()' WHERE id = ?", {broken.id});
  EXPECT_TRUE(IsError(manager_->EnableTask(broken.id, clock_->Now(), without).error(),
                      scheduler::kScheduledScriptInvalid));
}

// Without an executor nothing can judge a script, so analysis fails with a diagnostic of its own.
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
  // The same request succeeds with the fixture's manager, so the missing executor alone causes
  // this refusal.
  auto created = bare.CreateTask(clock_->Now(), Request("x"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(IsError(created.error(), scheduler::kScheduledScriptInvalid));
}

// Enabling with a fingerprint succeeds only if the script is still the one the caller saw. A stale
// value gives a revision conflict and leaves the task disabled.
TEST_F(SchedulerTest, EnableNeedsTheCurrentFingerprint) {
  auto view = manager_->CreateTask(clock_->Now(), Request("t"));
  ASSERT_TRUE(view.has_value());
  // Taken before the edit from log(1) to log(2), which makes it stale.
  const std::string old_fp =
      scheduler::ScriptFingerprint(view->task.script, view->task.script_version);
  auto edit = Request("t");
  edit.script = "log(2)";
  ASSERT_TRUE(manager_->UpdateTask(view->task.id, clock_->Now(), edit).has_value());
  auto enabled = manager_->EnableTask(view->task.id, old_fp, clock_->Now());
  ASSERT_FALSE(enabled.has_value());
  EXPECT_TRUE(IsError(enabled.error(), db::kRevisionConflict));
  EXPECT_FALSE(Stored(view->task.id).enabled);

  auto analysis = manager_->AnalyzeTask(view->task.id);
  ASSERT_TRUE(analysis.has_value());
  // Analysing the stored task hands out the current fingerprint, so analyse then enable is the way
  // past the conflict.
  enabled = manager_->EnableTask(view->task.id, analysis->fingerprint, clock_->Now());
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_TRUE(enabled->task.enabled);
  // 08:05:09 now, 09:00 today.
  EXPECT_EQ(ToTS(*enabled->task.next_run_at), "2026-03-01T09:00:00Z");

  auto disabled = manager_->DisableTask(view->task.id, clock_->Now());
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->task.enabled);
  // Disabling also clears the next run.
  EXPECT_FALSE(disabled->task.next_run_at.has_value());
  auto changed = publisher_->OfType("scheduler.task_changed");
  // Created, edited, enabled, disabled: the conflicting enable published nothing, so the last two
  // sit at indexes 2 and 3.
  ASSERT_EQ(changed.size(), 4u);
  EXPECT_EQ(changed[2]["payload"]["changeType"], "enabled");
  EXPECT_EQ(changed[3]["payload"]["changeType"], "disabled");
  EXPECT_FALSE(manager_->DisableTask("nobody", clock_->Now()).has_value());
  EXPECT_TRUE(IsError(manager_->AnalyzeTask("nobody").error(), db::kNotFound));
}

// A manual run neither needs the task enabled nor schedules it: there is still no next run
// afterwards.
TEST_F(SchedulerTest, ManualRunOfADisabledTask) {
  auto view = manager_->CreateTask(clock_->Now(), Request("by hand"));
  ASSERT_TRUE(view.has_value());
  const std::string fp = scheduler::ScriptFingerprint(view->task.script, view->task.script_version);
  // A script that fails is not an error of RunTask. The call returns a view, and the failure text
  // ends up in last_run_result.
  executor_->SetResult({false, "went wrong"});
  auto ran = manager_->RunTask(Context::Background(), view->task.id, fp);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->task.last_run_result, "went wrong");
  EXPECT_EQ(ran->task.last_run_at, clock_->Now());
  EXPECT_FALSE(ran->task.next_run_at.has_value());
  auto executed = publisher_->OfType("scheduled_task_executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["payload"]["manuallyTriggered"], true);

  auto stale = manager_->RunTask(Context::Background(), view->task.id, "0123");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(IsError(stale.error(), db::kRevisionConflict));
}

// Cancelling the caller's context ends the run, but RunTask still returns a view with the
// interruption recorded as the result.
TEST_F(SchedulerTest, ManualRunEndsWithItsCaller) {
  auto view = manager_->CreateTask(clock_->Now(), Request("abandoned"));
  ASSERT_TRUE(view.has_value());
  const std::string fp = scheduler::ScriptFingerprint(view->task.script, view->task.script_version);
  // The executor has to stay inside the script, or the run could finish before the cancel arrives.
  executor_->Hold();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // RunTask blocks this thread, so the cancel comes from a second one. The init-capture copies the
  // structured binding into an ordinary variable.
  std::thread client([&, cancel = cancel] {
    // Waits until the run has entered the executor; an earlier cancel would test a run that never
    // started.
    ASSERT_TRUE(executor_->AwaitEntered(1));
    cancel();
  });
  auto ran = manager_->RunTask(ctx, view->task.id, fp);
  // Join before any assertion that may return: destroying a joinable thread terminates the
  // process.
  client.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->task.last_run_result, "interrupted: execution canceled");
}

// As above, but Stop ends the run. The background context is never cancelled, and the result text
// tells the two causes apart.
TEST_F(SchedulerTest, StopEndsAManualRun) {
  auto view = manager_->CreateTask(clock_->Now(), Request("cut"));
  ASSERT_TRUE(view.has_value());
  const std::string fp = scheduler::ScriptFingerprint(view->task.script, view->task.script_version);
  executor_->Hold();
  std::thread stopper([&] {
    ASSERT_TRUE(executor_->AwaitEntered(1));
    manager_->Stop();
  });
  auto ran = manager_->RunTask(Context::Background(), view->task.id, fp);
  stopper.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->task.last_run_result, "interrupted: scheduler stopped");
}

}  // namespace
}  // namespace vesk::testing
