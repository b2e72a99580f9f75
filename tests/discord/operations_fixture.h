// A connected manager on the TLS fake for the message operations and look-ups: the guild with
// a member and roles, a second guild whose channel no mapping names, and a mapping whose
// channel does not exist (unhealthy after READY).
#pragma once

#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::discord::testing {

inline constexpr char kOtherGuildID[] = "999999999999999999";
inline constexpr char kForeignChannelID[] = "444444444444444444";
inline constexpr char kMissingChannelID[] = "555555555555555555";
inline constexpr char kMemberID[] = "600000000000000001";
inline constexpr char kStrangerID[] = "600000000000000002";
inline constexpr char kRoleID[] = "700000000000000001";
inline constexpr char kOtherRoleID[] = "700000000000000002";
inline constexpr char kMessageID[] = "777777777777777777";

class OperationsTestBase : public ManagerTestBase {
 public:
  void SetUp() override {
    ManagerTestBase::SetUp();
    FakeDiscordOptions o;
    o.tls = true;
    o.token = kToken;
    o.heartbeat_interval_ms = 10000;
    fake_ = FakeDiscord::Start(o);
    ASSERT_NE(fake_, nullptr);
    fake_->AddGuild({kGuildID,
                     "Guild One",
                     {{kChannelID, "general"}, {kOtherChannelID, "other"}},
                     {{kMemberID, {kRoleID}}},
                     {{kGuildID, "@everyone"}, {kRoleID, "Admin"}, {kOtherRoleID, "Mods"}}});
    fake_->AddGuild({kOtherGuildID, "Guild Two", {{kForeignChannelID, "elsewhere"}}});
    settings_->Edit([](db::DiscordSettings& s) {
      s.channel_mappings.push_back({"broken", kMissingChannelID, true, false, false});
    });
  }

  // A manager in state "connected", its tick and look-up cache on `clock` when one is given
  // (which then moves on by one tick).
  void Connect(std::shared_ptr<vesk::testing::FakeClock> clock = nullptr,
               SessionOptions* session = nullptr) {
    // A tick long enough that READY is handled before the next one, also on a loaded machine:
    // a pass that found the session still "connecting" would replace it (scaled: READY takes
    // longer to handle in an instrumented build).
    const auto tick = vesk::testing::Scaled(2000ms);
    ManagerOptions o = Options(tick);
    if (clock) o.clock = clock;
    if (session != nullptr) o.session = *session;
    Make(std::move(o));
    ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
    if (clock) {
      ASSERT_TRUE(clock->AwaitSleepers(1));
      clock->Advance(tick);
    }
    ASSERT_TRUE(WaitState("connected"));
  }

  size_t RequestCount() { return fake_->Requests().size(); }

  ContextPtr ctx_ = Context::Background();
};

}  // namespace vesk::discord::testing
