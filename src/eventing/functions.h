// Reusable functions as the management API reads and edits them: the caller's input, the view
// of a stored function (the record, its signature, its check against the other enabled
// functions, who calls it and, after an update, which scripts no longer validate). The
// operations are methods of the event manager (manager.h), which owns a save whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "db/script_functions.h"
#include "script/diagnostic.h"
#include "script/validation.h"

namespace vesk::eventing {

// A create or update refused because the function's script does not validate; the refusal
// carries that validation (an EventScriptValidationResult) as its payload.
inline const ErrorKind kReusableFunctionInvalid{"reusable function script is invalid"};
// An update without a base revision of at least 1.
inline const ErrorKind kFunctionBaseRevisionRequired{"base revision is required"};
// A save of an enabled function that would make the enabled functions' scripts hold more than
// the library's bound (kMaxFunctionLibraryBytes, 2 MiB) in all.
inline const ErrorKind kFunctionLibraryFull{
    "the enabled reusable functions may hold 2097152 bytes (2 MiB) of script in all"};
// A create, update or delete on a manager without a store.
inline const ErrorKind kEventManagerUnavailable{"eventing manager is not available"};

inline constexpr std::string_view kUsageKindDefinition = "definition";
inline constexpr std::string_view kUsageKindScheduledTask = "scheduledTask";
inline constexpr std::string_view kUsageKindFunction = "function";

struct ScriptFunctionInput {
  std::string name;
  bool enabled = false;
  std::string description;
  std::string script;
  std::string script_version;
  int64_t base_revision = 0;  // read by updates only
};

// One script that calls a function, or (in "broke") no longer validates.
struct ScriptFunctionUsage {
  std::string kind;  // kUsageKind*
  std::string id;
  std::string name;
  std::vector<script::EventScriptDiagnostic> diagnostics;  // "broke" only; left out when empty
};

struct ScriptFunctionView {
  db::EventScriptFunction function;
  std::string signature;  // "name(a, b)"; empty when the script does not parse
  std::vector<std::string> parameters;
  script::EventScriptValidationResult validation;
  std::vector<ScriptFunctionUsage> used_by;
  std::optional<std::vector<ScriptFunctionUsage>> broke;  // null except after an update
};

void WriteJSON(JSONWriter& w, const ScriptFunctionUsage& usage);
void WriteJSON(JSONWriter& w, const ScriptFunctionView& view);

}  // namespace vesk::eventing
