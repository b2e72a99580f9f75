// Two read-only analyses of a parsed script. Wait detection tells whether the script itself
// calls `wait` (such a definition runs on a thread of its own). Capability analysis lists what
// a script may do to the game server, its players, files and Discord, and what it may read of
// them (through built-ins and through the server-state tokens), each with the permission that
// whoever schedules, saves or enables it (or, for the reads, previews it) must hold; it also
// looks into the reusable functions the script calls, each once.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/ast.h"
#include "script/validation.h"

namespace vesk::script {

class ScriptFunctionLibrary;

// One need of a script: the capability ("server.stop") and the permission key it requires.
// Held in memory only.
struct ScriptCapability {
  std::string key;
  std::string required_permission;

  bool operator==(const ScriptCapability&) const = default;
};

// Whether the caller who saves, enables or schedules a script holds a permission key.
using PermissionGrants = std::function<bool(std::string_view permission)>;

// A script needs a permission its saver does not hold.
inline const ErrorKind kScriptCapabilityForbidden{"script capability not granted"};

// kScriptCapabilityForbidden at the first non-blank (trimmed) required permission of
// `capabilities` that `granted` does not hold.
Status RequireGrantedCapabilities(std::span<const ScriptCapability> capabilities,
                                  const PermissionGrants& granted);

// Whether the capability `key` only reads something the API shows to holders of its
// permission (players, their platform ids, the server's state, Discord membership), as
// opposed to acting.
bool IsReadCapability(std::string_view key);

// Whether a call named `wait` (trimmed, any letter case) stands anywhere in the statements;
// bodies of called functions are not looked at.
bool StatementsUseWait(const ScriptStatementList& statements);

// What the statements need, sorted by key, one entry per key. Calls of functions of `library`
// (may be null) add what their bodies need, each function walked once.
std::vector<ScriptCapability> ScheduledScriptCapabilities(const ScriptStatementList& statements,
                                                          const ScriptFunctionLibrary* library);

struct ScriptCapabilityAnalysis {
  EventScriptValidationResult validation;
  std::vector<ScriptCapability> capabilities;  // given whether or not there are findings
};

// A reusable function being saved: its check against `library` (the other enabled
// functions), and what its body needs together with every function of the library it calls,
// transitively (its own name counts as entered). A script that does not parse needs nothing.
ScriptCapabilityAnalysis AnalyzeFunctionScriptCapabilities(std::string_view name,
                                                           std::string_view script,
                                                           const ScriptFunctionLibrary* library);

}  // namespace vesk::script
