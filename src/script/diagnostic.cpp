/*
 * Collects script findings up to a cap and writes them as JSON. Past the cap, one closing note
 * stands for the rest, and its count lives only in the number that starts its message.
 * AddDiagnostic parses that number and rewrites it, so the wording in SetNotShown must keep the
 * number first.
 */
#include "script/diagnostic.h"

#include <fmt/format.h>

#include <charconv>

namespace vesk::script {

namespace {
void SetNotShown(EventScriptDiagnostic& note, size_t count) {
  note.message = fmt::format("{} more diagnostics not shown", count);
}
}  // namespace

size_t DiagnosticsNotShown(const EventScriptDiagnostic& diagnostic) {
  if (diagnostic.code != kDiagnosticsTruncatedCode) return 0;
  size_t count = 0;
  const std::string& m = diagnostic.message;
  std::from_chars(m.data(), m.data() + m.size(), count);
  return count;
}

void AddDiagnostic(std::vector<EventScriptDiagnostic>& out, EventScriptDiagnostic finding) {
  const size_t more = DiagnosticsNotShown(finding);
  // A note taken over from another list brings its whole count: 3 not shown plus a note for 4
  // gives 7.
  const size_t adds = more == 0 ? 1 : more;
  if (!out.empty()) {
    if (size_t shown = DiagnosticsNotShown(out.back()); shown != 0) {
      SetNotShown(out.back(), shown + adds);
      return;
    }
  }
  // A note stays a note even below the cap, and nothing is appended after it.
  if (more == 0 && out.size() < kMaxScriptDiagnostics) {
    out.push_back(std::move(finding));
    return;
  }
  EventScriptDiagnostic note;
  note.severity = "error";
  note.code = std::string(kDiagnosticsTruncatedCode);
  SetNotShown(note, adds);
  out.push_back(std::move(note));
}

void WriteDiagnosticJSON(JSONWriter& w, const EventScriptDiagnostic& diagnostic) {
  w.BeginObject();
  w.Field("severity", diagnostic.severity);
  if (diagnostic.line != 0) w.Field("line", diagnostic.line);
  if (diagnostic.column != 0) w.Field("column", diagnostic.column);
  w.Field("message", diagnostic.message);
  if (!diagnostic.code.empty()) w.Field("code", diagnostic.code);
  w.EndObject();
}

}  // namespace vesk::script
