// The real binary beside another process on its database file, as an operator's sqlite3 shell
// or a backup tool is: this test process opens the data directory's vesk.db with a connection
// of its own. An open read delays the server's writes and never fails them; one held past the
// (shortened) wait fails them as the route's own 500 with nothing half-written; a reader in a
// tight loop costs no definition run its record; and a row changed from outside reaches the
// very next request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "db/managed_server_setup.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "support/chat_outbox.h"
#include "support/end_to_end.h"
#include "support/outside_connection.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace shared_file_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

class SharedFileTest : public EndToEndTest {
 protected:
  std::string DbPath() { return home_.Sub("VESK/server/vesk.db"); }
  std::string Pending() { return home_.path() + "/outbox/pending"; }

  // The owner, a managed server whose event outbox is ours, and the test-hooks server on it with
  // `env` besides a fast outbox poll; returns once its consumer cleared what waited at start.
  void Start(const std::vector<std::string>& env = {}) {
    ASSERT_FALSE(TestHooksBinaryPath().empty());
    std::filesystem::create_directories(Pending());
    CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext&) {
      SaveServerWithOutbox(store, home_.Sub("game"), home_.path() + "/outbox");
    });
    // One file waits, so that the consumer reports its start-up clearing; only files written
    // after it are read.
    WriteChat(0);
    std::vector<std::string> all = env;
    all.push_back("VESK_TEST_QUENTO_POLL_MS=20");
    ServerProcess& p = StartServer(all, TestHooksBinaryPath());
    EXPECT_EQ(p.WaitForLine("Quento consumer: cleared (\\d+) stale pending events during startup"),
              "1")
        << p.Output();
  }

  // A chat event of the mod, numbered `n`, at 17:37 and n seconds (n below 60) on 2026-06-20.
  void WriteChat(int n) { DropChatEvent(Pending(), n, ChatTime(n), fmt::format("hello {}", n)); }
  static std::string ChatTime(int n) { return fmt::format("2026-06-20T17:37:{:02d}Z", n); }

  // A chat definition made by the owner; its id.
  std::string DefineChatRun(const std::string& owner) {
    return EndToEndTest::DefineChatRun(owner, "Chat", "log(1)");
  }

  // The query for the instant of the definition's last run ("" before the first).
  static std::string LastRunAt(const std::string& definition) {
    return "SELECT coalesce(last_execution_at, '') FROM event_definitions WHERE id = '" +
           definition + "'";
  }

  // A request on a connection of its own, answered on another thread.
  std::future<Result<HttpAnswer>> Send(std::string method, std::string target, std::string body,
                                       std::string bearer = "") {
    return std::async(std::launch::async, [=, port = port_] {
      HttpsClient client(port);
      return client.Do(method, target, body, bearer);
    });
  }
  static std::string LoginBody() {
    return std::string(R"({"username":"Owner1","password":")") + kPassword + "\"}";
  }
};

// Each waits for the read to end (about a second), then succeeds.
TEST_F(SharedFileTest, AnOpenReadDelaysWritesAndFailsNone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string owner = Login("Owner1", kPassword);
  const std::string definition = DefineChatRun(owner);
  OutsideConnection outside(DbPath());
  const std::string run_at = LastRunAt(definition);

  auto read = outside.HoldRead("SELECT count(*) FROM users");
  auto login = Send("POST", "/api/auth/login", LoginBody());
  auto role =
      Send("POST", "/api/roles", R"({"name":"Watchers","permissions":{"audit.view":true}})", owner);
  WriteChat(1);
  // Nothing can be committed while the read holds the file.
  EXPECT_EQ(login.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(role.wait_for(0s), std::future_status::timeout);
  read->Release();

  auto signed_in = login.get();
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message();
  EXPECT_EQ(signed_in->status, 200) << signed_in->body;
  auto created = role.get();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->status, 201) << created->body;
  EXPECT_TRUE(WaitUntil([&] { return outside.Text(run_at) == ChatTime(1); }, Scaled(10000ms)))
      << server().Output();
  EXPECT_EQ(outside.Text("SELECT last_execution_status FROM event_definitions WHERE id = '" +
                         definition + "'"),
            "success");
  EXPECT_EQ(server().Output().find("database is locked"), std::string::npos) << server().Output();
}

// Past the wait the writes fail as the routes' own 500s, the cause in the log, and none of
// them left a row behind.
TEST_F(SharedFileTest, AReadHeldPastTheWaitFailsWritesAsOursWithNothingHalfWritten) {
  ASSERT_NO_FATAL_FAILURE(Start({"VESK_TEST_DB_BUSY_MS=200"}));
  const std::string owner = Login("Owner1", kPassword);
  OutsideConnection outside(DbPath());
  const std::string counts =
      "SELECT (SELECT count(*) FROM sessions) || '/' || (SELECT count(*) FROM roles) || '/' || "
      "(SELECT count(*) FROM audit_events)";
  const std::string before = outside.Text(counts);

  {
    auto read = outside.HoldRead("SELECT count(*) FROM users");
    auto login = Send("POST", "/api/auth/login", LoginBody());
    auto role = Send("POST", "/api/roles",
                     R"({"name":"Watchers","permissions":{"audit.view":true}})", owner);
    struct Case {
      std::future<Result<HttpAnswer>>* answer;
      const char* code;
    };
    for (const Case& c : {Case{&login, "login_failed"}, Case{&role, "role_create_failed"}}) {
      auto answer = c.answer->get();
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(answer->status, 500) << answer->body;
      EXPECT_EQ(JSON(answer)["code"], c.code) << answer->body;
    }
  }
  EXPECT_NE(server().Output().find("database is locked"), std::string::npos) << server().Output();
  EXPECT_EQ(outside.Text(counts), before);
  // The lock gone, the same requests succeed.
  auto role = Do("POST", "/api/roles", R"({"name":"Watchers","permissions":{}})", owner);
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->status, 201) << role->body;
}

// Forty chat events, each running the definition once, while another process reads the file
// over and over (short reads, and every fourth one held a few milliseconds): every run is
// recorded.
TEST_F(SharedFileTest, ATightReaderCostsNoRunItsRecord) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string owner = Login("Owner1", kPassword);
  const std::string definition = DefineChatRun(owner);
  OutsideConnection watcher(DbPath());
  const std::string run_at = LastRunAt(definition);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    OutsideConnection outside(DbPath());
    for (int64_t i = 0; !stop.load(); ++i) {
      if (i % 4 == 3) {
        auto read = outside.HoldRead("SELECT count(*) FROM users");
        std::this_thread::sleep_for(5ms);  // the shape of the load, not a wait for a state
      } else {
        (void)outside.Count("SELECT count(*) FROM event_definitions");
      }
      reads.fetch_add(1);
    }
  });
  int recorded = 0;
  for (int n = 1; n <= 40; ++n) {
    WriteChat(n);
    recorded += WaitUntil([&] { return watcher.Text(run_at) == ChatTime(n); }, Scaled(10000ms));
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(recorded, 40) << server().Output();
  EXPECT_GT(reads.load(), 40);
  EXPECT_EQ(server().Output().find("record the run"), std::string::npos) << server().Output();
}

// Each row changed by another process is seen by the next request after it, also when the
// change is undone.
TEST_F(SharedFileTest, OutsideWritesReachTheNextRequest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string owner = Login("Owner1", kPassword);
  auto role =
      Do("POST", "/api/roles", R"({"name":"Readers","permissions":{"roles.view":true}})", owner);
  ASSERT_TRUE(role.has_value() && role->status == 201) << (role ? role->body : "");
  const std::string role_id = JSON(role)["role"].value("id", "");
  auto user = Do("POST", "/api/users",
                 std::string(R"({"username":"reader1","password":")") + kPassword +
                     R"(","roleId":")" + role_id + "\"}",
                 owner);
  ASSERT_TRUE(user.has_value() && user->status == 201) << (user ? user->body : "");
  OutsideConnection outside(DbPath());

  struct Case {
    const char* name;
    const char* target;  // asked with the reader's token
    std::string change;  // "<username>" stands for the reader
    int status_after;
    std::string undo;  // empty: a fresh session for the next case
  };
  const std::vector<Case> cases = {
      {"session revoked", "/api/auth/me",
       "UPDATE sessions SET revoked_at = '2026-01-01T00:00:00Z' WHERE user_id = (SELECT id FROM "
       "users WHERE username = 'reader1')",
       401, ""},
      {"user disabled", "/api/auth/me",
       "UPDATE users SET is_enabled = 0 WHERE username = 'reader1'", 401,
       "UPDATE users SET is_enabled = 1 WHERE username = 'reader1'"},
      {"role permission removed", "/api/roles",
       "UPDATE roles SET permissions = '{}' WHERE id = '" + role_id + "'", 403,
       "UPDATE roles SET permissions = '{\"roles.view\":true}' WHERE id = '" + role_id + "'"},
      {"paired client revoked", "/api/auth/me",
       "UPDATE paired_clients SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = "
       "'vesk-internal-auth'",
       500, "UPDATE paired_clients SET revoked_at = NULL WHERE id = 'vesk-internal-auth'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = Login("reader1", kPassword);
    // Twice, so that the second answer comes from what the server kept.
    for (int i = 0; i < 2; ++i) {
      auto before = Do("GET", c.target, "", token);
      ASSERT_TRUE(before.has_value());
      ASSERT_EQ(before->status, 200) << before->body;
    }
    ASSERT_NO_FATAL_FAILURE(outside.Exec(c.change));
    auto after = Do("GET", c.target, "", token);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, c.status_after) << after->body;
    if (c.undo.empty()) continue;
    ASSERT_NO_FATAL_FAILURE(outside.Exec(c.undo));
    auto restored = Do("GET", c.target, "", token);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->status, 200) << restored->body;
  }
}

}  // namespace shared_file_e2e
}  // namespace vesk::testing
