// The real binary: the event definition, reusable function and preview endpoints over HTTPS
// with custom roles made through "/api/roles"; and the Discord endpoints and message bridge
// against the fake Discord named in config.json.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes/fake_discord.h"
#include "support/discord_settings.h"
#include "support/end_to_end.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace events_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

class EventsEndToEndTest : public EndToEndTest {
 protected:
  // A role with `permissions` and a user "<name>" holding it, made by the owner; the user's
  // access token.
  std::string UserWithRole(const std::string& owner, const std::string& name,
                           const std::vector<std::string>& permissions) {
    JSONValue perms = JSONValue::object();
    for (const auto& p : permissions) perms[p] = true;
    JSONValue role_body = {{"name", name + " role"}, {"permissions", perms}};
    auto role = Do("POST", "/api/roles", role_body.dump(), owner);
    EXPECT_TRUE(role.has_value() && role->status == 201) << (role ? role->body : "");
    const std::string role_id = JSON(role)["role"]["id"].get<std::string>();
    JSONValue user_body = {{"username", name}, {"password", kPassword}, {"roleId", role_id}};
    auto user = Do("POST", "/api/users", user_body.dump(), owner);
    EXPECT_TRUE(user.has_value() && user->status == 201) << (user ? user->body : "");
    return Login(name, kPassword);
  }

  // The status and the parsed body.
  std::pair<int, JSONValue> Call(const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& bearer,
                                 const HeaderFields& headers = {}) {
    auto r = client_->Do(method, target, body, bearer, headers);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return {0, JSONValue()};
    if (r->body.empty()) return {r->status, JSONValue()};
    auto doc = ParseJSON(r->body);
    return {r->status, doc ? *doc : JSONValue(r->body)};
  }

  size_t AuditCount(const std::string& owner, const std::string& action) {
    auto [status, doc] = Call("GET", "/api/audit?limit=200", "", owner);
    EXPECT_EQ(status, 200);
    size_t n = 0;
    for (const auto& e : doc["items"]) n += e.value("action", "") == action;
    return n;
  }
};

TEST_F(EventsEndToEndTest, DefinitionsFunctionsAndPreview) {
  CreateAccounts(kPassword);
  StartServer();
  const std::string owner = Login("Owner1", kPassword);
  const std::string editor = UserWithRole(owner, "editor", {"events.view", "events.manage"});

  // The catalogue offers only scriptable types.
  auto [status, catalog] = Call("GET", "/api/events/catalog", "", owner);
  ASSERT_EQ(status, 200);
  EXPECT_FALSE(catalog["catalog"].empty());
  for (const auto& item : catalog["catalog"]) EXPECT_EQ(item["supportsScripting"], true);
  EXPECT_FALSE(catalog["functions"].empty());
  EXPECT_FALSE(catalog["globalVariables"].empty());
  for (const char* limit : {"0", "101", "x"}) {
    auto [s, doc] =
        Call("GET", std::string("/api/events/snapshots?eventTypeKey=player.join&limit=") + limit,
             "", owner);
    EXPECT_EQ(s, 400) << limit;
    EXPECT_EQ(doc["code"], "invalid_snapshot_limit");
  }

  auto [bad_status, bad] =
      Call("POST", "/api/events",
           R"({"name":"","eventTypeKey":"mod.ready","order":-1,"script":"nope(","enabled":true})",
           owner);
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["fieldErrors"].size(), 3u) << bad.dump();
  auto [made_status, made] =
      Call("POST", "/api/events",
           R"js({"name":"Join","eventTypeKey":"Player.Join","script":"log(1)"})js", owner);
  ASSERT_EQ(made_status, 201) << made.dump();
  EXPECT_EQ(made["event"]["eventTypeKey"], "player.join");

  // Capabilities: the editor holds events.manage but not server.stop.
  const std::string stopper =
      R"js({"name":"Stopper","eventTypeKey":"player.chat","script":"gs_stop()")js";
  auto [refused, refusal] = Call("POST", "/api/events", stopper + R"(,"enabled":true})", editor);
  EXPECT_EQ(refused, 403);
  EXPECT_EQ(refusal["code"], "script_capability_forbidden");
  auto [listed_status, listed] = Call("GET", "/api/events", "", owner);
  for (const auto& e : listed["events"]) EXPECT_NE(e["name"], "Stopper");
  auto [disabled_status, disabled] = Call("POST", "/api/events", stopper + "}", editor);
  ASSERT_EQ(disabled_status, 201) << disabled.dump();
  const std::string stopper_path = "/api/events/" + disabled["event"]["id"].get<std::string>();
  EXPECT_EQ(
      Call("PUT", stopper_path, stopper + R"(,"enabled":true,"baseRevision":1})", editor).first,
      403);
  EXPECT_EQ(
      Call("PUT", stopper_path, stopper + R"(,"enabled":true,"baseRevision":1})", owner).first,
      200);
  const std::string halt =
      R"({"enabled":true,"script":"function halt(r)\n  return gs_stop(r)\nend"})";
  EXPECT_EQ(Call("POST", "/api/events/functions", halt, editor).first, 403);
  EXPECT_EQ(Call("POST", "/api/events/functions", halt, owner).first, 201);
  ASSERT_EQ(Call("POST", "/api/events/functions",
                 R"({"enabled":true,"script":"function send_it(c)\n  return rcon(c)\nend"})", owner)
                .first,
            201);
  const std::string relay =
      R"({"enabled":true,"script":"function relay(c)\n  return send_it(c)\nend"})";
  EXPECT_EQ(Call("POST", "/api/events/functions", relay, editor).first, 403);
  EXPECT_EQ(Call("POST", "/api/events/functions", relay, owner).first, 201);

  // Previews: branches, loops and globals; a failure on line 6; a script that does not compile.
  auto preview = [&](const std::string& script) {
    JSONValue body = {{"eventTypeKey", "player.join"}, {"script", script}, {"tokens", {}}};
    auto r = client_->Do("POST", "/api/events/preview", body.dump(), owner);
    EXPECT_TRUE(r.has_value() && r->status == 200) << (r ? r->body : "");
    return r ? r->body : std::string();
  };
  EXPECT_EQ(
      preview("set local.n = 2\nif local.n == 1 then\nlog(\"one\")\nelse\nlog(\"other\")\nend\n"
              "set local.o.a = 1\nunset local.o.a\nfor each local.v in local.o\nlog(local.v)\n"
              "end\nset local.p.a = \"x\"\nfor each local.v in local.p\ndebug(local.v)\nend\n"
              "set global.count = 3\n"),
      R"({"validation":{"ok":true,"diagnostics":[]},"outputs":[)"
      R"({"kind":"log","message":"other","line":5,"column":0},)"
      R"({"kind":"preview","message":"for each iterated 0 times","line":9,"column":0},)"
      R"({"kind":"preview","message":"for each iterated 1 time","line":13,"column":0},)"
      R"({"kind":"debug","message":"x","line":14,"column":0}],)"
      R"("branches":[{"branch":"if","taken":false,"line":2,"column":0}],)"
      R"("globalChanges":[)"
      R"({"scope":"global","name":"count","action":"set","kind":"number","displayValue":"3"}],)"
      R"("locals":[{"name":"n","kind":"number","displayValue":"2"},)"
      R"({"name":"o","kind":"object","displayValue":"{}"},)"
      R"({"name":"p","kind":"object","displayValue":"{\"a\":\"x\"}"},)"
      R"({"name":"v","kind":"string","displayValue":"x"}],)"
      R"("globals":[{"name":"count","kind":"number","displayValue":"3"}],"succeeded":true})"
      "\n");
  EXPECT_EQ(preview("log(\"a\")\nset global.g = 1\nif true then\ndebug(\"b\")\nend\nlog(1 / 0)\n"),
            R"({"validation":{"ok":true,"diagnostics":[]},"outputs":[)"
            R"({"kind":"log","message":"a","line":1,"column":0},)"
            R"({"kind":"debug","message":"b","line":4,"column":0}],)"
            R"("branches":[{"branch":"if","taken":true,"line":3,"column":0}],)"
            R"("globalChanges":null,"locals":[],"globals":[],)"
            R"("runtimeError":{"code":"runtime_error","message":"division by zero","line":6,)"
            R"("column":0},"succeeded":false})"
            "\n");
  EXPECT_EQ(preview("log(1)\nlog(nope())\n"),
            R"({"validation":{"ok":false,"diagnostics":[{"severity":"error","line":2,)"
            R"("message":"function nope is not supported"}]},"outputs":[],"branches":[],)"
            R"("globalChanges":null,"locals":[],"globals":[],"succeeded":false})"
            "\n");
  // Line numbers are those of the text as sent, blank lines before the first statement counted,
  // in the check and in the run alike.
  EXPECT_NE(
      preview("\n\nset local.a = 1\n\nlog(1/0)").find(R"("message":"division by zero","line":5,)"),
      std::string::npos);
  EXPECT_NE(preview("\n\nlog(1)\nlog(nope())")
                .find(R"("line":4,"message":"function nope is not supported")"),
            std::string::npos);
  // A preview counts the waits it notes and the time it ran, as its run counts its sleeps and
  // its time: ten waits of a minute are refused at the tenth, where the run stops too.
  std::string waits;
  for (int i = 0; i < 10; ++i) waits += "wait(60000)\n";
  const std::string refused_wait = preview(waits + "log(\"done\")");
  EXPECT_NE(refused_wait.find(R"("message":"wait(...) would exceed the 10m0s maximum script )"
                              R"(lifetime","line":10,)"),
            std::string::npos)
      << refused_wait;
  EXPECT_NE(refused_wait.find(R"("succeeded":false)"), std::string::npos) << refused_wait;

  auto [globals_status, globals] = Call("GET", "/api/events/globals", "", owner);
  EXPECT_EQ(globals_status, 200);
  EXPECT_EQ(globals["globals"], JSONValue::array());

  // A managed definition: without the config switch the override header changes nothing.
  auto [all_status, all] = Call("GET", "/api/events", "", owner);
  JSONValue managed;
  for (const auto& e : all["events"]) {
    if (e.value("managedEventKey", "") == "vesk.player_join.default_logger") managed = e;
  }
  ASSERT_TRUE(managed.is_object()) << all.dump();
  JSONValue change = {{"name", managed["name"]},
                      {"eventTypeKey", managed["eventTypeKey"]},
                      {"script", "log(\"rewritten\")"},
                      {"baseRevision", managed["revision"]}};
  const std::string managed_path = "/api/events/" + managed["id"].get<std::string>();
  auto [override_status, override_answer] = Call("PUT", managed_path, change.dump(), owner,
                                                 {{"X-Vesk-Dev-Managed-Event-Override", "TRUE"}});
  EXPECT_EQ(override_status, 400);
  EXPECT_EQ(override_answer["message"],
            "managed event definitions only allow enabled and order changes");
  auto [delete_status, delete_answer] = Call("DELETE", managed_path, "", owner);
  EXPECT_EQ(delete_status, 400);
  EXPECT_EQ(delete_answer["code"], "event_delete_forbidden");
}

// A role that may manage event scripts but may not read players, the server's state or the
// stored globals through the API reads none of them through a preview either: the sensitive
// reads (built-ins and server-state tokens alike) are refused, and the owner's global shows no
// value. The owner previews the same scripts.
TEST_F(EventsEndToEndTest, APreviewReadsOnlyWhatTheCallerMayRead) {
  CreateAccounts(kPassword);
  StartServer();
  const std::string owner = Login("Owner1", kPassword);
  const std::string editor = UserWithRole(owner, "editor", {"events.view", "events.manage"});
  constexpr char kSecret[] = "owner-only-4711";

  // The owner's task writes a global.
  JSONValue task_body = {{"name", "keeper"},
                         {"script", std::string("set global.secret = \"") + kSecret + "\""},
                         {"recurrence", {{"type", "daily"}, {"at", "09:00"}, {"timezone", "UTC"}}}};
  auto [task_status, task] = Call("POST", "/api/scheduler/tasks", task_body.dump(), owner);
  ASSERT_EQ(task_status, 201) << task.dump();
  const std::string task_id = task["task"]["id"].get<std::string>();
  auto [run_status, run] = Call("POST", "/api/scheduler/tasks/" + task_id + "/run", "", owner);
  ASSERT_EQ(run_status, 200) << run.dump();
  ASSERT_EQ(run["task"]["lastRunResult"], "success") << run.dump();

  auto preview = [&](const std::string& script, const std::string& bearer) {
    JSONValue body = {{"eventTypeKey", "player.join"}, {"script", script}, {"tokens", {}}};
    auto r = client_->Do("POST", "/api/events/preview", body.dump(), bearer);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : HttpAnswer{};
  };
  const char* const reads[] = {
      "log(getLivePlayerRoster())",
      "log(resolvePlayerIdentity(\"ann\"))",
      "log(gs_status())",
      "for each local.p in $players\nlog(local.p)\nend",
      "log(\"{{$players_online}} online\")",
      "log($gs_status)",
      "log($uptime)",
  };
  for (const char* script : reads) {
    HttpAnswer refused = preview(script, editor);
    EXPECT_EQ(refused.status, 403) << script << ": " << refused.body;
    EXPECT_EQ(JSON(refused)["code"], "script_capability_forbidden") << script;
    EXPECT_NE(preview(script, owner).status, 403) << script;
  }

  // The global reads as unset for the editor; its value shows nowhere in the answer.
  HttpAnswer hidden = preview("log(global.secret)\nset global.other = 1", editor);
  EXPECT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.body.find(kSecret), std::string::npos) << hidden.body;
  EXPECT_EQ(JSON(hidden)["succeeded"], true) << hidden.body;
  HttpAnswer shown = preview("log(global.secret)", owner);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(kSecret), std::string::npos) << shown.body;
  EXPECT_EQ(Call("GET", "/api/events/globals", "", editor).first, 403);
}

// A preview that spends its whole time budget holds its slot; with every slot taken (one, in
// the test build) one more preview is refused at once with 429 and Retry-After, and
// /api/health keeps answering. Ending the server ends the running preview.
TEST_F(EventsEndToEndTest, APreviewBeyondTheSlotsIsRefusedWhileHealthAnswers) {
  CreateAccounts(kPassword);
  ServerProcess& process = StartServer({"VESK_TEST_PREVIEW_SLOTS=1"}, TestHooksBinaryPath());
  const std::string owner = Login("Owner1", kPassword);

  // About 40 MB of text made and measured per statement, up to 50,000 statements: far past the
  // 30 s limit on any machine, with little held at once.
  std::string spin;
  for (int i = 0; i < 40; ++i) spin += "set local.o.m" + std::to_string(i) + " = 1\n";
  spin += "for each local.i in local.o\nfor each local.j in local.o\nfor each local.k in local.o\n";
  spin += "set local.t = 0";
  for (int i = 0; i < 40; ++i) spin += " + length(pad_left(\"\", 1000000, \"a\"))";
  spin += "\nend\nend\nend\n";
  const std::string spin_body =
      JSONValue({{"eventTypeKey", "player.join"}, {"script", spin}, {"tokens", {}}}).dump();
  const std::string quick_body =
      JSONValue({{"eventTypeKey", "player.join"}, {"script", "log(1)"}, {"tokens", {}}}).dump();

  std::string spun;
  std::thread spinner([&] {
    HttpsClient client(port_);
    // A quick preview below may hold the slot for a moment: then the spinner asks again.
    Result<HttpAnswer> r = client.Do("POST", "/api/events/preview", spin_body, owner);
    while (r && r->status == 429) r = client.Do("POST", "/api/events/preview", spin_body, owner);
    spun = r ? r->body : r.error().message();
  });
  // Ends the server (and with it the spinning preview) before the spinner is joined, also when
  // an assertion below returns early.
  struct Ending {
    ServerProcess& process;
    std::thread& spinner;
    ~Ending() {
      process.Signal(SIGKILL);
      (void)process.Wait(std::chrono::seconds(15));
      spinner.join();
    }
  } ending{process, spinner};

  // Until the spinner holds the slot, a quick preview takes it and answers 200.
  HttpAnswer busy;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = client_->Do("POST", "/api/events/preview", quick_body, owner);
        if (!r) return false;
        busy = *r;
        return r->status == 429;
      },
      Scaled(20000ms), 20ms))
      << busy.status << " " << busy.body << "\nthe spinning preview: " << spun;
  EXPECT_EQ(JSON(busy)["code"], "event_preview_busy");
  EXPECT_EQ(busy.Header("Retry-After"), "1");

  // Health answers while the slot stays taken; the median is what the slot bound keeps low,
  // the machine's other load decides the rest.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 15; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto health = client_->Do("GET", "/api/health");
    took.push_back(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(health.has_value() && health->status == 200);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], Scaled(500ms));
  auto again = client_->Do("POST", "/api/events/preview", quick_body, owner);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 429) << "the spinning preview ended early: " << again->body;
}

constexpr char kToken[] = "e2e-bot-token-48";
constexpr char kGuildID[] = "111111111111111111";
constexpr char kChannelID[] = "222222222222222222";

TEST_F(EventsEndToEndTest, DiscordEndpointsAndMessages) {
  ASSERT_FALSE(TestHooksBinaryPath().empty());
  auto fake = FakeDiscord::Start({.tls = false, .token = kToken, .heartbeat_interval_ms = 1000});
  ASSERT_NE(fake, nullptr);
  fake->AddGuild({kGuildID, "Guild One", {{kChannelID, "general"}}});
  WriteConfig({"\"discordGatewayUrl\": \"" + fake->gateway_url() + "\"",
               "\"discordApiUrl\": \"" + fake->api_url() + "\""});
  home_.Write("VESK/server/discord-token.txt", std::string(kToken) + "\n");
  CreateAccounts(kPassword, {{"viewer1", "viewer"}});
  StartServer({"VESK_TEST_DISCORD_RECONCILE_MS=200"}, TestHooksBinaryPath());
  const std::string owner = Login("Owner1", kPassword);
  const std::string viewer = Login("viewer1", kPassword);
  const std::string sender = UserWithRole(owner, "sender", {"discord.view", "discord.send"});

  auto [read_status, settings] = Call("GET", "/api/discord/settings", "", sender);
  ASSERT_EQ(read_status, 200);
  EXPECT_EQ(settings["revision"], 1);
  const JSONValue change = DiscordSettingsWithOneChannel(kGuildID, kChannelID, true);
  EXPECT_EQ(Call("PUT", "/api/discord/settings", change.dump(), viewer).first, 403);
  EXPECT_EQ(Call("PUT", "/api/discord/settings", change.dump(), sender).first, 403);
  JSONValue stale = change;
  stale["baseRevision"] = 5;
  auto [stale_status, stale_answer] = Call("PUT", "/api/discord/settings", stale.dump(), owner);
  EXPECT_EQ(stale_status, 409);
  EXPECT_EQ(stale_answer["code"], "revision_conflict");
  EXPECT_EQ(AuditCount(owner, "discord.settings.updated"), 0u);
  auto [saved_status, saved] = Call("PUT", "/api/discord/settings", change.dump(), owner);
  ASSERT_EQ(saved_status, 200) << saved.dump();
  EXPECT_EQ(saved["revision"], 2);
  EXPECT_EQ(AuditCount(owner, "discord.settings.updated"), 1u);

  // The bot connects at its next reconcile.
  ASSERT_TRUE(FakeDiscord::WaitFor(
      [&] { return Call("GET", "/api/discord/status", "", sender).second["state"] == "connected"; },
      Scaled(20000ms)))
      << server().Output();
  auto [sent_status, sent] =
      Call("POST", "/api/discord/test-message",
           R"({"channelKeyOrId":"events","message":"hello from 48"})", sender);
  EXPECT_EQ(sent_status, 200) << sent.dump();
  EXPECT_EQ(sent, JSONValue({{"status", "sent"}}));
  bool delivered = false;
  for (const auto& r : fake->Requests()) {
    if (r.method == "POST" &&
        r.target.find("/channels/" + std::string(kChannelID) + "/messages") != std::string::npos &&
        r.body.find("hello from 48") != std::string::npos) {
      delivered = true;
    }
  }
  EXPECT_TRUE(delivered);
  EXPECT_EQ(Call("POST", "/api/discord/connect", "", sender).first, 403);
  EXPECT_EQ(Call("POST", "/api/discord/disconnect", "", sender).first, 403);

  // A message with three attachments from the event-source channel becomes a snapshot.
  fake->SendMessageCreate(
      R"({"id":"900000000000000077","channel_id":")" + std::string(kChannelID) +
      R"(","guild_id":")" + kGuildID +
      R"(","content":" ping there ","timestamp":"2026-03-01T08:05:09.123000+00:00",)"
      R"("author":{"id":"700000000000000001","username":"ann","discriminator":"0"},)"
      R"("attachments":[{"id":"1"},{"id":"2"},{"id":"3"}]})");
  JSONValue snapshot;
  ASSERT_TRUE(FakeDiscord::WaitFor(
      [&] {
        auto [s, doc] =
            Call("GET", "/api/events/snapshots?eventTypeKey=discord.message_received", "", owner);
        if (s != 200 || doc["snapshots"].empty()) return false;
        snapshot = doc["snapshots"][0];
        return true;
      },
      Scaled(10000ms)));
  EXPECT_EQ(snapshot["tokens"]["$discord_attachment_count"], "3");
  EXPECT_EQ(snapshot["tokens"]["$chat_content"], "ping there");
  EXPECT_EQ(snapshot["tokens"]["$occurred_at_utc"], "2026-03-01T08:05:09.123Z");
  EXPECT_EQ(snapshot["source"], "discord");
}

}  // namespace events_e2e
}  // namespace vesk::testing
