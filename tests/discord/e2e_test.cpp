// The real binary with the fake Discord on plain loopback named in config.json, the token
// (with CR LF) in its file and the bot enabled in the database: the first reconcile comes a
// tick after start, identifies with the trimmed token, beats, comes back after a drop and
// closes with 1000 at SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "db/store.h"
#include "fakes/fake_discord.h"
#include "support/fake_game_process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "e2e-bot-token-9f8e7d";
constexpr char kGuildID[] = "111111111111111111";
constexpr char kChannelID[] = "222222222222222222";

// Discord enabled with one event-source channel, written before the server first starts.
void EnableDiscord(const std::string& db_path) {
  auto store = db::Store::Open(db_path, std::string(64, '0'), "");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  {
    auto conn = (*store)->Acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = conn->Exec(
        "INSERT INTO discord_settings (id, enabled, application_id, invite_permissions, guild_id, "
        "ignore_bot_messages, ignore_webhook_messages, revision, updated_at) "
        "VALUES ('default', 1, '900000000000000002', 0, ?, 1, 1, 2, '2026-03-01T08:05:09Z')",
        {std::string(kGuildID)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    r = conn->Exec(
        "INSERT INTO discord_channel_mappings (id, settings_id, sort_order, key, channel_id, "
        "enabled, script_target_enabled, event_source_enabled) "
        "VALUES ('m1', 'default', 0, 'events', ?, 1, 1, 1)",
        {std::string(kChannelID)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  ASSERT_TRUE((*store)->Close().has_value());
}

TEST(DiscordEndToEndTest, TheBinaryKeepsItsBotSession) {
  ASSERT_FALSE(ServerBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
  auto fake = FakeDiscord::Start({.tls = false, .token = kToken, .heartbeat_interval_ms = 1000});
  ASSERT_NE(fake, nullptr);
  fake->AddGuild({kGuildID, "Guild One", {{kChannelID, "general"}}});

  TempDir home;
  const int port = UnusedLoopbackPort();
  home.Write("VESK/server/config.json",
             "{\n  \"listenAddress\": \"127.0.0.1:" + std::to_string(port) +
                 "\",\n  \"discordGatewayUrl\": \"" + fake->gateway_url() +
                 "\",\n  \"discordApiUrl\": \"" + fake->api_url() + "\"\n}");
  home.Write("VESK/server/discord-token.txt", std::string(kToken) + "\r\n");
  EnableDiscord(home.Sub("VESK/server/vesk.db"));

  const auto started = Clock::now();
  ServerProcess server(home.path());
  ASSERT_TRUE(server.WaitOutput("vesk-server listening")) << server.Output();

  // Nothing before the first tick, 30 seconds after start.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(fake->Connections(), 0);
  EXPECT_TRUE(fake->Requests().empty());
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake->FramesWithOp(2).empty(); }, 25s))
      << server.Output();
  const auto identified = fake->FramesWithOp(2)[0];
  EXPECT_GE(identified.at - started, 28s);
  EXPECT_LE(identified.at - started, 40s);
  auto doc = ParseJSON(identified.text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["d"]["token"], kToken);
  EXPECT_EQ((*doc)["d"]["intents"], 33281);

  // Heartbeats at the gateway's interval.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake->FramesWithOp(1).size() >= 2; }, 5s));

  // After a drop the session comes back by itself: RESUME (or IDENTIFY) on a new connection.
  fake->DropConnections();
  ASSERT_TRUE(FakeDiscord::WaitFor(
      [&] {
        for (const auto& f : fake->Frames()) {
          if (f.conn == 2 && (f.op == 6 || f.op == 2)) return true;
        }
        return false;
      },
      10s));

  // SIGINT: the session is closed with 1000 and the process ends with status 0.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake->OpenConnections() == 1; }, 5s));
  server.Signal(SIGINT);
  auto status = server.Wait(15s);
  ASSERT_TRUE(status.has_value()) << server.Output();
  EXPECT_EQ(*status, 0) << server.Output();
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake->Ends().size() == 2; }, 5s));
  EXPECT_EQ(fake->Ends()[1].close_code, 1000);
  EXPECT_FALSE(fake->Ends()[1].by_fake);

  EXPECT_EQ(server.Output().find(kToken), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace vesk::testing
