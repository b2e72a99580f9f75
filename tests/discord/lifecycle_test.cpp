// Sessions, dispatchers and managers made and destroyed in loops, in every phase: the
// sanitizer builds run these to find threads that outlive their owners.
#include <gtest/gtest.h>

#include <atomic>

#include "discord/dispatcher.h"
#include "discord/manager.h"
#include "manager_fixture.h"

namespace vesk::discord::testing {
namespace {

// Puts the event dispatcher, sessions and managers through shutdown at awkward moments: with work
// held, queued or running, from inside a handler, and halfway through opening. Handlers stay held
// until the dispatcher or session is released, so the tests can choose whether teardown meets
// waiting or running work. Many loops assert little beyond getting through; varying the loop index
// moves the moment of destruction from pass to pass.
TEST(DispatcherTest, HeldUntilReleasedOrderedOneAtATimeAndBounded) {
  internal::EventDispatcher d(3);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, max_running{0};
  for (int i = 0; i < 5; ++i) {
    d.Post(
        [&, i] {
          int now = ++running;
          // Keeps the highest number of ordered handlers seen running together. A failed exchange
          // reloads prev, so the loop ends once the stored maximum is at least now.
          int prev = max_running.load();
          while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
          }
          std::this_thread::sleep_for(5ms);
          {
            std::lock_guard lock(mu);
            order.push_back(i);
          }
          --running;
        },
        true);
  }
  std::atomic<int> free_done{0};
  for (int i = 0; i < 10; ++i) {
    d.Post(
        [&] {
          std::this_thread::sleep_for(20ms);
          ++free_done;
        },
        false);
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());  // held
  }
  // Held events don't count as work: fifteen are posted and the dispatcher still reports idle.
  EXPECT_TRUE(d.Idle());
  d.Release();
  ASSERT_TRUE(FakeDiscord::WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 5 && free_done == 10;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Only the handlers posted with true are counted; those posted with false may overlap.
  EXPECT_EQ(max_running.load(), 1);
  d.Close();
  // Posted after Close(), this handler must not run, so the count stays at 10 after the wait.
  d.Post([&] { ++free_done; }, false);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(free_done.load(), 10);
}

TEST(DispatcherTest, TheLastOwnerMayLetGoOnAHandlerThread) {
  for (int i = 0; i < 20; ++i) {
    auto d = std::make_shared<internal::EventDispatcher>(2);
    std::atomic<bool> done{false};
    // The move below empties d and leaves the handler as sole owner. The raw pointer is then the
    // way to reach the dispatcher, and it is good only until that handler runs.
    auto* raw = d.get();
    raw->Post(
        [d = std::move(d), &done]() mutable {
          d.reset();  // the dispatcher is destroyed on its own thread
          done = true;
        },
        false);
    raw->Release();
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return done.load(); }));
  }
  std::this_thread::sleep_for(20ms);  // the detached threads end on their own
}

class LifecycleTest : public ManagerTestBase {};

TEST_F(LifecycleTest, SessionsOpenedAndClosedInALoop) {
  auto o = FastOptions(*fake_, true);
  for (int i = 0; i < 15; ++i) {
    auto s = Session::New(std::string("Bot ") + kToken, o);
    ASSERT_TRUE(s.has_value());
    std::atomic<int> events{0};
    (*s)->OnReady([&](Session&, const ReadyEvent&) { ++events; });
    (*s)->OnMessageCreate([&](Session& self, const MessageEvent&) {
      ++events;
      (void)self.LookupGuild(Context::Background(), kGuildID);
    });
    (*s)->OnDisconnect([&](Session&) { ++events; });
    // Passes 0, 3, 6, 9 and 12 close during Open(), each after a sleep of that many milliseconds,
    // so Close() meets the opening at different points.
    if (i % 3 == 0) {
      // Destroyed while opening.
      std::thread t([&] { (void)(*s)->Open(Context::Background()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      (*s)->Close(1000);
      // The thread uses the session through s, so it has to end before s leaves scope.
      t.join();
      continue;
    }
    ASSERT_TRUE((*s)->Open(Context::Background()).has_value());
    // Passes 1, 4, 7 and so on release the events, while 2, 5, 8 and so on leave them held. The
    // drop on even passes cuts across both: 4 is released and dropped, 5 is neither.
    if (i % 3 == 1) (*s)->ReleaseEvents();
    fake_->SendMessageCreate(R"({"id":"1","channel_id":"1","guild_id":"1"})");
    if (i % 2 == 0) fake_->DropConnections();
    // Destroyed with events queued, held or running.
  }
}

TEST_F(LifecycleTest, ASessionClosedFromItsOwnHandler) {
  auto o = FastOptions(*fake_, true);
  for (int i = 0; i < 5; ++i) {
    auto s = Session::New(std::string("Bot ") + kToken, o);
    ASSERT_TRUE(s.has_value());
    std::shared_ptr<Session> keep = *s;
    std::atomic<bool> closed{false};
    keep->OnReady([&](Session& self, const ReadyEvent&) {
      self.Close(1000);
      // Set only after Close() has returned. If Close() waited for the handler that calls it, this
      // line would never be reached and the wait below would fail.
      closed = true;
    });
    ASSERT_TRUE(keep->Open(Context::Background()).has_value());
    keep->ReleaseEvents();
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return closed.load(); }));
  }
}

TEST_F(LifecycleTest, ManagersMadeAndDestroyedInEveryPhase) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto o = Options(20ms);
    if (i % 4 == 3) {
      // Stretches the moment just after opening, so that destruction can fall into it.
      o.after_open_for_testing = [] { std::this_thread::sleep_for(30ms); };
    }
    Make(o);
    ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
    switch (i % 4) {
      case 0:
        break;  // destroyed before the first pass is done
      case 1:
        ASSERT_TRUE(WaitState("connected"));
        fake_->SendMessageCreate(std::string(R"({"id":"1","channel_id":")") + kChannelID +
                                 R"(","guild_id":")" + kGuildID +
                                 R"(","author":{"id":"2","username":"u"}})");
        // Destruction follows at once, while the message and the lost connection may still be in
        // progress.
        fake_->DropConnections();
        break;
      case 2:
        ASSERT_TRUE(WaitState("connected"));
        ASSERT_TRUE(manager_->Stop(Context::Background()).has_value());
        break;
      case 3:
        // Passes 3, 7 and 11 sleep 30, 70 and 110 ms, which puts the destruction at different
        // distances from the 30 ms pause set above.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
        break;
    }
    manager_.reset();  // without Stop in most phases
  }
}

}  // namespace
}  // namespace vesk::discord::testing
