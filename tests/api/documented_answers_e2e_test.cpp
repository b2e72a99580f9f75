// The real binary answering as docs/API.md and README.md say, for the answers an operator found
// to differ from them: the first owner's name, a graceful stop with no game server, relative
// folders in the install choice, the capabilities' entries, startup arguments, roles, Discord
// settings saved while the bot is off, an event definition's script version, a scheduled task's
// recurrence type and a disabled task's next run, the bootstrap owner's candidates, a log's
// cursor, its bytes that are no UTF-8 and a log id of no file, the caller's mistakes and the
// console lines of refused saves, an attach check of a bare install, a new owner made while
// every owner is disabled, what RCON switched off refuses and what it does not, and what a start
// that cannot bind its port leaves in a fresh data folder. Every process started here ends in
// the teardown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "db/store.h"
#include "support/end_to_end.h"
#include "support/game_defaults_file.h"
#include "support/held_port.h"
#include "support/install_root.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace documented_answers_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "FirstPass123";
constexpr char kAdminPassword[] = "s3cret-admin";

class DocumentedAnswersTest : public InstallRootEndToEndTest {
 protected:
  // Status and body of one call.
  std::pair<int, JSONValue> Call(const std::string& method, const std::string& target,
                                 const std::string& body = "") {
    auto r = Do(method, target, body, token_);
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().message();
      return {-1, JSONValue()};
    }
    auto v = ParseJSON(r->body);
    return {r->status, v ? *v : JSONValue(r->body)};
  }
  void ExpectError(const std::pair<int, JSONValue>& got, int status, const std::string& code,
                   const std::string& message = "") {
    EXPECT_EQ(got.first, status) << got.second.dump();
    EXPECT_EQ(got.second.value("code", ""), code) << got.second.dump();
    if (!message.empty()) {
      EXPECT_EQ(got.second.value("message", ""), message);
    }
  }

  // The game server started through the API; the pid of the server that serves (both it and
  // what the answer named are ended in the teardown), 0 after a failure.
  int StartGame() {
    auto started = Call("POST", "/api/server/runtime/start");
    EXPECT_EQ(started.first, 200) << started.second.dump();
    if (auto pid = started.second["runtime"]["pid"]; pid.is_number()) root_.Track(pid.get<int>());
    const int game = WaitPidIn(PortsFile(), "pid");
    if (game > 0) root_.Track(game);
    return started.first == 200 ? game : 0;
  }

  std::string token_;
};

// The first owner follows the username rule of every other account, which its own operator
// record is later saved under.
TEST_F(DocumentedAnswersTest, TheFirstOwnerIsNamedByTheUsernameRule) {
  ServerProcess& server = StartServer();
  const std::string bootstrap = BootstrapToken(server);
  ASSERT_FALSE(bootstrap.empty());
  auto init = [&](const std::string& name) {
    JSONValue body = {{"token", bootstrap}, {"username", name}, {"password", kPassword}};
    return Do("POST", "/api/setup/initialize", body.dump());
  };
  for (const std::string name : {"my owner", "owner/1", "\xC3\xB3wner", "owner@home"}) {
    SCOPED_TRACE(name);
    auto refused = init(name);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_EQ(JSON(refused),
              JSONValue({{"code", "invalid_owner_setup"},
                         {"message",
                          "username may contain only letters, numbers, underscore, dash, and "
                          "dot"}}));
  }
  auto made = init("  Owner-1.x_y ");
  ASSERT_EQ(made->status, 200) << made->body;
  token_ = Login("owner-1.x_y", kPassword);
  auto me = Call("GET", "/api/auth/me");
  EXPECT_EQ(me.second["user"]["id"], "Owner-1.x_y");
  // Its own operator record can be saved as it is.
  auto saved =
      Call("PATCH", "/api/operators/Owner-1.x_y", R"({"username":"Owner-1.x_y","isEnabled":true})");
  EXPECT_EQ(saved.first, 200) << saved.second.dump();
}

// The first owner made by the owner setup is recorded as the bootstrap owner only by a start's
// reconciliation (or an owner change): a second owner added before then makes a choice due,
// which blocks owner changes until an owner resolves it; added after a restart, none is due.
class FirstOwnerTest : public DocumentedAnswersTest {
 protected:
  // The owner setup on a fresh server: "Owner1", logged in.
  ServerProcess& SetUpFirstOwner() {
    ServerProcess& server = StartServer();
    const std::string bootstrap = BootstrapToken(server);
    EXPECT_FALSE(bootstrap.empty());
    JSONValue init = {{"token", bootstrap}, {"username", "Owner1"}, {"password", kPassword}};
    auto made = Do("POST", "/api/setup/initialize", init.dump());
    EXPECT_TRUE(made && made->status == 200);
    token_ = Login("owner1", kPassword);
    return server;
  }
  std::pair<int, JSONValue> AddOwner(const std::string& name) {
    JSONValue body = {{"username", name}, {"password", kPassword}, {"roleId", "owner"}};
    return Call("POST", "/api/users", body.dump());
  }
  JSONValue Status() { return Call("GET", "/api/auth/bootstrap-owner/status").second; }
};

TEST_F(FirstOwnerTest, AnOwnerAddedBeforeTheNextStartMakesAChoiceDue) {
  SetUpFirstOwner();
  EXPECT_EQ(Status()["required"], false) << Status().dump();
  auto second = AddOwner("Owner2");
  ASSERT_EQ(second.first, 201) << second.second.dump();
  const std::string id = second.second["user"].value("id", "");
  const JSONValue status = Status();
  EXPECT_EQ(status["required"], true) << status.dump();
  EXPECT_EQ(status["mayResolve"], true) << status.dump();
  EXPECT_TRUE(status.contains("blockedActions")) << status.dump();
  ExpectError(Call("DELETE", "/api/users/" + id), 409, "bootstrap_owner_resolution_required");
  auto resolved = Call("POST", "/api/auth/bootstrap-owner/resolve", R"({"userId":"Owner1"})");
  ASSERT_EQ(resolved.first, 200) << resolved.second.dump();
  EXPECT_EQ(resolved.second["required"], false) << resolved.second.dump();
  EXPECT_EQ(resolved.second["bootstrapOwnerUserId"], "Owner1") << resolved.second.dump();
  EXPECT_EQ(Call("DELETE", "/api/users/" + id).first, 200);
}

TEST_F(FirstOwnerTest, AfterARestartTheFirstOwnerIsRecorded) {
  ServerProcess& first = SetUpFirstOwner();
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.Wait(Scaled(30000ms)).has_value()) << first.Output();
  StartServer();
  token_ = Login("owner1", kPassword);
  ASSERT_EQ(AddOwner("Owner2").first, 201);
  const JSONValue status = Status();
  EXPECT_EQ(status["required"], false) << status.dump();
  EXPECT_EQ(status["bootstrapOwnerUserId"], "Owner1") << status.dump();
  EXPECT_FALSE(status.contains("blockedActions")) << status.dump();
}

// A game server this program started runs on while the program restarts: the next start finds
// it running outside (runtime "external") and keep-alive stands aside while it runs
// ("blocked_external_runtime"). A restart through the server stops it and starts the game as
// its own, keep-alive beside it starting nothing in between; once that game ends (here:
// killed), keep-alive starts it again.
TEST_F(DocumentedAnswersTest, KeepAliveStandsAsideForAGameFoundRunningAtStart) {
  PrepareInstallRoot();
  ServeSettingsPorts(kAdminPassword);
  CreateAccountsAndAttach(kPassword);
  ServerProcess& first = StartServer();
  token_ = Login("owner1", kPassword);
  const int game = StartGame();
  ASSERT_GT(game, 0);
  const JSONValue current = Call("GET", "/api/server/settings").second;
  JSONValue values = current["managedServer"]["values"];
  values["keepAlive"] = true;
  JSONValue body = {{"palworld",
                     {{"baseRevision", current["palworld"]["revision"]},
                      {"values", current["palworld"]["values"]}}},
                    {"managedServer",
                     {{"baseRevision", current["managedServer"]["revision"]}, {"values", values}}}};
  ASSERT_EQ(Call("POST", "/api/server/settings", body.dump()).first, 200);
  auto runtime = [&] { return Call("GET", "/api/server/snapshot").second["runtime"]; };
  EXPECT_TRUE(WaitUntil([&] { return runtime()["autoRestartState"] == "running"; }))
      << runtime().dump();

  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(Scaled(10000ms)).has_value());
  ASSERT_TRUE(ProcAlive(game));
  StartServer();
  token_ = Login("owner1", kPassword);
  EXPECT_TRUE(WaitUntil([&] {
    const JSONValue r = runtime();
    return r["status"] == "external" && r["autoRestartState"] == "blocked_external_runtime";
  })) << runtime().dump();

  std::filesystem::remove(PortsFile());
  auto restarted = Call("POST", "/api/server/runtime/restart");
  ASSERT_EQ(restarted.first, 200) << restarted.second.dump();
  EXPECT_EQ(restarted.second["runtime"]["status"], "running") << restarted.second.dump();
  const int own = WaitPidIn(PortsFile(), "pid");
  ASSERT_GT(own, 0);
  root_.Track(own);
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(game); }));
  EXPECT_TRUE(WaitUntil([&] { return runtime()["autoRestartState"] == "running"; }))
      << runtime().dump();
  // The game the restart started is the one that runs: keep-alive, woken when the outside game
  // ended, started none (its attempt then, if any, was refused as busy).
  EXPECT_TRUE(ProcAlive(own));
  const JSONValue before = runtime();
  EXPECT_EQ(before["status"], "running") << before.dump();
  const int attempts = before.value("autoRestartAttemptCount", 0);

  std::filesystem::remove(PortsFile());
  ASSERT_EQ(::kill(own, SIGKILL), 0);
  const int again = WaitPidIn(PortsFile(), "pid");
  ASSERT_GT(again, 0);
  root_.Track(again);
  EXPECT_NE(again, own);
  EXPECT_TRUE(WaitUntil([&] {
    const JSONValue r = runtime();
    return r["status"] == "running" && r["autoRestartState"] == "running" &&
           r["autoRestartAttemptCount"] == attempts + 1;
  })) << runtime().dump();
  EXPECT_EQ(Call("POST", "/api/server/runtime/stop", R"({"force":true})").first, 200);
}

// The check and the preview take an event type key the catalogue does not have as it is: with
// the server-state tokens only, as a scheduled task's, and without a word about the key
// ("scheduled" so checks a scheduled script); saving a definition refuses the key.
TEST_F(DocumentedAnswersTest, AnUnknownEventTypeIsCheckedAsAScheduledScript) {
  CreateAccounts(kPassword);
  StartServer();
  token_ = Login("owner1", kPassword);
  auto check = [&](const std::string& key, const std::string& script) {
    JSONValue body = {{"eventTypeKey", key}, {"script", script}};
    return Call("POST", "/api/events/validate-script", body.dump());
  };
  auto fly = check("player.fly", "log($player.name)\nlog($gs_status)");
  ASSERT_EQ(fly.first, 200) << fly.second.dump();
  EXPECT_EQ(fly.second["ok"], false);
  ASSERT_EQ(fly.second["diagnostics"].size(), 1u) << fly.second.dump();
  EXPECT_EQ(fly.second["diagnostics"][0]["message"],
            "token $player.name is not available for this event type");
  auto scheduled = check("scheduled", "log($gs_status)\nlog($players_online)");
  EXPECT_EQ(scheduled.second["ok"], true) << scheduled.second.dump();

  JSONValue body = {{"eventTypeKey", "scheduled"},
                    {"script", "log(\"at {{$hour}}\")\nlog($player.name)"},
                    {"tokens", {{"$player.name", "Ann"}}}};
  auto preview = Call("POST", "/api/events/preview", body.dump());
  ASSERT_EQ(preview.first, 200) << preview.second.dump();
  EXPECT_EQ(preview.second["validation"]["ok"], false) << preview.second.dump();

  JSONValue definition = {
      {"name", "Fly"}, {"eventTypeKey", "player.fly"}, {"script", "log(1)"}, {"enabled", true}};
  auto saved = Call("POST", "/api/events", definition.dump());
  EXPECT_EQ(saved.first, 400) << saved.second.dump();
  EXPECT_EQ(saved.second.value("code", ""), "event_definition_invalid") << saved.second.dump();
  EXPECT_TRUE(saved.second["fieldErrors"].contains("eventTypeKey")) << saved.second.dump();
}

// The answers of docs/API.md for each row an operator found to differ, in one run of the server.
TEST_F(DocumentedAnswersTest, AnswersAsTheReferenceSays) {
  PrepareInstallRoot();
  ServeSettingsPorts(kAdminPassword);
  const std::string logs = root_.Sub("Pal/Saved/Logs");
  std::ofstream(logs + "/short.log") << "one line\n";
  std::ofstream(logs + "/long.log") << std::string(16385, 'x');
  std::ofstream(logs + "/latin.log") << "a\xA0"
                                        "b\n";
  CreateAccounts(kPassword);
  StartServer();
  token_ = Login("owner1", kPassword);

  // ---- No managed server: a graceful stop is the stop command's failure (nothing was sent),
  // a forced one the supervisor's refusal.
  ExpectError(Call("POST", "/api/server/runtime/stop", "{}"), 502, "rcon_shutdown_failed");
  ExpectError(Call("POST", "/api/server/runtime/stop", R"({"force":true})"), 409,
              "runtime_already_stopped");

  // ---- The install choice takes absolute folders only.
  struct Relative {
    std::string body;
    std::string message;
  };
  const Relative relatives[] = {
      {R"({"installMode":"attach_existing","attachDraft":{"installRoot":"srv/palworld"}})",
       "install root must be an absolute path"},
      {R"({"installMode":"install_new","managedPaths":{"installRoot":"/srv/palworld",)"
       R"("steamCmdRoot":"steamcmd"}})",
       "SteamCMD root must be an absolute path"},
      {R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" + root_.root() +
           R"(","quentoOutboxPath":"outbox"}})",
       "quento outbox path must be an absolute path"},
  };
  for (const Relative& r : relatives) {
    for (const char* route : {"/api/server/managed-setup", "/api/server/validate-existing"}) {
      SCOPED_TRACE(std::string(route) + " " + r.body);
      ExpectError(Call("POST", route, r.body), 400, "managed_server_input_invalid",
                  "managed server input invalid: " + r.message);
    }
  }
  auto saved = Call("POST", "/api/server/managed-setup",
                    R"({"installMode":"attach_existing","attachDraft":{"installRoot":")" +
                        root_.root() + R"("}})");
  ASSERT_EQ(saved.first, 200) << saved.second.dump();
  EXPECT_EQ(saved.second["managedPaths"]["installRoot"], root_.root());

  // ---- The capabilities: the seven fixed entries, none for the outbox (see the snapshot).
  auto capabilities = Call("GET", "/api/server/capabilities");
  ASSERT_EQ(capabilities.first, 200);
  std::vector<std::string> entries;
  for (const auto& [key, value] : capabilities.second.items()) entries.push_back(key);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"backupAccess", "managedLogs", "processControl",
                                               "rcon", "restApi", "saveFiles", "settingsFile"}));
  EXPECT_TRUE(Call("GET", "/api/server/snapshot").second.contains("quento"));

  // ---- Startup arguments: each trimmed, an empty one dropped.
  auto args = Call("GET", "/api/server/startup-args");
  ASSERT_EQ(args.first, 200);
  JSONValue change = {
      {"baseRevision", args.second["revision"]},
      {"values", {{"publicLobby", false}, {"extraArguments", {"", "  ", " -log ", "-x=1"}}}}};
  args = Call("POST", "/api/server/startup-args", change.dump());
  ASSERT_EQ(args.first, 200) << args.second.dump();
  EXPECT_EQ(args.second["values"]["extraArguments"], JSONValue::array({"-log", "-x=1"}));

  // ---- Discord settings while the bot is off: a draft is saved as sent; only two mappings of
  // one key or one channel are refused, naming the mapping.
  auto discord = Call("GET", "/api/discord/settings");
  ASSERT_EQ(discord.first, 200);
  auto mapping = [](const std::string& key, const std::string& channel) {
    return JSONValue{{"key", key}, {"channelId", channel}, {"enabled", true}};
  };
  JSONValue draft = {{"enabled", false},
                     {"applicationId", "app"},
                     {"guildId", "my guild"},
                     {"channelMappings", {mapping("", "1"), mapping("b", "not-an-id")}},
                     {"baseRevision", discord.second["revision"]}};
  draft["channelMappings"].push_back(JSONValue{{"key", "c"}});  // no channelId at all
  discord = Call("PUT", "/api/discord/settings", draft.dump());
  ASSERT_EQ(discord.first, 200) << discord.second.dump();
  EXPECT_EQ(discord.second["guildId"], "my guild");
  EXPECT_EQ(discord.second["channelMappings"].size(), 3u);
  struct Duplicate {
    JSONValue mappings;
    std::string message;
  };
  const Duplicate duplicates[] = {
      {{mapping("alerts", "1"), mapping(" alerts", "2")},
       R"(channelMappings[1].key: key "alerts" is not unique)"},
      {{mapping("a", "1"), mapping("b", "2"), mapping("c", "1")},
       R"(channelMappings[2].channelId: channel ID "1" is already mapped)"},
  };
  for (bool enabled : {false, true}) {
    for (const Duplicate& d : duplicates) {
      SCOPED_TRACE(d.message);
      JSONValue body = draft;
      body["enabled"] = enabled;
      body["guildId"] = "123456789012345678";
      body["applicationId"] = "";
      body["channelMappings"] = d.mappings;
      body["baseRevision"] = discord.second["revision"];
      ExpectError(Call("PUT", "/api/discord/settings", body.dump()), 400, "validation_error",
                  d.message);
    }
  }
  EXPECT_EQ(Call("GET", "/api/discord/settings").second["revision"], discord.second["revision"]);
  // Two drafts whose channels are not known yet map no channel twice.
  draft["channelMappings"] = {mapping("a", ""), mapping("b", ""), mapping("c", "7")};
  draft["baseRevision"] = discord.second["revision"];
  discord = Call("PUT", "/api/discord/settings", draft.dump());
  ASSERT_EQ(discord.first, 200) << discord.second.dump();
  EXPECT_EQ(discord.second["channelMappings"].size(), 3u);

  // ---- An event definition's script version other than NS.v1 is stored as sent and checked as
  // NS.v1.
  auto event = Call("POST", "/api/events",
                    R"js({"name":"v9","enabled":true,"eventTypeKey":"player.join",)js"
                    R"js("script":"log($player.name)","scriptVersion":"NS.v9"})js");
  ASSERT_EQ(event.first, 201) << event.second.dump();
  EXPECT_EQ(event.second["event"]["scriptVersion"], "NS.v9");
  EXPECT_EQ(event.second["event"]["status"], "ready");

  // ---- A scheduled task's recurrence type other than the five is the request's mistake.
  auto task = Call("POST", "/api/scheduler/tasks",
                   R"js({"name":"hourly","script":"log(\"hello\")",)js"
                   R"js("recurrence":{"type":"hourly"}})js");
  EXPECT_EQ(task.first, 400) << task.second.dump();
  EXPECT_EQ(task.second["code"], "validation_failed");
  EXPECT_EQ(task.second["fieldErrors"],
            JSONValue({{"recurrence",
                        "recurrence type must be once, daily, weekly, monthly or "
                        "cron"}}));

  // ---- A disabled task has no next run until it is enabled.
  task = Call("POST", "/api/scheduler/tasks",
              R"js({"name":"off","script":"log(1)","enabled":false,)js"
              R"js("recurrence":{"type":"daily","at":"05:00"}})js");
  ASSERT_EQ(task.first, 201) << task.second.dump();
  EXPECT_FALSE(task.second["task"].contains("nextRunAt")) << task.second.dump();
  task = Call("POST",
              "/api/scheduler/tasks/" + task.second["task"]["id"].get<std::string>() + "/enable");
  ASSERT_EQ(task.first, 200) << task.second.dump();
  EXPECT_TRUE(task.second["task"].contains("nextRunAt")) << task.second.dump();

  // ---- The bootstrap owner's candidates: the enabled owners, with nothing to choose.
  auto status = Call("GET", "/api/auth/bootstrap-owner/status");
  ASSERT_EQ(status.first, 200);
  EXPECT_EQ(status.second["required"], false);
  ASSERT_TRUE(status.second["candidates"].is_array()) << status.second.dump();
  ASSERT_EQ(status.second["candidates"].size(), 1u);
  EXPECT_EQ(status.second["candidates"][0]["id"], "Owner1");
  EXPECT_FALSE(status.second.contains("blockedActions"));

  // ---- A log's cursor: a string of digits while more follows, no key on the last chunk; an id
  // of no file in the log folder cannot be read, one outside it is not served.
  auto read = Call("GET", "/api/logs/" + Base64RawURLEncode(logs + "/long.log"));
  ASSERT_EQ(read.first, 200);
  EXPECT_EQ(read.second["truncated"], true);
  EXPECT_EQ(read.second["nextCursor"], "16384");
  read = Call("GET", "/api/logs/" + Base64RawURLEncode(logs + "/long.log") + "?cursor=16384");
  EXPECT_EQ(read.second["content"], "x");
  EXPECT_EQ(read.second["truncated"], false);
  EXPECT_FALSE(read.second.contains("nextCursor")) << read.second.dump();
  // A byte that is no part of valid UTF-8 shows as U+FFFD; the offsets count bytes.
  read = Call("GET", "/api/logs/" + Base64RawURLEncode(logs + "/latin.log"));
  EXPECT_EQ(read.second["content"],
            "a\xEF\xBF\xBD"
            "b\n")
      << read.second.dump();
  read = Call("GET", "/api/logs/" + Base64RawURLEncode(logs + "/short.log"));
  EXPECT_EQ(read.second["content"], "one line\n");
  EXPECT_FALSE(read.second.contains("nextCursor")) << read.second.dump();
  ExpectError(Call("GET", "/api/logs/" + Base64RawURLEncode(logs + "/gone.log")), 500,
              "managed_log_read_failed");
  ExpectError(Call("GET", "/api/logs/" + Base64RawURLEncode(root_.root() + "/elsewhere.log")), 409,
              "managed_logs_unavailable");

  // ---- Roles: an empty id makes a random one; a PUT of the owner role replaces its map, keeps
  // the seven account keys and ends every owner session.
  auto role = Call("POST", "/api/roles", R"({"id":" ","name":"Helpers","permissions":{}})");
  ASSERT_EQ(role.first, 201) << role.second.dump();
  EXPECT_TRUE(
      std::regex_match(role.second["role"]["id"].get<std::string>(), std::regex("[0-9a-f]{32}")))
      << role.second.dump();
  role = Call("PUT", "/api/roles/owner", R"({"name":"Owner","permissions":{"server.view":true}})");
  ASSERT_EQ(role.first, 200) << role.second.dump();
  EXPECT_EQ(role.second["role"]["permissions"], JSONValue({{"roles.edit", true},
                                                           {"roles.view", true},
                                                           {"server.view", true},
                                                           {"users.create", true},
                                                           {"users.disable", true},
                                                           {"users.edit", true},
                                                           {"users.enable", true},
                                                           {"users.view", true}}));
  ExpectError(Call("GET", "/api/auth/me"), 401, "session_invalid");
  token_ = Login("owner1", kPassword);
  ExpectError(Call("GET", "/api/server/settings"), 403, "permission_denied");
}

// A caller's mistake is answered as the caller's, in the caller's terms: a blank role name is
// no name, a role id in use is named without the database's own text, a history cursor that
// does not decode is a bad request like the audit's, an install channel the installer refuses
// is refused before it is saved. A refused save prints its cause on the console.
TEST_F(DocumentedAnswersTest, TheCallersMistakesAreAnsweredAsTheirs) {
  PrepareInstallRoot();
  CreateAccountsAndAttach(kPassword);
  ServerProcess& server = StartServer();
  token_ = Login("owner1", kPassword);

  struct Refusal {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string code;
    std::string message;  // empty: not compared
    bool console;         // a refused save: its line names the request and the code
  };
  std::vector<Refusal> refusals = {
      {"POST", "/api/roles", R"({"id":"","name":"  ","permissions":{}})", 400, "role_invalid",
       "A role name is required.", false},
      {"PUT", "/api/roles/viewer", R"({"name":" ","permissions":{}})", 400, "role_invalid",
       "A role name is required.", false},
      {"POST", "/api/roles", R"({"id":" viewer ","name":"Other","permissions":{}})", 400,
       "role_invalid", "That role id is already in use.", false},
      {"GET", "/api/players/history?cursor=%25%25%25", "", 400, "invalid_player_history_cursor",
       "The player history cursor is invalid.", false},
      {"GET", "/api/players/history?cursor=" + Base64RawURLEncode("no bar"), "", 400,
       "invalid_player_history_cursor", "The player history cursor is invalid.", false},
      {"POST", "/api/server/startup-args",
       R"({"baseRevision":"stale","values":{"extraArguments":[]}})", 409,
       "managed_startup_args_revision_conflict", "", true},
      {"PUT", "/api/discord/settings", R"({"enabled":true,"guildId":"","baseRevision":1})", 400,
       "validation_error", "guildId: guild ID is required when Discord is enabled", true},
  };
  // An install channel the installer refuses, in the check and in the save (a refused save).
  for (const char* route : {"/api/server/validate-existing", "/api/server/managed-setup"}) {
    refusals.push_back({"POST", route,
                        R"({"installMode":"install_new","installDraft":{"channel":"beta"},)"
                        R"("managedPaths":{"installRoot":")" +
                            root_.tmp().Sub("Beta") + R"("}})",
                        400, "managed_server_input_invalid",
                        "managed server input invalid: install channel must be stable",
                        std::string(route) == "/api/server/managed-setup"});
  }
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    ExpectError(Call(r.method, r.target, r.body), r.status, r.code, r.message);
    if (!r.console) continue;
    const std::string path = r.target.substr(0, r.target.find('?'));
    EXPECT_TRUE(server.WaitOutput(
        "api: " + r.method + " " + path + ": " + std::to_string(r.status) + " " + r.code + ": ",
        Scaled(10000ms)))
        << server.Output();
  }
  // Nothing of the refused choice was kept: the attached root stays, with the only channel.
  auto snapshot = Call("GET", "/api/server/snapshot");
  EXPECT_EQ(snapshot.second["managedPaths"]["installRoot"], root_.root()) << snapshot.second.dump();
}

// An existing install of the two programs and the game's defaults file only: the check names
// what the save leaves to be made (the settings file, from the defaults) and what the REST
// settings of those defaults lack.
TEST_F(DocumentedAnswersTest, AnAttachCheckNamesWhatIsMissing) {
  InstallRoot bare("Bare");
  std::ofstream(bare.Sub("DefaultPalWorldSettings.ini")) << GameDefaultSettingsFile();
  CreateAccounts(kPassword);
  StartServer();
  token_ = Login("owner1", kPassword);
  auto checked = Call("POST", "/api/server/validate-existing",
                      R"({"installMode":"attach_existing","attachDraft":{"installRoot":")" +
                          bare.root() + R"("}})");
  ASSERT_EQ(checked.first, 200) << checked.second.dump();
  EXPECT_EQ(checked.second["validationStatus"], "valid_with_repairs");
  std::map<std::string, JSONValue> checks;
  for (const JSONValue& c : checked.second["readinessAfterAdoption"]["checks"]) {
    checks[c.value("key", "")] = c;
  }
  ASSERT_TRUE(checks.contains("settings_file")) << checked.second.dump();
  EXPECT_EQ(checks["settings_file"]["status"], "fail");
  EXPECT_EQ(checks["settings_file"].value("detail", ""),
            "The managed settings file does not exist yet; it is made from "
            "DefaultPalWorldSettings.ini.");
  EXPECT_EQ(checks["rest_configuration"]["status"], "fail");
  EXPECT_EQ(checks["rest_configuration"].value("detail", ""),
            "The managed settings file still has REST API access disabled.");
}

// With every owner disabled while the program was stopped, the start prints a new bootstrap
// token and the setup status asks for it; the owner setup it points at takes it, under a name
// no other account holds.
TEST_F(DocumentedAnswersTest, EveryOwnerDisabledTheTokenMakesANewOwner) {
  CreateAccounts(kPassword, {}, [](db::Store& store, const db::SessionContext&) {
    auto conn = store.Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("UPDATE users SET is_enabled = 0 WHERE role_id = 'owner'").has_value());
  });
  ServerProcess& server = StartServer();
  const std::string bootstrap = BootstrapToken(server);
  ASSERT_FALSE(bootstrap.empty()) << server.Output();
  auto status = JSON(Do("GET", "/api/setup/status"));
  EXPECT_EQ(status["authState"], "owner_bootstrap_required") << status.dump();
  auto init = [&](const std::string& name) {
    JSONValue body = {{"token", bootstrap}, {"username", name}, {"password", kPassword}};
    return Call("POST", "/api/setup/initialize", body.dump());
  };
  ExpectError(init("OWNER1"), 409, "username_taken", "That username is already in use.");
  auto made = init("Owner2");
  ASSERT_EQ(made.first, 200) << made.second.dump();
  token_ = Login("owner2", kPassword);
  EXPECT_EQ(Call("GET", "/api/auth/me").second["user"]["roleId"], "owner");
  EXPECT_EQ(JSON(Do("GET", "/api/setup/status"))["authState"], "login_available");
  ExpectError(init("Owner3"), 409, "owner_already_initialized");
}

// RCON off: the server is ready and starts; a graceful stop and an announcement are refused,
// a console command is queued and its error line says why, and a restart of the game server
// this program started works without RCON.
TEST_F(DocumentedAnswersTest, WithRCONOffTheConsoleQueuesAndARestartWorks) {
  PrepareInstallRoot({{"RCONEnabled=True", "RCONEnabled=False"}});
  ServeSettingsPorts(kAdminPassword);
  CreateAccountsAndAttach(kPassword);
  StartServer();
  token_ = Login("owner1", kPassword);
  EXPECT_EQ(Call("GET", "/api/server/readiness").second["overall"], "ready");

  const int game = StartGame();
  ASSERT_GT(game, 0);

  ExpectError(Call("POST", "/api/server/runtime/stop", "{}"), 409, "rcon_unavailable");
  ExpectError(Call("POST", "/api/server/announce", R"({"message":"hello"})"), 409,
              "rcon_unavailable");
  auto queued = Call("POST", "/api/console/command", R"({"command":"Info"})");
  EXPECT_EQ(queued.first, 202) << queued.second.dump();
  std::string error_line;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const JSONValue state = Call("GET", "/api/console/state").second;
        for (const JSONValue& line : state["recentLines"]) {
          if (line.value("source", "") == "error") error_line = line.value("text", "");
        }
        return !error_line.empty();
      },
      Scaled(10000ms)));
  EXPECT_NE(error_line.find("RCON is disabled"), std::string::npos)
      << error_line << Call("GET", "/api/console/state").second.dump();

  auto restarted = Call("POST", "/api/server/runtime/restart");
  ASSERT_EQ(restarted.first, 200) << restarted.second.dump();
  EXPECT_EQ(restarted.second["runtime"]["status"], "running") << restarted.second.dump();
  if (auto pid = restarted.second["runtime"]["pid"]; pid.is_number()) {
    root_.Track(pid.get<int>());
  }
  EXPECT_EQ(Call("POST", "/api/server/runtime/stop", R"({"force":true})").first, 200);
}

// A start that cannot bind its address has made its data folder's files first; they stay and
// the next start uses them (the same certificate).
TEST_F(DocumentedAnswersTest, AStartThatCannotBindLeavesItsFilesForTheNext) {
  const std::string data = home_.Sub("VESK/server");
  std::string certificate;
  {
    HeldPort held(port_);
    ASSERT_TRUE(held.bound());
    ServerProcess first(home_.path());
    ASSERT_TRUE(first.started());
    const std::optional<int> exit = first.Wait(Scaled(30000ms));
    ASSERT_TRUE(exit.has_value()) << first.Output();
    EXPECT_NE(*exit, 0) << first.Output();
    for (const char* name : {"config.json", "server-cert.pem", "server-key.pem", "vesk.db"}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(data + "/" + name)) << name;
    }
    certificate = ReadAll(data + "/server-cert.pem");
    ASSERT_FALSE(certificate.empty());
  }
  StartServer();
  EXPECT_EQ(ReadAll(data + "/server-cert.pem"), certificate);
  EXPECT_EQ(JSON(Do("GET", "/api/health"))["configRoot"], data);
}

}  // namespace documented_answers_e2e
}  // namespace vesk::testing
