// One finding about a script (parser, validator, reusable-function checks), as returned by the
// API.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// Findings one check keeps and answers: the first ones, then one note that counts the rest
// ("%d more diagnostics not shown", code "diagnostics_truncated", no line), so that a script of
// a million faulty lines neither holds nor answers a million findings.
inline constexpr size_t kMaxScriptDiagnostics = 250;
inline constexpr std::string_view kDiagnosticsTruncatedCode = "diagnostics_truncated";

// The one way findings are collected: appends `finding` while fewer than kMaxScriptDiagnostics
// are kept, else counts it in the note at the end of `out`.
void AddDiagnostic(std::vector<EventScriptDiagnostic>& out, EventScriptDiagnostic finding);
// The number of findings a note stands for; 0 for a finding that is not a note.
size_t DiagnosticsNotShown(const EventScriptDiagnostic& diagnostic);

// {"severity", "line" (omitted when 0), "column" (omitted when 0), "message", "code" (omitted
// when empty)}.
void WriteDiagnosticJSON(JSONWriter& w, const EventScriptDiagnostic& diagnostic);

}  // namespace vesk::script
