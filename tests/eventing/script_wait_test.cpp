// Script waits: the coordinator's admission, caps, cancellation and shutdown, and the `wait`
// built-in's limits, preview note and globals around a pause.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run_script.h"
#include "script/wait.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::eventing {

using script::kWaitCancelledDuringShutdown;
using script::kWaitCapacityFullMessage;
using script::kWaitShuttingDownMessage;
using script::NewScriptExecLimits;
using script::ScriptExecState;
using script::WaitCoordinator;

namespace {

using namespace std::chrono_literals;
using testing::RunOptions;
using testing::RunScript;
using vesk::testing::FakeClock;
using vesk::testing::Scaled;

// Collects what the coordinator reports about ended waits, one "id|message" line per report. The
// pauses run on threads of their own, so both methods take the mutex.
struct Drops {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string_view id, std::string_view message) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(id) + "|" + std::string(message));
  }
  // Returns a copy and leaves the lines in place, so a second call sees the earlier lines again.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class WaitCoordinatorTest : public ::testing::Test {
 protected:
  // The clock and the drop log are declared before the coordinator because members are initialized
  // in declaration order and its initializer reads both.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Drops> drops_ = std::make_shared<Drops>();
  // The callback holds its own shared_ptr to the log rather than `this`, so the log lives as long
  // as the callback does.
  WaitCoordinator waits_{
      clock_, [drops = drops_](std::string_view id, std::string_view m) { drops->Add(id, m); }};

  // A pause on a thread of its own; its outcome arrives in the future.
  std::future<Status> Pause(std::string id, Duration d, ContextPtr ctx = Context::Background()) {
    // The async policy forces a real thread. A deferred launch would not enter Sleep until get(),
    // and AwaitSleepers would wait for a sleeper that never comes.
    return std::async(std::launch::async,
                      [this, id = std::move(id), d, ctx] { return waits_.Sleep(ctx, id, d); });
  }
};

TEST_F(WaitCoordinatorTest, APauseEndsWhenTheClockPassesIt) {
  auto paused = Pause("d1", 250ms);
  // The clock may move only once the pause is asleep on it; advancing earlier would race with the
  // start of the sleep.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(waits_.Pending(), 1);
  EXPECT_EQ(waits_.PendingFor("d1"), 1);
  clock_->Advance(250ms);
  EXPECT_TRUE(paused.get().has_value());
  EXPECT_EQ(waits_.Pending(), 0);
  EXPECT_EQ(waits_.PendingFor("d1"), 0);
  // A pause that runs to its end reports nothing to the drop callback, unlike the cancelled ones
  // below.
  EXPECT_TRUE(drops_->Take().empty());
}

TEST_F(WaitCoordinatorTest, CancelledContextWakesThePauseAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto paused = Pause("d1", 60s, ctx);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // The fake clock is never advanced here, so the 60 s pause can end only through its context.
  cancel();
  Status st = paused.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kContextCanceled));
  EXPECT_EQ(drops_->Take(), std::vector<std::string>{"d1|Pending wait was cancelled."});
  EXPECT_EQ(waits_.Pending(), 0);
}

TEST_F(WaitCoordinatorTest, CapsPerDefinitionAndInAll) {
  std::vector<std::future<Status>> paused;
  for (int i = 0; i < 16; ++i) paused.push_back(Pause("busy", 60s));
  // All 16 must be admitted before the next call. That call runs on the test's own thread, and if
  // a slot were still free it would sleep on a clock nobody moves.
  ASSERT_TRUE(clock_->AwaitSleepers(16));
  Status refused = waits_.Sleep(Context::Background(), "busy", 1ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "wait(...) could not be scheduled because this event already has 16 suspended runs");
  // Another definition and runs without one are still admitted, up to 256 in all.
  for (int i = 0; i < 120; ++i) paused.push_back(Pause("d" + std::to_string(i % 10), 60s));
  // The total is 16 + 120 + 120 = 256. The ten numbered definitions hold 12 pauses each, below
  // their cap of 16, while the 120 with an empty id show that the per-definition cap does not
  // apply to them.
  for (int i = 0; i < 120; ++i) paused.push_back(Pause("", 60s));
  ASSERT_TRUE(clock_->AwaitSleepers(256, Scaled(std::chrono::milliseconds(30000))));
  EXPECT_EQ(waits_.Pending(), 256);
  // "other" has no pauses of its own, so this refusal comes from the total cap.
  Status full = waits_.Sleep(Context::Background(), "other", 1ms);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), kWaitCapacityFullMessage);

  // Shutdown is what wakes the 256 sleepers, since the clock has not moved.
  waits_.Shutdown();
  for (auto& p : paused) {
    Status st = p.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), kWaitCancelledDuringShutdown);
  }
  EXPECT_EQ(waits_.Pending(), 0);
  std::vector<std::string> drops = drops_->Take();
  // One line per admitted pause: the two refused calls above left none.
  EXPECT_EQ(drops.size(), 256u);
  // A line that begins with "|" has an empty id, which picks out the 120 pauses without a
  // definition.
  EXPECT_EQ(std::count(drops.begin(), drops.end(), "|Pending wait was cancelled during shutdown."),
            120);
  // Even a wait of zero length is refused once the coordinator has shut down.
  Status later = waits_.Sleep(Context::Background(), "d1", 0ms);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), kWaitShuttingDownMessage);
}

// The built-in in runs without a coordinator: the argument and the per-run limits.
TEST(EvalWaitTest, Refusals) {
  const struct {
    std::string script;
    // The expected error, or "" where the wait is accepted. 60000.9 passes although 60001 does
    // not, so a fraction above the limit is not counted, and a text with spaces around its number
    // is read as that number.
    std::string want;
  } cases[] = {
      {"wait(-1)", "line 1: wait(...) requires a non-negative number of milliseconds"},
      {"wait(\"abc\")", "line 1: wait(...) requires a numeric value"},
      {"wait(60001)", "line 1: wait(...) cannot exceed 1m0s per call"},
      {"wait(1000000000000000)", "line 1: wait(...) cannot exceed 1m0s per call"},
      {"wait(60000.9)", ""},
      {"wait(\" 250 \")", ""},
  };
  for (const auto& c : cases) {
    RunOptions options;
    // The pauses that are accepted happen in a preview, which does not sleep.
    options.prepare = [](ScriptExecState& state) { state.preview = true; };
    EXPECT_EQ(RunScript(c.script, options).error, c.want) << c.script;
  }
}

TEST(EvalWaitTest, SixteenPausesPerRun) {
  RunOptions options;
  options.prepare = [](ScriptExecState& state) { state.preview = true; };
  int64_t suspends = 0;
  options.after = [&](const ScriptExecState& state) { suspends = state.suspends; };
  std::string sixteen;
  // One wait per line, so the line number in an error is also the ordinal of the refused wait.
  for (int i = 0; i < 16; ++i) sixteen += "wait(0)\n";
  EXPECT_EQ(RunScript(sixteen, options).error, "");
  EXPECT_EQ(suspends, 16);
  EXPECT_EQ(RunScript(sixteen + "wait(0)\n", options).error,
            "line 17: wait(...) cannot be used more than 16 times in one run");
  EXPECT_EQ(suspends, 16);
}

TEST(EvalWaitTest, LifetimeOfAPausingRun) {
  auto clock = std::make_shared<FakeClock>();
  RunOptions options;
  options.prepare = [clock](ScriptExecState& state) {
    state.clock = clock;
    // The run has 5 s of its ten minutes left, so a wait of 10 s would end at 10m5s and is
    // refused.
    state.started_at = clock->Now() - 9min - 55s;
  };
  EXPECT_EQ(RunScript("wait(10000)", options).error,
            "line 1: wait(...) would exceed the 10m0s maximum script lifetime");
}

// A preview does not sleep, but the waits it notes count towards the lifetime beside the time it
// has run, as its run's sleeps and time do: ten minutes of waits pass only a preview that took no
// time at all; one that ran a millisecond is refused at the tenth wait, as its run is (a run's
// sleeps take at least their duration).
TEST(EvalWaitTest, APreviewRefusesTheWaitItsRunWouldRefuse) {
  struct Case {
    const char* name;
    Duration ran;  // what the preview's statements took before the waits
    std::string error;
  };
  const Case cases[] = {
      {"no time at all", Duration::zero(), ""},
      {"a millisecond", std::chrono::milliseconds(1),
       "line 10: wait(...) would exceed the 10m0s maximum script lifetime"},
  };
  std::string waits;
  for (int i = 0; i < 10; ++i) waits += "wait(60000)\n";
  for (const Case& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    RunOptions options;
    options.prepare = [&](ScriptExecState& state) {
      state.preview = true;
      state.clock = clock;
      // Moving the start back makes the preview appear to have run for `ran` without advancing the
      // clock.
      state.started_at = clock->Now() - c.ran;
    };
    EXPECT_EQ(RunScript(waits + "log(\"done\")", options).error, c.error) << c.name;
  }
  // Without a start (a bare evaluation), the noted waits alone count.
  RunOptions bare;
  bare.prepare = [](ScriptExecState& state) { state.preview = true; };
  EXPECT_EQ(RunScript(waits + "log(\"done\")", bare).error, "");
  // One millisecond beyond the full ten minutes is enough for a refusal, and the log after it is
  // not reached.
  EXPECT_EQ(RunScript(waits + "wait(1)\nlog(\"never\")", bare).error,
            "line 11: wait(...) would exceed the 10m0s maximum script lifetime");
}

TEST(EvalWaitTest, PreviewNotesAndCounts) {
  RunOptions options;
  options.prepare = [](ScriptExecState& state) { state.preview = true; };
  int64_t suspends = 0;
  options.after = [&](const ScriptExecState& state) { suspends = state.suspends; };
  testing::ScriptRun run = RunScript("wait(1500)\nwait(0)", options);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.outputs,
            "log:wait(1.5s) simulated; preview does not sleep|log:wait(0s) simulated; preview "
            "does not sleep");
  // A wait of zero still leaves its note and counts as a suspension.
  EXPECT_EQ(suspends, 2);
}

TEST(EvalWaitTest, FlushesAroundThePauseAndMovesTheDeadline) {
  auto clock = std::make_shared<FakeClock>();
  auto waits = std::make_shared<WaitCoordinator>(clock);
  std::vector<std::string> calls;
  RunOptions options;
  std::optional<SteadyTime> deadline_before, deadline_after;
  options.prepare = [&](ScriptExecState& state) {
    state.waits = waits;
    state.started_at = clock->Now();
    // The limits read the fake clock, so the deadline can be compared exactly, without real time
    // passing in between.
    state.limits = NewScriptExecLimits([clock] { return clock->SteadyNow(); });
    deadline_before = state.limits.deadline;
    // Records the clock's time at each flush, which tells a flush before the pause from one after
    // it.
    state.flush_globals = [&calls, clock](const ContextPtr&) -> Status {
      calls.push_back("flush@" + std::to_string(clock->SteadyNow().time_since_epoch().count()));
      return {};
    };
  };
  options.after = [&](const ScriptExecState& state) { deadline_after = state.limits.deadline; };
  const int64_t start = clock->SteadyNow().time_since_epoch().count();
  // The script blocks in its wait, so it needs another thread while this one moves the clock.
  auto run = std::async(std::launch::async, [&] { return RunScript("wait(2000)", options); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(2s);
  // get() also orders the threads: `calls` and `deadline_after` are written by the run without a
  // lock and are read only after it has returned.
  EXPECT_EQ(run.get().error, "");
  const int64_t end = start + std::chrono::nanoseconds(2s).count();
  // The globals are saved once before sleeping, at the start time, and once after waking, 2 s
  // later.
  EXPECT_EQ(calls, (std::vector<std::string>{"flush@" + std::to_string(start),
                                             "flush@" + std::to_string(end)}));
  ASSERT_TRUE(deadline_before && deadline_after);
  // The deadline moves by the length of the pause, so time spent suspended does not use up the
  // run's execution time.
  EXPECT_EQ(*deadline_after - *deadline_before, 2s);
}

TEST(EvalWaitTest, FailedSaveEndsTheRunBeforeItSleeps) {
  auto waits = std::make_shared<WaitCoordinator>(std::make_shared<FakeClock>());
  RunOptions options;
  options.prepare = [&](ScriptExecState& state) {
    state.waits = waits;
    state.flush_globals = [](const ContextPtr&) -> Status { return Failf("disk full"); };
  };
  // RunScript is called on the test's thread with a clock that never advances, so it can return
  // only because the failed flush ends the run before the sleep. The flush's own error text is
  // appended to the message.
  EXPECT_EQ(RunScript("wait(10)", options).error,
            "line 1: wait(...) could not save shared state before suspending: disk full");
  EXPECT_EQ(waits->Pending(), 0);
}

}  // namespace
}  // namespace vesk::eventing
