// The engine: the loop, the claim and execution of a run, the outcome and its messages.
#include "scheduler/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "scheduler/engine_fixture.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// Checks what the scheduler's loop and manual runs leave in the store and what they publish. A
// test makes a task due, starts the loop, sets off a pass with Wake or the clock, and waits for a
// message, an executor entry or a stored text, because the loop works on its own thread. Holding
// the executor or the publisher freezes a run at a known point, where a stop, a deletion or a
// second claim can be placed. For a stored outcome scheduled_task_executed comes before
// scheduler.task_changed, so waiting for the latter covers both.
TEST_F(SchedulerTest, TaskDueAtStartRunsAtTheFirstTick) {
  auto task = DueTask("due");
  StartLoop();
  // The task is already due, yet Start makes no pass: the loop is asleep by now, so both counts
  // are settled.
  EXPECT_EQ(executor_->Entered(), 0);
  EXPECT_EQ(tasks_->due_lists.load(), 0);
  const Time start = clock_->Now() + kTick;
  clock_->Advance(kTick);
  ASSERT_TRUE(publisher_->AwaitCount("scheduler.task_changed", 1));
  auto executed = publisher_->OfType("scheduled_task_executed");
  ASSERT_EQ(executed.size(), 1u);
  const JSONValue& p = executed[0]["payload"];
  EXPECT_EQ(p["taskId"], task.id);
  EXPECT_EQ(p["success"], true);
  EXPECT_EQ(p["message"], "done");
  EXPECT_EQ(p["persisted"], true);
  EXPECT_EQ(p["manuallyTriggered"], false);
  EXPECT_FALSE(p.contains("skipped"));
  EXPECT_EQ(p["executedAt"], ToTS(start));
  EXPECT_EQ(executed[0]["serverId"], "local-runtime");
  EXPECT_EQ(executed[0]["id"].get<std::string>().size(), 36u);

  auto stored = Stored(task.id);
  EXPECT_EQ(stored.last_run_result, "success");
  EXPECT_EQ(stored.last_run_at, start);
  // 08:05:39 on 2026-03-01: the next 08:00 is tomorrow.
  EXPECT_EQ(ToTS(*stored.next_run_at), "2026-03-02T08:00:00Z");
  auto changed = publisher_->OfType("scheduler.task_changed");
  EXPECT_EQ(changed[0]["payload"]["changeType"], "updated");
  EXPECT_EQ(changed[0]["payload"]["task"]["lastRunResult"], "success");
}

TEST_F(SchedulerTest, ClaimedRowIsRecoveredAtStart) {
  auto task = DueTask("cut off");
  const Time claimed_at = clock_->Now();
  // Claiming straight in the store leaves the row as a process that died in mid-run would:
  // claimed, with nobody to finish it.
  auto claim = db::ClaimScheduledTaskRun(*store_, task.id, task.next_run_at, claimed_at, false,
                                         task.script, task.script_version);
  ASSERT_TRUE(claim.has_value() && claim->claimed);
  // Five minutes apart, the claim and the recovery can be told from each other: last_run_at below
  // has to be the time of the claim.
  clock_->Advance(5min);
  StartLoop();
  auto stored = Stored(task.id);
  EXPECT_EQ(stored.last_run_result, "interrupted: server restarted during execution");
  EXPECT_EQ(stored.last_run_at, claimed_at);
  EXPECT_EQ(stored.next_run_at, task.next_run_at);
  // Due again at the first pass.
  manager_->Wake();
  ASSERT_TRUE(publisher_->AwaitCount("scheduler.task_changed", 1));
  EXPECT_EQ(Stored(task.id).last_run_result, "success");
}

TEST_F(SchedulerTest, PassAndManualRunRacingClaimExactlyOnce) {
  auto task = DueTask("raced");
  StartLoop();
  int manual_wins = 0;
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE(round);
    // Held before the task is due, so that whichever run claims it keeps it until the other
    // has tried.
    executor_->Hold();
    // The round before moved the task to tomorrow; the script stays the same, so its fingerprint
    // still matches.
    db::ScheduledTaskUpsertInput in{.name = task.name,
                                    .script = task.script,
                                    .script_version = task.script_version,
                                    .enabled = true,
                                    .recurrence_type = "daily",
                                    .recurrence_at = "08:00",
                                    .recurrence_timezone = "UTC",
                                    .next_run_at = clock_->Now() - 1min};
    ASSERT_TRUE(db::UpdateScheduledTask(*store_, task.id, in, clock_->Now()).has_value());
    // Declared before the thread that writes it, so that it outlives the thread on an early
    // return; it is read only after join.
    Result<scheduler::ScheduledTaskView> manual = Fail(Error("not run"));
    std::jthread runner(
        [&] { manual = manager_->RunTask(Context::Background(), task.id, Fingerprint(task)); });
    // Read before any join, after which get_id no longer names the thread.
    const std::thread::id runner_id = runner.get_id();
    manager_->Wake();
    const bool entered = executor_->AwaitEntered(round);
    if (!entered) executor_->Release();  // so that the runner ends before the test returns
    ASSERT_TRUE(entered);
    // A manual run executes on the thread that called RunTask, so the thread id tells which side
    // won the claim.
    if (executor_->LastThread() == runner_id) {
      executor_->Release();
      runner.join();
      ASSERT_TRUE(manual.has_value()) << manual.error().message();
      ++manual_wins;
    } else {
      // The loop holds the run: the manual run must lose while it does.
      runner.join();
      // The gate is still closed here, so the manual run was turned away without waiting for the
      // loop's run to end.
      ASSERT_FALSE(manual.has_value());
      EXPECT_TRUE(IsError(manual.error(), db::kRevisionConflict)) << manual.error().message();
      executor_->Release();
    }
    ASSERT_TRUE(publisher_->AwaitCount("scheduled_task_executed", round));
    EXPECT_EQ(executor_->Entered(), round);
    // Gives the next round a due time of its own, one second after this one's.
    clock_->Advance(1s);
  }
  // Whatever is still pending runs nothing more: the run moved the next run to tomorrow.
  manager_->Wake();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(executor_->Entered(), 40);
  EXPECT_EQ(publisher_->OfType("scheduled_task_executed").size(), 40u);
  // Which side wins depends on thread timing, so the split is recorded and not asserted.
  RecordProperty("manual_wins", manual_wins);
}

// The loop's run stored its outcome and still publishes it when a manual run claims the task:
// the manual run executes, as nothing overlaps any more.
TEST_F(SchedulerTest, ARunClaimedRightAfterTheLastOutcomeWasStoredExecutes) {
  auto task = DueTask("back to back");
  // Held before the loop starts, so the first run stops inside its broadcast, with its outcome
  // already stored.
  publisher_->Hold();
  StartLoop();
  manager_->Wake();
  ASSERT_TRUE(publisher_->AwaitHeld());
  EXPECT_EQ(Stored(task.id).last_run_result, "success");
  Result<scheduler::ScheduledTaskView> manual = Fail(Error("not run"));
  std::jthread runner(
      [&] { manual = manager_->RunTask(Context::Background(), task.id, Fingerprint(task)); });
  // Entry 1 was the loop's run, entry 2 is the manual one. The answer is checked only after the
  // release, because the manual run's own broadcast would otherwise block the join.
  const bool entered = executor_->AwaitEntered(2);
  publisher_->Release();
  runner.join();
  EXPECT_TRUE(entered);
  ASSERT_TRUE(manual.has_value()) << manual.error().message();
  ASSERT_TRUE(publisher_->AwaitCount("scheduled_task_executed", 2));
  for (const auto& m : publisher_->OfType("scheduled_task_executed")) {
    EXPECT_EQ(m["payload"]["success"], true);
    EXPECT_FALSE(m["payload"].contains("skipped"));
  }
}

TEST_F(SchedulerTest, StopDuringRunRecordsInterruptedAndReturnsAfterIt) {
  auto task = DueTask("long");
  executor_->Hold();
  StartLoop();
  manager_->Wake();
  ASSERT_TRUE(executor_->AwaitEntered(1));
  // The gate stays closed, so only the run's context can end it. Stop ends that context and
  // returns after the outcome is stored and published, which is why nothing is waited for below.
  manager_->Stop();
  auto stored = Stored(task.id);
  EXPECT_EQ(stored.last_run_result, "interrupted: scheduler stopped");
  // Left due: the next start runs it again.
  EXPECT_EQ(stored.next_run_at, task.next_run_at);
  auto executed = publisher_->OfType("scheduled_task_executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["payload"]["success"], false);
  EXPECT_EQ(executed[0]["payload"]["message"], "interrupted: scheduler stopped");
  // Stopped for good: a manual run is refused, a second Start does nothing.
  auto run = manager_->RunTask(Context::Background(), task.id, Fingerprint(task));
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(IsError(run.error(), scheduler::kSchedulerStopping));
  EXPECT_TRUE(manager_->Start().has_value());
}

TEST_F(SchedulerTest, DeleteDuringRunDiscardsTheOutcome) {
  auto task = DueTask("deleted");
  executor_->Hold();
  StartLoop();
  std::string log;
  SetLogSinkForTesting([&log](std::string_view line) { log += line; });
  manager_->Wake();
  ASSERT_TRUE(executor_->AwaitEntered(1));
  // The deletion goes through while the run still holds its claim, and its message is published
  // before the run's.
  ASSERT_TRUE(manager_->DeleteTask(task.id).has_value());
  executor_->Release();
  ASSERT_TRUE(publisher_->AwaitCount("scheduled_task_executed", 1));
  // The message alone does not show that the loop is done logging; once it sleeps, the sink and
  // the string it writes to can be let go.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  SetLogSinkForTesting(nullptr);
  auto messages = publisher_->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["payload"]["changeType"], "deleted");
  EXPECT_FALSE(messages[0]["payload"].contains("task"));
  const JSONValue& p = messages[1]["payload"];
  EXPECT_EQ(p["persisted"], false);
  EXPECT_EQ(p["success"], false);
  EXPECT_EQ(p["message"], "execution result discarded because the scheduled task changed");
  EXPECT_NE(log.find("ERROR execute scheduled task taskId=" + task.id), std::string::npos) << log;
}

TEST_F(SchedulerTest, ThreeChangesDuringAPassGiveOneMorePass) {
  DueTask("busy");
  executor_->Hold();
  StartLoop();
  manager_->Wake();
  ASSERT_TRUE(executor_->AwaitEntered(1));
  for (const char* name : {"a", "b", "c"}) {
    db::ScheduledTaskUpsertInput req{.name = name, .script = "log(1)"};
    req.recurrence_type = "daily";
    ASSERT_TRUE(manager_->CreateTask(clock_->Now(), req).has_value());
  }
  executor_->Release();
  ASSERT_TRUE(publisher_->AwaitCount("scheduled_task_executed", 1));
  // Asleep with no wake-up pending: the passes are over.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // One for the pass under way and one for all three changes; a pass for each would give 4.
  EXPECT_EQ(tasks_->due_lists.load(), 2);
}

TEST_F(SchedulerTest, LongOutcomeIsCutOnACharacterBoundary) {
  auto task = DueTask("long text");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\u20ac";  // 3 bytes each
  ASSERT_EQ(text.size(), 600u);
  // A failure, since its text is what gets stored; a success would store just the word success.
  executor_->SetResult({false, text});
  StartLoop();
  manager_->Wake();
  ASSERT_TRUE(publisher_->AwaitCount("scheduler.task_changed", 1));
  const std::string stored = Stored(task.id).last_run_result;
  // 498 bytes are 166 whole characters of 3 bytes; the next one would end at 501.
  EXPECT_EQ(stored, text.substr(0, 498));
  EXPECT_TRUE(ValidUTF8(stored));
  EXPECT_EQ(publisher_->OfType("scheduled_task_executed")[0]["payload"]["message"], stored);
}

TEST_F(SchedulerTest, OutcomeTextsAndOnceTasks) {
  struct Case {
    const char* name;
    const char* type;
    eventing::ScriptExecutionResult result;
    const char* stored;
    const char* published;
    bool has_next;
  };
  // Text is trimmed first, so a lone space counts as empty and gets a default. A daily task keeps
  // a next run either way; a once task loses it on success and keeps one after a failure.
  const Case cases[] = {
      {"trimmed", "daily", {true, "  all good \n"}, "success", "all good", true},
      {"empty failure",
       "daily",
       {false, " "},
       "scheduled script failed",
       "scheduled script failed",
       true},
      {"once done", "once", {true, ""}, "success", "success", false},
      {"once failed", "once", {false, "boom"}, "boom", "boom", true},
  };
  StartLoop();
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = DueTask(c.name, c.type);
    executor_->SetResult(c.result);
    manager_->Wake();
    // Messages pile up over the whole test, so the expected count grows by one per case: the third
    // case waits for 3 of each type.
    ASSERT_TRUE(publisher_->AwaitCount("scheduled_task_executed", ++runs));
    ASSERT_TRUE(publisher_->AwaitCount("scheduler.task_changed", runs));
    auto stored = Stored(task.id);
    EXPECT_EQ(stored.last_run_result, c.stored);
    EXPECT_EQ(publisher_->OfType("scheduled_task_executed").back()["payload"]["message"],
              c.published);
    EXPECT_EQ(stored.next_run_at.has_value(), c.has_next);
  }
}

TEST_F(SchedulerTest, OutcomeThatCannotBeStored) {
  auto task = DueTask("unstorable");
  StartLoop();
  // Only the normal way to store an outcome fails; marking the run as interrupted still works.
  tasks_->fail_run_results = true;
  manager_->Wake();
  ASSERT_TRUE(publisher_->AwaitCount("scheduler.task_changed", 1));
  // Released instead, as a failed run.
  EXPECT_EQ(Stored(task.id).last_run_result, "execution result persistence failed");
  auto p = publisher_->OfType("scheduled_task_executed")[0]["payload"];
  // Persisted speaks of the failure text that did reach the store, not of the executor's result.
  EXPECT_EQ(p["persisted"], true);
  EXPECT_EQ(p["success"], false);

  // When the release fails too, the run is announced as not persisted and left claimed. (The
  // first task, released with its next run unchanged, is due again as well.)
  tasks_->fail_marks = true;
  auto other = DueTask("unstorable too");
  manager_->Wake();
  // Searches by task id, because the first task runs again and publishes too; null means not
  // announced yet.
  auto announced = [&] {
    for (const auto& m : publisher_->OfType("scheduled_task_executed")) {
      if (m["payload"]["taskId"] == other.id) return m["payload"];
    }
    return JSONValue();
  };
  ASSERT_TRUE(Eventually([&] { return !announced().is_null(); }));
  p = announced();
  EXPECT_EQ(p["persisted"], false);
  EXPECT_EQ(p["message"], "execution result could not be persisted");
}

TEST_F(SchedulerTest, NoPublisherStillRecords) {
  manager_ = std::make_unique<scheduler::Manager>(
      tasks_, nullptr, executor_, scheduler::ManagerOptions{.clock = clock_, .tick = kTick});
  auto task = DueTask("quiet");
  StartLoop();
  manager_->Wake();
  // With no messages to count, the store is polled.
  ASSERT_TRUE(Eventually([&] { return Stored(task.id).last_run_result == "success"; }));
}

// An executor that throws on its first run, as a library deep in a script run might.
class ThrowingOnceExecutor final : public eventing::ScheduledScriptExecutor {
 public:
  eventing::ScriptAnalysis AnalyzeScheduledScript(std::string_view, std::string_view) override {
    eventing::ScriptAnalysis a;
    a.ok = true;
    return a;
  }
  eventing::ScriptExecutionResult ExecuteScheduledScript(const ContextPtr&, std::string_view,
                                                         std::string_view) override {
    // fetch_add returns the value before the addition, so call 1 sees 0 and throws, and call 2
    // sees 1 and succeeds.
    if (runs_.fetch_add(1) == 0) throw std::runtime_error("executor threw");
    return {true, "done"};
  }

 private:
  std::atomic<int> runs_{0};
};

// A run that throws is recorded with the exception's text and lets go of its task: the loop
// goes on, the task runs again, and the scheduler still stops.
TEST_F(SchedulerTest, ARunThatThrowsIsRecordedAndTheTaskRunsAgain) {
  manager_ = std::make_unique<scheduler::Manager>(
      tasks_, publisher_, std::make_shared<ThrowingOnceExecutor>(),
      scheduler::ManagerOptions{.clock = clock_, .tick = kTick});
  auto task = DueTask("throws once");
  StartLoop();
  manager_->Wake();
  ASSERT_TRUE(Eventually(
      [&] { return Stored(task.id).last_run_result == "unexpected failure: executor threw"; }));
  // The clock has not moved and nobody set a new due time, so a second run shows that the failed
  // one left the task due.
  manager_->Wake();
  ASSERT_TRUE(Eventually([&] { return Stored(task.id).last_run_result == "success"; }));
  manager_->Stop();
}

TEST_F(SchedulerTest, NoExecutorFailsTheRun) {
  // The run is still claimed and recorded without an executor; the fixture's executor_ stays idle.
  manager_ = std::make_unique<scheduler::Manager>(
      tasks_, publisher_, nullptr, scheduler::ManagerOptions{.clock = clock_, .tick = kTick});
  auto task = DueTask("no executor");
  StartLoop();
  manager_->Wake();
  ASSERT_TRUE(publisher_->AwaitCount("scheduler.task_changed", 1));
  EXPECT_EQ(Stored(task.id).last_run_result, "scheduled script executor is unavailable");
}

}  // namespace
}  // namespace vesk::testing
