// Reusable functions as the management API reads and edits them: the caller's input, the view
// of a stored function (its signature, its check against the other enabled functions, who
// calls it and, after an update, which scripts no longer validate). The operations are
// methods of the event manager (manager.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "script/diagnostic.h"
#include "script/validation.h"

namespace vesk::eventing {

// A create or update refused because the function's script does not validate; it comes with
// the view that holds that validation.
inline const ErrorKind kReusableFunctionInvalid{"reusable function script is invalid"};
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
  std::string id;
  std::string name;
  bool enabled = false;
  int64_t revision = 0;
  std::string description;
  std::string script;
  std::string script_version;
  std::string signature;  // "name(a, b)"; empty when the script does not parse
  std::vector<std::string> parameters;
  script::EventScriptValidationResult validation;
  std::vector<ScriptFunctionUsage> used_by;
  std::optional<std::vector<ScriptFunctionUsage>> broke;  // null except after an update
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
};

void WriteJSON(JSONWriter& w, const ScriptFunctionUsage& usage);
void WriteJSON(JSONWriter& w, const ScriptFunctionView& view);

// A create or update: the view and the operation's outcome together, since a refused script
// (kReusableFunctionInvalid) still comes with its validation in the view.
struct ScriptFunctionResult {
  ScriptFunctionView view;
  Status status;
};

}  // namespace vesk::eventing
