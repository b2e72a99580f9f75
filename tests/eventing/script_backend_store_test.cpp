// The store's script backend against a real store, the fake game server (its RCON packet log,
// its HTTP API's players) and a fake clock for the rate limiter: console commands, broadcasts,
// the roster, the wrapper audit and the live server state.
#include "eventing/script_backend_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "db/backups.h"
#include "db/players.h"
#include "script/parser.h"
#include "script/runtime.h"
#include "script/specs.h"
#include "support/db_store_fixture.h"
#include "support/fake_clock.h"
#include "support/managed_game.h"
#include "support/time_scale.h"

namespace vesk::eventing {

using script::InitScriptBuiltins;
using script::kRCONNotReadyMessage;
using script::kRCONRequestMessage;
using script::NewRCONRateLimiter;
using script::NewScriptExecLimits;
using script::ParseScript;
using script::PlayerRosterUnavailable;
using script::RunScriptStatements;
using script::ScriptExecState;
using script::ScriptFailureResult;
using script::ScriptParse;
using script::ScriptValue;
using script::ScriptWrapperInvocation;
using script::WrapperAuditDefinition;

namespace {

using namespace std::chrono_literals;
using vesk::testing::FakeGameProcess;

// Bytes are read as unsigned so that values from 0x80 up index the digit table correctly; with a
// signed char, 0xA0 >> 4 would be negative. The byte 0xA0 gives "a0", in lower case, which has to
// match the digits the fake writes to its packet log.
std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Reads one member as text. A missing member gives "<absent>", so a test can tell it from an empty
// string and from a null, which prints as "null".
std::string Member(const ScriptValue& v, std::string_view name) {
  const ScriptValue* m = v.Find(name);
  return m == nullptr ? "<absent>" : m->String();
}

// Joins the database fixture (store and fake clock) with the managed game helpers, and puts one
// backend over both. A test saves a record, starts a fake game if it needs one, calls the backend
// and then reads the packet log to see what was really sent.
class StoreBackendTest : public vesk::testing::DbStoreTest, public vesk::testing::ManagedGame {
 protected:
  // The base runs first because the lines below use the store and clock it provides. The owner row
  // is the user that SaveRecord later acts as.
  void SetUp() override {
    DbStoreTest::SetUp();
    InitScriptBuiltins();
    InsertUser("u-owner", "owner", "owner");
    StoreScriptBackendOptions options;
    // The limiter reads the fixture's fake clock, so tokens come back when a test advances that
    // clock and not as real time passes. The lambda keeps its own copy of the clock pointer
    // instead of reaching back into the fixture.
    options.limiter = NewRCONRateLimiter([clock = clock_] { return clock->SteadyNow(); });
    backend_ = std::make_shared<StoreScriptBuiltinBackend>(store_, options);
  }
  // The fixture's hold on the backend is dropped before the base takes down the store that the
  // backend was built on.
  void TearDown() override {
    backend_.reset();
    DbStoreTest::TearDown();
  }

  // Each edit is a pair of old and new settings text. A call without edits saves the default
  // settings, with RCON and the REST API enabled.
  void SaveRecord(const Edits& edits = {}) {
    SaveManagedRecord(*store_, Context("u-owner"), edits);
  }
  std::string RCONLog() const { return dir_.Sub("rcon.log"); }
  // Adds the packet log argument to whatever the test passes. CommandBodies depends on it, so
  // games in these tests are started through here. The caller owns the process, and resetting the
  // pointer ends it.
  std::unique_ptr<FakeGameProcess> StartGame(std::vector<std::string> args = {}) {
    args.push_back("--fake-rcon-log=" + RCONLog());
    return StartOutsideServer(std::move(args));
  }
  // The hex bodies of the command packets (type 2) the fake received.
  std::vector<std::string> CommandBodies() const {
    // The log is read afresh on each call, so a test can compare before and after a step or poll
    // it. If no log file exists yet, the result is an empty list.
    std::vector<std::string> bodies;
    std::ifstream in(RCONLog());
    for (std::string line; std::getline(in, line);) {
      if (line.find("type=2 ") == std::string::npos) continue;
      // The 4 is the length of "hex=". The body runs to the end of the line, so this relies on hex
      // being the last field of a log line.
      bodies.push_back(line.substr(line.find("hex=") + 4));
    }
    return bodies;
  }
  ScriptValue Command(std::string_view command, bool preview = false) {
    return backend_->RunServerCommand(Context::Background(), command, 5s, preview);
  }

  std::shared_ptr<StoreScriptBuiltinBackend> backend_;
};

TEST_F(StoreBackendTest, RCONFailuresGiveTheirCodeAndNoUnderlyingText) {
  // One failure state each: setup brings the record and the game into that state and returns the
  // running game, or null when none should run.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<FakeGameProcess>()> setup;
    std::string code, message;
  };
  // The cases share one store and run in order. The one without a managed record has to come
  // first, because the later setups save one.
  const Case cases[] = {
      {"no managed record", [] { return nullptr; }, "rcon_unavailable",
       std::string(kRCONNotReadyMessage)},
      {"RCON off",
       [&] {
         SaveRecord({{"RCONEnabled=True", "RCONEnabled=False"}});
         return nullptr;
       },
       "rcon_unavailable", std::string(kRCONNotReadyMessage)},
      {"refused connection",
       [&] {
         // The record is valid and RCON is enabled, but no game is started, so nothing listens on
         // the configured port.
         SaveRecord();
         return nullptr;
       },
       "rcon_request_failed", std::string(kRCONRequestMessage)},
      {"wrong password",
       [&] {
         // The password is changed in the saved record while the game is started as usual, so the
         // connection succeeds and the login is refused.
         SaveRecord({{"AdminPassword=\"s3cret-admin\"", "AdminPassword=\"other\""}});
         return StartGame();
       },
       "rcon_auth_failed", std::string(kRCONRequestMessage)},
  };
  for (const Case& c : cases) {
    // Held for the whole iteration so that the game is still up during both calls below.
    auto game = c.setup();
    // Both ways to the game must report the same failure. The limiter does not interfere: four
    // commands over the whole test stay below the eight it allows at once.
    for (const ScriptValue& result :
         {Command("Info"), backend_->SendGlobalMessage(Context::Background(), "hi", false)}) {
      // Exactly four members are allowed and three of them are checked by name below, so an extra
      // member carrying the underlying error would fail here.
      EXPECT_EQ(result.Size(), 4u) << c.name << ": " << result.String();
      EXPECT_EQ(Member(result, "ok"), "false") << c.name;
      EXPECT_EQ(Member(result, "errorCode"), c.code) << c.name;
      EXPECT_EQ(Member(result, "errorMessage"), c.message) << c.name;
    }
  }
}

TEST_F(StoreBackendTest, CommandsRepliesAndPreview) {
  SaveRecord();
  auto game = StartGame();
  ASSERT_TRUE(game);
  // The command is trimmed before it is sent and reported: "  Info  " comes back as "Info". The
  // text is compared whole, so member order and the absence of extra members are checked too.
  EXPECT_EQ(Command("  Info  ").String(),
            R"({"action":"rcon","backend":"rcon","command":"Info","ok":true,"preview":false,)"
            R"("response":"Welcome to Pal Server[v0.3.4.56710] Fake Palworld Server",)"
            R"("truncated":false})");
  // A preview touches neither the game nor the limiter.
  EXPECT_EQ(Command("ShowPlayers", true).String(),
            R"({"action":"rcon","backend":"rcon","command":"ShowPlayers","ok":true,"preview":true,)"
            R"("response":"[preview rcon response for ShowPlayers]"})");
  // A line break inside a command is refused as an invalid argument. The log check that follows
  // shows that neither this command nor the preview reached the game.
  EXPECT_EQ(Member(Command("a\nb"), "errorCode"), "invalid_argument");
  EXPECT_EQ(CommandBodies(), std::vector<std::string>{Hex("Info")});

  // Long replies: 70 lines keep 64 and are truncated; 64 followed by blank lines are not.
  for (const auto& [lines, blanks, truncated] :
       {std::tuple{70, 0, true}, std::tuple{64, 3, false}}) {
    // The running game is ended before the next one starts, since both use the same configured
    // port.
    game.reset();
    std::string reply;
    // Lines end in CRLF here and the blank ones below hold spaces, so the test also covers the
    // clean-up of line ends and of trailing blank lines.
    for (int i = 0; i < lines; ++i) reply += "line " + std::to_string(i) + "\r\n";
    for (int i = 0; i < blanks; ++i) reply += "  \n";
    game = StartGame({"--fake-rcon-reply=" + reply});
    ASSERT_TRUE(game);
    ScriptValue result = Command("ShowPlayers");
    EXPECT_EQ(Member(result, "truncated"), truncated ? "true" : "false");
    const std::string response = Member(result, "response");
    EXPECT_EQ(std::count(response.begin(), response.end(), '\n'), 63) << lines;
    EXPECT_TRUE(response.ends_with("line 63")) << response.substr(response.size() - 20);
  }
}

// The backend must take the port from the settings file on each call. A port remembered from the
// first successful call would make the last check fail.
TEST_F(StoreBackendTest, PortChangeInTheSettingsFileAppliesAtTheNextCall) {
  SaveRecord();
  auto first = StartGame();
  ASSERT_TRUE(first);
  EXPECT_EQ(Member(Command("Info"), "ok"), "true");
  first.reset();
  // The game now listens elsewhere; only the settings file says so.
  const int moved = vesk::testing::UnusedLoopbackPort();
  // The fake is told to listen on the new port while the settings still name the old one, so the
  // next command finds nobody there.
  auto second = StartGame({"--fake-rcon-port=" + std::to_string(moved)});
  ASSERT_TRUE(second);
  EXPECT_EQ(Member(Command("Info"), "errorCode"), "rcon_request_failed");
  // Rewrites the settings file alone. The managed record is not saved again, so the success below
  // can come only from reading the file anew.
  WriteSettings({{"RCONPort=" + std::to_string(rcon_port_), "RCONPort=" + std::to_string(moved)}});
  EXPECT_EQ(Member(Command("Info"), "ok"), "true");
}

TEST_F(StoreBackendTest, ServerWideRateLimit) {
  // No managed record: every command that passes the limiter fails at the client, at once.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Member(Command("Info", true), "ok"), "true");
  // These fail with rcon_unavailable and not rate_limited, which shows that they passed the
  // limiter. It also shows that a command costs its token even when it then fails at the client.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Member(Command("Info"), "errorCode"), "rcon_unavailable");
  // The fake clock has not moved, so the burst of eight is used up and the ninth command is
  // refused.
  ScriptValue ninth = Command("Info");
  EXPECT_EQ(ninth.String(),
            ScriptFailureResult(
                "rcon", "rate_limited",
                "Too many server commands were dispatched; slow the script down and try again.")
                .String());
  // One token returns every 250 ms. The count goes from 0 to 1, one command passes and the next is
  // refused.
  clock_->Advance(250ms);
  EXPECT_EQ(Member(Command("Info"), "errorCode"), "rcon_unavailable");
  EXPECT_EQ(Member(Command("Info"), "errorCode"), "rate_limited");
  // 500 ms bring two tokens, so two commands pass and the third is refused. The earlier refusals
  // cost nothing, or fewer than two would get through here.
  clock_->Advance(500ms);
  EXPECT_EQ(Member(Command("Info"), "errorCode"), "rcon_unavailable");
  EXPECT_EQ(Member(Command("Info"), "errorCode"), "rcon_unavailable");
  EXPECT_EQ(Member(Command("Info"), "errorCode"), "rate_limited");
}

TEST_F(StoreBackendTest, GlobalMessages) {
  SaveRecord();
  auto game = StartGame();
  ASSERT_TRUE(game);
  // The length is given explicitly because the text holds a NUL, at which construction from a
  // plain C string would stop. 30 bytes reach past "end" to the first trailing space.
  const std::string text = std::string("  Hi there \xF0\x9F\x8E\x89\r\nnext\tcol\0end  ", 30);
  ScriptValue sent = backend_->SendGlobalMessage(Context::Background(), text, false);
  EXPECT_EQ(Member(sent, "ok"), "true");
  // The result reports the caller's text, merely trimmed, with its emoji and control characters
  // intact. The replacements apply to what goes over the wire.
  EXPECT_EQ(Member(sent, "message"), std::string(TrimSpace(text)));
  EXPECT_EQ(Member(sent, "backend"), "rcon");
  EXPECT_EQ(Member(sent, "preview"), "false");
  EXPECT_NE(Member(sent, "response"), "<absent>");
  // Spaces become no-break spaces, the emoji a question mark, each control character a space.
  EXPECT_EQ(CommandBodies(),
            std::vector<std::string>{Hex("broadcast Hi\xA0there\xA0?\xA0\xA0next\xA0"
                                         "col\xA0"
                                         "end")});

  // A preview reports the trimmed message but has no "response", and the packet count after it
  // stays at one.
  ScriptValue preview = backend_->SendGlobalMessage(Context::Background(), " hi ", true);
  EXPECT_EQ(
      preview.String(),
      R"({"action":"sendGlobalMessage","backend":"rcon","message":"hi","ok":true,"preview":true})");
  EXPECT_EQ(CommandBodies().size(), 1u);

  // Ten in one run are all sent: no command budget, no rate limit.
  std::string script;
  // Ten is more than the limiter's burst of eight and the fake clock stands still, so the last two
  // would fail if broadcasts shared the limiter with commands.
  for (int i = 0; i < 10; ++i)
    script += "set local.r" + std::to_string(i) + " = sendGlobalMessage(\"m\")\n";
  ScriptParse parse = ParseScript(script);
  ASSERT_TRUE(parse.diagnostics.empty());
  ScriptExecState state;
  state.backend = backend_;
  state.runtime_state_value = "stopped";
  state.limits = NewScriptExecLimits();
  ASSERT_TRUE(RunScriptStatements(parse.statements, state));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Member(*state.locals.Find("r" + std::to_string(i)), "ok"), "true") << i;
  }
  // One packet from the direct call above plus ten from the script; the preview added none.
  EXPECT_EQ(CommandBodies().size(), 11u);
  // The run's own command counter stays untouched as well, so broadcasts do not use up the calls a
  // script has for rcon.
  EXPECT_EQ(state.limits.rcon_calls, 0);

  // An empty acknowledgement has no "response".
  game.reset();
  game = StartGame({"--fake-rcon-mode=empty-reply"});
  ASSERT_TRUE(game);
  ScriptValue quiet = backend_->SendGlobalMessage(Context::Background(), "x", false);
  EXPECT_EQ(
      quiet.String(),
      R"({"action":"sendGlobalMessage","backend":"rcon","message":"x","ok":true,"preview":false})");
}

// gs_broadcast's deliveries and the countdown's milestones reach the game over RCON.
TEST_F(StoreBackendTest, BroadcastsAndCountdownMilestonesReachTheGame) {
  SaveRecord();
  auto game = StartGame();
  ASSERT_TRUE(game);
  // The countdown gets a clock of its own, apart from the fixture's, so the test alone decides
  // when a milestone is due.
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  auto countdown = std::make_shared<CountdownManager>(CountdownOptions{.clock = clock});
  auto backend = std::make_shared<StoreScriptBuiltinBackend>(
      store_, StoreScriptBackendOptions{.countdown = countdown});

  // An empty type falls back to "say", as broadcastType shows, and the message is trimmed.
  EXPECT_EQ(backend->GameServerBroadcast(Context::Background(), " hi ", "", "", false).String(),
            R"({"action":"gs_broadcast","broadcastType":"say","message":"hi","ok":true,)"
            R"("preview":false})");
  // With "all" the message must still reach the game, and just once: the log below holds one
  // packet for each of the two broadcasts.
  ScriptValue all = backend->GameServerBroadcast(Context::Background(), "yo", "all", "ops", false);
  EXPECT_EQ(Member(all, "ok"), "true") << all.String();
  EXPECT_EQ(CommandBodies(), (std::vector<std::string>{Hex("broadcast hi"), Hex("broadcast yo")}));

  // A countdown of two seconds to a stop. Starting it sends nothing that the log checks below
  // allow for: packets three and four are the two milestones.
  ScriptValue started =
      backend->GameServerCountdown(Context::Background(), 2, "stop", "", 1, "", "", false);
  ASSERT_EQ(Member(started, "ok"), "true") << started.String();
  // Two steps of one second: the first reaches the "1 second" milestone, the second reaches zero
  // and its "now" message.
  clock->Advance(1s);
  clock->Advance(1s);
  // The packets may arrive after Advance has returned, so this polls the log against the real
  // clock. The loop ends at four packets or at the deadline, and the assertion after it reports a
  // shortfall.
  for (auto until = std::chrono::steady_clock::now() + vesk::testing::Scaled(10s);
       CommandBodies().size() < 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(CommandBodies().size(), 4u);
  // The literal is split before the 1 because a hex escape takes in every hex digit that follows
  // it; unsplit, \xA0 and the 1 would be read as one escape.
  EXPECT_EQ(CommandBodies()[2], Hex("broadcast The\xA0server\xA0will\xA0stop\xA0in\xA0"
                                    "1\xA0second."));
  EXPECT_EQ(CommandBodies()[3], Hex("broadcast The\xA0server\xA0will\xA0stop\xA0now."));
  // The countdown is stopped while the game, store and backend it works with still exist.
  countdown->Shutdown();

  // Without the game: "say" fails with its RCON code beside the usual members.
  game.reset();
  EXPECT_EQ(backend->GameServerBroadcast(Context::Background(), "hi", "say", "", false).String(),
            R"({"action":"gs_broadcast","broadcastType":"say","errorCode":"rcon_request_failed",)"
            R"("errorMessage":"The managed Palworld RCON request could not be completed.",)"
            R"("message":"hi","ok":false,"preview":false})");
}

// The roster: live players of the fake's HTTP API merged with the remembered ones.
class RosterTest : public StoreBackendTest {
 protected:
  // Builds one player of the HTTP API's reply. Double braces are fmt's escape for a single one.
  // The values are inserted without JSON escaping, so they must not hold quotes or backslashes.
  // The ip is there so that exact row comparisons show it is not passed on.
  static std::string Player(std::string_view name, std::string_view id, std::string_view user) {
    return fmt::format(R"({{"name":"{}","playerId":"{}","userId":"{}","ip":"10.0.0.1",)"
                       R"("ping":12.5,"location_x":1.5,"location_y":-2,"level":7}})",
                       name, id, user);
  }
  // Starts the game with exactly these players. HTTP requests go to a log of their own, which lets
  // a test check that none was made.
  std::unique_ptr<FakeGameProcess> StartPlayers(const std::vector<std::string>& players) {
    std::string json = R"({"players":[)";
    for (size_t i = 0; i < players.size(); ++i) json += (i ? "," : "") + players[i];
    json += "]}";
    return StartGame({"--fake-players-json=" + json, "--fake-request-log=" + dir_.Sub("http.log")});
  }
  ScriptValue Resolve(std::string_view query) {
    return backend_->ResolvePlayerIdentity(Context::Background(), query);
  }
  // Packs the outcome into one string: "true/false/E1" is a match, "false/true/<absent>" an
  // ambiguous name and "false/false/<absent>" no match at all.
  std::string ResolvedId(std::string_view query) {
    ScriptValue r = Resolve(query);
    return Member(r, "matched") + "/" + Member(r, "ambiguous") + "/" + Member(r, "playerId");
  }
};

TEST_F(RosterTest, MatchingCases) {
  SaveRecord();
  // The rows are made to collide: "Amy" is a name in the first and an id in the second, and "dana"
  // and "DANA" differ only in letter case.
  auto game = StartPlayers({Player("Amy", "ZZZ", "steam_1"), Player("Zoe", "Amy", "steam_2"),
                            Player("dana", "D1", ""), Player("DANA", "D2", ""),
                            Player("Eve", "E1", "steam_AbC")});
  ASSERT_TRUE(game);
  // A blank query asks nothing of the game.
  EXPECT_EQ(Resolve("  ").String(), ScriptFailureResult("resolvePlayerIdentity", "invalid_argument",
                                                        "A player identifier is required.")
                                        .String());
  // Passes when the log is missing or empty. It has to come before the first real query, which
  // would write to the log.
  std::ifstream log(dir_.Sub("http.log"));
  EXPECT_FALSE(log.good() && log.peek() != EOF);

  struct Case {
    std::string query, want;  // matched/ambiguous/playerId
  };
  const Case cases[] = {
      {"STEAM_abc", "true/false/E1"},   // a platform id in another letter case
      {"Dana", "false/true/<absent>"},  // two names differing in case: ambiguous
      {"d2", "true/false/D2"},          // an id wins
      {"amy", "true/false/Amy"},        // the later row's id over the earlier row's name
      {" eve ", "true/false/E1"},      {"nobody", "false/false/<absent>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvedId(c.query), c.want) << c.query;

  // The query is echoed trimmed, and refreshedAtUtc is the fake clock's time, which this test does
  // not move.
  ScriptValue eve = Resolve(" eve ");
  EXPECT_EQ(eve.String(),
            R"({"action":"resolvePlayerIdentity","ambiguous":false,"canonicalPlayerId":"E1",)"
            R"("displayName":"Eve","latestPlatformId":"steam_AbC","liveDataStatus":"fresh",)"
            R"("liveDataSummary":"","matched":true,"ok":true,"playerId":"E1","query":"eve",)"
            R"("refreshedAtUtc":"2026-03-01T08:05:09Z"})");
}

TEST_F(RosterTest, LiveRowOfARememberedPlayerUnderAnotherId) {
  SaveRecord();
  // Puts Carol into the history under OLD1. The live row below has another player id but the same
  // user id, and that is what ties the two together.
  ASSERT_TRUE(db::ObserveLivePlayers(
      *store_, {{.name = "Carol", .player_id = "OLD1", .user_id = "steam_9", .is_online = true}}));
  // Separates the two sightings: firstSeenAtUtc stays at 08:05:09 and lastSeenAtUtc becomes
  // 08:05:10.5.
  clock_->Advance(1500ms);
  auto game = StartPlayers({Player("Carol", "NEW1", "steam_9")});
  ASSERT_TRUE(game);
  ScriptValue roster = backend_->GetLivePlayerRoster(Context::Background());
  // One row, not two: the live and the remembered entry are merged. The row keeps OLD1 as its
  // canonical and history id, while playerId is the live NEW1.
  ASSERT_EQ(Member(roster, "count"), "1") << roster.String();
  // A reference into the roster's own items, so roster must outlive it.
  const ScriptValue& row = roster.Find("items")->Items()[0];
  EXPECT_EQ(row.String(),
            R"({"canonicalPlayerId":"OLD1","displayName":"Carol","firstSeenAtUtc":)"
            R"("2026-03-01T08:05:09Z","freshness":"live","hasHistoryDetail":true,)"
            R"("historyPlayerId":"OLD1","isBanned":false,"isOnline":true,"lastKnownOnline":true,)"
            R"("lastSeenAtUtc":"2026-03-01T08:05:10.5Z","latestPlatformId":"steam_9","level":7,)"
            R"("locationX":1.5,"locationY":-2,"ping":12.5,"playerId":"NEW1",)"
            R"("rowKind":"live_or_remembered"})");
  EXPECT_EQ(Member(roster, "refreshedAtUtc"), "2026-03-01T08:05:10.5Z");
  // The old id still finds the player, and the answer names the id she is playing under now.
  EXPECT_EQ(ResolvedId("old1"), "true/false/NEW1");
}

TEST_F(RosterTest, WithoutTheGamesHTTPAPI) {
  // No players at all.
  ScriptValue empty = backend_->GetLivePlayerRoster(Context::Background());
  EXPECT_EQ(Member(empty, "ok"), "true");
  EXPECT_EQ(Member(empty, "count"), "0");
  EXPECT_EQ(Member(empty, "items"), "[]");
  EXPECT_EQ(Member(empty, "liveDataStatus"), "unavailable");

  SaveRecord({{"RESTAPIEnabled=True", "RESTAPIEnabled=False"}});
  ASSERT_TRUE(db::ObserveLivePlayers(
      *store_,
      {{.name = "Alice", .player_id = "A1", .user_id = "steam_1", .level = 3, .is_online = true}}));
  ScriptValue roster = backend_->GetLivePlayerRoster(Context::Background());
  EXPECT_EQ(Member(roster, "ok"), "true");
  EXPECT_EQ(Member(roster, "liveDataStatus"), "unavailable");
  EXPECT_NE(Member(roster, "liveDataSummary"), "");
  ASSERT_EQ(Member(roster, "count"), "1");
  const ScriptValue& row = roster.Find("items")->Items()[0];
  // The history says Alice was online, but without live data she is not reported as online.
  EXPECT_EQ(Member(row, "isOnline"), "false");
  EXPECT_EQ(Member(row, "freshness"), "history_only");
  EXPECT_EQ(Member(row, "level"), "3");
  // Members that need a live row are left out altogether instead of being null, while the
  // remembered level is still shown.
  for (std::string_view absent : {"ping", "locationX", "locationY", "historyPlayerId", "ip"}) {
    EXPECT_EQ(Member(row, absent), "<absent>") << absent;
  }
  EXPECT_EQ(Member(row, "lastSeenAtUtc"), "2026-03-01T08:05:09Z");
  EXPECT_EQ(roster.Find("preview"), nullptr);
}

TEST_F(RosterTest, StoreFailureAndPreviewUpdatingHistory) {
  SaveRecord();
  ASSERT_TRUE(db::ObserveLivePlayers(
      *store_, {{.name = "Old", .player_id = "O1", .user_id = "steam_o", .is_online = true}}));
  // The game lists Alice alone, so the remembered "Old" should go offline once the answer is
  // recorded.
  auto game = StartPlayers({Player("Alice", "A1", "steam_1")});
  ASSERT_TRUE(game);
  // A preview asks the game and records what it answered.
  ScriptParse parse =
      ParseScript("set local.r = getLivePlayerRoster()\nset local.p = player(\"alice\")");
  ASSERT_TRUE(parse.diagnostics.empty());
  ScriptExecState state;
  state.backend = backend_;
  state.preview = true;
  state.limits = NewScriptExecLimits();
  ASSERT_TRUE(RunScriptStatements(parse.statements, state));
  EXPECT_EQ(Member(*state.locals.Find("p"), "playerId"), "A1");
  // The script makes two roster lookups but records one wrapper call: getLivePlayerRoster is
  // recorded and player() is not.
  ASSERT_EQ(state.wrappers.size(), 1u);
  EXPECT_EQ(state.wrappers[0].name, "getLivePlayerRoster");
  auto records = db::ListPlayerRosterRecords(*store_);
  ASSERT_TRUE(records);
  for (const db::PlayerRosterRecord& r : *records) {
    // Holds for both rows: A1 must be online and O1 must have been switched off, although the run
    // was a preview.
    EXPECT_EQ(r.last_known_online, r.player_id == "A1") << r.player_id;
  }

  // Closing the store under the live backend makes the roster load fail. Both calls must then give
  // their fixed failure results, without the store's own error text.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(backend_->GetLivePlayerRoster(Context::Background()).String(),
            PlayerRosterUnavailable().String());
  EXPECT_EQ(Resolve("alice").String(),
            ScriptFailureResult("resolvePlayerIdentity", "player_roster_unavailable",
                                "The player roster could not be loaded.")
                .String());
}

TEST_F(StoreBackendTest, WrapperAudit) {
  // The padding is deliberate: the stored details below hold the trimmed "def-1", "Greeter" and
  // "player.chat".
  const WrapperAuditDefinition def{" def-1 ", "  Greeter  ", " player.chat "};
  // The expected action shows the name mapping: sendGlobalMessage becomes send_global_message,
  // while gs_broadcast is already in that form. The expected detail shows that empty fields are
  // left out. Names match by exact case, so SendGlobalMessage is not audited.
  struct Case {
    ScriptWrapperInvocation invocation;
    std::string action;  // "" when nothing is written
    std::string detail;
  };
  const Case cases[] = {
      {{.name = "sendGlobalMessage", .status = "succeeded", .message = "hello"},
       "eventing.wrapper.send_global_message",
       R"({"eventDefinitionId":"def-1","eventDefinitionName":"Greeter",)"
       R"("eventTypeKey":"player.chat","message":"hello","status":"succeeded",)"
       R"("wrapper":"sendGlobalMessage"})"},
      {{.name = "gs_broadcast",
        .status = "failed",
        .error_code = "rcon_unavailable",
        .error_message = "The managed Palworld RCON channel is not ready yet.",
        .message = R"(type="say" message="x")"},
       "eventing.wrapper.gs_broadcast",
       R"({"errorCode":"rcon_unavailable","errorMessage":"The managed Palworld RCON channel )"
       R"(is not ready yet.","eventDefinitionId":"def-1","eventDefinitionName":"Greeter",)"
       R"("eventTypeKey":"player.chat","message":"type=\"say\" message=\"x\"",)"
       R"("status":"failed","wrapper":"gs_broadcast"})"},
      {{.name = "sendPrivateSystemMessage",
        .status = "failed",
        .requested_target = "Alice",
        .player_id = "P1"},
       "eventing.wrapper.send_private_system_message",
       R"({"eventDefinitionId":"def-1","eventDefinitionName":"Greeter",)"
       R"("eventTypeKey":"player.chat","playerId":"P1","requestedTarget":"Alice",)"
       R"("status":"failed","wrapper":"sendPrivateSystemMessage"})"},
      {{.name = "gs_start", .status = "succeeded"},
       "eventing.wrapper.gs_start",
       R"({"eventDefinitionId":"def-1","eventDefinitionName":"Greeter",)"
       R"("eventTypeKey":"player.chat","status":"succeeded","wrapper":"gs_start"})"},
      {{.name = "SendGlobalMessage", .status = "succeeded"}, "", ""},
      {{.name = "rcon", .status = "succeeded"}, "", ""},
      {{.name = "copy_file", .status = "failed"}, "", ""},
  };
  for (const Case& c : cases) {
    // Empties the table so that the queries below see this case's entry alone.
    Exec("DELETE FROM audit_events");
    // Success is expected for unaudited names too: writing nothing is not an error.
    ASSERT_TRUE(backend_->RecordWrapperAudit(def, c.invocation)) << c.invocation.name;
    if (c.action.empty()) {
      EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events"), 0) << c.invocation.name;
      continue;
    }
    EXPECT_EQ(QueryText("SELECT action FROM audit_events"), c.action);
    EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events"), c.detail);
    // No actor: no user name and no paired client.
    EXPECT_EQ(QueryText("SELECT COALESCE(actor_username, '') || '|' || "
                        "COALESCE(paired_client_id, '') FROM audit_events"),
              "|");
  }
  EXPECT_EQ(WrapperAuditAction("gs_countdown_cancel"), "eventing.wrapper.gs_countdown_cancel");
  // A name without an audit action gives an empty string.
  EXPECT_EQ(WrapperAuditAction("@@"), "");
}

// One run's audit writes at most kMaxAuditedCallsPerRun entries of its calls, in call order,
// and one entry counting the audited calls past them; calls of unaudited names count for
// neither.
TEST_F(StoreBackendTest, ARunsAuditIsBounded) {
  const WrapperAuditDefinition def{.id = "def-1", .name = "Greeter", .event_type_key = "x"};
  struct Case {
    size_t sends;
    int64_t omitted;  // 0: no counting entry
  };
  // Exactly at the limit, one past it, and far past it. With the limit of 200, 1000 sends leave
  // 800 to be counted as omitted.
  for (const Case& c : {Case{kMaxAuditedCallsPerRun, 0}, Case{kMaxAuditedCallsPerRun + 1, 1},
                        Case{1000, 1000 - static_cast<int64_t>(kMaxAuditedCallsPerRun)}}) {
    SCOPED_TRACE(c.sends);
    Exec("DELETE FROM audit_events");
    std::vector<ScriptWrapperInvocation> calls;
    // Every audited call is preceded by an unaudited one. If those counted towards the limit,
    // about half of the expected entries would be written.
    for (size_t i = 0; i < c.sends; ++i) {
      calls.push_back({.name = "rcon", .status = "failed"});
      calls.push_back({.name = "discord_send", .status = "failed"});
    }
    int charged = 0;
    // The callback runs once for each call that gets its own entry and can return an error status.
    // The counting entry is not charged: 1000 sends give 200 charges.
    ASSERT_TRUE(backend_->RecordWrapperAudits(def, calls, [&] {
      ++charged;
      return Status();
    }));
    EXPECT_EQ(charged, static_cast<int>(std::min(c.sends, kMaxAuditedCallsPerRun)));
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = "
                       "'eventing.wrapper.discord_send'"),
              static_cast<int64_t>(std::min(c.sends, kMaxAuditedCallsPerRun)));
    if (c.omitted == 0) {
      EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = "
                         "'eventing.wrapper.calls_omitted'"),
                0);
      continue;
    }
    // The 200 is written out here, so a change to kMaxAuditedCallsPerRun has to be made in this
    // text as well.
    EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = "
                        "'eventing.wrapper.calls_omitted'"),
              fmt::format(R"({{"auditedCalls":200,"eventDefinitionId":"def-1",)"
                          R"("eventDefinitionName":"Greeter","eventTypeKey":"x",)"
                          R"("omittedCalls":{}}})",
                          c.omitted));
  }
}

// A runtime adapter offering the snapshot, and an attachment offering nothing.
class FakeRuntime : public BackendAttachment, public RuntimeSnapshotProvider {
 public:
  // Returns a copy of the public member, so a test changes what the backend sees by assigning to
  // it between calls.
  RuntimeStatusSnapshot Snapshot() const override { return snapshot; }
  RuntimeStatusSnapshot snapshot;
};
// Attached but without any capability, to tell "nothing attached" from "attached and unable to
// answer".
class Bare : public BackendAttachment {};
class FakeBackups : public BackendAttachment, public BackupBusyProvider {
 public:
  // Reads the flag at call time, so a test can flip it without attaching the provider again.
  bool BackupInProgress() const override { return busy; }
  bool busy = false;
};

TEST_F(StoreBackendTest, LiveServerStateSources) {
  const std::string kEmpty =
      R"({"backup":null,"backupCount":0,"config":null,"maxPlayers":null,"serverName":null,)"
      R"("startedAt":null,"status":"unknown","stoppedAt":null})";
  // Without a record, runtime or backups every source is missing, yet the object keeps all its
  // members, as null, 0 or "unknown".
  EXPECT_EQ(backend_->LiveServerState(Context::Background()).String(), kEmpty);
  // Attached, but without the snapshot capability: as if nothing were.
  backend_->SetRuntimeSupervisor(std::make_shared<Bare>());
  // The lookup reports the two facts separately: something is attached, but it does not offer this
  // capability.
  EXPECT_FALSE(backend_->RuntimeCapability<RuntimeSnapshotProvider>().capability);
  EXPECT_TRUE(backend_->RuntimeCapability<RuntimeSnapshotProvider>().attached);
  EXPECT_EQ(backend_->LiveServerState(Context::Background()).String(), kEmpty);

  auto runtime = std::make_shared<FakeRuntime>();
  runtime->snapshot.status = "stopped";
  backend_->SetRuntimeSupervisor(runtime);
  ScriptValue state = backend_->LiveServerState(Context::Background());
  EXPECT_EQ(Member(state, "status"), "stopped");
  EXPECT_TRUE(state.Find("startedAt")->IsNull());

  // The status is trimmed and times are cut to whole seconds: 18:02:30.75 is shown as 18:02:30.
  // last_exit_at appears as stoppedAt.
  runtime->snapshot = {.status = " running ",
                       .started_at = FromUnixNanos(1787594550750000000),  // 2026-08-24T18:02:30.75Z
                       .last_exit_at = FromUnixNanos(1787590000000000000)};
  state = backend_->LiveServerState(Context::Background());
  EXPECT_EQ(Member(state, "status"), "running");
  EXPECT_EQ(Member(state, "startedAt"), "2026-08-24T18:02:30Z");
  EXPECT_EQ(Member(state, "stoppedAt"), "2026-08-24T16:46:40Z");

  // The managed settings: name, players, config without the passwords, numbers as numbers.
  SaveRecord();
  state = backend_->LiveServerState(Context::Background());
  EXPECT_NE(Member(state, "serverName"), "null");
  EXPECT_EQ(Member(state, "maxPlayers"), "24");
  const ScriptValue* config = state.Find("config");
  ASSERT_TRUE(config->IsObject());
  // The exact count guards against settings slipping in or out of what scripts can see. It changes
  // when a setting is added, and the two passwords must stay outside it.
  EXPECT_EQ(config->Size(), 117u);
  EXPECT_EQ(config->Find("adminPassword"), nullptr);
  EXPECT_EQ(config->Find("serverPassword"), nullptr);
  EXPECT_TRUE(config->Find("rconPort")->IsNumber());
  EXPECT_EQ(config->Find("rconPort")->Number(), rcon_port_);
  EXPECT_TRUE(config->Find("rconEnabled")->IsBool());
  EXPECT_TRUE(config->Find("difficulty")->IsString());
  EXPECT_TRUE(config->Find("expRate")->IsNumber());
  // A player limit of 0 and a server name of blanks both count as unset and become null, while the
  // config itself is still given.
  SaveRecord({{"ServerPlayerMaxNum=24", "ServerPlayerMaxNum=0"}});
  WriteSettings({{"ServerPlayerMaxNum=24", "ServerPlayerMaxNum=0"},
                 {"ServerName=\"Ann's \\\"Pal\\\" Server (EU, PvE)\"", "ServerName=\"   \""}});
  state = backend_->LiveServerState(Context::Background());
  EXPECT_TRUE(state.Find("maxPlayers")->IsNull()) << state.String();
  EXPECT_TRUE(state.Find("serverName")->IsNull()) << Member(state, "serverName");
  EXPECT_TRUE(state.Find("config")->IsObject());
}

TEST_F(StoreBackendTest, LiveServerStateBackups) {
  // Stores one successful backup with a single available copy of 42 bytes, stamped by the store's
  // clock. A failure is reported and gives an empty id, so the test carries on to its checks.
  auto record = [&](std::string name) {
    db::BackupSuccessInput in;
    in.name = std::move(name);
    in.kind = "scheduled";
    in.copies.push_back({.destination_folder = "d",
                         .resolved_path = "/d",
                         .artifact_path = "/d/a.zip",
                         .available = true,
                         .size_bytes = 42});
    auto saved = db::RecordBackupSuccess(*store_, in);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->backup_id : std::string();
  };
  // The clock is fixed and not advanced between the first two backups, so their times are equal
  // and the tie has to be broken.
  clock_->Set(FromUnixNanos(1787594550750000000));  // 2026-08-24T18:02:30.75Z
  const std::string first = record("first");
  const std::string tied = record("tied");
  ScriptValue state = backend_->LiveServerState(Context::Background());
  EXPECT_EQ(Member(state, "backupCount"), "2");
  auto list = db::ListBackups(*store_);
  ASSERT_TRUE(list);
  // Equal times: the one the catalogue lists first.
  EXPECT_EQ(Member(*state.Find("backup"), "backupId"), list->items[0].backup_id);
  // One hour later than the tied pair, so this backup is the latest beyond doubt. Its time shows
  // as 19:02:30 with the fraction dropped, and its name is trimmed.
  clock_->Advance(1h);
  const std::string newest = record(" newest ");
  state = backend_->LiveServerState(Context::Background());
  EXPECT_EQ(Member(state, "backupCount"), "3");
  EXPECT_EQ(state.Find("backup")->String(),
            fmt::format(R"({{"backupId":"{}","inProgress":false,"kind":"scheduled",)"
                        R"("last":"2026-08-24T19:02:30Z","name":"newest","status":"available",)"
                        R"("totalSizeBytes":42,"warningCount":0}})",
                        newest));
  auto backups = std::make_shared<FakeBackups>();
  backups->busy = true;
  // Before this call no provider was attached and inProgress was false. The flag is asked for on
  // each call, so clearing it below shows at once.
  backend_->SetBackupBusyProvider(backups);
  EXPECT_EQ(Member(*backend_->LiveServerState(Context::Background()).Find("backup"), "inProgress"),
            "true");
  backups->busy = false;
  EXPECT_EQ(Member(*backend_->LiveServerState(Context::Background()).Find("backup"), "inProgress"),
            "false");
}

// Scripts on several threads over one backend: commands, rosters, live state and attachments
// changing underneath (run under TSan by CI).
TEST_F(StoreBackendTest, ScriptsOnSeveralThreads) {
  SaveRecord();
  auto game = StartGame();
  ASSERT_TRUE(game);
  // Parsed once and shared: the threads only read the statements, while each run has its own
  // ScriptExecState.
  ScriptParse parse = ParseScript(
      "set local.a = rcon(\"Info\")\n"
      "set local.b = getLivePlayerRoster()\n"
      "set local.c = $gs_status\n"
      "set local.d = resolvePlayerIdentity(\"Alice\")\n"
      "set local.e = sendGlobalMessage(\"hi\")\n");
  ASSERT_TRUE(parse.diagnostics.empty());
  auto runtime = std::make_shared<FakeRuntime>();
  runtime->snapshot.status = "running";
  // Threads count their successes here and the one check is made after they are joined.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // One thread attaches and detaches the runtime while the others run, so a reader may find
        // either state and must cope with both.
        if (t == 0) backend_->SetRuntimeSupervisor(i % 2 ? nullptr : runtime);
        ScriptExecState state;
        state.backend = backend_;
        state.runtime_state_value = "running";
        state.limits = NewScriptExecLimits();
        // Just the roster and the player lookup are checked. The fake clock stands still, so of
        // the twelve rcon calls eight pass the limiter and the rest are refused, in no fixed
        // order. Alice must come from the fake's default players, as this test stores none.
        if (RunScriptStatements(parse.statements, state) &&
            Member(*state.locals.Find("b"), "ok") == "true" &&
            Member(*state.locals.Find("d"), "matched") == "true") {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with three runs each.
  EXPECT_EQ(ok.load(), 12);
}

}  // namespace
}  // namespace vesk::eventing
