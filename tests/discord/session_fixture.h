// Shared pieces of the Discord tests: session options pointed at the fake with short timings,
// and a recorder of what handlers saw.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "discord/session.h"
#include "fakes/fake_discord.h"

namespace vesk::discord::testing {

using namespace std::chrono_literals;
using vesk::testing::FakeDiscord;
using vesk::testing::FakeDiscordOptions;
using vesk::testing::GatewayFrame;

// Starts a fake gateway that knows one token and one guild, points a session's options at it, and
// collects what the session's handlers report as strings. The fake has to run before the options
// are built, because they copy its addresses. Handlers may append on other threads while the test
// thread waits, so one mutex guards the list and a condition variable wakes the waiter.
inline constexpr char kToken[] = "test-bot-token-0123";
inline constexpr char kGuildID[] = "111111111111111111";
inline constexpr char kChannelID[] = "222222222222222222";
inline constexpr char kOtherChannelID[] = "333333333333333333";

inline SessionOptions FastOptions(const FakeDiscord& fake, bool tls) {
  SessionOptions o;
  o.gateway_url = fake.gateway_url();
  o.api_url = fake.api_url();
  // Without the fake's CA the client goes by the system's trust anchors and refuses the fake's
  // certificate.
  if (tls) o.ca_pem = FakeDiscord::CaPem();
  o.timings.open_timeout = 5000ms;
  o.timings.connect_timeout = 2000ms;
  o.timings.close_timeout = 500ms;
  // Delays double from 40 ms, so the fourth attempt already reaches the cap: 40 * 2^3 = 320.
  o.timings.backoff_base = 40ms;
  o.timings.backoff_cap = 320ms;
  o.timings.invalid_session_min = 10ms;
  o.timings.invalid_session_max = 50ms;
  return o;
}

// The arguments overwrite the same three fields of `o`; its other fields, such as a resume
// address, are kept.
inline std::unique_ptr<FakeDiscord> StartFake(bool tls, int heartbeat_ms = 10000,
                                              FakeDiscordOptions o = {}) {
  o.tls = tls;
  o.token = kToken;
  o.heartbeat_interval_ms = heartbeat_ms;
  auto fake = FakeDiscord::Start(o);
  if (fake) {
    fake->AddGuild({kGuildID, "Guild One", {{kChannelID, "general"}, {kOtherChannelID, "other"}}});
  }
  return fake;
}

// The decoded text of a frame.
inline JSONValue FrameJSON(const GatewayFrame& f) {
  auto v = ParseJSON(f.text);
  EXPECT_TRUE(v.has_value()) << f.text;
  return v ? *v : JSONValue();
}

// What the handlers of a session saw, in order.
class Recorder {
 public:
  void Add(std::string what) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(what));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), what));
  }
  // Counts from the recorder's creation, so an event recorded before the call satisfies the wait
  // at once.
  bool WaitCount(const std::string& what, int n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::count(events_.begin(), events_.end(), what) >= n; });
  }
  // The handlers keep a pointer to this recorder, so it has to outlive the session's events.
  void Attach(Session& s) {
    s.OnReady([this](Session&, const ReadyEvent& ev) { Add("ready:" + ev.session_id); });
    s.OnDisconnect([this](Session&) { Add("disconnect"); });
    s.OnMessageCreate([this](Session&, const MessageEvent& m) { Add("message:" + m.id); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace vesk::discord::testing
