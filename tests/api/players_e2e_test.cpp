// The real binary with a fake game server started outside it (the record saved through
// /api/server/managed-setup, its settings file naming the fake's ports): the console queue as
// the push channel shows it, an in-game announcement, the world save, the roster as the owner
// and a viewer see it, kick and unban, and all of it once the game is gone. Every process
// started here ends in the teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support/end_to_end.h"
#include "support/managed_game.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace players_e2e {

using namespace std::chrono_literals;

// Plays one long scenario in a single test, where each section builds on the state the earlier
// ones left. Accounts and folders are prepared first, then come the server, the logins, the
// managed setup, the game and the event watcher. Effects are checked from three sides: the HTTP
// answers, the messages pushed to a watcher on the owner's session, and the two log files the fake
// game writes into the outside_ folder. Audit entries and logged requests pile up over the whole
// test, so their counts cover everything done so far, while the watcher is emptied between
// sections.
constexpr char kPassword[] = "FirstPass123";

// Writes two lowercase digits per byte, high half first, so "S" (0x53) gives "53". The loop
// variable is unsigned on purpose: as a signed char, 0xA0 would be negative and the shift would
// index before the digit table.
std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// True once the current job carries a completion time, whether it succeeded or failed, so both the
// working and the failing command can wait on it. The type is tested first, so messages of other
// kinds are turned away before their state is looked at.
bool FinalConsoleState(const JSONValue& m) {
  return m["type"] == "console.state_changed" && m["state"].contains("currentJob") &&
         m["state"]["currentJob"].contains("completedAt");
}

class PlayersEndToEndTest : public EndToEndTest, public ManagedGame {
 protected:
  // The install root is removed last, after the base teardown and after the game's handle is gone.
  // If the test stopped before the game was started, game_ is null and the reset does nothing.
  void TearDown() override {
    EndToEndTest::TearDown();
    game_.reset();
    root_.Cleanup();
  }

  // Sends whatever owner_ holds as the session, so it acts as the owner only after the login has
  // filled it.
  Result<HttpAnswer> Owner(const std::string& method, const std::string& target,
                           const std::string& body = "") {
    return Do(method, target, body, owner_);
  }
  // This overload hides the base class's Watch, so the call must be qualified to find the one
  // taking a session.
  std::unique_ptr<EventWatcher> Watch() { return EndToEndTest::Watch(owner_); }
  std::string RconLog() const { return ReadAll(outside_.path() + "/rcon.log"); }
  // The game's request log entries for `path`.
  std::vector<JSONValue> Requests(const std::string& path) {
    // The file is read afresh on each call and gives the requests in the order logged. The empty
    // piece after the last newline does not parse and is skipped.
    std::vector<JSONValue> out;
    const std::string text = ReadAll(outside_.path() + "/requests.log");
    for (std::string_view line : Split(text, "\n")) {
      auto v = ParseJSON(line);
      if (v && (*v)["path"] == path) out.push_back(*v);
    }
    return out;
  }
  // Looks at one answer of /api/audit and follows no further page, so the counts hold while the
  // entries fit on it.
  std::vector<JSONValue> AuditOf(const std::string& action) {
    std::vector<JSONValue> out;
    const JSONValue page = JSON(Owner("GET", "/api/audit"));
    for (const JSONValue& e : page["items"]) {
      if (e["action"] == action) out.push_back(e);
    }
    return out;
  }

  std::string owner_;
  std::unique_ptr<FakeGameProcess> game_;
};

TEST_F(PlayersEndToEndTest, ConsolePlayersAndWorldThroughTheGame) {
  // An ASSERT inside the helper only leaves the helper. This wrapper also ends the test when the
  // accounts could not be made.
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword, {{"viewer1", "viewer"}}));
  WriteSettings();
  std::filesystem::create_directories(root_.Sub("Pal/Saved/Logs"));
  std::filesystem::create_directories(root_.Sub("Pal/Saved/SaveGames"));
  StartServer();
  owner_ = Login("owner1", kPassword);
  const std::string viewer = Login("viewer1", kPassword);
  auto setup = Owner("POST", "/api/server/managed-setup",
                     R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                         root_.root() + "\"}}");
  ASSERT_EQ(setup->status, 200) << setup->body;
  // These two paths must stay the same as those RconLog and Requests read.
  game_ = StartOutsideServer({"--fake-request-log=" + outside_.path() + "/requests.log",
                              "--fake-rcon-log=" + outside_.path() + "/rcon.log"});
  ASSERT_NE(game_, nullptr);
  // Opened after the login, whose session it uses, and before the first command, so that the job's
  // "queued" state is not missed.
  auto watch = Watch();

  // ---- The console.
  auto fresh = Owner("GET", "/api/console/state");
  ASSERT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->body, "{\"queuedJobs\":[],\"recentLines\":[]}\n");
  // The answer is 202 because the job is only queued here. Its outcome arrives over the push
  // channel, and the spaces around the command are already trimmed in the answer.
  auto queued = Owner("POST", "/api/console/command", R"({"command":"  ShowPlayers "})");
  ASSERT_EQ(queued->status, 202) << queued->body;
  auto job = JSON(queued);
  EXPECT_EQ(job["submitted"], true);
  EXPECT_EQ(job["job"]["command"], "ShowPlayers");
  EXPECT_EQ(job["job"]["state"], "queued");
  // The login above was spelt "owner1", so this also shows that the job names the account and not
  // what was typed.
  EXPECT_EQ(job["job"]["submittedBy"], "Owner1");
  ASSERT_TRUE(watch->ReadUntil(FinalConsoleState));
  std::vector<std::string> console;
  // Each message becomes one short string, so that a single comparison checks both content and
  // order.
  for (const JSONValue& m : watch->Take("console.")) {
    if (m["type"] == "console.output") {
      console.push_back(m["line"]["source"].get<std::string>() + ":" +
                        m["line"]["text"].get<std::string>());
      continue;
    }
    // With no current job the first queued one is shown, marked by a dash: the same job gives
    // "state:-queued" and then "state:running".
    const JSONValue& s = m["state"];
    console.push_back(s.contains("currentJob")
                          ? "state:" + s["currentJob"]["state"].get<std::string>()
                          : "state:-" + s["queuedJobs"][0]["state"].get<std::string>());
  }
  EXPECT_EQ(console,
            (std::vector<std::string>{
                "state:-queued", "state:running", "command:> ShowPlayers",
                "response:name,playeruid,steamid", "response:Alice,A1B2C3D4,76561190000000001",
                "response:Bob,0000BEEF,76561190000000002", "state:succeeded"}));
  EXPECT_NE(RconLog().find("hex=" + Hex("ShowPlayers")), std::string::npos) << RconLog();
  // The finished job is published as the current one, then leaves that place.
  JSONValue after;
  EXPECT_TRUE(WaitUntil([&] {
    after = JSON(Owner("GET", "/api/console/state"));
    return !after.contains("currentJob");
  })) << after.dump();
  // The echoed command, the header row and the rows of Alice and Bob make four.
  EXPECT_EQ(after["recentLines"].size(), 4u);
  // Valid JSON with a blank command and a body that is no JSON at all are refused with different
  // codes.
  auto blank = Owner("POST", "/api/console/command", R"({"command":"   "})");
  EXPECT_EQ(blank->status, 400);
  EXPECT_EQ(JSON(blank)["code"], "console_command_required");
  auto empty = Owner("POST", "/api/console/command", "");
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(JSON(empty)["code"], "invalid_json");
  EXPECT_EQ(Do("POST", "/api/console/command", R"({"command":"Info"})", viewer)->status, 403);
  // Still one entry: the two refused with 400 and the viewer's 403 leave no trace in the audit.
  EXPECT_EQ(AuditOf("console.command").size(), 1u);

  // ---- An announcement: control characters become spaces, every space goes as U+00A0.
  auto announced =
      Owner("POST", "/api/server/announce", R"({"message":"  hi\r\nthere\u0000now\tend  "})");
  ASSERT_EQ(announced->status, 200) << announced->body;
  EXPECT_EQ(announced->body, "{\"submitted\":true}\n");
  // The carriage return and the newline give two A0 bytes, the NUL and the tab one each. The
  // literal is split before "end" because the hex escape would otherwise take the "e" as a further
  // digit.
  EXPECT_NE(RconLog().find("hex=" + Hex("broadcast hi\xA0\xA0there\xA0now\xA0"
                                        "end")),
            std::string::npos)
      << RconLog();
  ASSERT_EQ(AuditOf("server.announce").size(), 1u);
  // The audit keeps ordinary spaces; the A0 bytes appear only in what is sent to the game.
  EXPECT_EQ(AuditOf("server.announce")[0]["detail"], "hi  there now end");
  // Each entry is a complete JSON string, quotes included. The NUL turns into a space and is then
  // trimmed, so both messages end up empty.
  for (const char* message : {R"("   ")", R"("\u0000")"}) {
    auto refused =
        Owner("POST", "/api/server/announce", std::string(R"({"message":)") + message + "}");
    EXPECT_EQ(refused->status, 400) << message;
    EXPECT_EQ(JSON(refused)["code"], "announcement_required");
  }

  // ---- The world save.
  auto saved = Owner("POST", "/api/server/save");
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto saves = Requests("/v1/api/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["method"], "POST");
  EXPECT_EQ(saves[0]["body"], "{}");
  ASSERT_EQ(AuditOf("server.save").size(), 1u);

  // ---- The roster: the owner sees everything, a viewer none of the sensitive fields.
  watch->Take("");
  auto roster = JSON(Owner("GET", "/api/players"));
  EXPECT_EQ(roster["liveDataStatus"], "fresh");
  ASSERT_EQ(roster["items"].size(), 2u);
  for (const JSONValue& row : roster["items"]) {
    EXPECT_EQ(row["isOnline"], true);
    EXPECT_TRUE(row["latestPlatformId"].get<std::string>().starts_with("steam_")) << row.dump();
  }
  ASSERT_TRUE(
      watch->ReadUntil([](const JSONValue& m) { return m["type"] == "players.history_updated"; }));
  auto player_messages = watch->Take("players.");
  ASSERT_GE(player_messages.size(), 2u);
  EXPECT_EQ(player_messages[0]["type"], "players.updated");
  EXPECT_EQ(player_messages[0]["playersOnline"], 2);
  const char* const kSensitive[] = {"latestPlatformId", "latestIp", "level", "ping",
                                    "locationX",        "locationY"};
  auto viewed = JSON(Do("GET", "/api/players", "", viewer));
  ASSERT_EQ(viewed["items"].size(), 2u);
  for (const JSONValue& row : viewed["items"]) {
    for (const char* key : kSensitive) EXPECT_FALSE(row.contains(key)) << key;
  }
  auto history = JSON(Do("GET", "/api/players/history", "", viewer));
  ASSERT_EQ(history["items"].size(), 2u);
  for (const JSONValue& item : history["items"]) EXPECT_FALSE(item.contains("latestPlatformId"));
  auto owner_history = JSON(Owner("GET", "/api/players/history"));
  EXPECT_TRUE(owner_history["items"][0].contains("latestPlatformId"));
  const std::string remembered = history["items"][0]["playerId"];
  auto detail = JSON(Do("GET", "/api/players/history/" + remembered, "", viewer));
  EXPECT_EQ(detail["player"]["playerId"], remembered);
  EXPECT_FALSE(detail["player"].contains("latestPlatformId"));
  // The trailing slash with no id still reaches the player route, which answers 400 and not a
  // plain 404.
  auto no_id = Owner("GET", "/api/players/history/");
  EXPECT_EQ(no_id->status, 400);
  EXPECT_EQ(JSON(no_id)["code"], "player_id_required");

  // ---- Moderation.
  auto kicked = Owner("POST", "/api/players/A1B2C3D4/kick", R"({"reason":" spam "})");
  ASSERT_EQ(kicked->status, 200) << kicked->body;
  auto kicks = Requests("/v1/api/kick");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0]["body"], R"({"userId":"steam_76561190000000001","message":"spam"})");
  auto kick_audit = AuditOf("players.kick");
  ASSERT_EQ(kick_audit.size(), 1u);
  EXPECT_EQ(kick_audit[0]["detail"], "spam");
  EXPECT_EQ(kick_audit[0]["target"], "A1B2C3D4");
  auto gone = Owner("POST", "/api/players/NOT-ONLINE/kick", "{}");
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(JSON(gone)["code"], "player_not_found");
  EXPECT_EQ(AuditOf("players.kick").size(), 1u);
  // This id is not in the roster, and unlike a kick that is no obstacle.
  auto unbanned = Owner("POST", "/api/players/steam_1/unban");
  EXPECT_EQ(unbanned->status, 200) << unbanned->body;
  EXPECT_EQ(Requests("/v1/api/unban").size(), 1u);
  auto get_kick = Owner("GET", "/api/players/A1B2C3D4/kick");
  EXPECT_EQ(get_kick->status, 404);
  EXPECT_EQ(get_kick->body, "404 page not found\n");

  // ---- Without the game: the remembered players, and a command that fails on the worker.
  ASSERT_EQ(game_->Stop(), 0);
  // Everything before it was sent: the unban's audit entry is the last message.
  ASSERT_TRUE(watch->ReadUntil([](const JSONValue& m) {
    return m["type"] == "audit.created" && m["event"]["action"] == "players.unban";
  }));
  watch->Take("");
  auto without = JSON(Owner("GET", "/api/players"));
  EXPECT_EQ(without["liveDataStatus"], "unavailable");
  // The two players seen online and the unbanned id, all remembered, none online.
  EXPECT_EQ(without["items"].size(), 3u);
  for (const JSONValue& row : without["items"]) EXPECT_EQ(row["isOnline"], false) << row.dump();
  auto failing = Owner("POST", "/api/console/command", R"({"command":"Info"})");
  ASSERT_EQ(failing->status, 202);
  ASSERT_TRUE(watch->ReadUntil(FinalConsoleState));
  // ReadUntil stopped at the final state, so the list is not empty and its last message is that
  // state.
  std::vector<JSONValue> seen = watch->Take("");
  int errors = 0;
  for (const JSONValue& m : seen) {
    // Asking for the roster while the game is gone must not publish any player message.
    EXPECT_FALSE(m["type"].get<std::string>().starts_with("players.")) << m.dump();
    if (m["type"] == "console.output" && m["line"]["source"] == "error") ++errors;
    if (m["type"] == "console.output") {
      EXPECT_NE(m["line"]["source"], "response");
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(seen.back()["state"]["currentJob"]["state"], "failed");
}

}  // namespace players_e2e
}  // namespace vesk::testing
