// The capacity-one wake-up queue of the API's loops.
#include "api/wake_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vesk::api {
namespace {

using namespace std::chrono_literals;

TEST(WakeQueueTest, HoldsOnePendingWakeAndNeverBlocks) {
  WakeQueue q;
  std::stop_source stop;
  EXPECT_FALSE(q.WaitFor(stop.get_token(), 20ms));  // nothing pending: the timeout ends it
  EXPECT_TRUE(q.Wake());
  EXPECT_FALSE(q.Wake());  // dropped: one is pending already
  EXPECT_TRUE(q.Pending());
  EXPECT_TRUE(q.WaitFor(stop.get_token(), 10s));  // taken at once
  EXPECT_FALSE(q.Pending());
  EXPECT_FALSE(q.WaitFor(stop.get_token(), 20ms));
}

TEST(WakeQueueTest, WakeOrStopEndsTheWait) {
  WakeQueue q;
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::jthread waker([&] {
    std::this_thread::sleep_for(50ms);
    q.Wake();
  });
  EXPECT_TRUE(q.WaitFor(stop.get_token(), 10s));
  waker.join();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q.WaitFor(stop.get_token(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vesk::api
