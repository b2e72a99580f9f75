// The real program (its test-hooks build) runs the "player.chat" definitions of a chat event that
// the quento mod drops into its outbox, and their Discord built-ins reach a loopback fake
// Discord through the Discord manager the program builds: the mention builders' texts and
// refusals, argument refusals, a chat line with "@everyone" sent with an empty "parse" list, a
// 17-digit user id on the guild-member route, and a mapping that is no script target refused
// without a request. Outcomes are read from the globals the scripts set, once the program ended,
// and from the fake's request log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "db/event_definitions.h"
#include "db/managed_server_setup.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "fakes/fake_discord.h"
#include "support/db_peek.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kToken[] = "script-bot-token";
constexpr char kGuildID[] = "111111111111111111";
constexpr char kChannelID[] = "222222222222222222";
constexpr char kStaffChannelID[] = "333333333333333333";
constexpr char kMemberID[] = "44444444444444444";  // 17 digits

// A chat envelope saying `message` (JSON string content).
void DropChat(const std::string& pending, int64_t sequence, const std::string& message) {
  fs::create_directories(pending);
  const std::string id = "ev-" + std::to_string(sequence);
  const std::string content = fmt::format(
      R"({{"schemaVersion":1,"eventId":"{}","sequence":{},"producerSessionId":"ps-1",)"
      R"("eventType":"player.chat","eventTimeUtc":"2026-06-20T17:37:01.25Z","source":"quento",)"
      R"("server":{{"instanceId":"inst-1"}},"player":{{"name":"Ann","playerUid":"uid-ann",)"
      R"("identityConfidence":"stable"}},"payload":{{"message":"{}"}}}})",
      id, sequence, message);
  const std::string tmp = pending + "/." + id + ".tmp";
  ASSERT_TRUE(WriteFile(tmp, content, 0644).has_value());
  fs::rename(tmp, fmt::format("{}/{:010d}.json", pending, sequence));
}

// The text of a stored global: a string as it is, a boolean as true or false.
constexpr char kGlobalText[] =
    "SELECT CASE WHEN value_kind IN ('boolean', 'bool') THEN CASE bool_value WHEN 1 THEN 'true' "
    "ELSE "
    "'false' END WHEN value_kind = 'number' THEN CAST(number_value AS TEXT) ELSE string_value END "
    "FROM event_script_globals";

// One global's text while the program runs; nothing when absent or when the read met a commit.
std::optional<std::string> PeekGlobal(const std::string& db_path, const std::string& name) {
  auto rows = Peek(db_path, std::string(kGlobalText) + " WHERE name = ?", {name});
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

std::vector<std::string> Column(const std::string& db_path, std::string_view sql) {
  return ColumnAfterExit(db_path, sql);
}

TEST(DiscordScriptProcessTest, ChatScriptsReachTheFakeDiscord) {
  const std::string binary = TestHooksBinaryPath();
  ASSERT_FALSE(binary.empty()) << "VESK_BUILD_DIR is not set";
  auto fake = FakeDiscord::Start({.tls = false, .token = kToken, .heartbeat_interval_ms = 10000});
  ASSERT_NE(fake, nullptr);
  fake->AddGuild({kGuildID,
                  "Guild One",
                  {{kChannelID, "general"}, {kStaffChannelID, "staff"}},
                  {{kMemberID, {}}},
                  {}});

  TempDir home;
  const std::string data = home.Sub("VESK/server");
  const std::string db_path = data + "/vesk.db";
  home.Write("VESK/server/config.json",
             "{\n  \"listenAddress\": \"127.0.0.1:0\",\n  \"discordGatewayUrl\": \"" +
                 fake->gateway_url() + "\",\n  \"discordApiUrl\": \"" + fake->api_url() + "\"\n}");
  home.Write("VESK/server/discord-token.txt", std::string(kToken) + "\n");
  const std::string pending = home.Sub("outbox") + "/pending";

  // The outbox, the bot's settings and the definitions, stored before the start.
  {
    auto store = db::Store::Open(db_path, std::string(64, '0'), data + "/state.json");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = home.Sub("game");
    in.managed_paths.quento_outbox_path = home.Sub("outbox");
    ASSERT_TRUE(db::SaveManagedServer(**store, db::SessionContext{}, in).has_value());
    {
      auto conn = (*store)->Acquire();
      ASSERT_TRUE(conn.has_value());
      auto r = conn->Exec(
          "INSERT INTO discord_settings (id, enabled, application_id, invite_permissions, "
          "guild_id, ignore_bot_messages, ignore_webhook_messages, revision, updated_at) "
          "VALUES ('default', 1, '900000000000000002', 0, ?, 1, 1, 2, '2026-03-01T08:05:09Z')",
          {std::string(kGuildID)});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      r = conn->Exec(
          "INSERT INTO discord_channel_mappings (id, settings_id, sort_order, key, channel_id, "
          "enabled, script_target_enabled, event_source_enabled) VALUES "
          "('m1', 'default', 0, 'general', ?, 1, 1, 0), "
          "('m2', 'default', 1, 'staff', ?, 1, 0, 0)",
          {std::string(kChannelID), std::string(kStaffChannelID)});
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    int64_t position = 0;
    auto define = [&](const std::string& id, const std::string& script) {
      db::EventDefinition d = db::NewUserEventDefinition();
      d.id = id;
      d.name = id;
      d.enabled = true;
      d.event_type_key = "player.chat";
      d.sort_order = position++;
      d.script = script;
      d.script_version = "NS.v1";
      auto st = db::CreateEventDefinition(**store, d);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    };
    // The chat line first: while the bot is not connected yet, only the outcome is kept.
    define("chat", std::string(R"(set local.r = discord_send("general", $chat_content)
set global.sent = local.r.ok
set global.send_error = coalesce(local.r.errorMessage, "")
if local.r.ok then
  set global.m17 = discord_mention_user("12345678901234567")
  set global.m20 = discord_mention_role("12345678901234567890")
  set local.e = discord_send("general", discord_mention_everyone() + " restart")
  set global.everyone = local.e.ok
  set global.member = discord_user_in_guild(")") +
                       kMemberID + R"(")
  set local.c = discord_send("staff", "secret")
  set global.closed = local.c.errorMessage
  set global.closed_exists = discord_channel_exists("staff")
  set local.p = discord_pin("general", "1")
  set global.bad_pin = local.p.errorMessage
  set local.t = discord_thread_start("general", "555555555555555555", "T", 90)
  set global.bad_minutes = local.t.errorMessage
  set local.b = discord_embed("general", "t", "d", "red")
  set global.bad_embed = local.b.errorMessage
end)");
    define("m16", R"(set global.m16 = discord_mention_user("1234567890123456"))");
    define("msign", R"(set global.msign = discord_mention_role("+12345678901234567"))");
    ASSERT_TRUE((*store)->Close().has_value());
  }

  const std::vector<std::string> env = {
      "VESK_TEST_QUENTO_POLL_MS=50",
      "VESK_TEST_DISCORD_RECONCILE_MS=" + std::to_string(Scaled(1500ms).count())};
  ServerProcess proc(home.path(), env, binary);
  ASSERT_TRUE(proc.WaitOutput("vesk-server listening", Scaled(20s))) << proc.Output();
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake->FramesWithOp(2).empty(); }, Scaled(20s)))
      << proc.Output();

  // On a missed deadline: the program's output and the definitions' outcomes.
  auto report = [&] {
    proc.Signal(SIGINT);
    (void)proc.Wait(Scaled(15s));
    std::string out = proc.Output();
    for (const std::string& row :
         Column(db_path,
                "SELECT id || '|' || last_execution_status || '|' || "
                "last_execution_error FROM event_definitions ORDER BY id")) {
      out += "\n" + row;
    }
    return out;
  };
  // Chat events until one finds the bot connected (the first may come before READY is handled):
  // each event's run ends with "sent" true, or false beside the send's error.
  int64_t sequence = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ++sequence;
        DropChat(pending, sequence, "@everyone look <@" + std::string(kMemberID) + ">");
        std::optional<std::string> sent;
        const bool ran = WaitUntil([&] {
          sent = PeekGlobal(db_path, "sent");
          return sent &&
                 (*sent == "true" || !PeekGlobal(db_path, "send_error").value_or("").empty());
        });
        return ran && *sent == "true";
      },
      Scaled(30s), 100ms))
      << report();
  ASSERT_TRUE(WaitUntil([&] { return PeekGlobal(db_path, "bad_embed").has_value(); }, Scaled(30s)))
      << report();
  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(15s)), std::optional<int>(0)) << proc.Output();

  auto global = [&](const std::string& name) {
    std::vector<std::string> rows =
        Column(db_path, std::string(kGlobalText) + " WHERE name = '" + name + "'");
    return rows.size() == 1 ? rows[0] : "<absent>";
  };
  EXPECT_EQ(global("m17"), "<@12345678901234567>");
  EXPECT_EQ(global("m20"), "<@&12345678901234567890>");
  EXPECT_EQ(global("everyone"), "true");
  EXPECT_EQ(global("member"), "true");
  EXPECT_EQ(global("closed"), R"(discord: channel "staff" is not enabled for scripts)");
  EXPECT_EQ(global("closed_exists"), "false");
  EXPECT_EQ(global("bad_pin"), "A numeric Discord message ID is required.");
  EXPECT_EQ(global("bad_minutes"), "archive_minutes must be 60, 1440, 4320, or 10080.");
  EXPECT_EQ(global("bad_embed"), "color must use the #RRGGBB form");
  EXPECT_EQ(global("m16"), "<absent>");
  EXPECT_EQ(global("msign"), "<absent>");
  EXPECT_EQ(Column(db_path,
                   "SELECT id || '|' || last_execution_status || '|' || last_execution_error "
                   "FROM event_definitions WHERE id IN ('m16', 'msign') ORDER BY id"),
            (std::vector<std::string>{
                "m16|runtime_error|line 1: discord_mention_user requires a numeric Discord ID",
                "msign|runtime_error|line 1: discord_mention_role requires a numeric Discord ID"}));

  // What reached Discord's REST API: the two sends of the connected run, the member look-up.
  std::vector<std::string> sends;
  int member_lookups = 0;
  for (const RestRequest& r : fake->Requests()) {
    if (r.target.find(kStaffChannelID) != std::string::npos && r.method != "GET") {
      ADD_FAILURE() << "a request reached the staff channel: " << r.method << " " << r.target;
    }
    if (r.target == std::string("/api/v10/guilds/") + kGuildID + "/members/" + kMemberID) {
      ++member_lookups;
    }
    if (r.method != "POST" ||
        r.target != std::string("/api/v10/channels/") + kChannelID + "/messages") {
      continue;
    }
    auto body = ParseJSON(r.body);
    ASSERT_TRUE(body.has_value()) << r.body;
    sends.push_back((*body)["content"].get<std::string>() + " " +
                    (*body)["allowed_mentions"]["parse"].dump());
  }
  EXPECT_EQ(member_lookups, 1);
  EXPECT_EQ(sends, (std::vector<std::string>{
                       "@everyone look <@" + std::string(kMemberID) + "> []",
                       "@everyone restart [\"everyone\"]",
                   }));
}

}  // namespace
}  // namespace vesk::testing
