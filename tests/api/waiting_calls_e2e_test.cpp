// The real binary: a run's calls that wait on the game end at the run's time limit and at the
// shutdown. Each waiting built-in meets a game that does not answer (the HTTP API holding every
// request, RCON silent after its login, RCON silent at the login) or one that answers quickly in
// a loop: the run ends within a second of its limit, wall time as well as processor time, its
// outcome recorded, and a termination signal during it ends the server within five seconds. A
// run's audit is bounded, a refused command's timeout is quoted as a display keeps it, and a
// scheduled run whose commands were all refused is not a success. What is done for a run before
// its statements is part of it: the game's state is read only when a script asks, within the
// run's limit; the stored globals, however large, are held once for all runs side by side and a
// preview counts what its run counts; the function library is built once for all callers at
// once, and a save that would pass its bound is refused. Every process started here ends in the
// teardown.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "db/account_types.h"
#include "db/managed_server_setup.h"
#include "db/store.h"
#include "fakes/fake_discord.h"
#include "support/chat_outbox.h"
#include "support/db_peek.h"
#include "support/discord_settings.h"
#include "support/end_to_end.h"
#include "support/managed_game.h"
#include "support/process_stats.h"
#include "support/script_lines.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace waiting_calls_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";
// How long the game's HTTP API holds a request in the tests where it does not answer.
constexpr char kHangForever[] = "--fake-hang-ms=600000";
// The run's time limit, and the most a run may come to an end after it.
constexpr auto kRunLimit = 30s;
constexpr auto kPastLimit = 1s;
// The test's clock starts before the request and stops once its answer is read, so it also
// holds the request's way in and out (a TLS handshake, the session's check, the run's start)
// and what a busy machine delays them by: that much more is allowed on top of the run's own
// second. A run that waited on a silent game or Discord came tens of seconds past its limit.
constexpr auto kRequestAllowance = 1s;

// `count` calls of `call`, one statement each.
std::string Calls(int count, const std::string& call) {
  return ScriptLines(count, [&](int i) { return fmt::format("set local.r{} = {}\n", i, call); });
}

class WaitingCallsEndToEndTest : public EndToEndTest, public ManagedGame {
 protected:
  void TearDown() override {
    EndToEndTest::TearDown();
    game_.reset();
    root_.Cleanup();
  }

  std::string DbPath() { return home_.Sub("VESK/server/vesk.db"); }
  std::string Pending() { return home_.path() + "/outbox/pending"; }

  // The managed server over the install root (its settings naming the game's ports), its event
  // outbox ours; the test-hooks server on it reading the outbox every 20 ms; the game outside
  // the install root started with `game_args`.
  void StartWithGame(const std::vector<std::string>& game_args) {
    ASSERT_FALSE(TestHooksBinaryPath().empty());
    std::filesystem::create_directories(Pending());
    CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext& owner) {
      WriteSettings();
      std::filesystem::create_directories(root_.Sub("Pal/Saved/Logs"));
      std::filesystem::create_directories(root_.Sub("Pal/Saved/SaveGames"));
      db::ManagedServerSetupInput in;
      in.install_mode = "attach_existing";
      in.managed_paths.install_root = root_.root();
      in.managed_paths.quento_outbox_path = home_.path() + "/outbox";
      auto saved = db::SaveManagedServer(store, owner, in);
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
    });
    game_ = StartOutsideServer(game_args);
    ASSERT_NE(game_, nullptr);
    // An event waiting at start is cleared: the consumer reads the outbox once that is logged.
    DropChatEvent(Pending(), 0, "2026-06-20T17:37:00Z", "hi");
    ServerProcess& p = StartServer({"VESK_TEST_QUENTO_POLL_MS=20"}, TestHooksBinaryPath());
    EXPECT_EQ(p.WaitForLine("Quento consumer: cleared (\\d+) stale pending events during startup"),
              "1")
        << p.Output().substr(0, 4000);
    owner_ = Login("Owner1", kPassword);
  }

  // Until the server sees the game outside its install root running: commands may be sent.
  void AwaitExternalGame() {
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto s = Do("GET", "/api/server/snapshot", "", owner_);
          return s && s->status == 200 && JSON(s)["runtime"]["status"] == "external";
        },
        Scaled(20s), 50ms))
        << server().Output().substr(0, 4000);
  }

  Result<HttpAnswer> Preview(const std::string& script) {
    HttpsClient client(port_, TlsClientOptions{.timeout = Scaled(120s)});
    return client.Do(
        "POST", "/api/events/preview",
        JSONValue({{"eventTypeKey", "player.chat"}, {"script", script}, {"tokens", {}}}).dump(),
        owner_);
  }

  // A chat definition with `script`; its id.
  std::string DefineChatRun(const std::string& script) {
    return EndToEndTest::DefineChatRun(owner_, "Waits", script);
  }

  // A scheduled task named `name` with `script`; its id.
  std::string DefineTask(const std::string& script, const std::string& name = "waits") {
    auto made =
        Do("POST", "/api/scheduler/tasks",
           JSONValue({{"name", name},
                      {"script", script},
                      {"recurrence", {{"type", "daily"}, {"at", "09:00"}, {"timezone", "UTC"}}}})
               .dump(),
           owner_);
    EXPECT_TRUE(made.has_value() && made->status == 201) << (made ? made->body : "");
    return made && made->status == 201 ? JSON(*made)["task"]["id"].get<std::string>() : "";
  }

  // Runs the task by hand on a connection of its own; the answer, none when it failed.
  Result<HttpAnswer> RunTask(const std::string& id) {
    HttpsClient client(port_, TlsClientOptions{.timeout = Scaled(150s)});
    return client.Do("POST", "/api/scheduler/tasks/" + id + "/run", "", owner_);
  }

  // Runs the task by hand and expects its answer within a second of the run's limit; the
  // result recorded.
  std::string RunTaskWithinTheLimit(const std::string& id) {
    const auto asked = std::chrono::steady_clock::now();
    auto ran = RunTask(id);
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    if (ran) EXPECT_EQ(ran->status, 200) << ran->body.substr(0, 500);
    EXPECT_LT(std::chrono::steady_clock::now() - asked,
              Scaled(kRunLimit + kPastLimit + kRequestAllowance));
    return TaskResult(id);
  }

  // Runs the task again and signals the server once `reached` (a count of what the game or
  // Discord received) has grown: the server ends within 5 s.
  void ExpectSignalDuringARunEndsTheServerInTime(const std::string& id,
                                                 const std::function<size_t()>& reached) {
    const size_t before = reached();
    std::thread again([&] { (void)RunTask(id); });
    EXPECT_TRUE(WaitUntil([&] { return reached() > before; }, Scaled(10s), 10ms));
    ExpectSignalEndsTheServerInTime();
    again.join();
  }

  // The last result of the task `id`, or of the one task when none is named.
  std::string TaskResult(const std::string& id = "") {
    auto rows =
        id.empty()
            ? Peek(DbPath(), "SELECT coalesce(last_run_result, '') FROM scheduled_tasks")
            : Peek(DbPath(),
                   "SELECT coalesce(last_run_result, '') FROM scheduled_tasks WHERE id = ?", {id});
    return rows && rows->size() == 1 ? rows->front() : "";
  }

  // Until the game has been asked for its players (the request log holds one).
  bool AwaitPlayersAsked(const std::string& requests) {
    return WaitUntil(
        [&] {
          std::ifstream in(requests);
          std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return all.find("/players") != std::string::npos;
        },
        Scaled(20s), 10ms);
  }

  // Signals the server and expects it to end cleanly within 5 s.
  void ExpectSignalEndsTheServerInTime() {
    const auto signalled = std::chrono::steady_clock::now();
    server().Signal(SIGTERM);
    EXPECT_EQ(server().Wait(Scaled(5s)), 0) << server().Output().substr(0, 4000);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
  }

  std::string owner_;
  std::unique_ptr<FakeGameProcess> game_;
};

// Seventy look-ups of a player while the game's HTTP API holds every request: the run asks the
// game once (its roster is kept for the run) and answers within the time limit. (Each call asked
// anew and waited out its 5 s: 316 s, then the time limit's error.)
TEST_F(WaitingCallsEndToEndTest, ResolvingPlayersAsksASilentGameOnce) {
  const std::string requests = outside_.path() + "/requests.log";
  ASSERT_NO_FATAL_FAILURE(
      StartWithGame({"--fake-rest-mode=hang", kHangForever, "--fake-request-log=" + requests}));
  const auto asked = std::chrono::steady_clock::now();
  auto answer = Preview(Calls(70, "resolvePlayerIdentity(\"Nobody\")"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - asked,
            Scaled(kRunLimit + kPastLimit + kRequestAllowance));
  EXPECT_EQ(JSON(*answer)["succeeded"], true) << answer->body.substr(0, 1000);

  std::ifstream in(requests);
  int asked_players = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/players") != std::string::npos) ++asked_players;
  }
  EXPECT_EQ(asked_players, 1);
}

// A termination signal while a preview's look-up waits on the silent HTTP API, and while a chat
// run's does: the server ends within 5 s, the chat run's outcome recorded. (15.2 s after the
// signal for the preview, which closed unanswered; 309.5 s for the chat run.)
TEST_F(WaitingCallsEndToEndTest, ASignalDuringAPreviewWaitingOnTheGameEndsTheServerInTime) {
  const std::string requests = outside_.path() + "/requests.log";
  ASSERT_NO_FATAL_FAILURE(
      StartWithGame({"--fake-rest-mode=hang", kHangForever, "--fake-request-log=" + requests}));
  std::thread preview([&] { (void)Preview(Calls(70, "resolvePlayerIdentity(\"Nobody\")")); });
  ASSERT_TRUE(AwaitPlayersAsked(requests)) << server().Output().substr(0, 4000);
  ExpectSignalEndsTheServerInTime();
  preview.join();
}

TEST_F(WaitingCallsEndToEndTest, ASignalDuringAChatRunWaitingOnTheGameEndsTheServerInTime) {
  const std::string packets = outside_.path() + "/rcon.log";
  ASSERT_NO_FATAL_FAILURE(
      StartWithGame({"--fake-rest-mode=hang", kHangForever, "--fake-rcon-log=" + packets}));
  // The broadcast first, which the game's RCON log shows: the run has begun its look-ups.
  const std::string id = DefineChatRun("sendGlobalMessage(\"begun\")\n" +
                                       Calls(70, "resolvePlayerIdentity(\"Nobody\")"));
  ASSERT_FALSE(id.empty());
  DropChatEvent(Pending(), 1, "2026-06-20T17:37:01Z", "hi");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream in(packets);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("type=2") != std::string::npos;
      },
      Scaled(20s), 10ms))
      << server().Output().substr(0, 4000);
  ExpectSignalEndsTheServerInTime();
  const std::vector<std::string> status = ColumnAfterExit(
      DbPath(), "SELECT last_execution_status FROM event_definitions WHERE id = '" + id + "'");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0], "never") << server().Output().substr(0, 4000);
}

// Scheduled runs of commands that the game leaves unanswered: each ends within a second of its
// limit with the time limit's error recorded, and a termination signal during one ends the
// server within 5 s. (Four 30 s commands into RCON silent after its login took 120.5 s, the
// signal 25.2 s; twelve broadcasts into RCON silent at its login took 60.5 s, the signal 10.3 s.)
class SilentCommandsTest : public WaitingCallsEndToEndTest,
                           public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(SilentCommandsTest, ScheduledCommandsIntoASilentGameEndAtTheLimit) {
  const auto [mode, broadcasts] = GetParam();
  const std::string packets = outside_.path() + "/rcon.log";
  ASSERT_NO_FATAL_FAILURE(
      StartWithGame({std::string("--fake-rcon-mode=") + mode, "--fake-rcon-log=" + packets}));
  ASSERT_NO_FATAL_FAILURE(AwaitExternalGame());
  const std::string id = DefineTask(broadcasts > 0 ? Calls(broadcasts, "sendGlobalMessage(\"hi\")")
                                                   : Calls(4, "rcon(\"Info\", 30)"));
  ASSERT_FALSE(id.empty());
  const std::string result = RunTaskWithinTheLimit(id);
  EXPECT_NE(result.find("script exceeded the 30s execution time limit"), std::string::npos)
      << result;
  // The same run again, and a signal once its first call reached the game.
  ExpectSignalDuringARunEndsTheServerInTime(id, [&] {
    std::ifstream in(packets);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentCommandsTest,
                         ::testing::Values(std::make_pair("silent", 0),
                                           std::make_pair("auth-silent", 12)));

// Broadcasts in a loop to a game that answers each at once: the run ends within a second of its
// limit. (The clock was read once per 256 statements and never after a call: +2.6 to +6.3 s.)
TEST_F(WaitingCallsEndToEndTest, BroadcastsInALoopEndAtTheLimit) {
  ASSERT_NO_FATAL_FAILURE(StartWithGame({}));
  const std::string id = DefineTask(ThousandMembers() +
                                    "for each local.i in local.l\nfor each local.j in local.l\n"
                                    "set local.r = sendGlobalMessage(\"hello\")\nend\nend\n");
  ASSERT_FALSE(id.empty());
  const auto asked = std::chrono::steady_clock::now();
  const std::string result = RunTaskWithinTheLimit(id);
  EXPECT_GT(std::chrono::steady_clock::now() - asked, kRunLimit - 1s);
  EXPECT_NE(result.find("script exceeded the 30s execution time limit"), std::string::npos)
      << result;
}

// Twenty Discord sends from a scheduled run while Discord holds them back (a bucket of one
// send per 4.5 s) or does not answer at all: the run ends within a second of its limit with the
// sends it could not make failed, and a termination signal during a send ends the server within
// 5 s. (Script sends ran under a background context: 85.6 s through the bucket; the signal
// 12.6 s.)
class DiscordSendsTest : public WaitingCallsEndToEndTest,
                         public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr char kToken[] = "waiting-calls-bot-token";
  static constexpr char kGuildID[] = "111111111111111111";
  static constexpr char kChannelID[] = "222222222222222222";

  // The server connected to the fake Discord, the channel "events" open to scripts.
  void StartWithDiscord() {
    ASSERT_FALSE(TestHooksBinaryPath().empty());
    discord_ = FakeDiscord::Start({.tls = false, .token = kToken, .heartbeat_interval_ms = 1000});
    ASSERT_NE(discord_, nullptr);
    discord_->AddGuild({kGuildID, "Guild One", {{kChannelID, "events"}}});
    WriteConfig({"\"discordGatewayUrl\": \"" + discord_->gateway_url() + "\"",
                 "\"discordApiUrl\": \"" + discord_->api_url() + "\""});
    home_.Write("VESK/server/discord-token.txt", std::string(kToken) + "\n");
    CreateAccounts(kPassword);
    StartServer({"VESK_TEST_DISCORD_RECONCILE_MS=200"}, TestHooksBinaryPath());
    owner_ = Login("Owner1", kPassword);
    const JSONValue settings = DiscordSettingsWithOneChannel(kGuildID, kChannelID, false);
    auto saved = Do("PUT", "/api/discord/settings", settings.dump(), owner_);
    ASSERT_TRUE(saved.has_value() && saved->status == 200) << (saved ? saved->body : "");
    ASSERT_TRUE(FakeDiscord::WaitFor(
        [&] {
          auto status = Do("GET", "/api/discord/status", "", owner_);
          return status && status->status == 200 && JSON(status)["state"] == "connected";
        },
        Scaled(20000ms)))
        << server().Output().substr(0, 4000);
  }

  size_t Sends() const {
    size_t sends = 0;
    for (const RestRequest& r : discord_->Requests()) {
      if (r.method == "POST" && r.target.find("/messages") != std::string::npos) ++sends;
    }
    return sends;
  }

  std::unique_ptr<FakeDiscord> discord_;
};

TEST_P(DiscordSendsTest, SendsThatDiscordHoldsBackEndAtTheLimit) {
  const bool silent = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWithDiscord());
  if (silent) {
    discord_->SetRestDelay(Scaled(600000ms));
  } else {
    discord_->SetSendBucket(1, 4500ms);
  }
  const std::string id = DefineTask(Calls(20, "discord_send(\"events\", \"hello\")"));
  ASSERT_FALSE(id.empty());
  const std::string result = RunTaskWithinTheLimit(id);
  EXPECT_NE(result, "success");
  EXPECT_FALSE(result.empty());
  EXPECT_EQ(discord_->BucketOverruns(), 0);
  // The same run again, and a signal once its first send reached Discord.
  ExpectSignalDuringARunEndsTheServerInTime(id, [&] { return Sends(); });
}

INSTANTIATE_TEST_SUITE_P(Discord, DiscordSendsTest, ::testing::Values(false, true));

// A chat run of 1,000 × 100 failing Discord sends: the run's audit holds 200 entries of its
// calls and one that counts the rest. (Every call was audited: 50,096 entries, 105 MB.)
TEST_F(WaitingCallsEndToEndTest, ARunsAuditIsBounded) {
  ASSERT_NO_FATAL_FAILURE(StartWithGame({}));
  std::string script = ThousandMembers() + "for each local.i in local.l\nset local.r = coalesce(";
  for (int i = 0; i < 100; ++i)
    script += std::string(i == 0 ? "" : ", ") + "discord_send(\"a\", \"b\")";
  script += ")\nend\n";
  const std::string id = DefineChatRun(script);
  ASSERT_FALSE(id.empty());
  DropChatEvent(Pending(), 1, "2026-06-20T17:37:01Z", "hi");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto rows = Peek(DbPath(),
                         "SELECT last_execution_status FROM event_definitions WHERE id = ?", {id});
        return rows && rows->size() == 1 && rows->front() != "never";
      },
      Scaled(45s), 20ms))
      << server().Output().substr(0, 6000);
  StopServer(server());
  const std::vector<std::string> audited = ColumnAfterExit(
      DbPath(), "SELECT count(*) FROM audit_events WHERE action = 'eventing.wrapper.discord_send'");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0], "200");
  const std::vector<std::string> omitted = ColumnAfterExit(
      DbPath(),
      "SELECT detail_json FROM audit_events WHERE action = 'eventing.wrapper.calls_omitted'");
  ASSERT_EQ(omitted.size(), 1u);
  auto detail = ParseJSON(omitted[0]);
  ASSERT_TRUE(detail.has_value()) << omitted[0];
  EXPECT_EQ((*detail)["auditedCalls"], 200);
  EXPECT_GT((*detail)["omittedCalls"].get<int64_t>(), 1000) << omitted[0];
  EXPECT_EQ((*detail)["eventDefinitionId"], id);
}

// A command whose timeout is a text of a megabyte is refused with a short message; a scheduled
// run whose commands were all refused is recorded as failed. (The refusal quoted the text whole,
// 2 MiB; the run was recorded "success".)
TEST_F(WaitingCallsEndToEndTest, RefusedCommandsAreToldShortAndFailTheScheduledRun) {
  CreateAccounts(kPassword);
  StartServer();
  owner_ = Login("Owner1", kPassword);
  auto answer = Preview(
      "set local.r = rcon(\"Info\", pad_left(\"\", 1048576, \"x\"))\n"
      "log(length(local.r.errorMessage))\nlog(local.r.errorCode)\n");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 500);
  JSONValue doc = JSON(*answer);
  ASSERT_EQ(doc["outputs"].size(), 2u) << answer->body.substr(0, 500);
  EXPECT_LT(std::stol(doc["outputs"][0]["message"].get<std::string>()), 1200)
      << answer->body.substr(0, 500);
  EXPECT_EQ(doc["outputs"][1]["message"], "invalid_argument");

  // No game runs: every command is refused.
  const std::string id = DefineTask(Calls(3, "rcon(\"Info\")"));
  ASSERT_FALSE(id.empty());
  auto ran = RunTask(id);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->status, 200) << ran->body.substr(0, 500);
  EXPECT_EQ(TaskResult(), "rcon failed (server_not_running)");
}

// ---- What is done for a run before its statements.

// Lines of a loop that works to the run's time limit and never to its statement limit: each
// statement walks and makes texts of ten megabytes (some milliseconds of work), 50,000 of them
// would take minutes.
std::string WorkToTheLimit() {
  std::string sum = "length(replace(local.big, \"a\", \"b\"))";
  for (int i = 1; i < 10; ++i) sum += " + length(replace(local.big, \"a\", \"b\"))";
  return "set local.big = pad_left(\"\", 1000000, \"a\")\n" + ThousandMembers() +
         "for each local.i in local.l\nfor each local.j in local.l\nset local.r = " + sum +
         "\nend\nend\n";
}

// The game's HTTP API holds every request and its RCON never answers a command: a run of one
// statement reads nothing of the game and answers at once; a run that reads the game's state and
// then works to its limit ends within a second of it, the read counted in its time; a
// termination signal while a run reads the state ends the server within 5 s. (Every run read the
// state before its limits existed, on a context nothing ended: a one-statement run took
// 6.1-6.3 s, a run at its limit answered 3.1-3.3 s late, the signal took 5.2 s.)
TEST_F(WaitingCallsEndToEndTest, AStalledGameStateReadIsPartOfTheRun) {
  const std::string requests = outside_.path() + "/requests.log";
  ASSERT_NO_FATAL_FAILURE(
      StartWithGame({"--fake-rest-mode=hang", kHangForever, "--fake-rcon-mode=silent",
                     "--fake-request-log=" + requests}));
  const std::string quick = DefineTask("set local.a = 1\n", "quick");
  ASSERT_FALSE(quick.empty());
  for (int i = 0; i < 3; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto ran = RunTask(quick);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->status, 200) << ran->body.substr(0, 500);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(kPastLimit + kRequestAllowance))
        << "run " << i;
    EXPECT_EQ(TaskResult(quick), "success");
  }

  const std::string reads = DefineTask("set local.s = gs_status()\n" + WorkToTheLimit(), "reads");
  ASSERT_FALSE(reads.empty());
  const auto asked = std::chrono::steady_clock::now();
  const std::string result = RunTaskWithinTheLimit(reads);
  EXPECT_GT(std::chrono::steady_clock::now() - asked, kRunLimit - 1s);
  EXPECT_NE(result.find("script exceeded the 30s execution time limit"), std::string::npos)
      << result;

  // A run that reads only the state, and a signal once the game was asked after it began.
  const std::string only = DefineTask("set local.s = gs_status()\n", "only");
  ASSERT_FALSE(only.empty());
  ExpectSignalDuringARunEndsTheServerInTime(only, [&] {
    std::ifstream in(requests);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  });
}

constexpr long kScriptWorkKiB = 256 * 1024;
constexpr long kMostGrowthKiB = 150 * 1000;

// Sets 16 MB of stored globals, about the most the store keeps.
std::string SixteenGlobals() {
  std::string script;
  for (int i = 0; i < 16; ++i) {
    script += fmt::format("set global.g{} = pad_left(\"\", 1040000, \"<\")\n", i);
  }
  return script;
}

// Forty-two chat runs side by side, each waiting, over 16 MB of stored globals (three
// definitions, each within its 16 waiting runs, 14 chat events): the server holds the globals
// once, and grows less than the budget of all script work and 150 MB; every run is recorded.
// (Each run copied every global twice before its memory was counted: 1,320 MB for 40 runs, kept
// after they ended.)
TEST_F(WaitingCallsEndToEndTest, GlobalsAreHeldOnceByRunsSideBySide) {
  ASSERT_NO_FATAL_FAILURE(StartWithGame({}));
  const std::string task = DefineTask(SixteenGlobals(), "globals");
  ASSERT_FALSE(task.empty());
  auto set = RunTask(task);
  ASSERT_TRUE(set.has_value() && set->status == 200);
  ASSERT_EQ(TaskResult(task), "success");
  // Each run reads a global, waits, and makes one failing call, which its audit counts.
  constexpr int kDefinitions = 3;
  constexpr int kEvents = 14;
  std::vector<std::string> ids;
  for (int d = 0; d < kDefinitions; ++d) {
    ids.push_back(EndToEndTest::DefineChatRun(
        owner_, fmt::format("Waits{}", d),
        "set local.n = length(global.g3)\nwait(3000)\nset local.r = discord_send(\"a\", \"b\")\n"));
    ASSERT_FALSE(ids.back().empty());
  }
  const bool measured = !kSanitizerBuild && ResetPeakSize(server().pid());
  const long idle_kib = ProcStatus(server().pid(), "VmRSS");
  for (int n = 1; n <= kEvents; ++n) {
    DropChatEvent(Pending(), n, fmt::format("2026-06-20T17:38:{:02d}Z", n), "hi");
  }
  auto audited = [&] {
    auto rows = Peek(DbPath(),
                     "SELECT count(*) FROM audit_events WHERE action = "
                     "'eventing.wrapper.discord_send'");
    return rows && rows->size() == 1 ? std::stoi(rows->front()) : 0;
  };
  EXPECT_TRUE(WaitUntil([&] { return audited() >= kDefinitions * kEvents; }, Scaled(60s), 50ms))
      << audited() << " runs audited\n"
      << server().Output().substr(0, 4000);
  if (measured) {
    EXPECT_LT(ProcStatus(server().pid(), "VmHWM") - idle_kib, kScriptWorkKiB + kMostGrowthKiB)
        << "at its peak";
    EXPECT_LT(ProcStatus(server().pid(), "VmRSS") - idle_kib, kMostGrowthKiB) << "after them";
  }
  for (const std::string& id : ids) {
    auto status =
        Peek(DbPath(), "SELECT last_execution_status FROM event_definitions WHERE id = ?", {id});
    ASSERT_TRUE(status && status->size() == 1);
    EXPECT_EQ(status->front(), "success");
  }
}

// A script holding about 30 MiB over 16 MB of stored globals: its preview and its scheduled run
// come to the same outcome, success. (The preview counted three copies of the globals and failed
// "script memory limit exceeded (64 MiB)"; the run counted none and succeeded.)
TEST_F(WaitingCallsEndToEndTest, APreviewCountsWhatItsRunCounts) {
  CreateAccounts(kPassword);
  StartServer();
  owner_ = Login("Owner1", kPassword);
  const std::string task = DefineTask(SixteenGlobals(), "globals");
  ASSERT_FALSE(task.empty());
  auto set = RunTask(task);
  ASSERT_TRUE(set.has_value() && set->status == 200);
  ASSERT_EQ(TaskResult(task), "success");
  std::string script = "set local.g = global.g0\n";
  for (int i = 0; i < 30; ++i) {
    script += fmt::format("set local.t{} = pad_left(\"\", 1000000, \"x\")\n", i);
  }
  script += "log(\"held\")\n";
  auto preview = Preview(script);
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  ASSERT_EQ(preview->status, 200) << preview->body.substr(0, 500);
  EXPECT_EQ(JSON(*preview)["succeeded"], true) << preview->body.substr(0, 1000);
  const std::string holds = DefineTask(script, "holds");
  ASSERT_FALSE(holds.empty());
  auto ran = RunTask(holds);
  ASSERT_TRUE(ran.has_value() && ran->status == 200);
  EXPECT_EQ(TaskResult(holds).rfind("success", 0), 0u) << TaskResult(holds);
}

// A function of about `bytes` bytes named `name`: its header, a body of short statements (tens
// of thousands of them to parse), its end.
std::string FunctionOf(const std::string& name, size_t bytes) {
  std::string body;
  const std::string line = "  set local.p = x + 1\n";
  while (body.size() + line.size() < bytes - 64) body += line;
  return fmt::format("function {}(x)\n{}  return x\nend", name, body);
}

// Twelve clients checking a one-line script while two functions of 1 MB are saved (each save
// makes the library read again): the library is built once per change for all of them, and the
// server grows less than 150 MB beyond the budget of all script work. (While the library was not
// built every caller built its own, outside any budget: 810-929 MB, 707-767 MB kept.)
TEST_F(WaitingCallsEndToEndTest, TheLibraryIsBuiltOnceForCallersAtOnce) {
  CreateAccounts(kPassword);
  StartServer();
  owner_ = Login("Owner1", kPassword);
  const bool measured = !kSanitizerBuild && ResetPeakSize(server().pid());
  const long idle_kib = ProcStatus(server().pid(), "VmRSS");
  std::atomic<bool> saving{true};
  std::atomic<int> checks{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 12; ++c) {
    clients.emplace_back([&] {
      HttpsClient client(port_, TlsClientOptions{.timeout = Scaled(60s)});
      const std::string body =
          JSONValue({{"eventTypeKey", "player.chat"}, {"script", "log(1)"}}).dump();
      while (saving.load()) {
        auto r = client.Do("POST", "/api/events/validate-script", body, owner_);
        if (r && r->status == 200) ++checks;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    auto saved = Do("POST", "/api/events/functions",
                    JSONValue({{"name", fmt::format("big{}", i)},
                               {"enabled", true},
                               {"script", FunctionOf(fmt::format("big{}", i), 1000000)}})
                        .dump(),
                    owner_);
    EXPECT_TRUE(saved.has_value() && saved->status == 201)
        << (saved ? saved->body.substr(0, 300) : "");
  }
  // The checks go on a while after the last save, each building or sharing the library.
  const int after_saves = checks.load();
  EXPECT_TRUE(WaitUntil([&] { return checks.load() >= after_saves + 24; }, Scaled(30s), 10ms));
  saving = false;
  for (std::thread& t : clients) t.join();
  if (measured) {
    EXPECT_LT(ProcStatus(server().pid(), "VmHWM") - idle_kib, kScriptWorkKiB + kMostGrowthKiB)
        << "at its peak";
    EXPECT_LT(ProcStatus(server().pid(), "VmRSS") - idle_kib, kMostGrowthKiB) << "after them";
  }
}

// A function used by an enabled chat definition, then two more functions of 1,000,000 bytes:
// the first fits the library's 2 MiB, the second is refused with the bound named, and the
// definition's next event still runs with its function. (Both saves answered 201; the library
// left the first function out when it was built, and the definition's next run was recorded
// "invalid_script", "line 1: function mm is not supported".)
TEST_F(WaitingCallsEndToEndTest, ASavePastTheLibrarysBoundIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartWithGame({}));
  auto save = [&](const std::string& name) {
    auto saved =
        Do("POST", "/api/events/functions",
           JSONValue({{"name", name}, {"enabled", true}, {"script", FunctionOf(name, 1000000)}})
               .dump(),
           owner_);
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return saved ? *saved : HttpAnswer{};
  };
  ASSERT_EQ(save("mm").status, 201);
  const std::string id = DefineChatRun("set local.r = mm(1)\nlog(local.r)\n");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(save("aa").status, 201);
  HttpAnswer refused = save("ab");
  EXPECT_EQ(refused.status, 409) << refused.body.substr(0, 500);
  EXPECT_NE(refused.body.find("event_function_library_full"), std::string::npos)
      << refused.body.substr(0, 500);
  EXPECT_NE(refused.body.find("2 MiB"), std::string::npos) << refused.body.substr(0, 500);
  auto listed = Do("GET", "/api/events/functions", "", owner_);
  ASSERT_TRUE(listed.has_value() && listed->status == 200);
  EXPECT_EQ(JSON(*listed)["functions"].size(), 2u) << listed->body.substr(0, 300);

  DropChatEvent(Pending(), 1, "2026-06-20T17:37:01Z", "hi");
  std::string status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto rows = Peek(DbPath(),
                         "SELECT last_execution_status || ' ' || last_execution_error FROM "
                         "event_definitions WHERE id = ?",
                         {id});
        if (!rows || rows->size() != 1 || rows->front().rfind("never", 0) == 0) return false;
        status = rows->front();
        return true;
      },
      Scaled(20s), 20ms))
      << server().Output().substr(0, 4000);
  EXPECT_EQ(status, "success ") << server().Output().substr(0, 4000);
  EXPECT_EQ(server().Output().find("left out"), std::string::npos);
}

}  // namespace waiting_calls_e2e
}  // namespace vesk::testing
