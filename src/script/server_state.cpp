/*
 * Resolves the "$" tokens that describe the clock, the server and its players. A name is mapped to
 * an enumerator, and the switch in ResolveGlobalStateToken takes the value from ScriptNow, the
 * live-state snapshot or the player roster. The snapshot is stored in the run state with the time
 * it was taken, and from then on ScriptNow returns that time, so clock and server tokens agree
 * until the snapshots are dropped.
 */
#include "script/server_state.h"

#include <fmt/format.h>

#include "base/text.h"
#include "script/backend_builtins.h"
#include "script/players.h"
#include "script/runtime.h"
#include "script/value_shorthand.h"

namespace vesk::script {
namespace {

// The position in kGlobalStateTokenNames is cast straight to the enumerator, so both lists must
// keep the same order. The input is trimmed and lower-cased but the table is not, so a name listed
// there with capitals would never match.
std::optional<GlobalStateToken> FindGlobalToken(std::string_view name) {
  const std::string key = ToLower(TrimSpace(name));
  for (size_t i = 0; i < std::size(kGlobalStateTokenNames); ++i) {
    if (kGlobalStateTokenNames[i] == key) return static_cast<GlobalStateToken>(i);
  }
  return std::nullopt;
}

// Indexed by the civil weekday, with Sunday as 0.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Blank and unreadable texts both give nothing, which lets ScriptNow move on to its next source.
std::optional<WideInstant> ParseClockText(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  Result<WideInstant> at = ParseRFC3339Wide(text);
  if (!at) return std::nullopt;
  return *at;
}

}  // namespace

// Tries the snapshot's time, then the event time among the runtime tokens, then the same among the
// flat tokens, then the clock. An event time that does not parse is passed over. Without an event
// time the result moves with the clock until a snapshot exists and then stands still until
// DropLiveSnapshots.
WideInstant ScriptNow(const ScriptExecState& state) {
  static const std::string kToken = "$occurred_at_utc";
  if (state.live_state) return state.live_state->captured_at;
  if (state.runtime_tokens != nullptr) {
    auto it = state.runtime_tokens->find(kToken);
    if (it != state.runtime_tokens->end()) {
      if (std::optional<WideInstant> at = ParseClockText(it->second.String())) return *at;
    }
  }
  if (state.tokens != nullptr) {
    auto it = state.tokens->find(kToken);
    if (it != state.tokens->end()) {
      if (std::optional<WideInstant> at = ParseClockText(it->second)) return *at;
    }
  }
  return ToWide(state.clock != nullptr ? state.clock->Now() : Now());
}

// Reads the state once and keeps it for the rest of the run; DropLiveSnapshots does not clear it.
// A blank answer is stored as "unknown" and so is not asked for again.
std::string RunRuntimeState(ScriptExecState& state) {
  if (!state.runtime_state_value) {
    std::string read;
    if (state.runtime_state) {
      {
        // The inner braces end the call's context before ReadRunClockSoon runs.
        RunCallContext ctx(&state);
        read = state.runtime_state(ctx.get());
      }
      ReadRunClockSoon(&state);
    }
    std::string_view trimmed = TrimSpace(read);
    state.runtime_state_value = trimmed.empty() ? std::string("unknown") : std::string(trimmed);
  }
  return *state.runtime_state_value;
}

// Asks the backend at most once per snapshot. Without a backend a null state is stored all the
// same, which fixes the segment's time as well.
ScriptValue LiveState(ScriptExecState& state) {
  if (state.live_state) return state.live_state->state;
  ScriptValue live = ScriptValue::Null();
  if (state.backend != nullptr) {
    {
      RunCallContext ctx(&state);
      live = state.backend->LiveServerState(ctx.get());
    }
    ReadRunClockSoon(&state);
  }
  // The clock as it reads before the snapshot exists, which then holds it for the segment.
  state.live_state = LiveStateSnapshot{ScriptNow(state), live};
  return live;
}

ScriptValue LiveStateMember(ScriptExecState& state, std::string_view name) {
  ScriptValue live = LiveState(state);
  const ScriptValue* member = live.Find(name);
  // The member is copied out because the pointer leads into the local value, which ends with this
  // function.
  return member != nullptr ? *member : ScriptValue::Null();
}

// Gives a value only while the status says the server is up, so a startedAt left over from a
// stopped server does not count. Reading the status first also creates the snapshot, so ScriptNow
// below returns its time and the uptime stays the same within a segment.
std::optional<int64_t> UptimeSeconds(ScriptExecState& state) {
  std::string status = ToLower(TrimSpace(LiveStateMember(state, "status").String()));
  if (status != "running" && status != "stopping" && status != "restarting") return std::nullopt;
  ScriptValue started = LiveStateMember(state, "startedAt");
  if (!started.IsString()) return std::nullopt;
  std::optional<WideInstant> since = ParseClockText(started.Text());
  if (!since) return std::nullopt;
  // Whole seconds, the fraction cut towards zero.
  int64_t seconds = SaturatingSub(ScriptNow(state), *since).count() / 1000000000;
  // A start later than the run's time, possible when an event's time precedes a restart, gives 0
  // instead of a negative uptime.
  return seconds < 0 ? 0 : seconds;
}

// Starts at the largest unit that is not zero and drops seconds from one minute on: 93784 gives
// "1d 2h 3m", 3600 gives "1h 0m", 59 gives "59s".
std::string FormatServerUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  int64_t hours = seconds / 3600 % 24;
  int64_t minutes = seconds / 60 % 60;
  if (days > 0) return fmt::format("{}d {}h {}m", days, hours, minutes);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  if (minutes > 0) return fmt::format("{}m", minutes);
  return fmt::format("{}s", seconds);
}

// A roster that fails to load or has no item list reads as no players online, so the script goes
// on with an empty array instead of an error.
ScriptValue OnlinePlayersValue(ScriptExecState& state) {
  Result<ScriptValue> roster = PlayerRosterSnapshot(&state, "$players");
  if (!roster) return ScriptValue::EmptyArray();
  const ScriptValue* items = roster->Find("items");
  if (items == nullptr || !items->IsArray()) return ScriptValue::EmptyArray();
  std::vector<ScriptValue> online;
  for (const ScriptValue& row : items->Items()) {
    const ScriptValue* is_online = row.Find("isOnline");
    // Rows without the isOnline member are left out; the others keep the roster's order.
    if (is_online != nullptr && is_online->Truthy()) online.push_back(row);
  }
  return ScriptValue::FromArray(std::move(online));
}

// An absent result means the name is not one of these tokens; a known token without a value gives
// a null ScriptValue instead, so callers must keep the two apart.
std::optional<ScriptValue> ResolveGlobalStateToken(ScriptExecState& state, std::string_view name) {
  std::optional<GlobalStateToken> token = FindGlobalToken(name);
  if (!token) return std::nullopt;
  switch (*token) {
    case GlobalStateToken::kCurrentTime: {
      CivilTime t = ToCivil(ScriptNow(state));
      return ScriptValue::FromString(
          fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second));
    }
    case GlobalStateToken::kCurrentDate: {
      CivilTime t = ToCivil(ScriptNow(state));
      return ScriptValue::FromString(fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day));
    }
    case GlobalStateToken::kCurrentDatetime: {
      CivilTime t = ToCivil(ScriptNow(state));
      return ScriptValue::FromString(fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z",
                                                 t.year, t.month, t.day, t.hour, t.minute,
                                                 t.second));
    }
    // The date parts are plain numbers without padding: on the 5th this is 5, where $current_date
    // shows 05.
    case GlobalStateToken::kDay:
      return Num(ToCivil(ScriptNow(state)).day);
    case GlobalStateToken::kWeekday:
      return ScriptValue::FromString(kWeekdays[ToCivil(ScriptNow(state)).weekday]);
    case GlobalStateToken::kHour:
      return Num(ToCivil(ScriptNow(state)).hour);
    case GlobalStateToken::kMinute:
      return Num(ToCivil(ScriptNow(state)).minute);
    case GlobalStateToken::kUptime: {
      std::optional<int64_t> seconds = UptimeSeconds(state);
      if (!seconds) return ScriptValue::Null();
      return ScriptValue::FromString(FormatServerUptime(*seconds));
    }
    case GlobalStateToken::kUptimeSeconds: {
      std::optional<int64_t> seconds = UptimeSeconds(state);
      if (!seconds) return ScriptValue::Null();
      return Num(static_cast<double>(*seconds));
    }
    case GlobalStateToken::kServerStartedAt:
      return LiveStateMember(state, "startedAt");
    case GlobalStateToken::kServerStoppedAt:
      return LiveStateMember(state, "stoppedAt");
    case GlobalStateToken::kGsStatus: {
      ScriptValue status = LiveStateMember(state, "status");
      // A missing, non-text or blank status becomes "unknown", while the other live-state members
      // are passed on as they are, null included.
      if (status.IsString() && !TrimSpace(status.Text()).empty()) return status;
      return ScriptValue::FromString("unknown");
    }
    case GlobalStateToken::kGameServerName:
      return LiveStateMember(state, "serverName");
    case GlobalStateToken::kPlayersOnline:
      // Counted from the roster's online rows, not taken from the live state, so it matches the
      // length of $players for the same roster.
      return Num(static_cast<double>(OnlinePlayersValue(state).Size()));
    case GlobalStateToken::kPlayersMax:
      return LiveStateMember(state, "maxPlayers");
    case GlobalStateToken::kPlayers:
      return OnlinePlayersValue(state);
    case GlobalStateToken::kBackup:
      return LiveStateMember(state, "backup");
    case GlobalStateToken::kConfig:
      return LiveStateMember(state, "config");
  }
  return std::nullopt;
}

}  // namespace vesk::script
