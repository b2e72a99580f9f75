// Player look-ups against a counting fake backend, through the real parser and interpreter.
#include <gtest/gtest.h>

#include "fake_backend.h"
#include "run_script.h"
#include "script/players.h"
#include "script/runtime.h"

namespace vesk::eventing {

using script::PlayerRosterSnapshot;
using script::PlayerRosterUnavailable;
using script::ResolvePlayerRecord;
using script::ScriptExecState;
using script::ScriptValue;

namespace {

using testing::Bool;
using testing::CountingBackend;
using testing::Evaluate;
using testing::RosterAnswer;
using testing::RunOptions;
using testing::RunScript;
using testing::ScriptRun;
using testing::Str;

// The rows cover the awkward cases. Bob has an empty playerId, so other ids must find him, and
// spaces around his display name. The two twins share a name that differs only in case. One entry
// is no object and has to be passed over. Dan's isOnline is a text, and some rows lack isOnline or
// isBanned altogether.
ScriptValue Roster() {
  return RosterAnswer({
      ScriptValue::FromObject({{"playerId", Str("p-ann")},
                               {"canonicalPlayerId", Str("p-ann")},
                               {"displayName", Str("Ann")},
                               {"isOnline", Bool(true)},
                               {"isBanned", Bool(false)}}),
      ScriptValue::FromObject({{"playerId", Str("")},
                               {"historyPlayerId", Str("h-bob")},
                               {"canonicalPlayerId", Str("h-bob")},
                               {"displayName", Str(" Bob ")},
                               {"latestPlatformId", Str("steam_1")},
                               {"isOnline", Bool(false)},
                               {"isBanned", Bool(true)}}),
      Str("not a row"),
      ScriptValue::FromObject({{"playerId", Str("p-twin1")},
                               {"canonicalPlayerId", Str("p-twin1")},
                               {"displayName", Str("Twin")},
                               {"isOnline", Bool(true)}}),
      ScriptValue::FromObject({{"playerId", Str("p-twin2")},
                               {"canonicalPlayerId", Str("p-twin2")},
                               {"displayName", Str("twin")},
                               {"isOnline", Bool(true)}}),
      // A display name equal to a later row's platform id, earlier in the roster.
      ScriptValue::FromObject({{"playerId", Str("p-carl")},
                               {"canonicalPlayerId", Str("p-carl")},
                               {"displayName", Str("steam_9")}}),
      ScriptValue::FromObject({{"playerId", Str("p-dan")},
                               {"canonicalPlayerId", Str("p-dan")},
                               {"displayName", Str("Dan")},
                               {"latestPlatformId", Str("steam_9")},
                               {"isOnline", Str("yes")}}),
      ScriptValue::FromObject({{"playerId", Str("12")}, {"displayName", Str("Num")}}),
  });
}

RunOptions WithBackend(std::shared_ptr<CountingBackend> backend) {
  RunOptions options;
  // The shared pointer is captured by value, so the backend lives as long as the options do, while
  // the test keeps its own pointer to read the counters.
  options.prepare = [backend](ScriptExecState& state) { state.backend = backend; };
  return options;
}

// References are trimmed and compared without regard to case, but the record comes back as stored,
// so " Bob " keeps its spaces. A platform id beats a display name even when the name is in an
// earlier row: "steam_9" gives Dan, not p-carl. A name shared by two rows names nobody, while the
// id p-twin2 still works. A number is matched by its text, so 12 finds "12". Flags are read for
// truth: Dan's "yes" is online, and a missing flag is false.
TEST(ScriptPlayersTest, Resolution) {
  auto backend = std::make_shared<CountingBackend>();
  backend->roster = Roster();
  const RunOptions options = WithBackend(backend);
  const testing::EvaluateCase cases[] = {
      {"player(\" P-ANN \").displayName", "string:Ann"},
      {"player(\"ann\").playerId", "string:p-ann"},
      {"player(\"steam_1\").canonicalPlayerId", "string:h-bob"},
      {"player(\"H-BOB\").displayName", "string: Bob "},
      {"player(\"bob\").historyPlayerId", "string:h-bob"},
      {"player(\"steam_9\").displayName", "string:Dan"},
      {"player(\"TWIN\")", "null:"},
      {"player_exists(\"Twin\")", "boolean:false"},
      {"player_online(\"Twin\")", "boolean:false"},
      {"player(\"p-twin2\").displayName", "string:twin"},
      {"player(12).displayName", "string:Num"},
      {"player(\"nobody\")", "null:"},
      {"player_exists(\"Bob\")", "boolean:true"},
      {"player_exists(\"nobody\")", "boolean:false"},
      {"player_online(\"ann\")", "boolean:true"},
      {"player_online(\"dan\")", "boolean:true"},
      {"player_online(\"bob\")", "boolean:false"},
      {"player_online(\"p-carl\")", "boolean:false"},
      {"player_online(\"nobody\")", "boolean:false"},
      {"player_banned(\"steam_1\")", "boolean:true"},
      {"player_banned(\"ann\")", "boolean:false"},
      {"player_banned(\"dan\")", "boolean:false"},
      {"player(\"ann\")",
       R"(object:{"canonicalPlayerId":"p-ann","displayName":"Ann","isBanned":false,)"
       R"("isOnline":true,"playerId":"p-ann"})"},
  };
  testing::ExpectEvaluations(cases, options);
}

// The player functions and the $players and $players_online tokens share one roster for the whole
// run. However often the loop body asks, and although the last call comes after the loop, the
// backend is asked once.
TEST(ScriptPlayersTest, OneRosterLoadPerRun) {
  auto backend = std::make_shared<CountingBackend>();
  backend->roster = Roster();
  auto cancellable = Context::WithCancel(Context::Background());
  ContextPtr ctx = cancellable.first;
  RunOptions options;
  options.tokens = testing::CountingTokens("$k", 20);
  // Captures by reference, which is sound because RunScript is called while backend and ctx are
  // still in scope.
  options.prepare = [&](ScriptExecState& state) {
    state.backend = backend;
    state.ctx = ctx;
  };
  ScriptRun run = RunScript(
      "for each local.i in $k\n"
      "  set local.a = player(\"ann\")\n"
      "  set local.b = player_online(\"bob\")\n"
      "  set local.n = count($players) + $players_online\n"
      "end\n"
      "log(player_banned(\"steam_1\"))\n",
      options);
  cancellable.second();
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.outputs, "log:true");
  EXPECT_EQ(backend->roster_loads, 1);
  ASSERT_EQ(backend->roster_contexts.size(), 1u);
  // The call's own context (RunCallContext), made from the run's and done with the call.
  ASSERT_NE(backend->roster_contexts[0], nullptr);
  // The backend must get a context of its own for the call, not the one the run was started with.
  EXPECT_NE(backend->roster_contexts[0], ctx);
  EXPECT_TRUE(backend->roster_contexts[0]->Done());
}

// An empty text, a text of spaces and null are all blank references. They are answered as no
// player before the roster is needed, so they cost no load.
TEST(ScriptPlayersTest, BlankReferencesLoadNothing) {
  auto backend = std::make_shared<CountingBackend>();
  backend->roster = Roster();
  ScriptRun run = RunScript(
      "log(exists(player(\"\")))\nlog(player_exists(\"  \"))\nlog(player_online(null))\n"
      "log(player_banned(\"\"))\n",
      WithBackend(backend));
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.outputs, "log:false|log:false|log:false|log:false");
  EXPECT_EQ(backend->roster_loads, 0);

  // Without a backend too; any other reference fails.
  EXPECT_EQ(Evaluate("player(\"\")"), "null:");
  EXPECT_EQ(Evaluate("player_exists(null)"), "boolean:false");
  EXPECT_EQ(Evaluate("player(\"ann\")"), "error: player: player lookup is unavailable");
  // The number 1 is not blank, so this call needs the roster and fails for want of a backend.
  EXPECT_EQ(Evaluate("player_online(1)"), "error: player_online: player lookup is unavailable");
  ScriptExecState state;
  // A null state and a state without a backend give the same error. The name passed in becomes the
  // start of the message, which is how a script author learns which function failed.
  EXPECT_EQ(PlayerRosterSnapshot(nullptr, "player").error().message(),
            "player: player lookup is unavailable");
  EXPECT_EQ(ResolvePlayerRecord(&state, "player_banned", Str("x")).error().message(),
            "player_banned: player lookup is unavailable");
}

// A failed load is not remembered, so the next use asks the backend again; a successful one is
// kept. The tokens and the functions also treat a failure differently: $players and
// $players_online fall back to empty and 0, while a player function ends the script.
TEST(ScriptPlayersTest, AFailedLoadIsAScriptErrorAndIsRetried) {
  auto backend = std::make_shared<CountingBackend>();
  backend->roster = PlayerRosterUnavailable();
  ScriptRun run = RunScript("log(count($players))\nlog(player_exists(\"ann\"))\nlog(2)\n",
                            WithBackend(backend));
  EXPECT_EQ(run.error, "line 2: player_exists: The player roster could not be loaded.");
  EXPECT_EQ(run.outputs, "log:0");
  EXPECT_EQ(backend->roster_loads, 2);

  // A failure, then a success that is kept.
  backend = std::make_shared<CountingBackend>();
  // The first load gets this failure, and the load after it gets roster.
  backend->roster_answers = {PlayerRosterUnavailable()};
  backend->roster = Roster();
  run = RunScript(
      "log($players_online)\nlog(player_online(\"ann\"))\nlog($players_online)\n"
      "log(player(\"bob\").displayName)\n",
      WithBackend(backend));
  EXPECT_EQ(run.error, "");
  // The first 0 comes from the failed load. The second line loads again and succeeds, and the rest
  // use that roster: 4 online are Ann, the two twins and Dan, whose "yes" counts as true.
  EXPECT_EQ(run.outputs, "log:0|log:true|log:4|log: Bob ");
  EXPECT_EQ(backend->roster_loads, 2);

  // An answer that is no successful object fails with its trimmed errorMessage, if any.
  backend = std::make_shared<CountingBackend>();
  // An empty text in ok counts as false, so the answer is a failure whatever items holds.
  backend->roster = ScriptValue::FromObject(
      {{"ok", Str("")}, {"errorMessage", Str("  store closed ")}, {"items", Str("x")}});
  EXPECT_EQ(Evaluate("player(\"ann\")", WithBackend(backend)), "error: player: store closed");
  backend->roster = ScriptValue::Null();
  // A null answer has no errorMessage, so nothing follows the function's name in the error.
  EXPECT_EQ(Evaluate("player(\"ann\")", WithBackend(backend)), "error: player: ");

  // A successful answer without an items list names nobody.
  backend->roster = ScriptValue::FromObject({{"ok", Bool(true)}});
  EXPECT_EQ(Evaluate("player(\"ann\")", WithBackend(backend)), "null:");
  EXPECT_EQ(Evaluate("count($players)", WithBackend(backend)), "number:0");
}

}  // namespace
}  // namespace vesk::eventing
