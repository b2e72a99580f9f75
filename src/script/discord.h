// The Discord built-ins of the script language: the three message built-ins (discord_send,
// discord_embed, discord_status), the eight message actions, the four guild look-ups and the
// four mention builders. The effectful ones ask for the run's backend first and act through it
// with the run's context and preview flag (the backend's Discord operations, backend.h);
// the mention builders are pure and attach the grant that lets their markup ping.
//
// Grants: the sends and actions gather the grants of their arguments after the first (the
// channel's grant counts for nothing) with CollectMentionGrants; a grant held inside an object
// argument is not gathered.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "script/specs.h"
#include "script/value.h"

namespace vesk::script {

struct ScriptExecState;

std::span<const ScriptBuiltinBinding> DiscordBuiltinBindings();

// One of the eight message actions, bound to its name: the grant of the arguments after the
// first, the backend's DiscordAction, a wrapper record (name, status, code and message only;
// previews too). Without a backend: the "backend_unavailable" object, no record.
Result<ScriptValue> EvalDiscordAction(ScriptExecState* state, std::string_view name,
                                      std::span<const ScriptValue> args);

// One of the four guild look-ups: the backend's DiscordLookup with the trimmed argument texts.
// A boolean (the answer's "result"), or the script error "<name>: <errorMessage>" when the
// backend failed or is missing. No wrapper record.
Result<ScriptValue> EvalDiscordLookup(ScriptExecState* state, std::string_view name,
                                      std::span<const ScriptValue> args);

}  // namespace vesk::script
