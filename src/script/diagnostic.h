// One finding about a script (parser, validator, reusable-function checks), as returned by the
// API.
#pragma once

#include <string>

#include "base/json_writer.h"

namespace vesk::script {

struct EventScriptDiagnostic {
  std::string severity;  // filled with "error" when diagnostics are normalised
  int line = 0;          // 1-based; 0 when the finding has no line
  int column = 0;
  std::string message;
  std::string code;

  bool operator==(const EventScriptDiagnostic&) const = default;
};

// {"severity", "line" (omitted when 0), "column" (omitted when 0), "message", "code" (omitted
// when empty)}.
void WriteDiagnosticJSON(JSONWriter& w, const EventScriptDiagnostic& diagnostic);

}  // namespace vesk::script
