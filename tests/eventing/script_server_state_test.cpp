// The server-state tokens against a counting fake backend and a fake wall clock.
#include <gtest/gtest.h>

#include "fake_backend.h"
#include "run_script.h"
#include "script/parser.h"
#include "script/runtime.h"
#include "script/server_state.h"
#include "support/fake_clock.h"

namespace vesk::eventing {

using script::BuildRuntimeTokens;
using script::FlatTokenMap;
using script::FormatServerUptime;
using script::InitScriptBuiltins;
using script::NewScriptExecLimits;
using script::ParseScript;
using script::PlayerRosterUnavailable;
using script::ResolveGlobalStateToken;
using script::RunScriptStatements;
using script::RuntimeTokenMap;
using script::ScriptExecState;
using script::ScriptNow;
using script::ScriptParse;
using script::ScriptValue;

namespace {

using testing::Bool;
using testing::CountingBackend;
using testing::RosterAnswer;
using testing::Str;
using vesk::testing::FakeClock;

// The uptime cases below are measured against this instant too, so moving it changes their
// expected seconds as well as the date and time texts.
constexpr std::string_view kEventTime = "2026-06-20T17:37:01Z";  // a Saturday

// Dereferences the parse result without a check, so pass only well-formed RFC 3339 text.
Time At(std::string_view text) { return *ParseRFC3339(text); }

// Only the status and the start time vary between tests. The start time is a ScriptValue rather
// than text so that a case can also supply null or a number.
ScriptValue LiveAnswer(std::string_view status, ScriptValue started_at) {
  return ScriptValue::FromObject({
      {"status", Str(status)},
      {"startedAt", std::move(started_at)},
      {"stoppedAt", ScriptValue::Null()},
      {"serverName", Str("Vesk Test")},
      {"maxPlayers", ScriptValue::FromNumber(32)},
      {"config", ScriptValue::FromObject({{"serverName", Str("Vesk Test")}})},
      {"backup", ScriptValue::FromObject({{"status", Str("succeeded")}})},
      {"backupCount", ScriptValue::FromNumber(3)},
  });
}

// One run state that several scripts run on in turn, as the segments of one run.
class ServerStateRun {
 public:
  // The same map feeds both the flat tokens and the runtime tokens, so the two views of the event
  // agree. The state shares ownership of the backend and the clock with the fixture, which lets a
  // test change the answers or the time after construction and have the next script see it.
  explicit ServerStateRun(FlatTokenMap tokens = {}) {
    // Repeated calls change nothing, so building several fixtures in one process is fine. The
    // scripts read here need the built-ins, for example get() in the roster test.
    InitScriptBuiltins();
    state_.tokens = std::make_shared<const FlatTokenMap>(tokens);
    state_.runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(tokens));
    state_.backend = backend_;
    state_.clock = clock_;
    state_.limits = NewScriptExecLimits();
  }

  // The value of each expression in turn, as "kind:text", joined by "|".
  std::string Read(const std::vector<std::string_view>& expressions) {
    std::string out;
    for (std::string_view e : expressions) {
      // Wraps the expression in a one-line script that assigns local.v. The scripts all run on the
      // same state_, so a snapshot taken for one expression is still there for the next, and the
      // order of the expressions matters to the read counts.
      ScriptParse parse = ParseScript(fmt::format("set local.v = {}\n", e));
      EXPECT_TRUE(parse.diagnostics.empty()) << e;
      Status run = RunScriptStatements(parse.statements, state_);
      EXPECT_TRUE(run.has_value()) << e;
      // The value has to be described before the next pass, because the next script assigns the
      // same local again. A local that was not found is described as a default ScriptValue.
      const ScriptValue* v = state_.locals.Find("v");
      if (!out.empty()) out += "|";
      out += testing::Describe(v != nullptr ? *v : ScriptValue());
    }
    return out;
  }

  ScriptExecState& state() { return state_; }
  CountingBackend& backend() { return *backend_; }
  FakeClock& clock() { return *clock_; }

 private:
  std::shared_ptr<CountingBackend> backend_ = std::make_shared<CountingBackend>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At("2030-01-01T00:00:00Z"));
  ScriptExecState state_;
};

const std::vector<std::string_view> kTimeTokens = {
    "$current_time", "$current_date", "$current_datetime", "$day", "$weekday", "$hour", "$minute"};

TEST(ScriptServerStateTest, TimeTokensReadTheEventTimeAndFetchNothing) {
  const std::string want =
      "string:17:37:01|string:2026-06-20|string:2026-06-20T17:37:01Z|number:20|"
      "string:Saturday|number:17|number:37";
  // Three spellings of one second: 19:37:01 at +02:00 is 17:37:01 in UTC, and the last has
  // surrounding spaces and a fraction that is cut, not rounded up to 17:37:02.
  for (std::string_view event_time : {kEventTime, std::string_view("2026-06-20T19:37:01+02:00"),
                                      std::string_view(" 2026-06-20T17:37:01.999Z ")}) {
    ServerStateRun run(FlatTokenMap{{"$occurred_at_utc", std::string(event_time)}});
    EXPECT_EQ(run.Read(kTimeTokens), want) << event_time;
    // The event time alone answers these tokens, so neither the live state nor the roster may be
    // asked for.
    EXPECT_EQ(run.backend().live_reads, 0);
    EXPECT_EQ(run.backend().roster_loads, 0);
  }
  // Token names match in any letter case.
  ServerStateRun upper(FlatTokenMap{{"$occurred_at_utc", std::string(kEventTime)}});
  EXPECT_EQ(upper.Read({"$CURRENT_DATE", "$Weekday"}), "string:2026-06-20|string:Saturday");
}

TEST(ScriptServerStateTest, WallClockWithoutEventTime) {
  // No event time, or one that does not parse: the wall clock until the live state is read,
  // then the time of that reading for the rest of the segment.
  for (std::string_view event_time : {std::string_view(""), std::string_view("yesterday")}) {
    FlatTokenMap tokens;
    // For the empty text the token is left out of the map altogether, which makes the first pass
    // the case with no event time and the second the one that cannot be parsed.
    if (!event_time.empty()) tokens["$occurred_at_utc"] = std::string(event_time);
    ServerStateRun run(tokens);
    // The three quarters of a second are dropped from the text: 03:04:05.75 reads as 03:04:05.
    run.clock().Set(At("2026-01-02T03:04:05.75Z"));
    EXPECT_EQ(run.Read({"$current_datetime", "$weekday"}),
              "string:2026-01-02T03:04:05Z|string:Friday");
    run.clock().Set(At("2026-01-02T03:04:06Z"));
    // The order is essential. $gs_status takes the live reading while the clock says 03:04:06, and
    // that moment becomes the time that later tokens report.
    EXPECT_EQ(run.Read({"$gs_status", "$current_time"}), "string:unknown|string:03:04:06");
    run.clock().Set(At("2026-01-02T09:00:00Z"));
    // The clock has moved on by almost six hours, yet the token still gives the time of the
    // reading, so one segment sees a single consistent time.
    EXPECT_EQ(run.Read({"$current_time"}), "string:03:04:06");
    EXPECT_EQ(run.backend().live_reads, 1);

    // A completed wait drops the snapshot: a new clock and a new reading.
    run.state().DropLiveSnapshots();
    EXPECT_EQ(run.Read({"$current_time", "$gs_status", "$backup"}),
              "string:09:00:00|string:unknown|null:");
    // $gs_status and $backup shared one new reading after the drop, which makes two in total.
    EXPECT_EQ(run.backend().live_reads, 2);
  }
  EXPECT_EQ(ScriptNow(ScriptExecState()).unix_seconds > 0, true);  // no clock: the system's
}

TEST(ScriptServerStateTest, OneLiveStateReadPerSegment) {
  ServerStateRun run(FlatTokenMap{{"$occurred_at_utc", std::string(kEventTime)}});
  run.backend().live = LiveAnswer("Running", Str("2026-06-20T17:00:00Z"));
  auto cancellable = Context::WithCancel(Context::Background());
  run.state().ctx = cancellable.first;
  // Nine tokens, among them one in capitals, are answered from a single reading. $uptime runs from
  // 17:00:00 to the event time of 17:37:01, which is 2221 seconds, shown as 37m because seconds
  // are left out once there is a full minute.
  EXPECT_EQ(
      run.Read({"$backup.status", "$gs_status", "$config.serverName", "$uptime", "$players_max",
                "$game_server_name", "$server_started_at", "$server_stopped_at", "$BACKUP"}),
      "string:succeeded|string:Running|string:Vesk Test|string:37m|number:32|"
      "string:Vesk Test|string:2026-06-20T17:00:00Z|null:|"
      R"(object:{"status":"succeeded"})");
  EXPECT_EQ(run.backend().live_reads, 1);
  // The call's own context (RunCallContext), made from the run's and done with the call.
  ASSERT_NE(run.backend().live_contexts[0], nullptr);
  // The run's own context is not cancelled until later in this test, so a finished context here
  // can only be the one made for the call.
  EXPECT_TRUE(run.backend().live_contexts[0]->Done());
  run.state().DropLiveSnapshots();
  // After the drop both tokens come from one fresh reading, so the count rises by one and not by
  // two.
  EXPECT_EQ(run.Read({"$backup.status", "$uptime_seconds"}), "string:succeeded|number:2221");
  EXPECT_EQ(run.backend().live_reads, 2);
  EXPECT_EQ(run.backend().roster_loads, 0);
  cancellable.second();

  // A run without a context hands the backend a background one.
  ServerStateRun plain;
  plain.Read({"$gs_status"});
  ASSERT_EQ(plain.backend().live_contexts.size(), 1u);
  EXPECT_NE(plain.backend().live_contexts[0], nullptr);
}

TEST(ScriptServerStateTest, Uptime) {
  struct Case {
    std::string status;
    ScriptValue started_at;
    std::string want;  // $uptime_seconds|$uptime
  };
  // The status is trimmed and compared without regard to case, and an uptime exists while it is
  // running, stopping or restarting. In the first row, two days, four hours and ten minutes make
  // 172800 + 14400 + 600 = 187800 seconds. Fractions are cut, so 1.5 s gives 1, and a start after
  // the clock gives 0. The saturated row stops at 9223372036, the whole seconds that fit in a
  // signed 64-bit count of nanoseconds. A start that is not a readable time gives null for both
  // tokens.
  const Case cases[] = {
      {"Running ", Str("2026-06-18T13:27:01Z"), "number:187800|string:2d 4h 10m"},
      {"stopping", Str(" 2026-06-20T17:37:00.5Z "), "number:0|string:0s"},  // 0.5 s cut
      {"RESTARTING", Str("2026-06-20T17:36:59.5Z"), "number:1|string:1s"},
      {"running", Str("2026-06-20T18:00:00Z"), "number:0|string:0s"},  // after the clock
      {"running", Str("2026-06-20T19:36:01+02:00"), "number:60|string:1m"},
      {"running", Str("0001-01-01T00:00:00Z"),
       "number:9223372036|string:106751d 23h 47m"},  // saturated
      {"stopped", Str("2026-06-20T17:00:00Z"), "null:|null:"},
      {"external", Str("2026-06-20T17:00:00Z"), "null:|null:"},
      {"running", ScriptValue::Null(), "null:|null:"},
      {"running", ScriptValue::FromNumber(5), "null:|null:"},
      {"running", Str("soon"), "null:|null:"},
  };
  for (const Case& c : cases) {
    // A new run for each case, because a run keeps its first live reading and would go on
    // answering with the previous case's status.
    ServerStateRun run(FlatTokenMap{{"$occurred_at_utc", std::string(kEventTime)}});
    run.backend().live = LiveAnswer(c.status, c.started_at);
    EXPECT_EQ(run.Read({"$uptime_seconds", "$uptime"}), c.want) << c.status;
  }

  // Seconds appear only below one minute. From an hour up the smaller units are kept even at zero,
  // as in "1h 0m", and 3661 loses its last second to become "1h 1m". A negative count is treated
  // as zero.
  const std::pair<int64_t, std::string_view> texts[] = {
      {0, "0s"},           {59, "59s"},           {60, "1m"}, {3600, "1h 0m"},
      {86400, "1d 0h 0m"}, {187800, "2d 4h 10m"}, {-5, "0s"}, {3661, "1h 1m"},
  };
  for (const auto& [seconds, text] : texts) EXPECT_EQ(FormatServerUptime(seconds), text);
}

TEST(ScriptServerStateTest, Status) {
  // A usable status is passed on untouched, trailing space included, unlike the trimmed comparison
  // behind the uptime. Blank text, a number or null gives "unknown".
  const std::pair<ScriptValue, std::string_view> cases[] = {
      {Str("Running "), "string:Running "},
      {Str("  "), "string:unknown"},
      {ScriptValue::FromNumber(1), "string:unknown"},
      {ScriptValue::Null(), "string:unknown"},
  };
  for (const auto& [status, want] : cases) {
    ServerStateRun run;
    run.backend().live = ScriptValue::FromObject({{"status", status}});
    EXPECT_EQ(run.Read({"$gs_status"}), want);
  }
  // A live answer that is bare text is not taken for a status, even when the text happens to be a
  // valid one.
  ServerStateRun not_an_object;
  not_an_object.backend().live = Str("running");
  EXPECT_EQ(not_an_object.Read({"$gs_status", "$backup"}), "string:unknown|null:");
}

TEST(ScriptServerStateTest, WithoutABackend) {
  ServerStateRun run(FlatTokenMap{{"$occurred_at_utc", std::string(kEventTime)}});
  run.state().backend = nullptr;
  // Without a backend the script still runs to its end: status, roster and count have fixed
  // fallbacks, and the other server tokens are null. $current_date still works because it comes
  // from the event time, and $nope shows that an undefined token is null as well.
  EXPECT_EQ(run.Read({"$gs_status", "$players", "$players_online", "$uptime", "$uptime_seconds",
                      "$server_started_at", "$server_stopped_at", "$game_server_name",
                      "$players_max", "$backup", "$config", "$current_date", "$nope"}),
            "string:unknown|array:[]|number:0|null:|null:|null:|null:|null:|null:|null:|null:|"
            "string:2026-06-20|null:");
}

TEST(ScriptServerStateTest, OnlinePlayers) {
  ServerStateRun run;
  // Only rows whose isOnline is true count as online. Cy has no such field and the plain text is
  // not an object, so both drop out together with Bob.
  run.backend().roster = RosterAnswer({
      ScriptValue::FromObject({{"displayName", Str("Ann")}, {"isOnline", Bool(true)}}),
      ScriptValue::FromObject({{"displayName", Str("Bob")}, {"isOnline", Bool(false)}}),
      ScriptValue::FromObject({{"displayName", Str("Cy")}}),
      Str("not a row"),
      ScriptValue::FromObject({{"displayName", Str("Dee")}, {"isOnline", Bool(true)}}),
  });
  // The online list keeps the roster's order and get() counts from 0, so index 1 is Dee, not Bob.
  // All three expressions share one roster load.
  EXPECT_EQ(run.Read({"$players_online", "get($players, 1).displayName", "$players"}),
            R"(number:2|string:Dee|array:[{"displayName":"Ann","isOnline":true},)"
            R"({"displayName":"Dee","isOnline":true}])");
  EXPECT_EQ(run.backend().roster_loads, 1);
  EXPECT_EQ(run.backend().live_reads, 0);

  // An unreadable roster is an empty list, asked again at the next read.
  ServerStateRun failing;
  failing.backend().roster = PlayerRosterUnavailable();
  EXPECT_EQ(failing.Read({"$players", "$players_online"}), "array:[]|number:0");
  // A failed load is not kept, so two reads cost two loads, where a good roster would have cost
  // one.
  EXPECT_EQ(failing.backend().roster_loads, 2);

  // The roster snapshot goes with the live one at a wait.
  run.state().DropLiveSnapshots();
  // This goes back to the first run, whose roster had been loaded once, so the reload brings its
  // count to 2.
  EXPECT_EQ(run.Read({"$players_online"}), "number:2");
  EXPECT_EQ(run.backend().roster_loads, 2);
}

TEST(ScriptServerStateTest, OnlyTheEighteenNames) {
  ServerStateRun run;
  // An empty result means the name is not a server-state token. The leading $ is required, while
  // surrounding spaces and letter case are ignored.
  EXPECT_FALSE(ResolveGlobalStateToken(run.state(), "$current_tme").has_value());
  EXPECT_FALSE(ResolveGlobalStateToken(run.state(), "current_time").has_value());
  EXPECT_TRUE(ResolveGlobalStateToken(run.state(), " $Current_Time ").has_value());
  // A misspelt token evaluates to null without failing the script, and it must not cost a fetch
  // either.
  EXPECT_EQ(run.Read({"$current_tme", "$players_total"}), "null:|null:");
  EXPECT_EQ(run.backend().live_reads + run.backend().roster_loads, 0);

  // An event token of the same name comes first.
  ServerStateRun shadowed(FlatTokenMap{{"$gs_status", "from the event"}});
  EXPECT_EQ(shadowed.Read({"$gs_status"}), "string:from the event");
  EXPECT_EQ(shadowed.backend().live_reads, 0);
}

}  // namespace
}  // namespace vesk::eventing
