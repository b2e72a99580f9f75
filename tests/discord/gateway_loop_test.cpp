// The gateway's I/O loop is restarted when a step of it throws: the connection it held is ended
// as a dropped one (the drop is reported and Ready() says false from then on), and after a pause
// the loop connects again. A status that says "connected" is so.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "discord/gateway.h"
#include "session_fixture.h"

namespace vesk::discord::testing {
namespace {

TEST(GatewayLoopTest, AThrowingStepEndsTheConnectionAsADropAndTheLoopConnectsAgain) {
  auto fake = StartFake(false);
  ASSERT_NE(fake, nullptr);
  const SessionOptions options = FastOptions(*fake, false);
  Recorder recorder;
  std::atomic<internal::Gateway*> self{nullptr};
  std::atomic<int> ready_at_disconnect{-1};
  internal::GatewayCallbacks callbacks;
  callbacks.ready = [&](const ReadyEvent&, bool) { recorder.Add("ready"); };
  callbacks.resumed = [&] { recorder.Add("resumed"); };
  callbacks.disconnected = [&] {
    ready_at_disconnect = self.load()->Ready() ? 1 : 0;
    recorder.Add("disconnect");
  };
  callbacks.dispatch = [&](const std::string& type, const JSONValue&) {
    if (type == "TEST_THROW") throw std::runtime_error("a handler threw");
  };
  callbacks.open_failed = [&](const Error&) { recorder.Add("open failed"); };
  internal::Gateway gateway(
      internal::GatewayConfig{options.gateway_url, kToken, 33281, "", options.timings},
      std::move(callbacks));
  self = &gateway;
  gateway.Start();
  ASSERT_TRUE(recorder.WaitCount("ready", 1));
  ASSERT_TRUE(gateway.Ready());

  fake->SendDispatch("TEST_THROW", "{}");
  ASSERT_TRUE(recorder.WaitCount("disconnect", 1)) << "the loop died and the drop went unreported";
  EXPECT_EQ(ready_at_disconnect, 0);
  // Connected again, as after any drop: resumed (or identified anew).
  ASSERT_TRUE(FakeDiscord::WaitFor(
      [&] { return gateway.Ready() && recorder.Count("resumed") + recorder.Count("ready") >= 2; }));
  EXPECT_EQ(recorder.Count("disconnect"), 1);
  EXPECT_EQ(recorder.Count("open failed"), 0);
  gateway.Close(1000);
  EXPECT_FALSE(gateway.Ready());
}

}  // namespace
}  // namespace vesk::discord::testing
