// The Discord adapter of the script backend on a real Discord manager connected to the fake
// Discord, scripts run through the real interpreter: what reaches Discord's REST API (bodies
// with their allowed-mentions objects, paths) for chat text, explicit mentions, a reply, a
// thread, an embed, a presence, an emoji, a 17-digit id, and a mapping scripts may not use.
#include "control/discord_script_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "db/discord_settings.h"
#include "discord/manager.h"
#include "discord/store_settings.h"
#include "discord/token.h"
#include "eventing/countdown.h"
#include "eventing/run_script.h"
#include "eventing/script_backend_store.h"
#include "fakes/fake_discord.h"
#include "script/specs.h"
#include "support/db_store_fixture.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::control {
namespace {

using namespace std::chrono_literals;
using vesk::testing::FakeDiscord;
using vesk::testing::RestRequest;

// The same token is given to the fake Discord and written to the bot's token file, so the two
// sides agree when the bot connects.
constexpr char kToken[] = "adapter-bot-token";
constexpr char kGuildID[] = "111111111111111111";
// This id and the member's have 17 digits while the others have 18, so the channel routes and the
// member route are both exercised with the shorter length.
constexpr char kChannelID[] = "22222222222222222";  // 17 digits
constexpr char kClosedChannelID[] = "333333333333333333";
constexpr char kMemberID[] = "44444444444444444";  // 17 digits
constexpr char kMessageID[] = "555555555555555555";

// Each test gets its own store, fake Discord and connected manager. Scripts reach Discord through
// backend_, then the adapter, then manager_, and the tests read back what the fake recorded.
class DiscordAdapterTest : public vesk::testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    script::InitScriptBuiltins();
    fake_ = FakeDiscord::Start({.tls = false, .token = kToken, .heartbeat_interval_ms = 10000});
    ASSERT_NE(fake_, nullptr);
    // Both channels exist in the fake guild, so a refusal for "staff" comes from its mapping and
    // not from a missing channel.
    fake_->AddGuild({kGuildID,
                     "Guild One",
                     {{kChannelID, "general"}, {kClosedChannelID, "staff"}},
                     {{kMemberID, {}}},
                     {}});
    db::DiscordSettingsInput in;
    in.enabled = true;
    in.application_id = "900000000000000002";
    in.guild_id = kGuildID;
    // Both mappings are enabled, and script_target_enabled is the setting that separates the
    // channel scripts may use from the one they may not.
    in.channel_mappings = {
        {.key = "general",
         .channel_id = kChannelID,
         .enabled = true,
         .script_target_enabled = true},
        {.key = "staff",
         .channel_id = kClosedChannelID,
         .enabled = true,
         .script_target_enabled = false},
    };
    in.base_revision = 1;
    // The settings are initialized before the update, which names revision 1 as its base. The
    // settings and the token file are both in place before the manager starts reading them.
    ASSERT_TRUE(db::InitializeDiscordSettings(*store_).has_value());
    ASSERT_TRUE(db::UpdateDiscordSettings(*store_, in).has_value());
    dir_.Write("token.txt", kToken);

    discord::ManagerOptions o;
    o.reconcile_interval = vesk::testing::Scaled(2000ms);
    o.session.gateway_url = fake_->gateway_url();
    o.session.api_url = fake_->api_url();
    manager_ = std::make_shared<discord::Manager>(
        std::make_shared<discord::StoreSettingsProvider>(store_),
        std::make_shared<discord::FileTokenProvider>(dir_.Sub("token.txt")), o);
    ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
    // A successful Start does not yet mean a connected bot, so the fixture polls the status before
    // it lets a test send anything.
    ASSERT_TRUE(FakeDiscord::WaitFor([&] {
      return manager_->GetStatus(Context::Background()).state == "connected";
    })) << "the bot did not connect";

    backend_ = std::make_shared<eventing::StoreScriptBuiltinBackend>(store_);
    backend_->SetDiscordManager(NewDiscordScriptAdapter(manager_));
  }
  void TearDown() override {
    // Google Test calls TearDown even when SetUp stopped at a failed assertion, so manager_ may
    // still be null. The manager reads its settings through store_ and is therefore stopped before
    // the base fixture is torn down.
    if (manager_) (void)manager_->Stop(Context::Background());
    manager_.reset();
    DbStoreTest::TearDown();
  }

  // Runs `script` and answers the requests it made.
  std::vector<RestRequest> Run(const std::string& script) {
    // Requests made earlier, by the connection or a previous script, are skipped by remembering
    // how many there were. The result holds just what was recorded by the time the script
    // returned; anything sent later, such as a countdown notice, has to be waited for by the test.
    const size_t before = fake_->Requests().size();
    eventing::testing::RunOptions options;
    // backend_ is read when the script is prepared, so a test that replaces it gets its own
    // backend in the next Run.
    options.prepare = [&](script::ScriptExecState& state) { state.backend = backend_; };
    eventing::testing::ScriptRun run = eventing::testing::RunScript(script, options);
    // A refused send is no script error. It comes back as a value, which tests find in
    // last_locals_.
    EXPECT_EQ(run.error, "") << script;
    last_locals_ = run.locals;
    // A local copy, so that both iterators below belong to the same vector even if the fake
    // records more requests meanwhile.
    auto all = fake_->Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  JSONValue Body(const RestRequest& r) {
    auto doc = ParseJSON(r.body);
    EXPECT_TRUE(doc.has_value()) << r.body;
    return doc ? *doc : JSONValue();
  }

  // Declared before manager_ and backend_, so it is destroyed after them and the fake server
  // outlives the members that talk to it.
  std::unique_ptr<FakeDiscord> fake_;
  std::string last_locals_;
  std::shared_ptr<discord::Manager> manager_;
  std::shared_ptr<eventing::StoreScriptBuiltinBackend> backend_;
};

TEST_F(DiscordAdapterTest, WhatReachesDiscord) {
  const std::string messages = std::string("/api/v10/channels/") + kChannelID + "/messages";

  // A chat line with mention markup pings nobody.
  auto sent =
      Run(std::string(R"(discord_send("general", "@everyone hi <@)") + kMemberID + R"(>"))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, messages);
  EXPECT_EQ(Body(sent[0])["content"], std::string("@everyone hi <@") + kMemberID + ">");
  // The empty list has to be sent: without an allowed_mentions object Discord would parse the text
  // itself and ping for the markup in it.
  EXPECT_EQ(Body(sent[0])["allowed_mentions"]["parse"], JSONValue::array());
  EXPECT_FALSE(Body(sent[0])["allowed_mentions"].contains("users"));

  // The builder's grant lets "everyone" through.
  sent = Run(R"(discord_send(" general ", discord_mention_everyone() + " " + "restart soon"))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Body(sent[0])["content"], "@everyone restart soon");
  EXPECT_EQ(Body(sent[0])["allowed_mentions"]["parse"], JSONValue::array({"everyone"}));

  // A reply that pings its author.
  sent = Run(std::string(R"(discord_reply("general", ")") + kMessageID + R"(", "ok", true))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Body(sent[0])["message_reference"]["message_id"], kMessageID);
  // Comes from the script's last argument, true.
  EXPECT_EQ(Body(sent[0])["allowed_mentions"]["replied_user"], true);

  // A thread of 60 minutes.
  sent =
      Run(std::string(R"(discord_thread_start("general", ")") + kMessageID + R"(", "Topic", 60))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, messages + "/" + kMessageID + "/threads");
  EXPECT_EQ(Body(sent[0])["auto_archive_duration"], 60);

  // An embed with colour, footer and addresses.
  sent = Run(
      R"(discord_embed("general", "Title", "Text", "#ff8800", "HTTPS://Example.com/a", "Foot", "https://img.test/i.png", "https://img.test/t.png"))");
  ASSERT_EQ(sent.size(), 1u);
  JSONValue embed = Body(sent[0])["embeds"][0];
  EXPECT_EQ(embed["title"], "Title");
  EXPECT_EQ(embed["description"], "Text");
  // The "#ff8800" text becomes a number, 16746496 in the JSON body.
  EXPECT_EQ(embed["color"], 0xff8800);
  // The address is passed on as written, with the case of its scheme and host unchanged.
  EXPECT_EQ(embed["url"], "HTTPS://Example.com/a");
  EXPECT_EQ(embed["footer"]["text"], "Foot");
  EXPECT_EQ(embed["image"]["url"], "https://img.test/i.png");
  EXPECT_EQ(embed["thumbnail"]["url"], "https://img.test/t.png");
  EXPECT_EQ(Body(sent[0])["allowed_mentions"]["parse"], JSONValue::array());

  // An emoji holding "/", "?" and "%" stays one path segment.
  sent = Run(std::string(R"(discord_react("general", ")") + kMessageID + R"(", " a/b?c%d "))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  // The outer spaces are trimmed, then "/" becomes %2F, "?" becomes %3F and "%" becomes %25. Left
  // as they are, the slash would start another path segment and the question mark a query.
  EXPECT_EQ(sent[0].target, messages + "/" + kMessageID + "/reactions/a%2Fb%3Fc%25d/@me");

  // A 17-digit user id reaches the guild-member route.
  sent = Run(std::string(R"(set local.in = discord_user_in_guild(")") + kMemberID + R"("))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, std::string("/api/v10/guilds/") + kGuildID + "/members/" + kMemberID);

  // A mapping that is no script target: refused, nothing asked.
  sent = Run(R"(set local.r = discord_send("staff", "hello")
set local.e = discord_channel_exists("staff"))");
  EXPECT_TRUE(sent.empty());
  // The channel exists in the guild, yet the script is told false: a mapping closed to scripts
  // looks the same as a missing channel. The reason for the refused send is in local.r, checked
  // next.
  EXPECT_NE(last_locals_.find("e=boolean:false"), std::string::npos) << last_locals_;
  EXPECT_NE(last_locals_.find(R"(is not enabled for scripts)"), std::string::npos) << last_locals_;
}

TEST_F(DiscordAdapterTest, PresenceGoesOverTheGateway) {
  // Op 3 is the gateway's presence update. Frames sent before the script are counted first, so
  // that an earlier presence is not taken for this one.
  const size_t before = fake_->FramesWithOp(3).size();
  Run(R"(discord_status("watching", "the server"))");
  // The presence travels over the websocket and not as a REST request, so the test waits for the
  // frame to arrive instead of using what Run returns.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(3).size() > before; }));
  auto doc = ParseJSON(fake_->FramesWithOp(3).back().text);
  ASSERT_TRUE(doc.has_value());
  // The word "watching" becomes activity type 3.
  EXPECT_EQ((*doc)["d"]["activities"][0]["type"], 3);
  EXPECT_EQ((*doc)["d"]["activities"][0]["name"], "the server");
  EXPECT_EQ((*doc)["d"]["status"], "online");
}

// gs_broadcast, the countdown's milestones and a cancel's notice reach Discord through the same
// adapter, as plain messages or embeds, pinging nobody.
TEST_F(DiscordAdapterTest, BroadcastsAndCountdownNoticesReachDiscord) {
  const std::string messages = std::string("/api/v10/channels/") + kChannelID + "/messages";
  // The countdown moves on this clock, so it advances when the test says so and not with real
  // time.
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  auto countdown =
      std::make_shared<eventing::CountdownManager>(eventing::CountdownOptions{.clock = clock});
  // Replaces the backend from SetUp with one that shares this test's countdown manager. The new
  // backend needs its own adapter, set below, before a script can reach Discord through it.
  backend_ = std::make_shared<eventing::StoreScriptBuiltinBackend>(
      store_, eventing::StoreScriptBackendOptions{.countdown = countdown});
  backend_->SetDiscordManager(NewDiscordScriptAdapter(manager_));

  auto sent =
      Run(R"(set local.r = gs_broadcast("Restart soon @everyone", "discord_embed", "general"))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, messages);
  JSONValue embed = Body(sent[0]);
  EXPECT_EQ(embed["embeds"][0]["title"], "Server Broadcast");
  EXPECT_EQ(embed["embeds"][0]["description"], "Restart soon @everyone");
  EXPECT_EQ(embed["allowed_mentions"]["parse"], JSONValue::array());

  // A one-second countdown: its only milestone, "now", goes to the channel too.
  const size_t before = fake_->Requests().size();
  Run(R"(set local.c = gs_countdown(1, "stop", "Update", 0, "discord", "general"))");
  // Confirms that the countdown was accepted before the clock moves; otherwise the wait below
  // would just run out.
  EXPECT_NE(last_locals_.find(R"("ok":true)"), std::string::npos) << last_locals_;
  clock->Advance(1s);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->Requests().size() > before; }));
  EXPECT_EQ(Body(fake_->Requests()[before])["content"], "The server will stop now. Reason: Update");

  // A cancel's notice, after the cancel. The one-second countdown frees its slot only after its
  // last notice went out.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !countdown->IsActive(); }));
  // Started directly and without a Discord channel, so the request seen after the cancel is the
  // cancel's own notice. The fake clock is not advanced again, so the 60 seconds do not run out.
  ASSERT_TRUE(countdown->Start(Context::Background(), {.seconds = 60, .action = "restart"}));
  sent = Run(R"(set local.x = gs_countdown_cancel("Postponed.", "discord_embed", "general"))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Body(sent[0])["embeds"][0]["title"], "Countdown Cancelled");
  EXPECT_EQ(Body(sent[0])["embeds"][0]["description"], "Postponed.");
  // backend_ was given the same countdown manager and outlives this test body, so the manager is
  // shut down here explicitly.
  countdown->Shutdown();
}

}  // namespace
}  // namespace vesk::control
