/*
 * Checks who receives a broker's messages, and that registrations can come and go at awkward
 * moments. Tests register callbacks that record into local variables, send through the broker,
 * then compare what was recorded; the checks right after a send rely on delivery having finished
 * when the call returns. Later tests unregister from inside a send, from several threads, and
 * during or after the broker's destruction.
 */
#include "broker/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::broker {
namespace {

// One registration's view: what it received and whether it was closed.
struct Conn {
  std::vector<std::string> got;
  int closes = 0;
  // The send callback records the message before it looks at this flag, so got also counts failed
  // attempts.
  bool fail = false;
};

// The callbacks hold c by reference, so it must outlive any send or close made through this
// registration.
UnregisterFunc Add(Broker& b, const std::string& session, Conn& c) {
  return b.Register(
      "client", session,
      [&c](const Message& m) -> Status {
        c.got.push_back(m.json());
        if (c.fail) return Fail(Error("write failed"));
        return {};
      },
      [&c]() -> Status {
        ++c.closes;
        return {};
      });
}

TEST(BrokerTest, BroadcastWithNoRegistrationsDoesNothing) {
  Broker b;
  b.Broadcast(R"({"type":"x"})");
  EXPECT_EQ(b.Size(), 0u);
}

TEST(BrokerTest, BroadcastReachesEveryRegistrationOnce) {
  Broker b;
  Conn a1, a2, other;
  auto u1 = Add(b, "s1", a1);
  auto u2 = Add(b, "s1", a2);
  auto u3 = Add(b, "s2", other);
  b.Broadcast("m1");
  EXPECT_EQ(a1.got, std::vector<std::string>{"m1"});
  EXPECT_EQ(a2.got, std::vector<std::string>{"m1"});
  EXPECT_EQ(other.got, std::vector<std::string>{"m1"});
}

TEST(BrokerTest, PublishCarriesTheNamedTypeAndAForeignTextIsRead) {
  Broker b;
  std::vector<std::pair<std::string, std::string>> got;  // type, text
  auto u = b.Register(
      "client", "s1",
      [&got](const Message& m) -> Status {
        got.emplace_back(m.type(), m.json());
        return {};
      },
      nullptr);
  // The publisher's type stands as given: the text is not read for it.
  b.Publish("job.updated", R"({"type":"something.else"})");
  // A text built elsewhere has its type read out of it.
  b.Broadcast(R"({"a":1,"type":"audit.created"})");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"job.updated", R"({"type":"something.else"})"},
                     {"audit.created", R"({"a":1,"type":"audit.created"})"},
                 }));
}

TEST(BrokerTest, DisconnectSessionClosesOnlyThatSession) {
  Broker b;
  Conn a1, a2, other;
  auto u1 = Add(b, "s1", a1);
  auto u2 = Add(b, "s1", a2);
  auto u3 = Add(b, "s2", other);
  a1.fail = true;  // the close still follows a failed send
  b.DisconnectSession("s1", "bye");
  EXPECT_EQ(a1.got, std::vector<std::string>{"bye"});
  EXPECT_EQ(a2.got, std::vector<std::string>{"bye"});
  EXPECT_EQ(a1.closes, 1);
  EXPECT_EQ(a2.closes, 1);
  EXPECT_TRUE(other.got.empty());
  EXPECT_EQ(other.closes, 0);
  EXPECT_EQ(b.Size(), 3u);  // each connection unregisters itself when its reader ends
  b.DisconnectSession("S1", "case matters");
  EXPECT_EQ(a1.got.size(), 1u);
}

// A failed send does not remove the registration: m1 and m2 are both attempted, and delivery stops
// only once unregister is called.
TEST(BrokerTest, FailingSendKeepsReceivingUntilUnregistered) {
  Broker b;
  Conn c;
  c.fail = true;
  auto unregister = Add(b, "s1", c);
  b.Broadcast("m1");
  b.Broadcast("m2");
  EXPECT_EQ(c.got.size(), 2u);
  unregister();
  unregister();  // harmless
  b.Broadcast("m3");
  EXPECT_EQ(c.got.size(), 2u);
  EXPECT_EQ(b.Size(), 0u);
}

TEST(BrokerTest, SendMayCallBackIntoTheBroker) {
  Broker b;
  UnregisterFunc self;
  int sends = 0;
  // The callback captures self by reference and runs only after this assignment, at the first
  // broadcast. There it removes itself, so neither the nested broadcast nor the second one finds a
  // receiver, and sends stays at 1.
  self = b.Register(
      "c", "s",
      [&](const Message&) -> Status {
        ++sends;
        self();  // unregistering from inside a send must not deadlock
        b.Broadcast("nested");
        return {};
      },
      nullptr);
  b.Broadcast("m");
  b.Broadcast("m");
  EXPECT_EQ(sends, 1);
}

TEST(BrokerTest, ConcurrentBroadcastsAndRegistrations) {
  Broker b;
  std::atomic<int> delivered{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is copied because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto u = b.Register(
            "c", "s" + std::to_string(t),
            [&](const Message&) -> Status {
              delivered.fetch_add(1);
              return {};
            },
            nullptr);
        b.Broadcast("m");
        u();
      }
    });
  }
  // Clearing joins the threads, so the counter and the size are final when read.
  threads.clear();
  // Each of the 4 threads broadcasts 200 times while its own registration stands, which gives at
  // least 800. Broadcasts that also reach another thread's registration add to that, so there is
  // no upper limit to check.
  EXPECT_GE(delivered.load(), 800);
  EXPECT_EQ(b.Size(), 0u);
}

TEST(BrokerTest, UnregisterAfterBrokerIsGoneIsHarmless) {
  UnregisterFunc u;
  {
    Broker b;
    Conn c;
    u = Add(b, "s", c);
  }
  u();
}

TEST(BrokerTest, UnregisterWhileTheBrokerIsDestroyedIsHarmless) {
  for (int round = 0; round < 50; ++round) {
    auto b = std::make_unique<Broker>();
    std::vector<UnregisterFunc> unregister;
    for (int i = 0; i < 64; ++i) {
      unregister.push_back(b->Register(
          "c", "s", [](const Message&) -> Status { return {}; }, nullptr));
    }
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Thread t takes indices t, t + 4, t + 8 and so on, 16 of the 64, so no function is called
        // by two threads.
        for (size_t i = t; i < unregister.size(); i += 4) unregister[i]();
      });
    }
    // The threads spin until this point, which makes their calls overlap the destruction on the
    // next line.
    go.store(true);
    b.reset();
    threads.clear();
  }
}

}  // namespace
}  // namespace vesk::broker
