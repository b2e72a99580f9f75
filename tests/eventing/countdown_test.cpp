// The server countdown on a fake clock: each test moves the clock one tick at a time and waits
// for the countdown's thread to have handled the tick, so the hooks are seen in order.
#include "eventing/countdown.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::eventing {
namespace {

using namespace std::chrono_literals;
using vesk::testing::FakeClock;
using vesk::testing::Scaled;

// Records the hooks' calls; tests wait for them with a deadline.
class CountdownRecorder {
 public:
  // The closures keep this recorder and the manager by reference, so both must live for as long as
  // a countdown can still call the hooks.
  CountdownHooks Hooks(CountdownManager& manager) {
    CountdownHooks hooks;
    hooks.on_tick = [this](const CountdownState&, int64_t remaining, bool milestone) {
      Add([&] {
        ++ticks_;
        if (milestone) milestones_.push_back(remaining);
      });
      return Status();
    };
    hooks.on_cancel = [this](const CountdownState& state, std::string_view message) {
      Add([&] { cancels_.push_back(state.action + ":" + std::string(message)); });
      return Status();
    };
    hooks.on_execute = [this, &manager](const CountdownState& state) {
      // Asked before Add takes the recorder's lock, so no call into the manager is made while mu_
      // is held. The answer shows whether the slot was still taken when the action ran.
      const bool active = manager.IsActive();
      Add([&] {
        executes_.push_back(state.action);
        active_at_execute_ = active;
      });
      return Status();
    };
    return hooks;
  }

  // Waits for a total since the recorder was made, not for n more ticks. The count is checked
  // under the lock first, so a tick that has already arrived is not missed. The deadline runs in
  // real time, and false means it passed.
  bool AwaitTicks(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(10s), [&] { return ticks_ >= n; });
  }
  bool AwaitExecutes(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(10s), [&] { return executes_.size() >= n; });
  }
  int ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  std::vector<int64_t> milestones() {
    std::lock_guard lock(mu_);
    return milestones_;
  }
  std::vector<std::string> cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::vector<std::string> executes() {
    std::lock_guard lock(mu_);
    return executes_;
  }
  bool active_at_execute() {
    std::lock_guard lock(mu_);
    return active_at_execute_;
  }

 private:
  template <class F>
  void Add(F f) {
    // Notified under the lock: a waiter that sees the change may destroy the recorder at once,
    // so the countdown's thread must be done with it by then.
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  // Guards all the fields below: the hooks write them on the countdown's thread while the test
  // reads copies through the accessors.
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
  std::vector<int64_t> milestones_;
  std::vector<std::string> cancels_;
  std::vector<std::string> executes_;
  // Starts as true, so a test that expects false cannot pass unless the execute hook really ran.
  bool active_at_execute_ = true;
};

class CountdownTest : public ::testing::Test {
 protected:
  CountdownTest() : manager_(CountdownOptions{.clock = clock_}) {
    manager_.SetHooks(recorder_.Hooks(manager_));
  }

  Status Start(int64_t seconds, std::string action = "restart", int64_t interval = 0,
               const ContextPtr& ctx = Context::Background()) {
    return manager_.Start(ctx, CountdownRequest{.seconds = seconds,
                                                .action = std::move(action),
                                                .reason = "maintenance",
                                                .interval = interval});
  }
  // Moves the clock tick by tick; each tick handled before the next.
  void Tick(int n) {
    // The recorder's count goes on across countdowns, so the ticks to wait for are counted from
    // here. After 3 earlier ticks, Tick(2) waits for 4 and then 5.
    const int base = recorder_.ticks();
    for (int i = 1; i <= n; ++i) {
      clock_->Advance(1s);
      ASSERT_TRUE(recorder_.AwaitTicks(base + i)) << "tick " << base + i;
    }
  }

  // The order of these members matters. The manager is built from the clock and its hooks point at
  // the recorder, so it is declared last and destroyed first.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  CountdownRecorder recorder_;
  CountdownManager manager_;
};

TEST_F(CountdownTest, StartRefusesBadDurationAndAction) {
  struct Case {
    int64_t seconds;
    std::string action;
    std::string want;
  };
  // The smallest int64 must be refused by its sign alone. The action is compared exactly: neither
  // another case nor a leading blank is accepted.
  const Case cases[] = {
      {0, "stop", "countdown duration must be positive"},
      {-5, "restart", "countdown duration must be positive"},
      {std::numeric_limits<int64_t>::min(), "stop", "countdown duration must be positive"},
      {10, "Stop", "countdown action must be 'stop' or 'restart'"},
      {10, " stop", "countdown action must be 'stop' or 'restart'"},
      {10, "", "countdown action must be 'stop' or 'restart'"},
  };
  for (const Case& c : cases) {
    Status st = Start(c.seconds, c.action);
    ASSERT_FALSE(st) << c.seconds << " " << c.action;
    EXPECT_EQ(st.error().message(), c.want);
    // A refused start must not leave the slot taken.
    EXPECT_FALSE(manager_.IsActive());
  }
}

TEST_F(CountdownTest, MilestonesThenTheActionWithTheSlotAlreadyFree) {
  struct Case {
    int64_t seconds;
    int64_t interval;
    std::string action;
    std::vector<int64_t> milestones;
  };
  // The first tick already has one second less than the start, so 120 seconds with an interval of
  // 60 report 60 and 0 but never 120. With an interval of 0 only the end is a milestone.
  const Case cases[] = {
      {120, 60, "restart", {60, 0}},
      {90, 30, "stop", {60, 30, 0}},
      {10, 0, "restart", {0}},
  };
  size_t executed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // A new recorder for each case, so that ticks and milestones count from zero.
    CountdownRecorder recorder;
    manager_.SetHooks(recorder.Hooks(manager_));
    ASSERT_TRUE(Start(c.seconds, c.action, c.interval));
    EXPECT_TRUE(manager_.IsActive());
    for (int i = 1; i <= c.seconds; ++i) {
      clock_->Advance(1s);
      ASSERT_TRUE(recorder.AwaitTicks(i)) << "tick " << i;
    }
    // The action comes after the last tick on the countdown's own thread, so having seen that tick
    // does not mean the action has run.
    ASSERT_TRUE(recorder.AwaitExecutes(1));
    EXPECT_EQ(recorder.ticks(), c.seconds);
    EXPECT_EQ(recorder.milestones(), c.milestones);
    EXPECT_EQ(recorder.executes(), std::vector<std::string>{c.action});
    // The slot is freed before the execute hook is called, so the action already finds the manager
    // idle.
    EXPECT_FALSE(recorder.active_at_execute());
    EXPECT_FALSE(manager_.IsActive());
    ++executed;
  }
  EXPECT_EQ(executed, std::size(cases));
}

TEST_F(CountdownTest, OneAtATimeAndCancelFreesTheSlotAtOnce) {
  ASSERT_TRUE(Start(30));
  Status second = Start(5, "stop");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "countdown already active");
  Tick(3);

  ASSERT_TRUE(manager_.Cancel("Postponed."));
  EXPECT_FALSE(manager_.IsActive());
  // Read without waiting: the cancel hook has run by the time Cancel returns.
  EXPECT_EQ(recorder_.cancels(), std::vector<std::string>{"restart:Postponed."});
  Status again = manager_.Cancel("");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no active countdown");

  // A new countdown starts at once; the cancelled one ticks no more and never acts.
  ASSERT_TRUE(Start(2, "stop"));
  Tick(2);
  ASSERT_TRUE(recorder_.AwaitExecutes(1));
  EXPECT_EQ(recorder_.executes(), std::vector<std::string>{"stop"});
  // Three ticks of the cancelled countdown and two of the new one. Any further tick of the first
  // would raise the sum.
  EXPECT_EQ(recorder_.ticks(), 5);
}

TEST_F(CountdownTest, RunsOnToZeroAfterTheStartingRunEnded) {
  auto [run, end_run] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(Start(3, "restart", 0, run));
  // The context only belongs to the call that started the countdown; cancelling it must not stop
  // the seconds or the action.
  end_run();
  Tick(3);
  ASSERT_TRUE(recorder_.AwaitExecutes(1));
  EXPECT_EQ(recorder_.executes(), std::vector<std::string>{"restart"});
  EXPECT_FALSE(manager_.IsActive());
}

TEST_F(CountdownTest, ShutdownEndsACountdownWithoutActionAndFreesTheSlot) {
  ASSERT_TRUE(Start(5));
  Tick(2);
  manager_.Shutdown();
  EXPECT_FALSE(manager_.IsActive());
  clock_->Advance(10s);
  // Nothing is awaited before this check, so it relies on the countdown being finished when
  // Shutdown returns. Shutdown also does not count as a cancel: that hook stays silent.
  EXPECT_EQ(recorder_.ticks(), 2);
  EXPECT_TRUE(recorder_.executes().empty());
  EXPECT_TRUE(recorder_.cancels().empty());
  Status later = Start(5);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "countdown manager is shut down");
}

// Zero or less is a milestone whatever the interval. Otherwise the remaining seconds must be a
// multiple of it: 120 is one of 60, 119 is not. An interval of 0 has to be handled before any
// remainder is taken, as dividing by zero is undefined.
TEST(CountdownMilestoneTest, Rule) {
  EXPECT_TRUE(IsCountdownMilestone(0, 60));
  EXPECT_TRUE(IsCountdownMilestone(-1, 0));
  EXPECT_TRUE(IsCountdownMilestone(120, 60));
  EXPECT_FALSE(IsCountdownMilestone(119, 60));
  EXPECT_FALSE(IsCountdownMilestone(5, 0));
}

}  // namespace
}  // namespace vesk::eventing
