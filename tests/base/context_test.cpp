#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace vesk
