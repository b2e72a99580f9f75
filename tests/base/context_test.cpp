#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fake_clock.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenWithGoTexts) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child->Done());
  std::atomic<int> calls{0};
  child->OnCancel([&] { ++calls; });
  cancel_parent();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->message(), "context canceled");
  EXPECT_TRUE(IsError(*child->Err(), kContextCanceled));
  EXPECT_EQ(calls.load(), 1);
  cancel_child();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(Context::Background()->Done());
}

// The background context is never done, even when asked; its children end by their own
// cancel or deadline only.
TEST(ContextTest, BackgroundIsNeverDone) {
  auto [child, cancel] = Context::WithCancel(Context::Background());
  Context::Background()->Cancel();
  EXPECT_FALSE(Context::Background()->Done());
  EXPECT_FALSE(child->Done());
  EXPECT_FALSE(child->Deadline().has_value());
  cancel();
  EXPECT_TRUE(IsError(*child->Err(), kContextCanceled));
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), -1ms);
  EXPECT_TRUE(IsError(*timed->Err(), kDeadlineExceeded));
}

TEST(ContextTest, DeadlineEndsSleepWithDeadlineError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx->SleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded") << "first cause wins";
}

TEST(ContextTest, CancelWakesSleeperAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx->SleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ctx->SleepFor(0ms) == false);
}

TEST(ContextTest, SleepCompletesWhenNotCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ctx->SleepFor(5ms));
}

// A context made on a clock reads its deadline there: it passes when the test moves the clock,
// not before, and a sleep past it ends then, with the deadline as the cause.
TEST(ContextTest, DeadlineOnAFakeClockPassesOnlyWhenTheClockMoves) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s, clock);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(*ctx->Deadline() - clock->SteadyNow(), 5s);
  auto slept = std::async(std::launch::async, [&] { return ctx->SleepFor(1h); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(4s);
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
  clock->Advance(1s);
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(IsError(*ctx->Err(), kDeadlineExceeded));
  EXPECT_EQ(BudgetFor(ctx, 1s).time, 1ms);
}

// A child without a clock of its own takes its parent's; its waits (Wait, SleepFor) end on the
// fake deadline or on a cancel, whichever comes first.
TEST(ContextTest, ChildTakesTheParentsClockAndItsWaitsEndOnTheFakeDeadline) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 1h, clock);
  auto [child, cancel_child] = Context::WithTimeout(parent, 2s);
  EXPECT_EQ(&child->clock(), clock.get());
  EXPECT_EQ(*child->Deadline() - clock->SteadyNow(), 2s);
  auto waited = std::async(std::launch::async, [&] { child->Wait(); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(2s);
  waited.get();
  EXPECT_TRUE(IsError(*child->Err(), kDeadlineExceeded));
  EXPECT_FALSE(parent->Done());

  auto [other, cancel_other] = Context::WithTimeout(parent, 10s);
  auto slept = std::async(std::launch::async, [&] { return other->SleepFor(5s); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  cancel_parent();
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(IsError(*other->Err(), kContextCanceled));
}

// A sleep shorter than the deadline completes when the clock reaches it.
TEST(ContextTest, SleepOnAFakeClockCompletesWhenTheClockReachesIt) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h, clock);
  auto slept = std::async(std::launch::async, [&] { return ctx->SleepFor(30s); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(30s);
  EXPECT_TRUE(slept.get());
  EXPECT_FALSE(ctx->Done());
}

// A child on the fake clock below a parent on the real one keeps the parent's real deadline as
// time left.
TEST(ContextTest, ParentOnAnotherClockBoundsTheChildByWhatIsLeft) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = Context::WithTimeout(parent, 2h, clock);
  const auto left = *child->Deadline() - clock->SteadyNow();
  EXPECT_LE(left, 1h);
  EXPECT_GT(left, 59min);
}

}  // namespace
}  // namespace vesk
