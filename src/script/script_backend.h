// The gateway through which the effectful built-ins act (game server, Discord, files, live
// state) and read live data. A run's state holds one; the interpreter itself calls none of its
// methods. Each operation is added together with the built-ins that call it.
#pragma once

#include <string_view>

#include "base/context.h"
#include "script/script_files.h"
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

  // copy_file and copy_dir (`action`): the script's result object, never a script error. A
  // preview copies nothing and answers FileCopyPreviewResult; otherwise the copy runs between
  // the managed folders until it ends or `ctx` (the run's) does, and answers
  // FileCopySuccessResult or FileCopyFailureResult. This base answers as a backend with no
  // store behind it: "file_copy_unavailable", "Managed server paths are not available.".
  virtual ScriptValue CopyPath(const ContextPtr& ctx, std::string_view action,
                               const FileCopyInput& input, bool preview);
};

// The failure answer of GetLivePlayerRoster.
ScriptValue PlayerRosterUnavailable();

}  // namespace vesk::eventing
