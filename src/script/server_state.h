// The 18 server-state tokens every script may read ($current_time ... $config): the run's
// clock, the live server state and the online players. The live state is fetched from the
// backend at most once per run segment, the roster through the player look-ups' snapshot; the
// seven time tokens read only the clock and fetch nothing. No token fails: what cannot be read
// is null (or "unknown", an empty list, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "script/value.h"

namespace vesk::script {

struct ScriptExecState;

// The 18 server-state tokens, in the order scripts and operators see them.
enum class GlobalStateToken : uint8_t {
  kCurrentTime,
  kCurrentDate,
  kCurrentDatetime,
  kDay,
  kWeekday,
  kHour,
  kMinute,
  kUptime,
  kUptimeSeconds,
  kServerStartedAt,
  kServerStoppedAt,
  kGsStatus,
  kGameServerName,
  kPlayersOnline,
  kPlayersMax,
  kPlayers,
  kBackup,
  kConfig,
};

// Their names, indexed by GlobalStateToken: the one list the run-time values and the event
// catalogue's documentation of them both use.
inline constexpr std::string_view kGlobalStateTokenNames[] = {
    "$current_time",
    "$current_date",
    "$current_datetime",
    "$day",
    "$weekday",
    "$hour",
    "$minute",
    "$uptime",
    "$uptime_seconds",
    "$server_started_at",
    "$server_stopped_at",
    "$gs_status",
    "$game_server_name",
    "$players_online",
    "$players_max",
    "$players",
    "$backup",
    "$config",
};
static_assert(std::size(kGlobalStateTokenNames) == size_t(GlobalStateToken::kConfig) + 1);

constexpr std::string_view GlobalStateTokenName(GlobalStateToken token) {
  return kGlobalStateTokenNames[static_cast<size_t>(token)];
}

// The value of a server-state token by name ("$uptime"; trimmed, any letter case); nothing for
// any other name.
std::optional<ScriptValue> ResolveGlobalStateToken(ScriptExecState& state, std::string_view name);

// The run's clock: the time the live state was first read in this segment; else the event
// time ("$occurred_at_utc", the value form first, then the flat text); else the wall clock.
WideInstant ScriptNow(const ScriptExecState& state);

// The game server's runtime state as the run sees it: read once, when the run first needs it,
// through `state.runtime_state` under the run's context, deadline and shutdown (RunCallContext),
// then kept for the run; "unknown" when it cannot be read or reads blank.
std::string RunRuntimeState(ScriptExecState& state);

// The live server state object (null without a backend), fetched once per segment and kept
// with the clock of that moment.
ScriptValue LiveState(ScriptExecState& state);
// A member of it; null when absent or when the state is no object.
ScriptValue LiveStateMember(ScriptExecState& state, std::string_view name);

// Whole seconds since the server started, when it is running, stopping or restarting and its
// start time reads; never below 0.
std::optional<int64_t> UptimeSeconds(ScriptExecState& state);
// "2d 4h 10m", "1h 0m", "1m", "59s" (a negative count as 0).
std::string FormatServerUptime(int64_t seconds);

// The roster rows whose isOnline is truthy, in roster order; an empty array when the roster
// cannot be read.
ScriptValue OnlinePlayersValue(ScriptExecState& state);

}  // namespace vesk::script
