/*
 * Gives the fixed answers of a backend with nothing behind it. Both base methods ignore the
 * context and build a fresh object on each call, without reading or storing anything. A backend
 * that overrides one of them keeps the other's answer, and the roster failure is a free function
 * so that it can be reused.
 */
#include "script/script_backend.h"

namespace vesk::eventing {

ScriptValue PlayerRosterUnavailable() {
  return ScriptValue::FromObject({
      {"ok", ScriptValue::FromBool(false)},
      {"action", ScriptValue::FromString("getLivePlayerRoster")},
      {"errorCode", ScriptValue::FromString("player_roster_unavailable")},
      {"errorMessage", ScriptValue::FromString("The player roster could not be loaded.")},
  });
}

ScriptValue ScriptBuiltinBackend::GetLivePlayerRoster(const ContextPtr& /*ctx*/) {
  return PlayerRosterUnavailable();
}

ScriptValue ScriptBuiltinBackend::LiveServerState(const ContextPtr& /*ctx*/) {
  return ScriptValue::FromObject({
      {"status", ScriptValue::FromString("unknown")},
      {"startedAt", ScriptValue::Null()},
      {"stoppedAt", ScriptValue::Null()},
      {"serverName", ScriptValue::Null()},
      {"maxPlayers", ScriptValue::Null()},
      {"config", ScriptValue::Null()},
      {"backup", ScriptValue::Null()},
      {"backupCount", ScriptValue::FromNumber(0)},
  });
}

}  // namespace vesk::eventing
