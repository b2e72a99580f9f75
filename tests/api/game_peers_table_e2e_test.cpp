// What the game's peers send, through the real binary: an RCON reply that never ends, an HTTP API
// answer that never ends, SteamCMD printing lines of 1 MiB or nothing at all, UE4SS archives that
// unpack to 4 GiB, lie 16,000 folders deep or hold 100,000 entries, and a UE4SS download that
// never ends or trickles in. Each peer is a fake that speaks the
// real protocol. Whatever it sends, the step ends within its time or is cut with a message, the
// server holds no more than 150 MB over its idle memory, keeps serving, and ends within 5 s of
// SIGTERM.
//
// Beside the table: a first start on a data directory that has no room left leaves nothing that
// a later start with room cannot use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes/fake_discord.h"
#include "fakes/install_fakes.h"
#include "support/discord_settings.h"
#include "support/end_to_end.h"
#include "support/managed_game.h"
#include "support/time_scale.h"
#include "support/wait_until.h"
#include "support/watched_step.h"

namespace vesk::testing {
namespace game_peers_table {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPassword[] = "FirstPass123";
constexpr char kUE4SSPath[] = "/UE4SS-Palworld.zip";
constexpr uint64_t kMiB = 1 << 20;
// The most the server may hold over its idle memory while a peer sends (instrumented builds keep
// freed memory in quarantine for a while), and the point where the test stops it rather than let
// it take the machine's memory.
constexpr long kMaxGrowthKiB = (kSanitizerBuild ? 400 : 150) * 1024;
constexpr long kKillRSSKiB = 3 * 1024 * 1024;
// The archive bomb's entry: 4 GiB of zeros (1 GiB in instrumented builds, still four times an
// entry's bound); the deep archive's depth and the wide archive's entries likewise.
constexpr uint64_t kBombBytes = (kSanitizerBuild ? 1024 : 4096) * kMiB;
constexpr size_t kDeepLevels = kSanitizerBuild ? 2000 : 16000;
constexpr size_t kWideEntries = kSanitizerBuild ? 30000 : 100000;
// The most a download takes before it is cut.
constexpr uint64_t kMaxDownloadBytes = 1024 * kMiB;

class GamePeersTest;
using Bodies = std::vector<std::string>;

// One peer of the game's side and the step that takes in what it sends.
struct Peer {
  const char* name;
  // Makes the peer before the server starts (the archive it downloads, SteamCMD's settings).
  std::function<void(GamePeersTest&)> prepare;
  // Starts what runs beside the server (the game), once the server serves the attached root.
  std::function<void(GamePeersTest&)> start;
  // The step through the API; every answer is kept in `bodies`.
  std::function<void(GamePeersTest&, Bodies&)> step;
  // A text that says what was cut, found in an answer of the step or in the server's log.
  std::string cut_message;
  std::chrono::milliseconds limit = 20s;
  // When set: starts the work of the step (no more), and tells whether it is busy taking in what
  // the peer sends; SIGTERM must then end the server within 5 s.
  std::function<void(GamePeersTest&)> begin;
  std::function<bool(GamePeersTest&)> busy;
};

const std::vector<Peer>& Peers();

class GamePeersTest : public EndToEndTest,
                      public ManagedGame,
                      public ::testing::WithParamInterface<size_t> {
 public:
  using EndToEndTest::home_;
  using EndToEndTest::port_;
  using EndToEndTest::server;
  using EndToEndTest::WriteConfig;
  using ManagedGame::outside_;

  void SetUp() override {
    EndToEndTest::SetUp();
    ConfigureWith({});
    // The program finds the quento payload in its working folder, which it inherits.
    WriteQuentoPayload(home_.Sub("app"));
    old_cwd_ = fs::current_path().string();
    fs::current_path(home_.Sub("app"));
    fs::create_directories(home_.Sub("tmp"));
    fs::create_directories(SteamCMD());
  }
  void TearDown() override {
    EndToEndTest::TearDown();
    background_.clear();  // the server is gone: each call has ended
    discord_.reset();
    game_.reset();
    root_.Cleanup();
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
  }

  // config.json: the UE4SS archive served here, then `more` members ("\"key\": value").
  void ConfigureWith(const std::vector<std::string>& more) {
    std::vector<std::string> members = {"\"ue4ssArchiveUrl\": \"" + downloads_.URL(kUE4SSPath) +
                                        "\""};
    members.insert(members.end(), more.begin(), more.end());
    WriteConfig(members);
  }

  Result<HttpAnswer> Call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return step_client_->Do(method, target, body, owner_);
  }
  JSONValue Keep(const Result<HttpAnswer>& answer, Bodies& bodies) {
    if (!answer) return JSONValue();
    bodies.push_back(answer->body);
    auto v = ParseJSON(answer->body);
    return v ? *v : JSONValue();
  }
  // Waits until the install job started by `answer` has ended; its last record.
  JSONValue RunJob(const Result<HttpAnswer>& answer, Bodies& bodies,
                   const std::function<void(const Result<HttpAnswer>&)>& each_status = {}) {
    const JSONValue started = Keep(answer, bodies);
    EXPECT_TRUE(answer && answer->status == 202) << (answer ? answer->body : "no answer");
    if (!answer || answer->status != 202) return JSONValue();
    const std::string id = started["currentJob"].value("jobId", "");
    JSONValue last;
    WaitUntil(
        [&] {
          auto status = Call("GET", "/api/server/install-status");
          if (each_status) each_status(status);
          if (!status) return false;
          auto s = ParseJSON(status->body);
          if (!s || !s->is_object() || s->contains("currentJob")) return false;
          if ((*s)["lastJob"].value("jobId", "") != id) return false;
          bodies.push_back(status->body);
          last = (*s)["lastJob"];
          return true;
        },
        Limit(), 20ms);
    return last;
  }
  std::chrono::milliseconds Limit() const { return Scaled(Peers()[GetParam()].limit); }

  std::string Root() const { return root_.root(); }
  std::string SteamCMD() const { return home_.Sub("SteamCMD"); }
  std::string Tmp() const { return home_.Sub("tmp"); }

  // The owner and the game's files; the manager serving the attached root with its SteamCMD
  // folder; its idle memory read once it serves.
  void StartAttached() {
    ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
    WriteSettings();
    fs::create_directories(root_.Sub("Pal/Saved/Logs"));
    fs::create_directories(root_.Sub("Pal/Saved/SaveGames"));
    fs::create_directories(root_.Sub("Pal/Binaries/Win64/ue4ss/Mods"));
    std::vector<std::string> env = server_env_;
    env.push_back("TMPDIR=" + Tmp());
    StartServer(env, server_binary_.empty() ? ServerBinaryPath() : server_binary_);
    owner_ = Login("Owner1", kPassword);
    step_client_ = std::make_unique<HttpsClient>(port_);
    auto setup = Call("POST", "/api/server/managed-setup",
                      R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                          root_.root() + R"(","steamCmdRoot":")" + SteamCMD() + "\"}}");
    ASSERT_EQ(setup->status, 200) << setup->body;
    idle_rss_ = ProcStatus(server().pid(), "VmRSS");
    ASSERT_GT(idle_rss_, 0);
  }

  // The bytes of the files below `top`, links not followed.
  static uint64_t BytesBelow(const std::string& top) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        total += static_cast<uint64_t>(st.st_blocks) * 512;
      }
    }
    return total;
  }

  DownloadServer downloads_;
  // Set by a row's preparation: the binary started (the test hooks' one moves the Discord
  // reconcile) and its environment; the fake Discord the server talks to.
  std::string server_binary_;
  std::vector<std::string> server_env_;
  std::unique_ptr<FakeDiscord> discord_;
  // Calls left running when a row's stop comes.
  std::vector<std::jthread> background_;
  std::unique_ptr<FakeGameProcess> game_;
  std::unique_ptr<HttpsClient> step_client_;
  std::string owner_;
  std::string old_cwd_;
  long idle_rss_ = 0;
};

// ---- The steps -------------------------------------------------------------------------------

void ServeArchive(GamePeersTest& t, const std::function<void(const std::string&)>& write) {
  const std::string zip = t.Tmp() + "/../archive.zip";
  write(zip);
  std::ifstream in(zip, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  t.downloads_.Serve(kUE4SSPath, std::move(bytes));
  fs::remove(zip);
}

void StartGame(GamePeersTest& t, std::vector<std::string> args) {
  t.game_ = t.StartOutsideServer(std::move(args));
  ASSERT_NE(t.game_, nullptr);
}

void ConsoleStep(GamePeersTest& t, Bodies& bodies) {
  auto queued = t.Call("POST", "/api/console/command", R"({"command":"ShowPlayers"})");
  t.Keep(queued, bodies);
  ASSERT_TRUE(queued && queued->status == 202) << (queued ? queued->body : "no answer");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const JSONValue state = t.Keep(t.Call("GET", "/api/console/state"), bodies);
        if (!state.is_object() || state.contains("currentJob") || !state["queuedJobs"].empty()) {
          return false;
        }
        // The command's outcome: its error line or a line of the reply.
        for (const JSONValue& line : state["recentLines"]) {
          if (line.value("source", "") != "command") return true;
        }
        return false;
      },
      t.Limit(), 50ms))
      << "the console command did not end";
}

void BeginConsole(GamePeersTest& t) {
  auto queued = t.Call("POST", "/api/console/command", R"({"command":"ShowPlayers"})");
  ASSERT_TRUE(queued && queued->status == 202) << (queued ? queued->body : "no answer");
}

void BeginSteamCMD(GamePeersTest& t) {
  auto started = t.Call("POST", "/api/server/steamcmd");
  ASSERT_TRUE(started && started->status == 202) << (started ? started->body : "no answer");
}

// Whether the state at `path` shows a current job running. A job only queued, or already over,
// leaves "currentJob" out.
bool CurrentJobRunning(GamePeersTest& t, const std::string& path) {
  Bodies ignored;
  const JSONValue state = t.Keep(t.Call("GET", path), ignored);
  if (!state.is_object() || !state.contains("currentJob")) return false;
  const JSONValue& job = state.at("currentJob");
  return job.is_object() && job.value("state", "") == "running";
}

bool ConsoleBusy(GamePeersTest& t) { return CurrentJobRunning(t, "/api/console/state"); }

bool InstallJobBusy(GamePeersTest& t) { return CurrentJobRunning(t, "/api/server/install-status"); }

void GameAPIStep(GamePeersTest& t, Bodies& bodies) {
  t.Keep(t.Call("GET", "/api/server/status"), bodies);
  t.Keep(t.Call("GET", "/api/players"), bodies);
}

void UE4SSStep(GamePeersTest& t, Bodies& bodies) {
  const JSONValue job = t.RunJob(t.Call("POST", "/api/server/ue4ss"), bodies);
  EXPECT_EQ(job.value("state", ""), "failed") << job.dump().substr(0, 2000);
  // Nothing near what the archive unpacks to was written.
  EXPECT_LT(GamePeersTest::BytesBelow(t.Root()) + GamePeersTest::BytesBelow(t.Tmp()), 512 * kMiB);
}

void SteamCMDStep(GamePeersTest& t, Bodies& bodies) {
  // Every status answer while SteamCMD prints stays small and quick.
  size_t largest = 0;
  std::chrono::steady_clock::duration slowest{};
  const JSONValue job = t.RunJob(t.Call("POST", "/api/server/steamcmd"), bodies,
                                 [&](const Result<HttpAnswer>& status) {
                                   if (status) largest = std::max(largest, status->body.size());
                                 });
  for (int i = 0; i < 5; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto status = t.Call("GET", "/api/server/install-status");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
    if (status) largest = std::max(largest, status->body.size());
  }
  EXPECT_EQ(job.value("state", ""), "succeeded") << job.dump().substr(0, 2000);
  EXPECT_LT(largest, 2 * kMiB) << "bytes of one install-status answer";
  EXPECT_LT(slowest, Scaled(1000ms)) << "one install-status answer";
}

// ---- Queues and peers' answers: the Discord gateway, the console, the players answer --------

constexpr char kBotToken[] = "peers-bot-token";
constexpr char kGuildID[] = "111111111111111111";
constexpr char kEventChannelID[] = "222222222222222222";
// Channels of the huge guild's one event (Discord allows 500).
constexpr int kHugeGuildChannels = 100000;
// The flood's frames: enough that a queue kept whole would hold far more than the bound.
constexpr uint64_t kFloodFrames = kSanitizerBuild ? 60000 : 200000;
// Players of the answer at its cap: about 29 MB, within the client's 32 MiB.
constexpr int kCapPlayers = 130000;

// The fake Discord with one guild (and `extra_channels` more channels in it), named in the
// server's settings; the server started with a reconcile of 200 ms.
void PrepareDiscord(GamePeersTest& t, int extra_channels) {
  t.discord_ =
      FakeDiscord::Start({.tls = false, .token = kBotToken, .heartbeat_interval_ms = 1000});
  ASSERT_NE(t.discord_, nullptr);
  FakeGuild guild{kGuildID, "Guild One", {}};
  for (int i = 0; i < extra_channels; ++i) {
    guild.channels.push_back(
        {std::to_string(300000000000000000LL + i), "channel-" + std::to_string(i)});
  }
  guild.channels.push_back({kEventChannelID, "events"});
  t.discord_->AddGuild(std::move(guild));
  t.WriteConfig({"\"ue4ssArchiveUrl\": \"" + t.downloads_.URL(kUE4SSPath) + "\"",
                 "\"discordGatewayUrl\": \"" + t.discord_->gateway_url() + "\"",
                 "\"discordApiUrl\": \"" + t.discord_->api_url() + "\""});
  t.home_.Write("VESK/server/discord-token.txt", std::string(kBotToken) + "\n");
  t.server_binary_ = TestHooksBinaryPath();
  t.server_env_ = {"VESK_TEST_DISCORD_RECONCILE_MS=200"};
}

JSONValue DiscordStatus(GamePeersTest& t) {
  Bodies ignored;
  return t.Keep(t.Call("GET", "/api/discord/status"), ignored);
}

// The bot enabled with the channel mapped as an event source; connected.
void ConnectBot(GamePeersTest& t) {
  const JSONValue change = DiscordSettingsWithOneChannel(kGuildID, kEventChannelID, true);
  auto saved = t.Call("PUT", "/api/discord/settings", change.dump());
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  ASSERT_TRUE(WaitUntil([&] { return DiscordStatus(t).value("state", "") == "connected"; },
                        Scaled(30s), 50ms))
      << t.server().Output();
}

std::string FloodMessage() {
  return R"({"id":"900000000000000077","channel_id":")" + std::string(kEventChannelID) +
         R"(","guild_id":")" + kGuildID +
         R"(","content":"flood","timestamp":"2026-03-01T08:05:09.123000+00:00",)"
         R"("author":{"id":"700000000000000001","username":"ann","discriminator":"0"}})";
}

uint64_t DroppedMessages(GamePeersTest& t) {
  const JSONValue status = DiscordStatus(t);
  return status.is_object() ? status.value("droppedMessages", uint64_t{0}) : 0;
}

void DiscordFloodStep(GamePeersTest& t, Bodies& bodies) {
  t.discord_->StartMessageFlood(FloodMessage());
  EXPECT_TRUE(
      WaitUntil([&] { return t.discord_->FloodFramesSent() >= kFloodFrames; }, t.Limit(), 50ms))
      << t.discord_->FloodFramesSent() << " frames sent";
  t.discord_->StopMessageFlood();
  EXPECT_GT(DroppedMessages(t), 0u);
  t.Keep(t.Call("GET", "/api/discord/status"), bodies);
}

void BeginDiscordFlood(GamePeersTest& t) { t.discord_->StartMessageFlood(FloodMessage()); }

bool DiscordDropping(GamePeersTest& t) { return DroppedMessages(t) > 0; }

void HugeGuildStep(GamePeersTest& t, Bodies& bodies) {
  ASSERT_NO_FATAL_FAILURE(ConnectBot(t));
  const JSONValue status = t.Keep(t.Call("GET", "/api/discord/status"), bodies);
  // The mapped channel, listed past the kept ones, is still found (asked of Discord).
  ASSERT_TRUE(status["channelStatuses"].is_array() && !status["channelStatuses"].empty())
      << status.dump();
  EXPECT_TRUE(status["channelStatuses"][0].value("healthy", false)) << status.dump();
  // The guild's event may come after the bot is connected: the console says what it left out.
  EXPECT_TRUE(WaitUntil(
      [&] { return t.server().Output().find("of them are not kept by name") != std::string::npos; },
      t.Limit(), 50ms));
}

// A console command of 1 MiB, then 1,000 of the longest a packet carries to a game that never
// answers: the long one and the one past the queue are refused, and the state stays small.
void ConsoleQueueStep(GamePeersTest& t, Bodies& bodies) {
  auto command = [](size_t bytes) {
    return JSONValue{{"command", std::string(bytes, 'x')}}.dump();
  };
  auto huge = t.Call("POST", "/api/console/command", command(1 << 20));
  t.Keep(huge, bodies);
  EXPECT_TRUE(huge && huge->status == 400) << (huge ? huge->body.substr(0, 300) : "no answer");
  auto past_packet = t.Call("POST", "/api/console/command", command(4087));
  t.Keep(past_packet, bodies);
  EXPECT_TRUE(past_packet && past_packet->status == 400);
  int accepted = 0;
  std::optional<HttpAnswer> refused;
  for (int i = 0; i < 1100 && !refused; ++i) {
    auto queued = t.Call("POST", "/api/console/command", command(4086));
    ASSERT_TRUE(queued.has_value()) << "after " << accepted << ": " << queued.error().message();
    if (queued->status == 202) {
      ++accepted;
    } else {
      refused = *queued;
    }
  }
  ASSERT_TRUE(refused.has_value()) << accepted << " commands queued, none refused";
  bodies.push_back(refused->body);
  EXPECT_EQ(refused->status, 429) << refused->body;
  EXPECT_GE(accepted, 1000);
  const auto began = std::chrono::steady_clock::now();
  auto state = t.Call("GET", "/api/console/state");
  ASSERT_TRUE(state.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, Scaled(2000ms)) << "one state answer";
  EXPECT_LT(state->body.size(), 8 * kMiB) << "bytes of one state answer";
}

// Three player lists at once, each answer about 29 MB.
void PlayersAtCapStep(GamePeersTest& t, Bodies& bodies) {
  std::vector<std::string> answers(3);
  std::vector<int> statuses(3, 0);
  {
    std::vector<std::jthread> calls;
    for (size_t i = 0; i < answers.size(); ++i) {
      calls.emplace_back([&, i] {
        HttpsClient client(t.port_);
        auto answer = client.Do("GET", "/api/players", "", t.owner_);
        if (answer) {
          statuses[i] = answer->status;
          answers[i] = answer->body;
        }
      });
    }
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(statuses[i], 200) << answers[i].substr(0, 300);
    bodies.push_back(answers[i].substr(0, 600));
    EXPECT_LT(answers[i].size(), 4 * kMiB) << "bytes of one players answer";
  }
}

// How many times the fake game was asked for its players (its log says each; it may not have
// written the log yet).
size_t PlayersAsked(GamePeersTest& t) {
  std::ifstream in(t.outside_.path() + "/Pal/Saved/Logs/Pal.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t asked = 0;
  for (size_t at = log.find("REST: GET /v1/api/players"); at != std::string::npos;
       at = log.find("REST: GET /v1/api/players", at + 1)) {
    ++asked;
  }
  return asked;
}

// Three player lists asked for at once and left running; their answers never matter once
// SIGTERM comes.
void BeginPlayers(GamePeersTest& t) {
  for (int i = 0; i < 3; ++i) {
    t.background_.emplace_back([port = t.port_, owner = t.owner_] {
      HttpsClient client(port);
      (void)client.Do("GET", "/api/players", "", owner);
    });
  }
}

bool PlayersBusy(GamePeersTest& t) { return PlayersAsked(t) >= 3; }

void BeginUE4SS(GamePeersTest& t) {
  auto started = t.Call("POST", "/api/server/ue4ss");
  ASSERT_TRUE(started && started->status == 202) << (started ? started->body : "no answer");
}

// A save to back up, so that a backup asked for once the job is over is made.
void PlaceSave(GamePeersTest& t) {
  fs::create_directories(t.Root() + "/Pal/Saved/SaveGames/0/ABC");
  std::ofstream(t.Root() + "/Pal/Saved/SaveGames/0/ABC/Level.sav") << "level";
}

// Runs the job `path` starts to its end, which must be a failure. A backup asked for while the job
// works is refused for it; one asked for once the job has ended is made.
JSONValue RunJobThatFails(GamePeersTest& t, Bodies& bodies, const std::string& path,
                          const std::function<void(const Result<HttpAnswer>&)>& each_status = {}) {
  bool asked_while_busy = false;
  const JSONValue job =
      t.RunJob(t.Call("POST", path), bodies, [&](const Result<HttpAnswer>& status) {
        if (each_status) each_status(status);
        if (asked_while_busy || !status) return;
        auto s = ParseJSON(status->body);
        if (!s || !s->is_object() || !s->contains("currentJob")) return;
        if ((*s)["currentJob"].value("state", "") != "running") return;
        asked_while_busy = true;
        auto refused = t.Call("POST", "/api/backups");
        t.Keep(refused, bodies);
        EXPECT_TRUE(refused && refused->status == 400 &&
                    refused->body.find("wait for the current install or update job to finish") !=
                        std::string::npos)
            << (refused ? refused->body : "no answer");
      });
  EXPECT_EQ(job.value("state", ""), "failed") << job.dump().substr(0, 2000);
  auto made = t.Call("POST", "/api/backups");
  t.Keep(made, bodies);
  EXPECT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  return job;
}

// The UE4SS job over a download that does not end by itself: the most the temporary folder held
// meanwhile stays near the download's ceiling, and nothing of it is left.
void UE4SSDownloadStep(GamePeersTest& t, Bodies& bodies) {
  uint64_t most = 0;
  RunJobThatFails(t, bodies, "/api/server/ue4ss", [&](const Result<HttpAnswer>&) {
    most = std::max(most, GamePeersTest::BytesBelow(t.Tmp()));
  });
  EXPECT_LE(most, kMaxDownloadBytes + 4 * kMiB) << "bytes in the temporary folder";
  EXPECT_EQ(GamePeersTest::BytesBelow(t.Tmp()), 0u) << "the download was left behind";
}

void SilentSteamCMDStep(GamePeersTest& t, Bodies& bodies) {
  RunJobThatFails(t, bodies, "/api/server/steamcmd");
}

const std::vector<Peer>& Peers() {
  static const std::vector<Peer> table = {
      {"rcon_reply_never_ends",
       {},
       [](GamePeersTest& t) { StartGame(t, {"--fake-rcon-mode=endless-reply"}); },
       ConsoleStep,
       "palworld rcon request failed: the RCON reply: more than 4 MiB; the rest was left out",
       20s,
       BeginConsole,
       ConsoleBusy},
      {"rcon_reply_trickles",
       {},
       [](GamePeersTest& t) {
         // A packet every 2 ms: only a pause of 150 ms would end the reply as a quiet one.
         StartGame(t, {"--fake-rcon-mode=endless-reply", "--fake-rcon-packet-bytes=16",
                       "--fake-rcon-part-gap-ms=2"});
       },
       ConsoleStep,
       "palworld rcon request failed: the RCON reply did not end within 10s",
       20s,
       BeginConsole,
       ConsoleBusy},
      {"rest_answer_never_ends",
       {},
       [](GamePeersTest& t) { StartGame(t, {"--fake-rest-mode=endless-body"}); },
       GameAPIStep,
       "more than 32 MiB"},
      {"steamcmd_long_lines",
       [](GamePeersTest& t) {
         InstallFakeSteamCMD(t.SteamCMD(),
                             {"FAKE_LONG_LINE_BYTES=1048576", "FAKE_LONG_LINE_COUNT=60"});
       },
       {},
       SteamCMDStep,
       "[line cut: 1020 KiB left out]",
       20s,
       BeginSteamCMD,
       InstallJobBusy},
      {"ue4ss_archive_bomb",
       [](GamePeersTest& t) {
         ServeArchive(t, [](const std::string& zip) {
           WriteZipWithZeros(zip, UE4SSArchiveEntries(), "ue4ss/zeros.bin", kBombBytes);
         });
       },
       {},
       UE4SSStep,
       "zip entry \\\"ue4ss/zeros.bin\\\": more than 256 MiB"},
      {"ue4ss_archive_deep",
       [](GamePeersTest& t) {
         ServeArchive(t, [](const std::string& zip) {
           auto entries = UE4SSArchiveEntries();
           for (auto& e : DeepArchiveEntries(kDeepLevels)) entries.push_back(e);
           WriteZip(zip, entries);
         });
       },
       {},
       UE4SSStep,
       "more than 256 folder levels deep"},
      {"ue4ss_archive_wide",
       [](GamePeersTest& t) {
         ServeArchive(t, [](const std::string& zip) {
           auto entries = UE4SSArchiveEntries();
           for (auto& e : WideArchiveEntries(kWideEntries)) entries.push_back(e);
           WriteZip(zip, entries);
         });
       },
       {},
       UE4SSStep,
       "the archive: more than 20000 entries"},
      {"ue4ss_download_never_ends",
       [](GamePeersTest& t) {
         PlaceSave(t);
         t.downloads_.Endless(kUE4SSPath);
       },
       {},
       UE4SSDownloadStep,
       "download UE4SS archive: the download: more than 1 GiB; the rest was left out",
       60s,
       BeginUE4SS,
       InstallJobBusy},
      {"ue4ss_download_trickles",
       [](GamePeersTest& t) {
         PlaceSave(t);
         // 4 KiB a second, well above the stall limit; the time limit moved down from 30 minutes.
         t.downloads_.Endless(kUE4SSPath, 4096);
         t.ConfigureWith({"\"downloadTimeLimit\": \"3s\""});
       },
       {},
       UE4SSDownloadStep,
       "download UE4SS archive: the download did not end within 3s (",
       20s,
       BeginUE4SS,
       InstallJobBusy},
      {"steamcmd_silent",
       [](GamePeersTest& t) {
         PlaceSave(t);
         InstallFakeSteamCMD(t.SteamCMD(), {"FAKE_HANG=1"});
         // The silence limit moved down from 10 minutes.
         t.ConfigureWith({"\"steamCmdSilenceLimit\": \"3s\""});
       },
       {},
       SilentSteamCMDStep,
       "SteamCMD printed nothing for 3s; it was stopped",
       20s,
       BeginSteamCMD,
       InstallJobBusy},
      // Queues and peers' answers.
      {"discord_message_flood", [](GamePeersTest& t) { PrepareDiscord(t, 0); },
       [](GamePeersTest& t) { ConnectBot(t); }, DiscordFloodStep,
       "later messages are dropped until they have run", 60s, BeginDiscordFlood, DiscordDropping},
      {"discord_guild_of_100000_channels",
       [](GamePeersTest& t) { PrepareDiscord(t, kHugeGuildChannels); },
       {},
       HugeGuildStep,
       "of them are not kept by name",
       60s},
      {"console_queue",
       {},
       [](GamePeersTest& t) { StartGame(t, {"--fake-rcon-mode=silent"}); },
       ConsoleQueueStep,
       "console_queue_full",
       60s,
       BeginConsole,
       ConsoleBusy},
      {"rest_players_at_cap_three_at_once",
       {},
       [](GamePeersTest& t) {
         StartGame(t, {"--fake-players-count=" + std::to_string(kCapPlayers)});
       },
       PlayersAtCapStep,
       "the first 1000 are kept",
       30s,
       BeginPlayers,
       PlayersBusy},
  };
  return table;
}

// Rows whose peer must outpace the server to show the bound (a flood of gateway messages, a
// guild event of 100,000 channels, three answers of 29 MB at once): an instrumented server takes
// them in many times slower, so the peer never gets ahead of it within the row's time. They run
// in the release build, which CI runs first.
bool OutpacedOnlyInReleaseBuilds(const Peer& peer) {
  static const std::set<std::string> rows = {"discord_message_flood",
                                             "discord_guild_of_100000_channels",
                                             "rest_players_at_cap_three_at_once"};
  return kSanitizerBuild && rows.contains(peer.name);
}

TEST_P(GamePeersTest, StepIsCutWithAMessageInTimeAndBoundedMemory) {
  const Peer& peer = Peers()[GetParam()];
  if (OutpacedOnlyInReleaseBuilds(peer)) GTEST_SKIP() << "the peer cannot outpace this build";
  if (peer.prepare) ASSERT_NO_FATAL_FAILURE(peer.prepare(*this));
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  if (peer.start) ASSERT_NO_FATAL_FAILURE(peer.start(*this));

  Bodies bodies;
  const WatchedStep ran = RunWatchedStep(server(), Limit() + Scaled(5s), kKillRSSKiB,
                                         [&] { peer.step(*this, bodies); });

  EXPECT_TRUE(ran.in_time) << peer.name << " did not end within its time";
  EXPECT_LT(ran.peak_rss_kib - idle_rss_, kMaxGrowthKiB)
      << "kB over idle (" << idle_rss_ << " kB) held by the server";
  std::string answers;
  for (const std::string& body : bodies) answers += body.substr(0, 600) + "\n";
  bodies.push_back(server().Output());
  EXPECT_TRUE(std::any_of(
      bodies.begin(), bodies.end(),
      [&](const std::string& b) { return b.find(peer.cut_message) != std::string::npos; }))
      << "no answer says what was cut (" << peer.cut_message << "):\n"
      << answers.substr(answers.size() > 6000 ? answers.size() - 6000 : 0);

  // Still serving, and a stop ends it at once.
  ExpectServesAndEndsOnSigterm(server(), port_);
}

// SIGTERM while the step takes in what the peer sends: the server ends within 5 s.
TEST_P(GamePeersTest, SigtermDuringTheStepEndsTheServerInTime) {
  const Peer& peer = Peers()[GetParam()];
  if (OutpacedOnlyInReleaseBuilds(peer)) GTEST_SKIP() << "the peer cannot outpace this build";
  if (!peer.begin) GTEST_SKIP() << "the step is over before a stop could come in its middle";
  if (peer.prepare) ASSERT_NO_FATAL_FAILURE(peer.prepare(*this));
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  if (peer.start) ASSERT_NO_FATAL_FAILURE(peer.start(*this));
  ASSERT_NO_FATAL_FAILURE(peer.begin(*this));
  ASSERT_TRUE(WaitUntil([&] { return peer.busy(*this); }, Limit(), 10ms)) << server().Output();
  const auto signalled = std::chrono::steady_clock::now();
  server().Signal(SIGTERM);
  const std::optional<int> code = server().Wait(Scaled(5s));
  EXPECT_TRUE(code.has_value()) << "SIGTERM did not end the server within 5 s";
  if (code) {
    EXPECT_EQ(*code, 0) << server().Output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GamePeersTest, ::testing::Range<size_t>(0, Peers().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(Peers()[info.param].name);
                         });

// ---- The TLS identity on a full data directory ---------------------------------------------

class FullDataDirectoryTest : public EndToEndTest {};

// A first start whose data directory takes no more than 1,536 bytes a file (the limit of file
// size stands in for a full disk: a write past it fails with EFBIG, SIGXFSZ ignored) fails on
// the TLS key, and leaves nothing that keeps a later start with room from making the identity.
TEST_F(FullDataDirectoryTest, AFailedFirstStartLeavesNothingALaterStartCannotUse) {
  const std::string wrapper = home_.Sub("full-disk-start.sh");
  std::ofstream(wrapper) << "#!/bin/sh\ntrap '' XFSZ\nexec prlimit --fsize=1536 -- '"
                         << ServerBinaryPath() << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  {
    ServerProcess full(home_.path(), {}, wrapper);
    ASSERT_TRUE(full.started());
    const std::optional<int> code = full.Wait(Scaled(30s));
    ASSERT_TRUE(code.has_value()) << full.Output();
    EXPECT_NE(*code, 0);
    EXPECT_NE(full.Output().find("ensure TLS certificate:"), std::string::npos) << full.Output();
  }
  const std::string data = home_.Sub("VESK/server");
  EXPECT_FALSE(fs::exists(data + "/server-cert.pem")) << "a certificate without its key";
  for (const auto& e : fs::directory_iterator(data)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  ServerProcess& later = StartServer();
  ASSERT_TRUE(later.Running()) << later.Output();
  auto health = Do("GET", "/api/health");
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/server-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StopServer(later);
}

}  // namespace game_peers_table
}  // namespace vesk::testing
