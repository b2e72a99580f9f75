// The real vesk-server binary and the records it keeps at start-up: the Discord settings row
// and the one-time import of the older state file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "base/json.h"
#include "db/sqlite.h"
#include "support/fake_game_process.h"
#include "support/https_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::CanConnect;
using testing::HttpsClient;
using testing::ServerProcess;
using testing::TempDir;

// Runs the real server binary against a temporary directory and compares what it leaves in its
// SQLite file with exact expected rows. Each test follows the same cycle: start the server, stop
// it, then read or alter the database directly, and often start again to see what a later start-up
// changes. gtest builds a new fixture for each test, so the directory, database and port are not
// shared between tests. The order matters: Sql() is meant for times when no server runs, so Stop()
// or a waited exit comes before it.
class RecordsProcessTest : public ::testing::Test {
 protected:
  // The fatal check on the binary comes first, so a missing or non-executable server ends the test
  // here rather than as a start-up timeout. The config must be written before any start, because
  // it ties the server to the port that the connection checks probe.
  void SetUp() override {
    ASSERT_EQ(::access(testing::ServerBinaryPath().c_str(), X_OK), 0)
        << testing::ServerBinaryPath();
    port_ = static_cast<uint16_t>(testing::UnusedLoopbackPort());
    tmp_.Write("VESK/server/config.json",
               "{\n  \"listenAddress\": \"127.0.0.1:" + std::to_string(port_) + "\"\n}");
  }
  std::string Root() const { return tmp_.path() + "/VESK/server"; }

  // Starts the server and waits until it accepts connections.
  std::unique_ptr<ServerProcess> Start() {
    // A failed start is recorded without ending the test, and the pointer is returned even then,
    // so callers can dereference the result without a null check. Tests that expect start-up to
    // fail construct ServerProcess themselves, since this helper would report that as a failure.
    auto p = std::make_unique<ServerProcess>(tmp_.path());
    if (!p->WaitAccepting(port_)) ADD_FAILURE() << "server did not start: " << p->Output();
    return p;
  }
  // Requires a clean exit: SIGTERM must lead to exit code 0 within ten seconds. Waiting for the
  // exit also ensures the process is gone before the caller opens its database file.
  void Stop(ServerProcess& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), std::optional<int>(0)) << p.Output();
  }

  // Runs one statement on the database file while no server runs; the rows as "a|b" texts.
  std::vector<std::string> Sql(const std::string& sql) {
    // A statement that yields no rows, such as an INSERT or a CREATE TRIGGER, returns an empty
    // list. A failed open or query also returns an empty list but records a test failure, so the
    // two cases can be told apart in the test output.
    std::vector<std::string> rows;
    auto db = db::Database::Open(Root() + "/vesk.db");
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return rows;
    {
      // The inner scope destroys the statement and the connection before Close() is called on the
      // database they came from.
      auto conn = (*db)->Acquire();
      EXPECT_TRUE(conn.has_value());
      auto st = conn->Query(sql);
      EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
      while (st) {
        auto row = st->Step();
        EXPECT_TRUE(row.has_value());
        // Ends the loop both on a step error, which the line above has already recorded, and on
        // the normal end of the rows.
        if (!row || !*row) break;
        std::string line;
        for (int i = 0; i < st->ColumnCount(); ++i) {
          if (i > 0) line += "|";
          line += st->Text(i);
        }
        rows.push_back(line);
      }
    }
    EXPECT_TRUE((*db)->Close().has_value());
    return rows;
  }

  TempDir tmp_;
  uint16_t port_ = 0;
};

TEST_F(RecordsProcessTest, DiscordSettingsRowAtFirstStartOnly) {
  // The column order here fixes the texts compared below; updated_at is last so that a prefix
  // comparison can leave it out.
  const std::string row_sql =
      "SELECT id, enabled, application_id, invite_permissions, guild_id, ignore_bot_messages, "
      "ignore_webhook_messages, revision, updated_at FROM discord_settings";
  std::vector<std::string> first;
  {
    auto p = Start();
    Stop(*p);
    first = Sql(row_sql);
    ASSERT_EQ(first.size(), 1u);
    // rfind with position 0 is a prefix test. The prefix reads: id default, enabled 0, empty
    // application id, permissions 0, empty guild id, both ignore flags 1, revision 1. The time
    // that follows varies from run to run.
    EXPECT_EQ(first[0].rfind("default|0||0||1|1|1|", 0), 0u) << first[0];
  }
  {
    auto p = Start();
    Stop(*p);
    EXPECT_EQ(Sql(row_sql), first);  // left unchanged, time included
  }
  // A refused insert ends start-up before the server listens.
  Sql("DELETE FROM discord_settings");
  Sql("CREATE TRIGGER refuse_discord BEFORE INSERT ON discord_settings BEGIN SELECT "
      "RAISE(ABORT, 'discord row refused'); END");
  ServerProcess p(tmp_.path());
  EXPECT_EQ(p.Wait(10s), std::optional<int>(1));
  EXPECT_TRUE(p.WaitOutput("initialize discord settings: discord row refused\n", 1s)) << p.Output();
  EXPECT_EQ(p.Output().find("listening"), std::string::npos);
  EXPECT_FALSE(CanConnect(port_));
}

TEST_F(RecordsProcessTest, ShippedEventDefinitionsAreSyncedAtEveryStart) {
  const std::string managed_sql =
      "SELECT managed_event_key, enabled, revision, sort_order, retired_unsupported FROM "
      "event_definitions WHERE source = 'QOR' ORDER BY managed_event_key";
  {
    auto p = Start();
    Stop(*p);
  }
  const std::vector<std::string> first = Sql(managed_sql);
  // Fields are key, enabled, revision, sort order and retired flag. Of the seven definitions, only
  // mod_ready and transport_backpressure start enabled.
  EXPECT_EQ(first, (std::vector<std::string>{
                       "vesk.mod_ready.default_logger|1|1|0|0",
                       "vesk.player_chat.help_tracker|0|1|0|0",
                       "vesk.player_death.default_logger|0|1|0|0",
                       "vesk.player_join.default_logger|0|1|0|0",
                       "vesk.player_leave.default_logger|0|1|0|0",
                       "vesk.player_respawn.default_logger|0|1|0|0",
                       "vesk.transport_backpressure.default_logger|1|1|0|0",
                   }));
  {
    auto p = Start();
    Stop(*p);
  }
  // Equal revisions show that a sync which finds nothing to change does not raise them.
  EXPECT_EQ(Sql(managed_sql), first);

  // While stopped: an operator definition first in player.join with row 3 enabled after it,
  // row 4's description edited, and a shipped-looking definition whose key is not shipped.
  const std::string insert =
      "INSERT INTO event_definitions (id, name, enabled, source, event_type_key, "
      "managed_event_key, retired_unsupported, managed_override, sort_order, revision, "
      "description, script, script_version, created_at, updated_at, last_execution_status, "
      "last_execution_error, last_successful_summary) VALUES ";
  // A USER row with no managed key and revision 3; a sync that touched it would show up as a
  // different revision.
  Sql(insert +
      "('mine', 'Mine', 1, 'USER', 'player.join', NULL, 0, 0, 0, 3, '', 'log(\"mine\")', "
      "'NS.v1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'never', '', '')");
  // Enabled state and order are changed without raising the revision, so the revision read after
  // the restart shows whether the sync itself wrote to the row.
  Sql("UPDATE event_definitions SET enabled = 1, sort_order = 1 WHERE managed_event_key = "
      "'vesk.player_join.default_logger'");
  Sql("UPDATE event_definitions SET description = 'edited' WHERE managed_event_key = "
      "'vesk.player_leave.default_logger'");
  Sql(insert +
      "('old', 'Old', 1, 'QOR', 'player.join', 'vesk.retired.example', 0, 0, 2, 1, '', "
      "'log(\"old\")', 'NS.v1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'never', '', '')");
  {
    auto p = Start();
    Stop(*p);
  }
  const std::string row_sql =
      "SELECT id, enabled, revision, sort_order, retired_unsupported, description FROM "
      "event_definitions WHERE event_type_key IN ('player.join', 'player.leave') ORDER BY "
      "event_type_key, sort_order";
  std::vector<std::string> rows = Sql(row_sql);
  ASSERT_EQ(rows.size(), 4u);
  // The operator's own definition comes through the sync unchanged, still first and at revision 3.
  EXPECT_EQ(rows[0], "mine|1|3|0|0|");
  // The text before the first separator is the row's id, which this test does not fix, so it is
  // cut off. Enabled 1 and order 1 survive at revision 1: the sync does not count those two
  // columns as differences from the shipped definition.
  EXPECT_EQ(rows[1].substr(rows[1].find('|')), "|1|1|1|0|Logs player joins from Quento.");
  // A QOR row whose key is not shipped is kept but retired: enabled goes from 1 to 0, the retired
  // flag from 0 to 1 and the revision from 1 to 2.
  EXPECT_EQ(rows[2], "old|0|2|2|1|");
  // The edited description is replaced by the shipped text, and that one rewrite takes the
  // revision from 1 to 2.
  EXPECT_EQ(rows[3].substr(rows[3].find('|')), "|0|2|0|0|Logs player leaves from Quento.");
}

TEST_F(RecordsProcessTest, EventCatalogRowsAtEveryStart) {
  // Ordering by rowid gives insertion order, so the comparison also pins the order in which
  // entries are shipped.
  const std::string head_sql =
      "SELECT key, display_name, category, parser_match, supports_scripting, supports_ordering, "
      "payload_schema_version, status FROM event_catalog_entries ORDER BY rowid";
  const std::vector<std::string> want_heads = {
      "mod.ready|Producer Ready|system|quento.mod.ready|0|1|1|active",
      "player.join|Player Joined|player|quento.player.join|1|1|1|active",
      "player.leave|Player Left|player|quento.player.leave|1|1|1|active",
      "player.death|Player Died|player|quento.player.death|1|1|1|active",
      "player.respawn|Player Respawned|player|quento.player.respawn|1|1|1|active",
      "player.chat|Player Chat|chat|quento.player.chat|1|1|1|active",
      "transport.backpressure|Transport Backpressure|transport|quento.transport.backpressure|0|"
      "1|1|active",
      "discord.message_received|Discord Message|discord|discord.message_received|1|1|1|active",
  };
  {
    auto p = Start();
    Stop(*p);
  }
  EXPECT_EQ(Sql(head_sql), want_heads);
  // Token and template counts, in shipped order.
  const size_t want_tokens[] = {30, 31, 31, 31, 31, 36, 31, 53};
  const size_t want_templates[] = {0, 4, 0, 1, 0, 4, 0, 3};
  std::vector<std::string> tokens =
      Sql("SELECT tokens_json FROM event_catalog_entries ORDER BY rowid");
  std::vector<std::string> templates =
      Sql("SELECT templates_json FROM event_catalog_entries ORDER BY rowid");
  ASSERT_EQ(tokens.size(), 8u);
  ASSERT_EQ(templates.size(), 8u);
  int containers = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(want_heads[i]);
    auto doc = ParseJSON(tokens[i]);
    ASSERT_TRUE(doc.has_value() && doc->is_array());
    EXPECT_EQ(doc->size(), want_tokens[i]);
    for (const auto& token : *doc) {
      const std::string name = token["name"];
      EXPECT_TRUE(token.contains("required")) << name;
      // Only the stored members: children, deprecation and replacement are not kept.
      for (const auto& member : token.items()) {
        // This limits which members may appear but does not demand them all; apart from the name,
        // only "required" is checked for presence.
        EXPECT_TRUE(
            std::set<std::string>({"name", "description", "required", "example", "category", "kind",
                                   "nullable", "supportedScriptVersions", "detailLines"})
                .contains(member.key()))
            << name << " " << member.key();
      }
      // This token has no example, and the member must be left out altogether rather than stored
      // empty.
      if (name == "$discord_edited_timestamp") {
        EXPECT_FALSE(token.contains("example"));
      }
      if (name == "$players" || name == "$backup" || name == "$config") ++containers;
    }
    auto t = ParseJSON(templates[i]);
    ASSERT_TRUE(t.has_value());
    // The stored value may be something other than an array, such as JSON null, and that counts as
    // zero templates.
    EXPECT_EQ(t->is_array() ? t->size() : 0u, want_templates[i]);
  }
  // Three container tokens in each of the eight entries: 3 x 8 = 24.
  EXPECT_EQ(containers, 24);

  // A second start keeps each row's creation time; a row of an unshipped key stays.
  const std::vector<std::string> created =
      Sql("SELECT key, created_at FROM event_catalog_entries ORDER BY rowid");
  Sql("INSERT INTO event_catalog_entries (key, display_name, category, description, "
      "parser_match, supports_scripting, supports_ordering, payload_schema_version, status, "
      "tokens_json, templates_json, created_at, updated_at) VALUES ('old.event', 'Old', 'old', "
      "'', '', 0, 1, 1, 'retired', '[]', 'null', '2024-01-01T00:00:00Z', "
      "'2024-01-01T00:00:00Z')");
  {
    auto p = Start();
    Stop(*p);
  }
  std::vector<std::string> after =
      Sql("SELECT key, created_at FROM event_catalog_entries ORDER BY rowid");
  ASSERT_EQ(after.size(), 9u);
  // Because the rows are read by rowid, this also shows that existing entries are updated in
  // place. Deleting and inserting them again would have put them after old.event.
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 8), created);
  EXPECT_EQ(after[8], "old.event|2024-01-01T00:00:00Z");
  // All eight shipped rows are rewritten at the second start even though their content is the
  // same. The check relies on stored times fine enough to tell the two starts apart.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM event_catalog_entries WHERE updated_at != created_at "
                "AND key != 'old.event'"),
            std::vector<std::string>{"8"});

  // An upsert that fails on the third row ends start-up before the server listens.
  Sql("DELETE FROM event_catalog_entries");
  Sql("CREATE TRIGGER refuse_third BEFORE INSERT ON event_catalog_entries WHEN "
      "(SELECT COUNT(*) FROM event_catalog_entries) >= 2 BEGIN SELECT "
      "RAISE(ABORT, 'third row refused'); END");
  ServerProcess p(tmp_.path());
  EXPECT_EQ(p.Wait(10s), std::optional<int>(1));
  EXPECT_TRUE(p.WaitOutput("sync event catalog: third row refused\n", 1s)) << p.Output();
  EXPECT_EQ(p.Output().find("listening"), std::string::npos);
  // The two rows written before the failure remain, so the sync is not rolled back as a whole.
  EXPECT_EQ(Sql("SELECT key FROM event_catalog_entries ORDER BY rowid"),
            (std::vector<std::string>{"mod.ready", "player.join"}));
}

TEST_F(RecordsProcessTest, OlderStateFileIsImportedAtFirstStart) {
  auto hash = auth::HashPassword("Legacy-Pass-1");
  ASSERT_TRUE(hash.has_value());
  // Swaps the first four characters, the bcrypt version marker, and keeps the cost, salt and
  // digest. The assertion below confirms that the cost field, 10, directly follows the new marker.
  std::string legacy_hash = "$2a$" + hash->substr(4);  // the form earlier versions wrote
  ASSERT_EQ(legacy_hash.rfind("$2a$10$", 0), 0u);
  tmp_.Write("VESK/server/state.json",
             R"({"serverId":"legacy-server-7","owner":{"username":"Keeper","passwordHash":")" +
                 legacy_hash +
                 R"(","createdAt":"2024-05-06T07:08:09Z"},"pairedClients":[{"id":"desk-1",)"
                 R"("label":"Desk","firstPairedAt":"2024-01-02T03:04:05Z"}]})");
  auto p = Start();
  EXPECT_TRUE(p->WaitOutput(
      "owner bootstrap status: existing owner account detected; no bootstrap token is needed\n"))
      << p->Output();
  EXPECT_EQ(p->Output().find("owner bootstrap token"), std::string::npos);

  auto client = HttpsClient::Connect(port_);
  ASSERT_TRUE(client);
  auto health = (*client)->Request("GET", "/api/health");
  ASSERT_TRUE(health);
  auto doc = ParseJSON(health->body);
  ASSERT_TRUE(doc.has_value()) << health->body;
  EXPECT_EQ((*doc)["serverId"], "legacy-server-7");

  // The state file spells the name "Keeper" while the login sends "keeper", so a 200 shows that
  // the name is matched without regard to case as well as that the imported hash verifies.
  auto login = (*client)->Request("POST", "/api/auth/login",
                                  R"({"username":"keeper","password":"Legacy-Pass-1"})",
                                  {{"Content-Type", "application/json"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  // Differs from the accepted login in the last character of the password, which rules out a login
  // that succeeds whatever the password is.
  auto wrong = (*client)->Request("POST", "/api/auth/login",
                                  R"({"username":"keeper","password":"Legacy-Pass-2"})",
                                  {{"Content-Type", "application/json"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401) << wrong->body;
  Stop(*p);

  EXPECT_EQ(Sql("SELECT label, first_paired_at FROM paired_clients WHERE id = 'desk-1'"),
            std::vector<std::string>{"Desk|2024-01-02T03:04:05Z"});
  // There is no WHERE clause, so this also proves that the import created exactly one user. The id
  // keeps the capital letter from the state file.
  EXPECT_EQ(Sql("SELECT id, role_id, is_enabled FROM users"),
            std::vector<std::string>{"Keeper|owner|1"});
}

TEST_F(RecordsProcessTest, MalformedStateFileEndsStartUp) {
  // The text breaks off after the comma in pairedClients, so the server id and one whole client
  // come before the point where parsing fails.
  tmp_.Write("VESK/server/state.json", R"({"serverId":"x","pairedClients":[{"id":"c1"},)");
  ServerProcess p(tmp_.path());
  EXPECT_EQ(p.Wait(10s), std::optional<int>(1));
  EXPECT_TRUE(p.WaitOutput("load sqlite state: unexpected end of JSON input\n", 1s)) << p.Output();
  EXPECT_EQ(p.Output().find("listening"), std::string::npos);
  // These counts need the tables to exist, so the schema is in place even though start-up failed.
  // All three being zero shows that nothing read before the break, neither the server id nor
  // client c1, was stored.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM meta WHERE key = 'server_id'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM paired_clients WHERE id = 'c1'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM users"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace vesk
