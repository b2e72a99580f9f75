#include "http/io_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <thread>

namespace vesk::http::internal {
namespace {

// The thread that runs the next handler posted to `ioc`; none within the deadline.
std::optional<std::thread::id> ThreadOf(boost::asio::io_context& ioc) {
  auto done = std::make_shared<std::promise<std::thread::id>>();
  auto id = done->get_future();
  boost::asio::post(ioc, [done] { done->set_value(std::this_thread::get_id()); });
  if (id.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return id.get();
}

TEST(IoPoolTest, NewConnectionsGoToTheLaneWithTheFewest) {
  IoPool pool(3);
  // Each holder of a lane's io_context is one of its connections. Among equals, in turn.
  auto a = pool.NextIoc();
  auto b = pool.NextIoc();
  auto c = pool.NextIoc();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  // b's connection ends: its lane comes next, although it is a's turn.
  const auto* b_lane = b.get();
  b.reset();
  auto d = pool.NextIoc();
  EXPECT_EQ(d.get(), b_lane);
  // Two taken at once go to different lanes.
  EXPECT_NE(pool.NextIoc(), pool.NextIoc());
}

TEST(IoPoolTest, RenewHandsEachLaneToANewThread) {
  IoPool pool(2);
  pool.Start();
  auto first = pool.NextIoc();
  auto second = pool.NextIoc();
  const auto first_before = ThreadOf(*first);
  const auto second_before = ThreadOf(*second);
  ASSERT_TRUE(first_before && second_before);
  ASSERT_NE(*first_before, *second_before);

  // A lane whose thread is held in a request is renewed too, by the thread the watchdog starts.
  std::promise<void> release;
  std::promise<void> held;
  boost::asio::post(*second, [&] {
    IoPool::Blocking blocking(pool);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  pool.Renew();
  // Handlers run in order: the next one runs on the new thread.
  const auto first_after = ThreadOf(*first);
  const auto second_after = ThreadOf(*second);
  ASSERT_TRUE(first_after && second_after);
  EXPECT_NE(*first_after, *first_before);
  EXPECT_NE(*second_after, *second_before);
  release.set_value();
  // The lanes keep serving, and Stop ends every thread, old and new.
  EXPECT_TRUE(ThreadOf(*first) && ThreadOf(*second));
  pool.Stop();
}

}  // namespace
}  // namespace vesk::http::internal
