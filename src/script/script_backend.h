// The gateway through which the effectful built-ins act (game server, Discord, files, live
// state) and read live data. A run's state holds one; the interpreter itself calls none of its
// methods. Each operation is added together with the built-ins that call it.
#pragma once

#include "base/context.h"
#include "script/script_value.h"

namespace vesk::eventing {

class ScriptBuiltinBackend {
 public:
  virtual ~ScriptBuiltinBackend() = default;

  // The player roster: live players merged with the remembered ones. Never a script error:
  // success is {ok: true, action: "getLivePlayerRoster", count, liveDataStatus,
  // liveDataSummary, refreshedAtUtc, items (row objects in roster order)}, failure {ok: false,
  // action, errorCode: "player_roster_unavailable", errorMessage: "The player roster could not
  // be loaded."}. Blocks the run until answered; `ctx` is the run's context.
  // This base answers as a backend with no store behind it: the failure.
  virtual ScriptValue GetLivePlayerRoster(const ContextPtr& ctx);

  // The live server state object: status (text), startedAt and stoppedAt (RFC 3339 or null),
  // serverName, maxPlayers, config and backup (or null), backupCount. Never fails.
  // This base answers as a backend with nothing behind it: status "unknown", the rest null,
  // backupCount 0.
  virtual ScriptValue LiveServerState(const ContextPtr& ctx);
};

// The failure answer of GetLivePlayerRoster.
ScriptValue PlayerRosterUnavailable();

}  // namespace vesk::eventing
